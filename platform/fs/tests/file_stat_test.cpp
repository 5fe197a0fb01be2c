// SPDX-License-Identifier: Apache-2.0
#include "platform/file_stat.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include "platform/change_listener.h"
#include "tests/support/test_util.h"
#include "tests/support/time_zone.h"

namespace {

using tamtest::TempDir;

// Checks FileStat against real files, links, FIFOs and directories made in a temporary directory.
// A FileStat object takes one reading of a path and answers kind, size, error and local date from
// it, while the static functions work on the path at each call: the read-only flag and the entry's
// own kind. Most tests build the entries with system calls, ask through E(), then compare with the
// mode or kind expected on disk. Time zone, change listener, run installations and what-if mode
// are state outside the fixture's directory, so a test that changes one has to see it put back.
DirEntry E(const std::string& r) {
    return DirEntry(String(r), FSYS_STYLE_HOST);
}

using tamtest::Utc;

// Sets TZ for one test and puts the old value back.
class ZoneTest : public ::testing::Test {
protected:
    // TZ strings count hours west of Greenwich as positive, so "UTC-1" is one hour ahead of UTC
    // and "UTC+5" is five hours behind it.
    void SetZone(const char* pZone) { aZone.Set(pZone); }

    // The framework builds a new fixture object for each test, so short names such as "f" do not
    // meet between tests.
    TempDir aTmp;

private:
    tamtest::ScopedTimeZone aZone;
};

using FileStatTest = ZoneTest;

TEST_F(FileStatTest, KindAndSize) {
    tamtest::WriteFile(aTmp / "five", "12345");
    tamtest::WriteFile(aTmp / "empty", "");
    ASSERT_EQ(mkdir((aTmp / "dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink("five", (aTmp / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((aTmp / "fifo").c_str(), 0644), 0);
    struct Case {
        const char* pName;
        DirEntryKind eKind;
        uint32_t nSize;
        bool bError;
    };
    // The link answers with the kind and size of its target. The FIFO and the missing name both
    // have no kind, and only the error tells them apart: a FIFO was read successfully, the missing
    // name was not.
    const Case aCases[] = {
        {"five", FSYS_KIND_FILE, 5, false}, {"empty", FSYS_KIND_FILE, 0, false},
        {"dir", FSYS_KIND_DIR, 0, false},   {"link", FSYS_KIND_FILE, 5, false},
        {"fifo", FSYS_KIND_NONE, 0, false}, {"missing", FSYS_KIND_NONE, 0, true},
    };
    for (const Case& r : aCases) {
        FileStat aStat(E(aTmp / r.pName), 1);
        EXPECT_EQ(aStat.GetKind(), r.eKind) << r.pName;
        // What size a directory reports is up to the file system, so it is left unchecked.
        if (r.eKind != FSYS_KIND_DIR) {
            EXPECT_EQ(aStat.GetSize(), r.nSize) << r.pName;
        }
        EXPECT_EQ(aStat.GetError() != FSYS_ERR_OK, r.bError) << r.pName;
    }
    EXPECT_EQ(FileStat(E(aTmp / "missing")).GetError(), FSysError(ENOENT));
    EXPECT_TRUE(FileStat(E(aTmp / "dir")).IsKind(FSYS_KIND_DIR));
}

TEST_F(FileStatTest, APathWithANulNamesNothing) {
    tamtest::WriteFile(aTmp / "a", "x");
    // The length has to be given: without it the literal would end at the NUL and name "a", which
    // exists.
    const std::string aWithNul = aTmp / std::string("a\0b", 3);
    // The braces matter: with round brackets this line would declare a function instead of an
    // object.
    const FileStat aStat{DirEntry(std::string_view(aWithNul))};
    EXPECT_EQ(aStat.GetKind(), FSYS_KIND_NONE);
    // The system's calls take a path only up to its first NUL and would find "a" here, so this
    // error shows that the path was not cut short.
    EXPECT_EQ(aStat.GetError(), FSysError(ENOENT));
    EXPECT_FALSE(FileStat::GetReadOnlyFlag(DirEntry(std::string_view(aWithNul))));
}

TEST_F(FileStatTest, DatesOfAStatusThatFailed) {
    // No zone is set, so the answer must hold in whichever one the tests run under. A stamp of 0
    // converted to local time would be 31 December 1969 anywhere west of Greenwich.
    const FileStat aStat(E(aTmp / "missing"));
    EXPECT_TRUE(aStat.DateModified() == Date(1, 1, 1970));
    EXPECT_EQ(aStat.TimeModified().GetHour(), 0u);
}

// The local time is made when it is first asked for, under the zone of then.
TEST_F(FileStatTest, TheZoneOfTheFirstQuestionCounts) {
    const std::string aPath = aTmp / "f";
    tamtest::WriteFile(aPath, "x");
    // Writing the file sets its modification time to now, so the stamp has to be set afterwards.
    tamtest::SetMTime(aPath, Utc(1999, 2, 24, 23, 30, 0));
    SetZone("UTC0");
    const FileStat aStat(E(aPath), 1);
    // The status was read under UTC0, but no date has been asked for yet. 23:30 on the 24th
    // becomes 00:30 on the 25th in this zone.
    SetZone("UTC-1");
    EXPECT_TRUE(aStat.DateModified() == Date(25, 2, 1999));
    SetZone("UTC0");
    // A second conversion, under UTC0, would give hour 23 and no longer fit the date already
    // handed out.
    EXPECT_EQ(aStat.TimeModified().GetHour(), 0u);  // the same reading as the date
}

TEST_F(FileStatTest, SizeIsCountedIn32Bits) {
    const std::string aPath = aTmp / "sparse";
    int fd = open(aPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Extending the file this way leaves a hole, so it does not need 4 GiB of disk. The cast comes
    // before the shift because 1 << 32 does not fit an int.
    ASSERT_EQ(ftruncate(fd, (off_t(1) << 32) + 10), 0);
    close(fd);
    FileStat aStat(E(aPath));
    // Only the low 32 bits remain: 4294967306 modulo 4294967296 is 10. Callers that may meet large
    // files need GetSize64().
    EXPECT_EQ(aStat.GetSize(), 10u);
    EXPECT_EQ(aStat.GetSize64(), (uint64_t(1) << 32) + 10);
}

TEST_F(FileStatTest, ModificationTimeIsLocal) {
    struct Case {
        const char* pZone;
        time_t nStamp;
        Date aDate;
        uint32_t nHour, nMin, nSec;
    };
    // The rows cross a day, a leap day, a year and, going back, a month: 02:15:07 on 1 March less
    // five hours is 21:15:07 on 28 February. The 1970 row is a true stamp of 0 and is converted,
    // giving hour 1, unlike the hour 0 of a status that failed.
    const Case aCases[] = {
        {"UTC-1", Utc(1999, 2, 24, 23, 30, 0), Date(25, 2, 1999), 0, 30, 0},
        {"UTC-1", Utc(2000, 2, 28, 23, 0, 0), Date(29, 2, 2000), 0, 0, 0},
        {"UTC-1", Utc(1999, 12, 31, 23, 59, 59), Date(1, 1, 2000), 0, 59, 59},
        {"UTC-1", Utc(1970, 1, 1, 0, 0, 0), Date(1, 1, 1970), 1, 0, 0},
        {"UTC+5", Utc(2001, 3, 1, 2, 15, 7), Date(28, 2, 2001), 21, 15, 7},
        {"UTC0", Utc(2024, 2, 29, 12, 0, 0), Date(29, 2, 2024), 12, 0, 0},
    };
    const std::string aPath = aTmp / "f";
    tamtest::WriteFile(aPath, "x");
    for (const Case& r : aCases) {
        SetZone(r.pZone);
        tamtest::SetMTime(aPath, r.nStamp);
        // A new object for each row, since one that has answered keeps its local time whatever the
        // zone becomes.
        FileStat aStat(E(aPath), 1);
        const Date& rDate = aStat.DateModified();
        EXPECT_TRUE(rDate == r.aDate) << r.pZone << " " << r.nStamp << ": " << rDate.GetDay() << "."
                                      << rDate.GetMonth() << "." << rDate.GetYear();
        EXPECT_EQ(aStat.TimeModified().GetHour(), r.nHour) << r.nStamp;
        EXPECT_EQ(aStat.TimeModified().GetMin(), r.nMin) << r.nStamp;
        EXPECT_EQ(aStat.TimeModified().GetSec(), r.nSec) << r.nStamp;
    }
}

TEST_F(FileStatTest, LocalTimeLessTheOffsetIsTheUtcDate) {
    // How the copy walker takes a file's date: 00:30 at UTC+1 is the day before.
    SetZone("UTC-1");
    const std::string aPath = aTmp / "f";
    tamtest::WriteFile(aPath, "x");
    tamtest::SetMTime(aPath, Utc(1999, 2, 24, 23, 30, 0));
    FileStat aStat(E(aPath), 1);
    DateTime aWhen(aStat.DateModified(), aStat.TimeModified());
    // 00:30 on the 25th less one hour is 23:30 on the 24th. This zone has no summer time, so the
    // offset is the same for the file's date as for today.
    aWhen -= Time::GetUTCOffset();
    EXPECT_TRUE(aWhen.GetDate() == Date(24, 2, 1999));
    EXPECT_FALSE(aStat.DateModified() == Date(24, 2, 1999));
}

TEST_F(FileStatTest, ReadOnlyFlag) {
    EXPECT_TRUE(FileStat::HasReadOnlyFlag());
    struct Case {
        mode_t nMode;
        bool bReadOnly;
        mode_t nAfterSet;
        mode_t nAfterClear;
    };
    // The owner's write bit decides in these rows: 0200 is writable, 0444 and 0000 are read-only.
    // Setting the flag takes away write permission for everybody, clearing it gives it back to the
    // owner alone. So 0666 goes to 0444 and then to 0644, not back to 0666.
    const Case aCases[] = {
        {0644, false, 0444, 0644}, {0600, false, 0400, 0600}, {0444, true, 0444, 0644},
        {0400, true, 0400, 0600},  {0200, false, 0000, 0200}, {0000, true, 0000, 0200},
        {0666, false, 0444, 0644}, {0755, false, 0555, 0755},
    };
    const std::string aPath = aTmp / "f";
    for (const Case& r : aCases) {
        tamtest::WriteFile(aPath, "x", r.nMode);
        // Makes sure the row starts from the mode it names, since a umask can narrow the mode of a
        // new file.
        ASSERT_EQ(tamtest::Mode(aPath), r.nMode);
        EXPECT_EQ(FileStat::GetReadOnlyFlag(E(aPath)), r.bReadOnly) << std::oct << r.nMode;
        EXPECT_EQ(FileStat::SetReadOnlyFlag(E(aPath), true), FSYS_ERR_OK);
        EXPECT_EQ(tamtest::Mode(aPath), r.nAfterSet) << std::oct << r.nMode;
        EXPECT_TRUE(FileStat::GetReadOnlyFlag(E(aPath)));
        EXPECT_EQ(FileStat::SetReadOnlyFlag(E(aPath), false), FSYS_ERR_OK);
        EXPECT_EQ(tamtest::Mode(aPath), r.nAfterClear) << std::oct << r.nMode;
        EXPECT_FALSE(FileStat::GetReadOnlyFlag(E(aPath)));
        ASSERT_EQ(unlink(aPath.c_str()), 0);
    }
    EXPECT_FALSE(FileStat::GetReadOnlyFlag(E(aTmp / "missing")));
    // A missing file does not count as read-only, so clearing its flag succeeds with nothing to
    // do, while setting it must fail.
    EXPECT_EQ(FileStat::SetReadOnlyFlag(E(aTmp / "missing"), false), FSYS_ERR_OK);
    EXPECT_NE(FileStat::SetReadOnlyFlag(E(aTmp / "missing"), true), FSYS_ERR_OK);
}

}  // namespace

TEST_F(FileStatTest, ReadOnlyFlagNeverFollowsALink) {
    const std::string aOutside = aTmp / "outside";
    const std::string aLink = aTmp / "link";
    // The target starts read-only, so following the link would show at once: the flag would read
    // as true, and clearing it would turn 0444 into 0644.
    tamtest::WriteFile(aOutside, "x", 0444);
    ASSERT_EQ(symlink(aOutside.c_str(), aLink.c_str()), 0);
    EXPECT_FALSE(FileStat::GetReadOnlyFlag(E(aLink)));
    EXPECT_EQ(FileStat::SetReadOnlyFlag(E(aLink), false), FSYS_ERR_OK);
    EXPECT_EQ(tamtest::Mode(aOutside), mode_t(0444));
    // Now the other direction: with a writable target, setting the flag through the link would
    // leave 0444.
    tamtest::WriteFile(aOutside, "x", 0644);
    EXPECT_EQ(FileStat::SetReadOnlyFlag(E(aLink), true), FSYS_ERR_OK);
    EXPECT_EQ(tamtest::Mode(aOutside), mode_t(0644));
}

namespace {

// Keeps path, old mode and new mode in the order they are told, so a test can compare the whole
// sequence, including calls that told nothing.
struct ModeRecorder : ChangeListener {
    std::vector<std::tuple<std::string, uint32_t, uint32_t>> aChanges;
    void OnFileModeChanged(const std::string& rPath, uint32_t nOld, uint32_t nNew) override {
        aChanges.emplace_back(rPath, nOld, nNew);
    }
};

}  // namespace

// A journal learns the mode a file had before its flag was cleared, which a
// kept copy of the file no longer shows; a flag that was already so changes
// nothing and tells nothing.
TEST_F(FileStatTest, ModeChangesAreTold) {
    const std::string aPath = aTmp / "f";
    tamtest::WriteFile(aPath, "x", 0444);
    ModeRecorder aRecorder;
    // The listener is a local object, so it must be unregistered before the test returns. The
    // checks in between are EXPECT and not ASSERT, because a failed ASSERT would return early and
    // leave the pointer registered.
    SetChangeListener(&aRecorder);
    EXPECT_EQ(FileStat::SetReadOnlyFlag(E(aPath), false), FSYS_ERR_OK);
    EXPECT_EQ(FileStat::SetReadOnlyFlag(E(aPath), false), FSYS_ERR_OK);
    EXPECT_EQ(FileStat::SetReadOnlyFlag(E(aPath), true), FSYS_ERR_OK);
    EXPECT_EQ(FileStat::SetReadOnlyFlag(E(aTmp / "missing"), false), FSYS_ERR_OK);
    SetChangeListener(nullptr);
    using Change = std::tuple<std::string, uint32_t, uint32_t>;
    // Four calls, two reports: the second clear found 0644 already in place, and the missing file
    // had no mode to change.
    EXPECT_EQ(aRecorder.aChanges, (std::vector<Change>{{aPath, 0444, 0644}, {aPath, 0644, 0444}}));
}

namespace {

// Each entry's own kind, a link not followed; the last in a directory
// reached through a link, as the system resolves it.
TEST_F(FileStatTest, AnEntrysOwnKindFollowsNoLinkAtItsEnd) {
    tamtest::WriteFile(aTmp / "file", "x");
    ASSERT_EQ(mkdir((aTmp / "dir").c_str(), 0755), 0);
    tamtest::WriteFile(aTmp / "dir/inner", "y");
    ASSERT_EQ(symlink("file", (aTmp / "link").c_str()), 0);
    ASSERT_EQ(symlink("dir", (aTmp / "dirlink").c_str()), 0);
    ASSERT_EQ(symlink("missing", (aTmp / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((aTmp / "fifo").c_str(), 0644), 0);
    using K = FileStat::EntryKind;
    // Unlike the kind of a FileStat, this tells a FIFO from a missing name and reports a link as a
    // link, even a dangling one. Only the last part of the path is left unfollowed, so
    // "dirlink/inner" is a file. A name below a plain file does not exist.
    const std::pair<const char*, K> aCases[] = {
        {"file", K::kFile},       {"dir", K::kDir},
        {"link", K::kLink},       {"dirlink", K::kLink},
        {"dangling", K::kLink},   {"fifo", K::kOther},
        {"missing", K::kNone},    {"dirlink/inner", K::kFile},
        {"file/below", K::kNone},
    };
    for (const auto& [pName, eKind] : aCases)
        EXPECT_EQ(FileStat::GetOwnKind(E(aTmp / pName)), eKind) << pName;
}

// Run as root with the run's installations set, the target is looked at
// from its root: a link on the way counts as a link, whatever it leads to;
// the source is looked at as the system resolves it.
TEST_F(FileStatTest, APrivilegedRunSeesALinkOnTheWayInTheTarget) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string s = aTmp / "old", t = aTmp / "new", o = aTmp / "outside";
    // mkdir makes one level at a time, so the target has to come before its "user" directory.
    for (const std::string& r : {s, t, t + "/user", o}) ASSERT_EQ(mkdir(r.c_str(), 0755), 0);
    tamtest::WriteFile(o + "/file", "x");
    tamtest::WriteFile(t + "/user/plain", "x");
    ASSERT_EQ(symlink(o.c_str(), (t + "/user/linked").c_str()), 0);
    ASSERT_EQ(symlink(o.c_str(), (s + "/linked").c_str()), 0);
    ASSERT_TRUE(SetRunInstallations(s, t));
    using K = FileStat::EntryKind;
    EXPECT_EQ(FileStat::GetOwnKind(E(t + "/user/plain")), K::kFile);
    EXPECT_EQ(FileStat::GetOwnKind(E(t + "/user/linked")), K::kLink);
    // The file exists behind the link, but the answer is about the link met on the way, so a
    // caller sees that the path leaves the target's own tree.
    EXPECT_EQ(FileStat::GetOwnKind(E(t + "/user/linked/file")), K::kLink);
    EXPECT_EQ(FileStat::GetOwnKind(E(t + "/user/missing/file")), K::kNone);
    EXPECT_EQ(FileStat::GetOwnKind(E(s + "/linked/file")), K::kFile);
    // The fixture does not reset the installations, so the test does. The same path then resolves
    // through the link to the file.
    ASSERT_TRUE(ClearRunInstallations());
    EXPECT_EQ(FileStat::GetOwnKind(E(t + "/user/linked/file")), K::kFile);
}

// What a what-if run would have made or removed counts as done.
TEST_F(FileStatTest, AnEntrysOwnKindSeesTheWhatIfRunsWork) {
    tamtest::WriteFile(aTmp / "file", "x");
    tamtest::WriteFile(aTmp / "gone", "x");
    ASSERT_TRUE(SetWhatIfMode(true));
    // Both calls report success as in a real run, and the lookups below must agree with them.
    EXPECT_TRUE(E(aTmp / "made/deeper").MakeDir());
    EXPECT_EQ(E(aTmp / "gone").Kill(), FSYS_ERR_OK);
    using K = FileStat::EntryKind;
    EXPECT_EQ(FileStat::GetOwnKind(E(aTmp / "made/deeper")), K::kDir);
    EXPECT_EQ(FileStat::GetOwnKind(E(aTmp / "made/deeper/none")), K::kNone);
    EXPECT_EQ(FileStat::GetOwnKind(E(aTmp / "gone")), K::kNone);
    EXPECT_EQ(FileStat::GetOwnKind(E(aTmp / "file")), K::kFile);
    ASSERT_TRUE(SetWhatIfMode(false));
    // The file was never removed from disk: once the mode is off, the recorded removal no longer
    // hides it.
    EXPECT_EQ(FileStat::GetOwnKind(E(aTmp / "gone")), K::kFile);
}

}  // namespace

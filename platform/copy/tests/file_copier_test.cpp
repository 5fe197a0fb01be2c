// SPDX-License-Identifier: Apache-2.0
#include "platform/file_copier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/change_listener.h"
#include "platform/dir.h"
#include "platform/file_stat.h"
#include "platform/run_policy.h"
#include "platform/stop_request.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

// The path is wrapped in a String and read in the host's style. The test of paths with a NUL
// builds its DirEntry from a string_view instead.
DirEntry E(const std::string& r) {
    return DirEntry(String(r), FSYS_STYLE_HOST);
}

// The bytes depend on n and nSeed alone, since std::mt19937 gives the same sequence for a seed on
// any platform, so a failing case can be run again with the same content. Each byte is the low
// part of one generator value. Callers change the seed where two contents must differ.
std::string Random(size_t n, unsigned nSeed) {
    std::mt19937 aGen(nSeed);
    std::string a(n, '\0');
    for (char& c : a) c = static_cast<char>(aGen());
    return a;
}

// Counts the entries of /proc/self/fd, one for each open descriptor of the process. A descriptor
// the listing itself needs is in every count, so a single number means little: compare one taken
// before the work with one taken after it.
size_t OpenFiles() {
    return tamtest::Names("/proc/self/fd").size();
}

// The copier lives just for this call. Its destructor has run by the time the result is returned,
// so a caller that then counts descriptors or lists the directory also sees what the destructor
// left.
FSysError Copy(const std::string& rFrom, const std::string& rTo) {
    FileCopier aCopier(E(rFrom), E(rTo));
    return aCopier.Execute(0);
}

// Notes progress and finished copies in the order they are told. It keeps nothing of what is
// replaced and does not note skipped or failed copies; the tests that need those use Keeper or
// Journal.
struct Recorder : ChangeListener {
    std::vector<std::pair<uint64_t, uint64_t>> aProgress;
    struct Copied {
        std::string aSource, aTarget;
        uint64_t nBytes;
        bool bReplaced;
        std::string aKept;
    };
    std::vector<Copied> aCopied;
    void OnCopyProgress(uint64_t nDone, uint64_t nTotal) override {
        aProgress.emplace_back(nDone, nTotal);
    }
    void OnFileCopied(const std::string& rSource, const std::string& rTarget, uint64_t nBytes,
                      bool bReplaced, const std::string& rKept) override {
        aCopied.push_back({rSource, rTarget, nBytes, bReplaced, rKept});
    }
};

// Keeps what is about to be replaced as a hard link, as a journal would,
// and notes what the file held at that moment.
struct Keeper : Recorder {
    // Where the link to the old file goes. While it is empty, offers are still noted but nothing
    // is kept, and the copier is told so by an empty string.
    std::string aKeepAt;
    std::vector<std::pair<std::string, std::string>> aOffered;  // path, content
    std::string OnFileReplacing(const std::string& rPath) override {
        struct stat aSt {};
        // With lstat a symbolic link at the target is seen as the link, not as the file behind it,
        // and is noted as "(no file)". A regular file that cannot be read is noted as "?".
        bool bFile = lstat(rPath.c_str(), &aSt) == 0 && S_ISREG(aSt.st_mode);
        aOffered.emplace_back(rPath,
                              bFile ? tamtest::TryReadFile(rPath).value_or("?") : "(no file)");
        // The link gives the old file a second name, so its content and mode outlive the
        // replacement. link() refuses a name that exists already, so one value of aKeepAt serves
        // for one kept file. The path returned here is expected back as rKept in OnFileCopied.
        if (aKeepAt.empty() || link(rPath.c_str(), aKeepAt.c_str()) != 0) return std::string();
        return aKeepAt;
    }
};

class FileCopierTest : public ::testing::Test {
protected:
    // The listeners are locals of the test bodies, and a failed ASSERT returns from a body before
    // it takes its listener away. Without this reset the next copy would call into an object that
    // is gone.
    void TearDown() override { SetChangeListener(nullptr); }
    TempDir aTmp;
};

TEST_F(FileCopierTest, CopiesContentModeAndModificationTime) {
    // The last case is 8388608 + 3 = 8388611 bytes, so its end falls on no round boundary. Its
    // mode 0444 also shows that the copy's data can be written although the finished file lets
    // nobody write.
    const std::pair<size_t, mode_t> aCases[] = {
        {0, 0644}, {1, 0600}, {4096, 0640}, {1 << 20, 0755}, {(size_t(8) << 20) + 3, 0444},
    };
    unsigned nSeed = 1;
    for (auto [nSize, nMode] : aCases) {
        const std::string aContent = Random(nSize, nSeed++);
        const std::string aFrom = aTmp / "src", aTo = aTmp / "dst";
        tamtest::WriteFile(aFrom, aContent, nMode);
        // The nanoseconds are chosen to show a loss of precision: a copy that kept microseconds
        // alone would come back with 123456000 instead of 123456789.
        tamtest::SetMTime(aFrom, 917220600, 123456789);
        EXPECT_EQ(Copy(aFrom, aTo), FSYS_ERR_OK) << nSize;
        EXPECT_EQ(tamtest::ReadFile(aTo), aContent) << nSize;
        struct stat aSt = tamtest::Stat(aTo);
        EXPECT_EQ(aSt.st_mode & 07777, nMode) << nSize;
        EXPECT_EQ(aSt.st_mtim.tv_sec, 917220600) << nSize;
        EXPECT_EQ(aSt.st_mtim.tv_nsec, 123456789) << nSize;
        EXPECT_EQ(tamtest::Names(aTmp.Path()), (std::set<std::string>{"src", "dst"}));
        // Both files go, so that each round copies to a target that does not exist. Replacing has
        // a test of its own.
        ASSERT_EQ(unlink(aFrom.c_str()), 0);
        ASSERT_EQ(unlink(aTo.c_str()), 0);
    }
}

TEST_F(FileCopierTest, ReplacesAnExistingTargetAtOnce) {
    // Replacing a name needs write permission on the directory, not on the old file, so targets of
    // mode 0444 and 0000 must give way like any other.
    for (mode_t nOldMode : {0644, 0444, 0000}) {
        const std::string aFrom = aTmp / "src", aTo = aTmp / "dst";
        tamtest::WriteFile(aFrom, "new content", 0640);
        // The old content is longer than the new one on purpose: a copy written over it without
        // truncation would leave its tail and fail the comparison.
        tamtest::WriteFile(aTo, "old, and longer than the new content", nOldMode);
        // Read before the copy, as the old file is gone afterwards. The new file is made while the
        // old one still has its inode, so the two numbers cannot be the same by chance; equal
        // numbers would mean the old file was rewritten in place.
        ino_t nOldInode = tamtest::Stat(aTo).st_ino;
        EXPECT_EQ(Copy(aFrom, aTo), FSYS_ERR_OK) << std::oct << nOldMode;
        EXPECT_EQ(tamtest::ReadFile(aTo), "new content");
        EXPECT_EQ(tamtest::Mode(aTo), 0640u);
        // A new file took the old one's place: nobody saw a half-written one.
        EXPECT_NE(tamtest::Stat(aTo).st_ino, nOldInode);
        EXPECT_EQ(tamtest::Names(aTmp.Path()), (std::set<std::string>{"src", "dst"}));
    }
}

TEST_F(FileCopierTest, LinksAreFollowedAtTheSourceAndReplacedAtTheTarget) {
    tamtest::WriteFile(aTmp / "real", "content");
    ASSERT_EQ(symlink("real", (aTmp / "src-link").c_str()), 0);
    tamtest::WriteFile(aTmp / "elsewhere", "keep me");
    // The target is a link to a file with content of its own. If the copier wrote through the
    // link, "elsewhere" would hold "content" at the end; that it still reads "keep me" shows that
    // the link itself was replaced.
    ASSERT_EQ(symlink("elsewhere", (aTmp / "dst-link").c_str()), 0);
    EXPECT_EQ(Copy(aTmp / "src-link", aTmp / "dst-link"), FSYS_ERR_OK);
    EXPECT_TRUE(S_ISREG(tamtest::Stat(aTmp / "dst-link").st_mode));
    EXPECT_EQ(tamtest::ReadFile(aTmp / "dst-link"), "content");
    EXPECT_EQ(tamtest::ReadFile(aTmp / "elsewhere"), "keep me");
}

// Source and target are the same file. A copier that truncated the target before reading the
// source would end with an empty file here.
TEST_F(FileCopierTest, CopyOntoItselfKeepsTheContent) {
    tamtest::WriteFile(aTmp / "f", "same");
    EXPECT_EQ(Copy(aTmp / "f", aTmp / "f"), FSYS_ERR_OK);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "f"), "same");
    EXPECT_EQ(tamtest::Names(aTmp.Path()), std::set<std::string>{"f"});
}

TEST_F(FileCopierTest, CopiesFilesThatClaimNoSize) {
    // Kernel files report size 0 but have content.
    std::optional<std::string> aExpected = tamtest::ReadFile("/proc/version");
    if (!aExpected || aExpected->empty()) GTEST_SKIP() << "no /proc/version";
    // A copier that moved just as many bytes as stat reports would make an empty file. It has to
    // read on until the end of the file, whatever the size says.
    EXPECT_EQ(Copy("/proc/version", aTmp / "version"), FSYS_ERR_OK);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "version"), aExpected);
}

TEST_F(FileCopierTest, CopiesAcrossFileSystems) {
    // Equal st_dev numbers mean that /dev/shm and the temporary directory lie on one file system,
    // where the copy would cross nothing and the test would prove nothing.
    struct stat aShm {};
    if (stat("/dev/shm", &aShm) != 0 || aShm.st_dev == tamtest::Stat(aTmp.Path()).st_dev)
        GTEST_SKIP() << "no second file system";
    char aName[] = "/dev/shm/tam-copier-XXXXXX";
    int fd = mkstemp(aName);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string aContent = Random(300000, 7);
    tamtest::WriteFile(aName, aContent, 0640);
    // The result is stored and checked after the unlink: the source lies outside aTmp, so it is
    // not removed along with the test's directory.
    FSysError nErr = Copy(aName, aTmp / "copy");
    unlink(aName);
    EXPECT_EQ(nErr, FSYS_ERR_OK);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "copy"), aContent);
    EXPECT_EQ(tamtest::Mode(aTmp / "copy"), 0640u);
}

// A file with holes is copied with the same holes, as cp copies it: a
// 300 MiB hole takes no 300 MiB in the target, and the copy reads the same.
TEST_F(FileCopierTest, HolesStayHoles) {
    constexpr off_t kMiB = off_t(1) << 20;
    struct Piece {
        off_t nAt;
        size_t nBytes;
    };
    struct Case {
        const char* pName;
        std::vector<Piece> aData;
        off_t nSize;
    };
    // In the first case the second piece ends at 300 MiB + 4096 + 5000, which is the size of 300
    // MiB + 9096. In the last one 9 MiB of data start at offset 1 and so run past the 8 MiB mark,
    // a single byte stands at 200 MiB, and a hole of nearly 50 MiB ends the file.
    const Case aCases[] = {
        {"data, hole, data", {{0, 4096}, {300 * kMiB + 4096, 5000}}, 300 * kMiB + 9096},
        {"hole first", {{300 * kMiB, 100}}, 300 * kMiB + 100},
        {"hole last", {{0, 70000}}, 300 * kMiB},
        {"only a hole", {}, 300 * kMiB},
        {"data across the chunk size", {{1, 9 * kMiB}, {200 * kMiB, 1}}, 250 * kMiB},
    };
    unsigned nSeed = 40;
    for (const Case& c : aCases) {
        const std::string aFrom = aTmp / "sparse", aTo = aTmp / "copy";
        {
            tamtest::WriteFile(aFrom, "", 0640);
            int fd = open(aFrom.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            // The pieces are written at their offsets into an empty file, and what lies between
            // them is never written: that makes the holes.
            for (const Piece& r : c.aData) {
                const std::string aBytes = Random(r.nBytes, nSeed++);
                ASSERT_EQ(pwrite(fd, aBytes.data(), aBytes.size(), r.nAt), ssize_t(r.nBytes));
            }
            // Lengthens the file where the last piece ends before nSize, which makes the hole at
            // the end. For "only a hole" this makes the whole file; for "hole first" the size is
            // reached already and nothing changes.
            ASSERT_EQ(ftruncate(fd, c.nSize), 0);
            close(fd);
        }
        const struct stat aSrc = tamtest::Stat(aFrom);
        // st_blocks counts units of 512 bytes. The most data a case writes is 9 MiB and one byte,
        // so more than 32 MiB in use means that the file system filled the gaps, and there are no
        // holes to keep.
        if (aSrc.st_blocks * 512 > 32 * kMiB) GTEST_SKIP() << "this file system makes no holes";
        Recorder aRec;
        SetChangeListener(&aRec);
        EXPECT_EQ(Copy(aFrom, aTo), FSYS_ERR_OK) << c.pName;
        SetChangeListener(nullptr);
        const struct stat aDst = tamtest::Stat(aTo);
        EXPECT_EQ(aDst.st_size, c.nSize) << c.pName;
        EXPECT_LE(aDst.st_blocks, aSrc.st_blocks + 64) << c.pName;  // a few blocks of slack
        EXPECT_EQ(tamtest::ReadFile(aTo), tamtest::ReadFile(aFrom)) << c.pName;
        ASSERT_EQ(aRec.aCopied.size(), 1u);
        // Sizes are told as a reader of the file sees them, holes included: "only a hole" is told
        // as 314572800 bytes although no data was written to it.
        EXPECT_EQ(aRec.aCopied[0].nBytes, uint64_t(c.nSize)) << c.pName;
        ASSERT_FALSE(aRec.aProgress.empty());
        EXPECT_EQ(aRec.aProgress.back(), std::make_pair(uint64_t(c.nSize), uint64_t(c.nSize)));
        ASSERT_EQ(unlink(aFrom.c_str()), 0);
        ASSERT_EQ(unlink(aTo.c_str()), 0);
    }
}

// Every failure leaves the old target as it was and nothing else behind.
TEST_F(FileCopierTest, FailedCopiesLeaveTheOldTarget) {
    // fPrepare puts the obstacle into a directory that already holds "src" and "dst". pSource and
    // pTarget are relative to that directory; cases that need no obstacle have an empty function.
    struct Case {
        const char* pWhat;
        std::function<void(const TempDir&)> fPrepare;
        const char* pSource;
        const char* pTarget;
    };
    // Opening a FIFO for reading normally waits for a writer, and none comes here, so that case
    // also shows that the copier does not hang. The directory at the target holds a file, which
    // keeps it from being removed as an empty one.
    const Case aCases[] = {
        {"missing source", [](const TempDir&) {}, "missing", "dst"},
        {"source is a directory", [](const TempDir& r) { mkdir((r / "dir").c_str(), 0755); }, "dir",
         "dst"},
        {"source is a FIFO", [](const TempDir& r) { mkfifo((r / "fifo").c_str(), 0644); }, "fifo",
         "dst"},
        {"source is a dangling link",
         [](const TempDir& r) { ASSERT_EQ(symlink("gone", (r / "l").c_str()), 0); }, "l", "dst"},
        {"target directory missing", [](const TempDir&) {}, "src", "no/such/dst"},
        {"target is a directory",
         [](const TempDir& r) {
             mkdir((r / "tdir").c_str(), 0755);
             tamtest::WriteFile(r / "tdir/keep", "k");
         },
         "src", "tdir"},
    };
    for (const Case& r : aCases) {
        // Each case has a directory of its own, so that the obstacle of one cannot get in the way
        // of the next.
        TempDir aDir;
        tamtest::WriteFile(aDir / "src", "new");
        tamtest::WriteFile(aDir / "dst", "old");
        r.fPrepare(aDir);
        // Listed after fPrepare, so the obstacle belongs to the names that must still be there,
        // and nothing may be added to them.
        std::set<std::string> aBefore = tamtest::Names(aDir.Path());
        Recorder aRecorder;
        SetChangeListener(&aRecorder);
        size_t nOpen = OpenFiles();
        EXPECT_NE(Copy(aDir / r.pSource, aDir / r.pTarget), FSYS_ERR_OK) << r.pWhat;
        EXPECT_EQ(OpenFiles(), nOpen) << r.pWhat;
        SetChangeListener(nullptr);
        EXPECT_TRUE(aRecorder.aCopied.empty()) << r.pWhat;
        // "dst" is checked even where the case names another target: a failed copy must not touch
        // a neighbour either.
        EXPECT_EQ(tamtest::ReadFile(aDir / "dst"), "old") << r.pWhat;
        EXPECT_EQ(tamtest::Names(aDir.Path()), aBefore) << r.pWhat;
    }
}

TEST_F(FileCopierTest, UnreadableSourceLeavesTheOldTarget) {
    tamtest::WriteFile(aTmp / "src", "secret", 0000);
    tamtest::WriteFile(aTmp / "dst", "old", 0666);
    // Anyone may now create files in the directory and write to "dst", so the copy can fail for
    // one reason only, the source that cannot be read. Root would read it in spite of its mode,
    // hence the run without privileges.
    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0777), 0);
    // The child's result is turned round: 0 means that the copy failed, as it must, and 1 that it
    // was made.
    int nResult = tamtest::RunUnprivileged(
        aTmp.Path(), [&]() { return Copy(aTmp / "src", aTmp / "dst") != FSYS_ERR_OK ? 0 : 1; });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "dst"), "old");
    EXPECT_EQ(tamtest::Names(aTmp.Path()), (std::set<std::string>{"src", "dst"}));
}

TEST_F(FileCopierTest, FullDiskLeavesTheOldTargetWhole) {
    const std::string aOld = Random(100000, 3);
    for (size_t nSize : {size_t(1) << 20, (size_t(8) << 20) + 5}) {
        tamtest::WriteFile(aTmp / "src", Random(nSize, 4));
        tamtest::WriteFile(aTmp / "dst", aOld);
        // The child may write 64 KiB per file, then writing fails as on a
        // full disk.
        int nResult = tamtest::RunInChild([&]() {
            // A write past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With
            // the signal ignored the write fails with an error, and that is the path under test.
            // Limit and signal setting stay in the child and do not reach the other tests.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit aLimit {
                65536, 65536
            };
            if (setrlimit(RLIMIT_FSIZE, &aLimit) != 0) return 2;
            // Counted in the child, whose descriptors are the ones that matter: the parent cannot
            // see what the child left open, so the answer comes back as the result 3.
            size_t nOpen = OpenFiles();
            if (Copy(aTmp / "src", aTmp / "dst") == FSYS_ERR_OK) return 1;
            return OpenFiles() == nOpen ? 0 : 3;  // 3: a descriptor was left open
        });
        EXPECT_EQ(nResult, 0) << nSize;
        EXPECT_EQ(tamtest::ReadFile(aTmp / "dst"), aOld) << nSize;
        EXPECT_EQ(tamtest::Names(aTmp.Path()), (std::set<std::string>{"src", "dst"})) << nSize;
    }
}

TEST_F(FileCopierTest, TellsTheListener) {
    const size_t nSize = (size_t(8) << 20) * 2 + 100;  // more than one chunk
    tamtest::WriteFile(aTmp / "src", Random(nSize, 5));
    Recorder aRecorder;
    SetChangeListener(&aRecorder);
    // The same copy twice: the first makes "dst", the second replaces it. That is why bReplaced
    // must be false in the first record and true in the second.
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "dst"), FSYS_ERR_OK);
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "dst"), FSYS_ERR_OK);
    SetChangeListener(nullptr);

    ASSERT_EQ(aRecorder.aCopied.size(), 2u);
    EXPECT_EQ(aRecorder.aCopied[0].aSource, aTmp / "src");
    EXPECT_EQ(aRecorder.aCopied[0].aTarget, aTmp / "dst");
    EXPECT_EQ(aRecorder.aCopied[0].nBytes, nSize);
    EXPECT_FALSE(aRecorder.aCopied[0].bReplaced);
    EXPECT_TRUE(aRecorder.aCopied[1].bReplaced);

    ASSERT_GE(aRecorder.aProgress.size(), 4u);  // at least two per copy
    uint64_t nLast = 0;
    size_t nEnds = 0;
    // The list holds the reports of both copies one after the other. While nLast is below the size
    // a copy is under way and the next value must be higher; once nLast equals the size, the next
    // report opens the second copy and may be lower. nLast starts at 0, so a first report of 0
    // would fail.
    for (auto [nDone, nTotal] : aRecorder.aProgress) {
        EXPECT_EQ(nTotal, nSize);
        EXPECT_LE(nDone, nTotal);
        if (nLast != nSize) {
            EXPECT_GT(nDone, nLast);  // rises within one copy
        }
        // Adds 1 for a report that reaches the full size. A copy that told its end twice would
        // bring the count above 2.
        nEnds += nDone == nSize;
        nLast = nDone;
    }
    EXPECT_EQ(nEnds, 2u);  // each copy ends with the whole size, once
    EXPECT_EQ(aRecorder.aProgress.back().first, nSize);
}

TEST_F(FileCopierTest, AnEmptyFileReportsItsEndToo) {
    tamtest::WriteFile(aTmp / "src", "");
    Recorder aRecorder;
    SetChangeListener(&aRecorder);
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "dst"), FSYS_ERR_OK);
    SetChangeListener(nullptr);
    // Exactly one report, 0 of 0. A listener that waits for done to equal the total gets its end
    // for an empty file as well.
    EXPECT_EQ(aRecorder.aProgress, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
    ASSERT_EQ(aRecorder.aCopied.size(), 1u);
    EXPECT_EQ(aRecorder.aCopied[0].nBytes, 0u);
}

// The copy's mode is the source's whatever the umask takes away from new
// files, and what the umask would let through is not added either.
TEST_F(FileCopierTest, ModeIsTheSourcesWhateverTheUmask) {
    // Under this umask a file created with mode 0666 comes out as 0600 and one with 0751 as 0700.
    // The modes below can match only if the copier sets the mode itself after creating the file.
    const mode_t nOld = umask(077);
    for (mode_t nMode : {0666, 0644, 0751, 0400}) {
        tamtest::WriteFile(aTmp / "src", "x", nMode);
        EXPECT_EQ(Copy(aTmp / "src", aTmp / "dst"), FSYS_ERR_OK);
        EXPECT_EQ(tamtest::Mode(aTmp / "dst"), nMode) << std::oct << nMode;
    }
    // Now nothing is masked, so a file created with wide permissions would keep them; the result
    // must still be 0640 and no more.
    umask(0);
    tamtest::WriteFile(aTmp / "src", "x", 0640);
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "dst"), FSYS_ERR_OK);
    EXPECT_EQ(tamtest::Mode(aTmp / "dst"), 0640u);
    // The umask belongs to the whole process, so it is put back for the tests that follow. The
    // checks above are EXPECTs, which do not leave the test early.
    umask(nOld);
}

// Without the privilege to name an unnamed file through its descriptor the
// copier takes the other way, and leaves nothing else behind.
TEST_F(FileCopierTest, CopiesWithoutPrivileges) {
    tamtest::WriteFile(aTmp / "src", "content", 0644);
    tamtest::WriteFile(aTmp / "old", "old", 0644);
    // The child runs as another user than the one who made the directory, and it must create and
    // replace names in it.
    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0777), 0);
    ASSERT_EQ(chmod((aTmp / "old").c_str(), 0666), 0);
    // The result tells which copy failed: 1 for the one that makes a new name, 2 for the one that
    // replaces a file.
    int nResult = tamtest::RunUnprivileged(aTmp.Path(), [&]() {
        if (Copy(aTmp / "src", aTmp / "new") != FSYS_ERR_OK) return 1;
        if (Copy(aTmp / "src", aTmp / "old") != FSYS_ERR_OK) return 2;
        return 0;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "new"), "content");
    EXPECT_EQ(tamtest::ReadFile(aTmp / "old"), "content");
    EXPECT_EQ(tamtest::Names(aTmp.Path()), (std::set<std::string>{"src", "new", "old"}));
}

// While a listing lives, the directory copies go into is held open; one
// that is removed and made anew meanwhile gets the next copy all the same.
TEST_F(FileCopierTest, ATargetDirectoryMadeAnewGetsTheCopy) {
    ASSERT_EQ(mkdir((aTmp / "from").c_str(), 0755), 0);
    tamtest::WriteFile(aTmp / "from/a", "a");
    tamtest::WriteFile(aTmp / "from/b", "b");
    const size_t nOpen = OpenFiles();
    {
        // The inner block sets the life of the listing. The copies below take their sources from
        // its entries, and they rely on the order: aListing[0] is "a" and aListing[1] is "b".
        const Dir aListing(E(aTmp / "from"), FSYS_KIND_FILE);
        ASSERT_EQ(aListing.Count(), 2u);
        ASSERT_EQ(mkdir((aTmp / "to").c_str(), 0755), 0);
        EXPECT_EQ(FileCopier(aListing[0], E(aTmp / "to/a")).Execute(0), FSYS_ERR_OK);
        tamtest::WriteFile(aTmp / "to/b", "old b", 0444);
        EXPECT_TRUE(FileStat::GetReadOnlyFlag(E(aTmp / "to/b")));
        EXPECT_EQ(E(aTmp / "to/a").Kill(), FSYS_ERR_OK);
        EXPECT_EQ(E(aTmp / "to/b").Kill(), FSYS_ERR_OK);
        EXPECT_EQ(E(aTmp / "to").Kill(), FSYS_ERR_OK);
        ASSERT_EQ(mkdir((aTmp / "to").c_str(), 0755), 0);
        // The directory at this path is a new one with the old name. A copier that still went
        // through a descriptor of the removed directory would fail, as no file can be created in a
        // directory that has been removed.
        EXPECT_EQ(FileCopier(aListing[1], E(aTmp / "to/b")).Execute(0), FSYS_ERR_OK);
        // Removed behind the runtime's back, too.
        ASSERT_EQ(unlink((aTmp / "to/b").c_str()), 0);
        ASSERT_EQ(rmdir((aTmp / "to").c_str()), 0);
        ASSERT_EQ(mkdir((aTmp / "to").c_str(), 0755), 0);
        EXPECT_EQ(FileCopier(aListing[0], E(aTmp / "to/a")).Execute(0), FSYS_ERR_OK);
        // Just "a": the "b" copied before went with the directory that was removed, and nothing of
        // it may show up in the new one.
        EXPECT_EQ(tamtest::Names(aTmp / "to"), std::set<std::string>{"a"});
        // A copy into another directory is not put into the held one.
        ASSERT_EQ(mkdir((aTmp / "other").c_str(), 0755), 0);
        // Source "b" is copied under the name "a", so the content shows where it went. Had it
        // landed in the held directory, "to/a" would now read "b" instead of "a".
        EXPECT_EQ(FileCopier(aListing[1], E(aTmp / "other/a")).Execute(0), FSYS_ERR_OK);
        EXPECT_EQ(tamtest::ReadFile(aTmp / "other/a"), "b");
        EXPECT_EQ(tamtest::ReadFile(aTmp / "to/a"), "a");
    }
    // Compared after the listing is gone, when a directory held open on its account must have been
    // closed too.
    EXPECT_EQ(OpenFiles(), nOpen);
}

TEST_F(FileCopierTest, APathWithANulNamesNothing) {
    tamtest::WriteFile(aTmp / "src", "x");
    tamtest::WriteFile(aTmp / "dst", "old");
    // The length is given because a string made from the bare literal would end at the NUL. The 8
    // characters are "src", the NUL and "tail". Cut at the NUL, the path would name the existing
    // "src" and the copy would succeed; ENOENT shows that the path was taken whole.
    const std::string aWithNul = aTmp / std::string("src\0tail", 8);
    EXPECT_EQ(FileCopier(DirEntry(std::string_view(aWithNul)), E(aTmp / "dst")).Execute(0),
              FSysError(ENOENT));
    // The same for the target: cut at the NUL it would name "dst", and the copy would replace it.
    // That "dst" still reads "old" shows that this did not happen.
    const std::string aTargetWithNul = aTmp / std::string("dst\0tail", 8);
    EXPECT_EQ(FileCopier(E(aTmp / "src"), DirEntry(std::string_view(aTargetWithNul))).Execute(0),
              FSysError(ENOENT));
    EXPECT_EQ(tamtest::ReadFile(aTmp / "dst"), "old");
    EXPECT_EQ(tamtest::Names(aTmp.Path()), (std::set<std::string>{"src", "dst"}));
}

TEST_F(FileCopierTest, OffersTheOldFileBeforeReplacingIt) {
    tamtest::WriteFile(aTmp / "src", "new content");
    tamtest::WriteFile(aTmp / "dst", "old content");
    ASSERT_EQ(chmod((aTmp / "dst").c_str(), 0640), 0);
    Keeper aKeeper;
    aKeeper.aKeepAt = aTmp / "kept";
    SetChangeListener(&aKeeper);
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "dst"), FSYS_ERR_OK);
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "new"), FSYS_ERR_OK);  // nothing to replace
    // A directory in the target's place cannot be replaced: it is not offered.
    ASSERT_EQ(mkdir((aTmp / "dir").c_str(), 0755), 0);
    // With no place to keep anything, an offer of the directory would still be noted, as "(no
    // file)", and would show up as a second entry in aOffered below.
    aKeeper.aKeepAt.clear();
    EXPECT_NE(Copy(aTmp / "src", aTmp / "dir"), FSYS_ERR_OK);
    SetChangeListener(nullptr);

    using Offer = std::pair<std::string, std::string>;
    // Three copies were asked for and one offer was made: the new target had nothing to offer, and
    // the directory was refused before the listener was asked.
    EXPECT_EQ(aKeeper.aOffered, (std::vector<Offer>{{aTmp / "dst", "old content"}}));
    ASSERT_EQ(aKeeper.aCopied.size(), 2u);
    EXPECT_TRUE(aKeeper.aCopied[0].bReplaced);
    EXPECT_EQ(aKeeper.aCopied[0].aKept, aTmp / "kept");
    EXPECT_FALSE(aKeeper.aCopied[1].bReplaced);
    EXPECT_EQ(aKeeper.aCopied[1].aKept, "");
    // The kept file is the old one, mode and all.
    EXPECT_EQ(tamtest::ReadFile(aTmp / "kept"), "old content");
    struct stat aSt {};
    ASSERT_EQ(stat((aTmp / "kept").c_str(), &aSt), 0);
    EXPECT_EQ(aSt.st_mode & 07777, 0640u);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "dst"), "new content");
}

// Every event, in order, as one line of text; and at each event the names
// in the watched directory, to find files the listener was not told of.
struct Journal : ChangeListener {
    std::string aWatched;
    std::set<std::string> aAnnounced;  // full paths told by OnFilePlacing
    std::set<std::string> aBefore;     // names there before the copies
    std::vector<std::string> aEvents;
    std::vector<std::string> aUntold;  // names that appeared untold
    // Compares the directory with what may be in it: the names from before and those announced.
    // aAnnounced holds full paths and the listing bare names, hence the joined path. A name can be
    // noted again at each later event, so the tests look for an empty list, not for a count.
    // Without a watched directory nothing is looked at.
    void Look() {
        if (aWatched.empty()) return;
        for (const std::string& r : tamtest::Names(aWatched))
            if (!aBefore.count(r) && !aAnnounced.count(aWatched + "/" + r)) aUntold.push_back(r);
    }
    void OnCopyProgress(uint64_t nDone, uint64_t nTotal) override {
        Look();
        aEvents.push_back("progress " + std::to_string(nDone) + "/" + std::to_string(nTotal));
    }
    std::string OnFileReplacing(const std::string& rPath) override {
        Look();
        aEvents.push_back("replacing " + rPath);
        return std::string();
    }
    void OnFileCopied(const std::string& rSource, const std::string& rTarget, uint64_t nBytes,
                      bool bReplaced, const std::string&) override {
        aEvents.push_back("copied " + rSource + " " + rTarget + " " + std::to_string(nBytes) +
                          (bReplaced ? " replaced" : ""));
    }
    void OnFileNotCopied(const std::string& rSource, const std::string& rTarget, uint64_t nBytes,
                         int nError) override {
        Look();
        aEvents.push_back("not copied " + rSource + " " + rTarget + " " + std::to_string(nBytes) +
                          " " + std::to_string(nError));
    }
    void OnFileSkipped(const std::string& rSource, const std::string& rTarget,
                       const std::string& rReason) override {
        aEvents.push_back("skipped " + rSource + " " + rTarget + " " + rReason);
    }
    void OnFilePlacing(const std::string& rTarget, const std::string& rTemporary) override {
        // The look must come before the insertions. A target or temporary that is there already at
        // this moment appeared too early, and would be excused if it were added to aAnnounced
        // first.
        Look();
        aAnnounced.insert(rTarget);
        // An empty rTemporary means that no temporary name is used, so there is just the target to
        // announce.
        if (!rTemporary.empty()) aAnnounced.insert(rTemporary);
        aEvents.push_back("placing " + rTarget);
    }
};

// Prepared copies are invisible at the target until placed; placed one after
// another they arrive together, discarded they leave the old set.
TEST_F(FileCopierTest, PreparedCopiesArePlacedOrDiscardedAsASet) {
    const std::vector<std::string> aNames = {"book.sdb", "book.dbf", "book.dbt"};
    for (const std::string& r : aNames) {
        tamtest::WriteFile(aTmp / ("src-" + r), "new " + r);
        tamtest::WriteFile(aTmp / r, "old " + r);
    }
    std::set<std::string> aBefore = tamtest::Names(aTmp.Path());
    // Discarding comes first because it leaves the old files, which the second round needs as its
    // start. The other way round the targets would already read "new" when the second round
    // expects "old".
    for (bool bPlace : {false, true}) {
        std::vector<FileCopier> aSet;
        for (const std::string& r : aNames) {
            // The vector has no space reserved, so it moves its elements to new storage as it
            // grows. A copier that holds a prepared copy must survive that with the copy still its
            // own.
            aSet.emplace_back(E(aTmp / ("src-" + r)), E(aTmp / r));
            ASSERT_EQ(aSet.back().Prepare(), FSYS_ERR_OK) << r;
            EXPECT_TRUE(aSet.back().IsPrepared());
            // The content is "new " and the name, so 4 characters more than the name: 12 bytes for
            // "book.sdb".
            EXPECT_EQ(aSet.back().PreparedBytes(), 4 + r.size());
        }
        // Copies made into other directories meanwhile do not disturb them.
        ASSERT_EQ(mkdir((aTmp / "elsewhere").c_str(), 0755), 0);
        {
            const Dir aListing(E(aTmp.Path()), FSYS_KIND_FILE);
            EXPECT_EQ(Copy(aTmp / "src-book.sdb", aTmp / "elsewhere/x"), FSYS_ERR_OK);
        }
        ASSERT_EQ(unlink((aTmp / "elsewhere/x").c_str()), 0);
        ASSERT_EQ(rmdir((aTmp / "elsewhere").c_str()), 0);
        for (const std::string& r : aNames) EXPECT_EQ(tamtest::ReadFile(aTmp / r), "old " + r);
        // The prepared data must be invisible in the whole directory, not just at the target: a
        // temporary with a name would make this list longer.
        EXPECT_EQ(tamtest::Names(aTmp.Path()), aBefore);
        for (FileCopier& r : aSet) {
            if (bPlace)
                EXPECT_EQ(r.Place(), FSYS_ERR_OK);
            else
                r.Discard();
            EXPECT_FALSE(r.IsPrepared());
        }
        for (const std::string& r : aNames)
            EXPECT_EQ(tamtest::ReadFile(aTmp / r), (bPlace ? "new " : "old ") + r) << bPlace;
        EXPECT_EQ(tamtest::Names(aTmp.Path()), aBefore) << bPlace;
    }
    // A copier that goes without placing leaves nothing either.
    {
        // This copier is destroyed at the end of the block with its copy prepared and neither
        // placed nor discarded. The name "fresh" must not appear.
        FileCopier aCopier(E(aTmp / "src-book.sdb"), E(aTmp / "fresh"));
        ASSERT_EQ(aCopier.Prepare(), FSYS_ERR_OK);
    }
    FileCopier aNothing(E(aTmp / "src-book.sdb"), E(aTmp / "fresh"));
    // Place without a Prepare before it has nothing to place: it returns EINVAL and leaves the
    // target's name alone.
    EXPECT_EQ(aNothing.Place(), FSysError(EINVAL));
    EXPECT_EQ(tamtest::Names(aTmp.Path()), aBefore);
}

// What arrived, what was skipped and what failed, each told once, with the
// intent before every placement.
TEST_F(FileCopierTest, TellsEveryOutcome) {
    tamtest::WriteFile(aTmp / "src", "12345");
    tamtest::WriteFile(aTmp / "old", "old");
    ASSERT_EQ(mkfifo((aTmp / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((aTmp / "dir").c_str(), 0755), 0);
    const std::string t = aTmp.Path();
    // aEvents is the complete list for one copy, in order, so an event too many fails the case
    // just as a missing one does.
    struct Case {
        std::string aFrom, aTo;
        FSysError nResult;
        std::vector<std::string> aEvents;
    };
    // "skipped" stands for a source that is missing or not a regular file; "not copied" for a good
    // source that cannot reach its target, with its size and the errno. A missing source and a
    // missing target directory both return ENOENT, so the event alone tells them apart. The cases
    // share one directory, and "new" exists from the first case on.
    const Case aCases[] = {
        {"src",
         "new",
         FSYS_ERR_OK,
         {"progress 5/5", "placing " + t + "/new", "copied " + t + "/src " + t + "/new 5"}},
        {"src",
         "old",
         FSYS_ERR_OK,
         {"progress 5/5", "replacing " + t + "/old", "placing " + t + "/old",
          "copied " + t + "/src " + t + "/old 5 replaced"}},
        {"missing", "new", ENOENT, {"skipped " + t + "/missing " + t + "/new no source file"}},
        {"fifo", "new", EINVAL, {"skipped " + t + "/fifo " + t + "/new not a regular file"}},
        {"dir", "new", EINVAL, {"skipped " + t + "/dir " + t + "/new not a regular file"}},
        {"src",
         "no/such",
         ENOENT,
         {"not copied " + t + "/src " + t + "/no/such 5 " + std::to_string(ENOENT)}},
        // A directory in the way is found before any data moves.
        {"src",
         "dir",
         EISDIR,
         {"not copied " + t + "/src " + t + "/dir 5 " + std::to_string(EISDIR)}},
    };
    for (const Case& r : aCases) {
        Journal aJournal;
        SetChangeListener(&aJournal);
        EXPECT_EQ(Copy(aTmp / r.aFrom, aTmp / r.aTo), r.nResult) << r.aFrom << " " << r.aTo;
        SetChangeListener(nullptr);
        EXPECT_EQ(aJournal.aEvents, r.aEvents) << r.aFrom << " " << r.aTo;
    }
}

// A kill at any instant leaves in the target only what the listener was
// told of first: every name that appears was announced before it did.
TEST_F(FileCopierTest, AnnouncesEveryNameBeforeItAppears) {
    ASSERT_EQ(mkdir((aTmp / "to").c_str(), 0755), 0);
    // 16777216 + 7 bytes, enough for more than one progress report, so the journal looks at the
    // directory while the data is still on its way.
    tamtest::WriteFile(aTmp / "big", Random((size_t(8) << 20) * 2 + 7, 9));
    tamtest::WriteFile(aTmp / "small", "small");
    tamtest::WriteFile(aTmp / "to/old", "old");
    Journal aJournal;
    aJournal.aWatched = aTmp / "to";
    // Listed before the first copy, so "old" counts as known and just the names that come later
    // need an announcement.
    aJournal.aBefore = tamtest::Names(aJournal.aWatched);
    SetChangeListener(&aJournal);
    EXPECT_EQ(Copy(aTmp / "big", aTmp / "to/new"), FSYS_ERR_OK);
    EXPECT_EQ(Copy(aTmp / "small", aTmp / "to/old"), FSYS_ERR_OK);
    // The third copy is made in two steps: after Prepare no new name may be visible, and Place has
    // to announce what it puts there.
    FileCopier aPrepared(E(aTmp / "big"), E(aTmp / "to/old"));
    EXPECT_EQ(aPrepared.Prepare(), FSYS_ERR_OK);
    EXPECT_EQ(aPrepared.Place(), FSYS_ERR_OK);
    // The journal does not look when a copy is told as done, so this last look finds a name that
    // came after the final announcement.
    aJournal.Look();
    SetChangeListener(nullptr);
    EXPECT_EQ(aJournal.aUntold, std::vector<std::string>{});
    EXPECT_EQ(tamtest::Names(aTmp / "to"), (std::set<std::string>{"new", "old"}));
}

// After a stop request nothing more is copied and nothing is reported; a
// copy under way is not placed; a prepared one is placed still.
TEST_F(FileCopierTest, AStopRequestRefusesFurtherCopiesQuietly) {
    tamtest::WriteFile(aTmp / "src", Random((size_t(8) << 20) * 2, 11));
    tamtest::WriteFile(aTmp / "dst", "old");
    // Prepared before the stop is requested, so its data is complete and what remains is to give
    // it its name.
    FileCopier aPrepared(E(aTmp / "src"), E(aTmp / "prepared"));
    ASSERT_EQ(aPrepared.Prepare(), FSYS_ERR_OK);

    // The stop comes while the data of a copy moves.
    struct Stopper : Journal {
        void OnCopyProgress(uint64_t nDone, uint64_t nTotal) override {
            Journal::OnCopyProgress(nDone, nTotal);
            // Called from within the copier's own progress report, so the request arrives in the
            // middle of the first copy. The copies after it meet a request that already stands.
            RequestStop();
        }
    } aStopper;
    SetChangeListener(&aStopper);
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "dst"), FSysError(ECANCELED));
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "other"), FSysError(ECANCELED));
    FileCopier aLater(E(aTmp / "src"), E(aTmp / "later"));
    EXPECT_EQ(aLater.Prepare(), FSysError(ECANCELED));
    EXPECT_EQ(aPrepared.Place(), FSYS_ERR_OK);
    SetChangeListener(nullptr);
    // The request is not tied to a copier and would stay in force, so later tests in this process
    // would get ECANCELED. The checks since the listener was set are EXPECTs, so this line is
    // reached even if one fails.
    ClearStopRequest();

    ASSERT_GE(aStopper.aEvents.size(), 3u);
    // Counted from the end, the last two events are the placing and the copied line of the
    // prepared copy. The one before them is the last report of the stopped copy, which must stand
    // at 0 of 16777216, as nothing of it arrived.
    EXPECT_EQ(aStopper.aEvents[aStopper.aEvents.size() - 3], "progress 0/16777216");
    EXPECT_EQ(aStopper.aEvents.back(),
              "copied " + aTmp / "src" + " " + aTmp / "prepared" + " 16777216");
    for (const std::string& r : aStopper.aEvents)
        EXPECT_EQ(r.find("not copied"), std::string::npos);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "dst"), "old");
    EXPECT_EQ(tamtest::Names(aTmp.Path()), (std::set<std::string>{"src", "dst", "prepared"}));
}

// A listener that asks for a copy's bytes hears them in order, holes as
// zeros; what it heard is what the copy holds. One that does not ask hears
// none. Either hears what the copy is once placed, before it is told as
// copied.
TEST_F(FileCopierTest, TellsTheBytesWrittenToAListenerThatAsks) {
    struct Reader : Recorder {
        bool bWants = true;
        std::map<std::string, std::string> aData;
        std::vector<std::string> aOrder;
        std::map<std::string, WrittenIdentity> aPlaced;
        bool WantsCopyData(const std::string& rTarget) override {
            // The data starts afresh with each copy, so a second copy to the same target is not
            // appended to the first. The question is noted too, since it must come before the
            // other events.
            aData[rTarget].clear();
            aOrder.push_back("wants " + rTarget);
            return bWants;
        }
        void OnCopyData(const std::string& rTarget, const void* pData, size_t nBytes) override {
            // A null pData stands for a stretch of nBytes zeros, a hole. Writing the zeros out
            // makes the collected string comparable byte for byte with what a reader of the copy
            // sees.
            if (pData)
                aData[rTarget].append(static_cast<const char*>(pData), nBytes);
            else
                aData[rTarget].append(nBytes, '\0');
        }
        void OnCopyPlaced(const std::string& rTarget, const WrittenIdentity& r) override {
            aPlaced[rTarget] = r;
            aOrder.push_back("placed " + rTarget);
        }
        void OnFileCopied(const std::string& rSource, const std::string& rTarget, uint64_t nBytes,
                          bool bReplaced, const std::string& rKept) override {
            // The base class still records the copy; this override just adds its place in the
            // order of events.
            Recorder::OnFileCopied(rSource, rTarget, nBytes, bReplaced, rKept);
            aOrder.push_back("copied " + rTarget);
        }
    };
    constexpr off_t kMiB = off_t(1) << 20;
    struct Case {
        const char* pName;
        std::string aContent;                           // written at 0
        std::vector<std::pair<off_t, size_t>> aPieces;  // then random bytes here
        off_t nSize;                                    // and truncated to this
        bool bOldTarget;
    };
    // Where a case has no pieces, nSize must be the length of aContent, or the ftruncate below
    // would cut or lengthen it: "a few bytes" and "new content" both have 11 characters. The last
    // case has holes from 0 to 9 MiB, between its two pieces, and from the end of the second to 24
    // MiB.
    const Case aCases[] = {
        {"small", "a few bytes", {}, 11, false},
        {"empty", "", {}, 0, false},
        {"larger than the copier's buffer",
         Random(3 * size_t(kMiB) + 17, 3),
         {},
         3 * kMiB + 17,
         false},
        {"replacing a file", "new content", {}, 11, true},
        {"holes first, between and last",
         "",
         {{9 * kMiB, 5000}, {17 * kMiB, 70000}},
         24 * kMiB,
         false},
    };
    for (const Case& c : aCases) {
        const std::string aFrom = aTmp / "src", aTo = aTmp / "dst";
        tamtest::WriteFile(aFrom, c.aContent);
        {
            int fd = open(aFrom.c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            unsigned nSeed = 7;
            for (const auto& [nAt, nBytes] : c.aPieces) {
                const std::string aBytes = Random(nBytes, nSeed++);
                ASSERT_EQ(pwrite(fd, aBytes.data(), aBytes.size(), nAt), ssize_t(nBytes));
            }
            ASSERT_EQ(ftruncate(fd, c.nSize), 0);
            close(fd);
        }
        if (c.bOldTarget) tamtest::WriteFile(aTo, "the old file, longer than the new one");
        // Both rounds copy to the same target, so the second one replaces what the first placed.
        // bOldTarget therefore makes a difference in the first round only.
        for (const bool bWants : {true, false}) {
            Reader aReader;
            aReader.bWants = bWants;
            SetChangeListener(&aReader);
            EXPECT_EQ(Copy(aFrom, aTo), FSYS_ERR_OK) << c.pName;
            SetChangeListener(nullptr);
            const std::optional<std::string> aCopy = tamtest::ReadFile(aTo);
            ASSERT_TRUE(aCopy) << c.pName;
            EXPECT_EQ(*aCopy, tamtest::ReadFile(aFrom)) << c.pName;
            EXPECT_EQ(aReader.aOrder.front(), "wants " + aTo) << c.pName;
            EXPECT_EQ(aReader.aOrder.back(), "copied " + aTo) << c.pName;
            if (!bWants)
                EXPECT_EQ(aReader.aData[aTo], "") << c.pName;
            else
                EXPECT_TRUE(aReader.aData[aTo] == *aCopy) << c.pName;  // not printed: large
            // Exactly three events: the question, the placement and the finished copy. The
            // question is asked, and the placement told, even if the listener wants no bytes.
            ASSERT_EQ(aReader.aOrder.size(), 3u) << c.pName;
            EXPECT_EQ(aReader.aOrder[1], "placed " + aTo) << c.pName;
            // Read after the copy is finished. Giving a file its name by a link changes its ctime,
            // so an identity taken before the placement would not match these numbers.
            const struct stat aSt = tamtest::Stat(aTo);
            const WrittenIdentity& r = aReader.aPlaced[aTo];
            EXPECT_EQ(r.nDevice, uint64_t(aSt.st_dev)) << c.pName;
            EXPECT_EQ(r.nInode, uint64_t(aSt.st_ino)) << c.pName;
            EXPECT_EQ(r.nSize, uint64_t(aSt.st_size)) << c.pName;
            EXPECT_EQ(r.nMTimeSec, aSt.st_mtim.tv_sec) << c.pName;
            EXPECT_EQ(r.nMTimeNsec, aSt.st_mtim.tv_nsec) << c.pName;
            EXPECT_EQ(r.nCTimeSec, aSt.st_ctim.tv_sec) << c.pName;
            EXPECT_EQ(r.nCTimeNsec, aSt.st_ctim.tv_nsec) << c.pName;
        }
        ASSERT_EQ(unlink(aFrom.c_str()), 0);
        ASSERT_EQ(unlink(aTo.c_str()), 0);
    }
}

// What came to the target between Prepare and Place is looked at before
// the copy takes its place: a directory is not replaced, a file is, and is
// offered first.
TEST_F(FileCopierTest, WhatComesBetweenPrepareAndPlaceIsLookedAt) {
    tamtest::WriteFile(aTmp / "src", "the copy");
    Keeper aKeeper;
    SetChangeListener(&aKeeper);
    // At this point nothing stands at the target, so Prepare has no reason to refuse. The
    // directory made after it can be noticed by Place alone.
    FileCopier aToDir(E(aTmp / "src"), E(aTmp / "dir"));
    ASSERT_EQ(aToDir.Prepare(), FSYS_ERR_OK);
    ASSERT_EQ(mkdir((aTmp / "dir").c_str(), 0755), 0);
    tamtest::WriteFile(aTmp / "dir/inside", "kept");
    EXPECT_EQ(aToDir.Place(), FSysError(EISDIR));
    EXPECT_EQ(tamtest::ReadFile(aTmp / "dir/inside"), "kept");

    FileCopier aToFile(E(aTmp / "src"), E(aTmp / "file"));
    ASSERT_EQ(aToFile.Prepare(), FSYS_ERR_OK);
    tamtest::WriteFile(aTmp / "file", "came meanwhile");
    EXPECT_EQ(aToFile.Place(), FSYS_ERR_OK);
    SetChangeListener(nullptr);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "file"), "the copy");
    // One record for two placements: the refused one must not be told as copied.
    ASSERT_EQ(aKeeper.aCopied.size(), 1u);
    EXPECT_TRUE(aKeeper.aCopied[0].bReplaced);
    // The directory was never offered, and the file was offered with the content that arrived
    // after Prepare, so the look at the target belongs to Place.
    EXPECT_EQ(
        aKeeper.aOffered,
        (std::vector<std::pair<std::string, std::string>>{{aTmp / "file", "came meanwhile"}}));
    // The copier whose placement was refused is still alive here, so its failed Place must itself
    // have left no temporary name behind.
    EXPECT_EQ(tamtest::Names(aTmp.Path()), (std::set<std::string>{"src", "dir", "file"}));
}

// In skip mode a copy the listener says is in place already is not made;
// outside it the listener is not asked.
TEST_F(FileCopierTest, SkipModeLeavesWhatIsInPlace) {
    tamtest::WriteFile(aTmp / "src", "new content");
    tamtest::WriteFile(aTmp / "dst", "placed earlier");
    tamtest::SetMTime(aTmp / "src", 917220600, 5);
    struct Asker : Journal {
        // aTold grows with each source that is identified, in skip mode or not; aAsked just when
        // the listener is asked whether the copy is in place. bAnswer is the answer it gives.
        std::vector<SourceIdentity> aAsked, aTold;
        bool bAnswer = true;
        void OnSourceIdentified(const std::string&, const std::string&,
                                const SourceIdentity& r) override {
            aTold.push_back(r);
        }
        bool IsAlreadyPlaced(const std::string&, const std::string&,
                             const SourceIdentity& r) override {
            aAsked.push_back(r);
            return bAnswer;
        }
    } aAsker;
    SetChangeListener(&aAsker);
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "dst"), FSYS_ERR_OK);
    EXPECT_EQ(aAsker.aAsked.size(), 0u);
    // The first copy ran outside skip mode and replaced "dst", so the earlier content is put back
    // for the skip to have something to leave alone.
    tamtest::WriteFile(aTmp / "dst", "placed earlier");
    SetSkipPlacedMode(true);
    // Drops the events of the first copy, so that the comparison below sees those of the skipped
    // one alone.
    aAsker.aEvents.clear();
    // A skipped copy counts as a success for the caller; that nothing was copied can be learnt
    // from the listener's "already placed" event.
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "dst"), FSYS_ERR_OK);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "dst"), "placed earlier");
    EXPECT_EQ(aAsker.aEvents, (std::vector<std::string>{"skipped " + aTmp / "src" + " " +
                                                        aTmp / "dst" + " already placed"}));
    // Skip mode alone does not hold a copy back: when the listener says no, the copy is made as
    // usual.
    aAsker.bAnswer = false;
    EXPECT_EQ(Copy(aTmp / "src", aTmp / "dst"), FSYS_ERR_OK);
    EXPECT_EQ(tamtest::ReadFile(aTmp / "dst"), "new content");
    // The mode holds for all copiers until it is changed, so it is switched off before the other
    // tests run. No check since it was switched on leaves the test early.
    SetSkipPlacedMode(false);
    SetChangeListener(nullptr);

    // Three copies were run, two of them in skip mode: the source was identified three times and
    // the question asked twice.
    ASSERT_EQ(aAsker.aAsked.size(), 2u);
    ASSERT_EQ(aAsker.aTold.size(), 3u);
    // The source has been read but not changed, so its numbers now are the ones the listener was
    // given. The size is the 11 characters of "new content", and the time is the one set at the
    // start, down to the 5 nanoseconds.
    const struct stat aSt = tamtest::Stat(aTmp / "src");
    EXPECT_EQ(aAsker.aAsked[0].nDevice, static_cast<uint64_t>(aSt.st_dev));
    EXPECT_EQ(aAsker.aAsked[0].nInode, static_cast<uint64_t>(aSt.st_ino));
    EXPECT_EQ(aAsker.aAsked[0].nSize, 11u);
    EXPECT_EQ(aAsker.aAsked[0].nMTimeSec, 917220600);
    EXPECT_EQ(aAsker.aAsked[0].nMTimeNsec, 5);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Config::Session: profiles read once and saved once, with the results that
// Configs without a session would leave.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/change_listener.h"
#include "platform/config.h"
#include "platform/dir_entry.h"
#include "platform/file_copier.h"
#include "platform/profile/config_doc.h"
#include "platform/run_policy.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

std::string S(const String& r) {
    return r.ToStd();
}

// What a journal hears, in order.
struct Journal : ChangeListener {
    std::vector<std::string> aEvents;
    int nSaves = 0;
    std::string OnFileReplacing(const std::string& rPath) override {
        aEvents.push_back("replacing " + tamtest::TryReadFile(rPath).value_or("?"));
        return std::string();
    }
    void OnProfileSaved(const std::string& rFile, bool bReplaced, const std::string&) override {
        ++nSaves;
        aEvents.push_back("saved " + rFile + (bReplaced ? " replaced" : " new"));
    }
    void OnProfileEntryWritten(const std::string& rFile, const std::string& rGroup,
                               const std::string& rKey, const std::optional<std::string>& rOld,
                               const std::string& rNew) override {
        aEvents.push_back("entry " + rFile + " [" + rGroup + "] " + rKey + " " +
                          rOld.value_or("(none)") + " -> " + rNew);
    }
};

void Write(const std::string& rFile, const char* pGroup,
           const std::vector<std::pair<const char*, const char*>>& rEntries) {
    Config aConfig{String(rFile)};
    aConfig.SetGroup(String(pGroup));
    for (const auto& [pKey, pValue] : rEntries)
        EXPECT_TRUE(aConfig.WriteKey(String(pKey), String(pValue)));
}

std::string Read(const std::string& rFile, const char* pGroup, const char* pKey) {
    Config aConfig{String(rFile)};
    aConfig.SetGroup(String(pGroup));
    return S(aConfig.ReadKey(String(pKey)));
}

const std::string kTarget =
    "; the new installation's profile\r\n"
    "[User]\r\n"
    "User-Id=old\r\n"
    "[Directories]\r\n"
    "Work-Path=/new/work\r\n"
    "Template-Path=/new/template\r\n"
    "[Window]\r\n"
    "Position=0,0";

class ConfigSessionTest : public ::testing::Test {
protected:
    void TearDown() override { SetChangeListener(nullptr); }

    // The same steps on the same file, once without a session and once in
    // one, in two directories of their own; rObserved collects what the
    // steps read. Returns the files' final texts (without, with).
    std::pair<std::optional<std::string>, std::optional<std::string>> Both(
        const std::string& rText, const std::function<void(const std::string&)>& rSteps) {
        const std::string aWithout = aTmp / "without", aWith = aTmp / "with";
        for (const std::string& r : {aWithout, aWith}) {
            EXPECT_TRUE(DirEntry(std::string_view(r + "/user")).MakeDir());
            tamtest::WriteFile(r + "/user/tamlynerc", rText);
            tamtest::WriteFile(r + "/other", "[Copied]\nc=1\n");
        }
        rSteps(aWithout);
        const std::vector<std::string> aSeen = std::move(aObserved);
        aObserved.clear();
        {
            Config::Session aSession;
            rSteps(aWith);
        }
        EXPECT_EQ(aObserved, aSeen);
        return {tamtest::ReadFile(aWithout + "/user/tamlynerc"),
                tamtest::ReadFile(aWith + "/user/tamlynerc")};
    }

    TempDir aTmp;
    std::vector<std::string> aObserved;
};

TEST_F(ConfigSessionTest, SequentialConfigsSaveOnceWhatEachWouldHaveSaved) {
    const std::string aProfile = aTmp / "tamlynerc";
    tamtest::WriteFile(aProfile, kTarget);
    auto Steps = [&] {
        Write(aProfile, "User", {{"User-Id", "first"}, {"User-Name", "Doe"}});
        Write(aProfile, "INet", {{"ProxyName", "proxy"}, {"ProxyPort", "3128"}});
        EXPECT_EQ(Read(aProfile, "User", "User-Id"), "first");
        Write(aProfile, "User", {{"User-Id", "second"}});
        // Changed and changed back: no entry.
        Write(aProfile, "Directories", {{"Work-Path", "/elsewhere"}});
        Write(aProfile, "Directories", {{"Work-Path", "/new/work"}, {"Template-Path", "/t"}});
    };
    Steps();
    const std::optional<std::string> aReference = tamtest::ReadFile(aProfile);
    tamtest::WriteFile(aProfile, kTarget);
    const ino_t nInode = tamtest::Stat(aProfile).st_ino;

    Journal aJournal;
    SetChangeListener(&aJournal);
    {
        Config::Session aSession;
        Steps();
        EXPECT_EQ(aJournal.nSaves, 0);
        EXPECT_EQ(tamtest::ReadFile(aProfile), kTarget);
        EXPECT_EQ(tamtest::Stat(aProfile).st_ino, nInode);
    }
    SetChangeListener(nullptr);
    EXPECT_EQ(tamtest::ReadFile(aProfile), aReference);
    EXPECT_EQ(aJournal.aEvents,
              (std::vector<std::string>{
                  "replacing " + kTarget,
                  "saved " + aProfile + " replaced",
                  "entry " + aProfile + " [User] User-Id old -> second",
                  "entry " + aProfile + " [User] User-Name (none) -> Doe",
                  "entry " + aProfile + " [INet] ProxyName (none) -> proxy",
                  "entry " + aProfile + " [INet] ProxyPort (none) -> 3128",
                  "entry " + aProfile + " [Directories] Template-Path /new/template -> /t",
              }));
    EXPECT_EQ(tamtest::Names(aTmp.Path()), std::set<std::string>{"tamlynerc"});
}

TEST_F(ConfigSessionTest, AFileIsReadAgainOnlyWhenItChanged) {
    const std::string aDir = aTmp / "user";
    ASSERT_EQ(mkdir(aDir.c_str(), 0755), 0);
    ASSERT_EQ(symlink(aDir.c_str(), (aTmp / "link").c_str()), 0);
    const std::string aProfile = aDir + "/tamlynerc";
    tamtest::WriteFile(aProfile, "[G]\nk=1\n");

    Config::Session aSession;
    const uint64_t nBefore = tam_platform::ConfigLoadCount();
    auto Loads = [&] { return tam_platform::ConfigLoadCount() - nBefore; };
    EXPECT_EQ(Read(aProfile, "G", "k"), "1");
    EXPECT_EQ(Read(aProfile, "G", "k"), "1");
    // Other spellings of the same file.
    EXPECT_EQ(Read(aDir + "/./tamlynerc", "G", "k"), "1");
    EXPECT_EQ(Read(aTmp / "link/tamlynerc", "G", "k"), "1");
    EXPECT_EQ(Loads(), 1u);

    // Replaced by another file (a new inode).
    tamtest::WriteFile(aDir + "/new", "[G]\nk=2\n");
    ASSERT_EQ(rename((aDir + "/new").c_str(), aProfile.c_str()), 0);
    EXPECT_EQ(Read(aProfile, "G", "k"), "2");
    EXPECT_EQ(Loads(), 2u);
    // Rewritten in place.
    tamtest::WriteFile(aProfile, "[G]\nk=333\n");
    EXPECT_EQ(Read(aProfile, "G", "k"), "333");
    EXPECT_EQ(Loads(), 3u);
    // Gone.
    ASSERT_EQ(unlink(aProfile.c_str()), 0);
    EXPECT_EQ(Read(aProfile, "G", "k"), "");
    EXPECT_EQ(Read(aProfile, "G", "k"), "");
    EXPECT_EQ(Loads(), 4u);
}

TEST_F(ConfigSessionTest, ChangesNotYetSavedAreWhatTheNextConfigReads) {
    const std::string aProfile = aTmp / "tamlynerc";
    tamtest::WriteFile(aProfile, "[G]\nk=1\n");
    Config::Session aSession;
    Write(aProfile, "G", {{"k", "2"}});
    // The file changes meanwhile: the changes still stand.
    tamtest::WriteFile(aProfile, "[G]\nk=outside\n");
    EXPECT_EQ(Read(aProfile, "G", "k"), "2");
}

// A Config made while another one on the same file lives (source and target
// profile the same file) sees and leaves what it would without a session.
TEST_F(ConfigSessionTest, AConfigBesideAnotherOnTheSameFileActsAsWithoutSession) {
    const auto [aWithout, aWith] = Both(kTarget, [&](const std::string& rDir) {
        const std::string aProfile = rDir + "/user/tamlynerc";
        Write(aProfile, "User", {{"User-Id", "from an earlier task"}});
        {
            Config aSource{String(aProfile)};
            aSource.SetGroup(String("User"));
            {
                Config aTarget{String(aProfile)};
                aTarget.SetGroup(String("User"));
                aObserved.push_back(S(aTarget.ReadKey(String("User-Id"))));
                aTarget.WriteKey(String("User-Name"), String("target"));
                // Read by a third one while both live.
                aObserved.push_back(Read(aProfile, "User", "User-Id"));
            }
            aObserved.push_back(Read(aProfile, "User", "User-Name"));
            aObserved.push_back(S(aSource.ReadKey(String("User-Name"))));
        }
        aObserved.push_back(Read(aProfile, "User", "User-Name"));
        {
            // Both write; the one that goes last wins, as without a session.
            Config aFirst{String(aProfile)};
            aFirst.SetGroup(String("INet"));
            Config aSecond{String(aProfile)};
            aSecond.SetGroup(String("INet"));
            aSecond.WriteKey(String("ProxyName"), String("second"));
            aFirst.WriteKey(String("ProxyPort"), String("first"));
        }
        aObserved.push_back(Read(aProfile, "INet", "ProxyName"));
        aObserved.push_back(Read(aProfile, "INet", "ProxyPort"));
    });
    EXPECT_EQ(aObserved, (std::vector<std::string>{"from an earlier task", "from an earlier task",
                                                   "target", "", "target", "", "first"}));
    EXPECT_EQ(aWith, aWithout);
}

// The next Config of a session sees the lines a fresh read of the saved
// text would give, even where an earlier one left them otherwise.
TEST_F(ConfigSessionTest, TheNextConfigSeesTheLinesOfTheSavedText) {
    for (const char* pText : {"[G]\n\nk=1", "\nk=1", "k=1", "[G]\r\n\r\nk=1", "[G]\r\n\nk=1"}) {
        const auto [aWithout, aWith] = Both(pText, [&](const std::string& rDir) {
            const std::string aProfile = rDir + "/user/tamlynerc";
            for (const char* pGroup : {"G", ""}) {
                Config aConfig{String(aProfile)};
                aConfig.SetGroup(String(pGroup));
                aConfig.DeleteKey(String("k"));
            }
            Write(aProfile, "N", {{"n", "1"}});
        });
        EXPECT_EQ(aWith, aWithout) << pText;
    }
}

// A profile replaced or deleted by the runtime while its changes wait for
// the end of the session: the copy or the deletion wins where it would
// without a session, and a Config still open saves over it.
struct ReplaceCase {
    const char* pWhat;
    bool bCopy;       // a copy over the profile, otherwise its deletion
    bool bStillOpen;  // a Config on the profile lives through it
};

void PrintTo(const ReplaceCase& r, std::ostream* pOut) {
    *pOut << r.pWhat;
}

class ReplacedProfile : public ConfigSessionTest,
                        public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplacedProfile, EndsAsWithoutSession) {
    const ReplaceCase& rCase = GetParam();
    const auto [aWithout, aWith] = Both(kTarget, [&](const std::string& rDir) {
        const std::string aProfile = rDir + "/user/tamlynerc";
        Write(aProfile, "User", {{"User-Id", "written"}});
        std::optional<Config> aOpen;
        if (rCase.bStillOpen) {
            aOpen.emplace(String(aProfile));
            aOpen->SetGroup(String("INet"));
            aOpen->WriteKey(String("ProxyName"), String("open"));
        }
        if (rCase.bCopy)
            EXPECT_EQ(FileCopier(DirEntry(std::string_view(rDir + "/other")),
                                 DirEntry(std::string_view(aProfile)))
                          .Execute(),
                      FSYS_ERR_OK);
        else
            EXPECT_EQ(DirEntry(std::string_view(aProfile)).Kill(), FSYS_ERR_OK);
        if (!rCase.bStillOpen) {
            aObserved.push_back(Read(aProfile, "Copied", "c"));
            aObserved.push_back(Read(aProfile, "User", "User-Id"));
        }
        aOpen.reset();
    });
    EXPECT_EQ(aWith, aWithout);
    if (rCase.bStillOpen)
        EXPECT_NE(aWith->find("ProxyName=open"), std::string::npos);
    else
        EXPECT_EQ(aObserved, (std::vector<std::string>{rCase.bCopy ? "1" : "", ""}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReplacedProfile,
                         ::testing::Values(ReplaceCase{"Copied", true, false},
                                           ReplaceCase{"CopiedWhileOpen", true, true},
                                           ReplaceCase{"Deleted", false, false},
                                           ReplaceCase{"DeletedWhileOpen", false, true}),
                         [](const auto& rInfo) { return std::string(rInfo.param.pWhat); });

TEST_F(ConfigSessionTest, NestedSessionsSaveAtTheOutermostEnd) {
    const std::string aProfile = aTmp / "tamlynerc";
    Journal aJournal;
    SetChangeListener(&aJournal);
    {
        Config::Session aOuter;
        {
            Config::Session aInner;
            Write(aProfile, "G", {{"a", "1"}});
        }
        EXPECT_EQ(aJournal.nSaves, 0);
        EXPECT_FALSE(tamtest::TryReadFile(aProfile));
        {
            Config::Session aInner;
            Write(aProfile, "G", {{"b", "2"}});
        }
        EXPECT_EQ(aJournal.nSaves, 0);
    }
    EXPECT_EQ(aJournal.nSaves, 1);
    EXPECT_EQ(tamtest::ReadFile(aProfile), "[G]\na=1\nb=2\n");
    EXPECT_EQ(tamtest::Mode(aProfile), 0600u);
}

TEST_F(ConfigSessionTest, FlushSavesAtOnce) {
    const std::string aProfile = aTmp / "tamlynerc";
    tamtest::WriteFile(aProfile, "[G]\na=1\n");
    Journal aJournal;
    SetChangeListener(&aJournal);
    {
        Config::Session aSession;
        Write(aProfile, "G", {{"a", "2"}});
        {
            Config aConfig{String(aProfile)};
            aConfig.SetGroup(String("G"));
            aConfig.WriteKey(String("b"), String("3"));
            EXPECT_TRUE(aConfig.Flush());
            // With what the earlier Config wrote.
            EXPECT_EQ(tamtest::ReadFile(aProfile), "[G]\na=2\nb=3\n");
            EXPECT_EQ(aJournal.nSaves, 1);
            EXPECT_TRUE(aConfig.Flush());  // nothing more to save
        }
        Write(aProfile, "G", {{"c", "4"}});
        EXPECT_EQ(aJournal.nSaves, 1);
    }
    EXPECT_EQ(aJournal.nSaves, 2);
    EXPECT_EQ(tamtest::ReadFile(aProfile), "[G]\na=2\nb=3\nc=4\n");
}

TEST_F(ConfigSessionTest, AConfigThatOutlivesTheSessionSavesItself) {
    const std::string aProfile = aTmp / "tamlynerc";
    Journal aJournal;
    SetChangeListener(&aJournal);
    std::optional<Config> aConfig;
    {
        Config::Session aSession;
        Write(aProfile, "G", {{"a", "1"}});
        aConfig.emplace(String(aProfile));
        aConfig->SetGroup(String("G"));
        aConfig->WriteKey(String("b"), String("2"));
    }
    EXPECT_EQ(aJournal.nSaves, 0);
    aConfig->WriteKey(String("c"), String("3"));
    aConfig.reset();
    EXPECT_EQ(aJournal.nSaves, 1);
    EXPECT_EQ(tamtest::ReadFile(aProfile), "[G]\na=1\nb=2\nc=3\n");
}

TEST_F(ConfigSessionTest, ConfigsOfAnotherThreadAreNotInTheSession) {
    const std::string aProfile = aTmp / "tamlynerc";
    Config::Session aSession;
    std::thread([&] { Write(aProfile, "G", {{"a", "1"}}); }).join();
    EXPECT_EQ(tamtest::ReadFile(aProfile), "[G]\na=1\n");
}

// The next session takes the document of a file the last one only read, as
// long as the file is what was read: a host calls one entry point after the
// other, and each opens the same source profile afresh. A file written, for
// real or in what-if mode, is read again.
TEST_F(ConfigSessionTest, TheNextSessionReadsAgainOnlyWhatChanged) {
    const std::string aSource = aTmp / "source", aTarget = aTmp / "target";
    tamtest::WriteFile(aSource, "[G]\nk=1\n");
    tamtest::WriteFile(aTarget, "[G]\nk=1\n");
    const uint64_t nBefore = tam_platform::ConfigLoadCount();
    auto Loads = [&] { return tam_platform::ConfigLoadCount() - nBefore; };
    auto fSession = [&](const std::function<void()>& fSteps) {
        Config::Session aSession;
        fSteps();
    };
    fSession([&] { EXPECT_EQ(Read(aSource, "G", "k"), "1"); });
    fSession([&] { EXPECT_EQ(Read(aSource, "G", "k"), "1"); });
    EXPECT_EQ(Loads(), 1u);
    tamtest::WriteFile(aSource, "[G]\nk=22\n");  // rewritten meanwhile
    fSession([&] { EXPECT_EQ(Read(aSource, "G", "k"), "22"); });
    EXPECT_EQ(Loads(), 2u);

    // What a what-if run wrote is not what the file holds.
    SetWhatIfMode(true);
    fSession([&] { Write(aTarget, "G", {{"k", "what-if"}}); });
    SetWhatIfMode(false);
    fSession([&] {
        EXPECT_EQ(Read(aTarget, "G", "k"), "1");
        Write(aTarget, "G", {{"k", "2"}});
    });
    EXPECT_EQ(tamtest::ReadFile(aTarget), "[G]\nk=2\n");
    fSession([&] { EXPECT_EQ(Read(aTarget, "G", "k"), "2"); });
    EXPECT_EQ(Loads(), 5u);
}

// A save after an earlier one of the same session writes what the lines
// hold, also when they were changed back to the text first read.
TEST_F(ConfigSessionTest, ChangedBackAfterASaveIsSavedToo) {
    const std::string aProfile = aTmp / "tamlynerc";
    tamtest::WriteFile(aProfile, "[G]\na=1\nb=1\n");
    {
        Config::Session aSession;
        {
            Config aConfig{String(aProfile)};
            aConfig.SetGroup(String("G"));
            aConfig.WriteKey(String("a"), String("2"));
            EXPECT_TRUE(aConfig.Flush());
        }
        EXPECT_EQ(tamtest::ReadFile(aProfile), "[G]\na=2\nb=1\n");
        Write(aProfile, "G", {{"a", "1"}});
    }
    EXPECT_EQ(tamtest::ReadFile(aProfile), "[G]\na=1\nb=1\n");
}

// A save that throws at the end of a session (the memory ran out) fails as
// any other: nothing escapes the session's end, the old file stays, no
// temporary is left, and the next session works.
TEST_F(ConfigSessionTest, ASaveThatThrowsAtTheEndKeepsTheOldFile) {
    const std::string aProfile = aTmp / "tamlynerc";
    tamtest::WriteFile(aProfile, "[G]\na=1\n");
    struct Thrower : ChangeListener {
        bool bThrow = true;
        void OnFilePlacing(const std::string&, const std::string&) override {
            if (bThrow) throw std::bad_alloc();
        }
    } aThrower;
    SetChangeListener(&aThrower);
    EXPECT_NO_THROW({
        Config::Session aSession;
        Write(aProfile, "G", {{"a", "2"}});
    });
    EXPECT_EQ(tamtest::ReadFile(aProfile), "[G]\na=1\n");
    EXPECT_EQ(tamtest::Names(aTmp.Path()), std::set<std::string>{"tamlynerc"});
    aThrower.bThrow = false;
    {
        Config::Session aSession;
        Write(aProfile, "G", {{"a", "3"}});
    }
    EXPECT_EQ(tamtest::ReadFile(aProfile), "[G]\na=3\n");
}

// What is written to a profile that is there and cannot be read is lost,
// as without a session, and told as a save that failed, with the reason
// the file was not read: a session does not drop it without a word.
TEST_F(ConfigSessionTest, WhatCannotBeSavedIntoAnUnreadableFileIsTold) {
    struct Refused : ChangeListener {
        std::vector<std::string> aEvents;
        void OnProfileNotSaved(const std::string& rFile, int nError) override {
            aEvents.push_back("not saved " + rFile + " " + std::to_string(nError));
        }
    } aListener;
    const std::string aFifo = aTmp / "tamlynerc";
    ASSERT_EQ(mkfifo(aFifo.c_str(), 0644), 0);
    SetChangeListener(&aListener);
    {
        Config::Session aSession;
        Write(aFifo, "User", {{"User-Id", "new"}});
    }
    SetChangeListener(nullptr);
    EXPECT_EQ(aListener.aEvents, std::vector<std::string>{"not saved " + aFifo + " 5"});
    EXPECT_TRUE(S_ISFIFO(tamtest::Stat(aFifo).st_mode));
}

TEST_F(ConfigSessionTest, AFailedSaveKeepsTheOldFile) {
    const std::string aDir = aTmp / "user";
    const std::string aProfile = aDir + "/tamlynerc";
    ASSERT_EQ(mkdir(aDir.c_str(), 0755), 0);
    tamtest::WriteFile(aProfile, kTarget, 0666);
    ASSERT_EQ(chmod(aTmp.Path().c_str(), 0755), 0);
    // Its directory takes no new file, so no temporary one.
    ASSERT_EQ(chmod(aDir.c_str(), 0555), 0);
    const int nResult = tamtest::RunUnprivileged(aDir, [&]() {
        Journal aJournal;
        SetChangeListener(&aJournal);
        {
            Config::Session aSession;
            Write(aProfile, "User", {{"User-Id", "new"}});
            Write(aProfile, "INet", {{"ProxyName", "proxy"}});
        }
        SetChangeListener(nullptr);
        return aJournal.aEvents.empty() ? 0 : 1;
    });
    if (nResult == tamtest::kChildSkipped) GTEST_SKIP() << "cannot drop privileges";
    EXPECT_EQ(nResult, 0);
    EXPECT_EQ(tamtest::ReadFile(aProfile), kTarget);
    EXPECT_EQ(tamtest::Names(aDir), std::set<std::string>{"tamlynerc"});
}

}  // namespace

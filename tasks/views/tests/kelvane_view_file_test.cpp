// SPDX-License-Identifier: Apache-2.0
// View files: KelvaneViewFile_Impl reading "own.props" of real storage files.
#include "tasks/views/kelvane_view_file_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tasks/views/tests/views_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace viewstest;

class ViewFile : public ::testing::Test {
protected:
    tamtest::TempDir aDir;
    std::string aView = aDir / "view.scs";
};

TEST_F(ViewFile, ReadsTheUrlBehindTheTag) {
    makeViewFile(aView, "imap://Ann@mail.example.org:143/INBOX");
    KelvaneViewFile_Impl aFile{String(aView)};
    EXPECT_TRUE(aFile.isValid());
    EXPECT_EQ(aFile.getReferredURL().ToStd(), "imap://Ann@mail.example.org:143/INBOX");
    EXPECT_EQ(aFile.getCacheFileName().ToStd(), "!annmailexampleorg143imap.scs");
}

TEST_F(ViewFile, ReadsAFileMadeDirectlyWithSqlite) {
    makeStorageFileWithSqlite(aView, {{"own.props", ownProps("news:comp.lang.c/7")}});
    KelvaneViewFile_Impl aFile{String(aView)};
    EXPECT_EQ(aFile.getReferredURL().ToStd(), "news:comp.lang.c/7");
    EXPECT_EQ(aFile.getCacheFileName().ToStd(), "comp.lang.c.scs");
}

TEST_F(ViewFile, OwnPropsContents) {
    struct Case {
        const char* pWhat;
        std::string aProps;
        bool bValid;
        std::string aURL;
    };
    const std::string aTagged = streamString(".cache:pop3://h");
    std::vector<Case> aCases;
    // Every stream of 0 to 8 bytes is too short for a length and the tag.
    for (size_t n = 0; n <= 8; ++n)
        aCases.push_back({"short stream", aTagged.substr(0, n), false, ""});
    const std::vector<Case> aMore = {
        {"tag at the start", ".cache:pop3://h", false, ""},
        {"tag at offset 1", "x.cache:pop3://h", false, ""},
        {"tag right after its length", aTagged, true, "pop3://h"},
        {"no tag", "\x05 .cach e:imap://h .CACHE:imap://h cache:", false, ""},
        {"first of two tags", ownProps("imap://first", "ab", ownProps("imap://second")), true,
         "imap://first"},
        {"tag at the very end, length runs past it", std::string("ab\x20\x00.cache:", 11), false,
         ""},
        {"tag at the very end, exact length", std::string("ab\x07\x00.cache:", 11), true, ""},
        {"length shorter than the tag", std::string("\x03\x00.cache:imap://h", 17), true, ".ca"},
        {"length cuts the URL", std::string("\x0b\x00.cache:imap://h", 17), true, "imap"},
        {"second colon stays", ownProps("private:trashcan:"), true, "private:trashcan:"},
        {"binary around", std::string("\0\xff\0", 3) + aTagged + std::string(5000, '\0'), true,
         "pop3://h"},
    };
    aCases.insert(aCases.end(), aMore.begin(), aMore.end());
    for (const Case& c : aCases) {
        std::filesystem::remove(aView);
        makeStorageFile(aView, {{"own.props", c.aProps}});
        KelvaneViewFile_Impl aFile{String(aView)};
        EXPECT_EQ(aFile.isValid(), c.bValid) << c.pWhat << " (" << c.aProps.size() << " bytes)";
        EXPECT_EQ(aFile.getReferredURL().ToStd(), c.aURL) << c.pWhat;
        if (!c.bValid) {
            EXPECT_TRUE(aFile.getCacheFileName().IsEmpty()) << c.pWhat;
        }
    }
}

TEST_F(ViewFile, UnreadableFilesAreNotValid) {
    const std::string aText = aDir / "text.scs";
    tamtest::WriteFile(aText, "own.props .cache:imap://h");
    const std::string aNoProps = aDir / "noprops.scs";
    makeStorageFile(aNoProps, {{"props", ownProps("imap://h")}});
    for (const std::string& rPath :
         {std::string(), aDir / "missing.scs", aText, aNoProps, aDir.Path()}) {
        KelvaneViewFile_Impl aFile{String(rPath)};
        EXPECT_FALSE(aFile.isValid()) << rPath;
        EXPECT_TRUE(aFile.getReferredURL().IsEmpty());
        EXPECT_TRUE(aFile.getCacheFileName().IsEmpty());
    }
}

TEST_F(ViewFile, TriesAgainUntilReadThenAnswersFromMemory) {
    KelvaneViewFile_Impl aFile{String(aView)};
    EXPECT_FALSE(aFile.isValid());
    makeViewFile(aView, "vim://box/inbox");
    EXPECT_TRUE(aFile.isValid());
    std::filesystem::remove(aView);
    makeViewFile(aView, "ftp://other/");
    EXPECT_TRUE(aFile.init());
    EXPECT_EQ(aFile.getReferredURL().ToStd(), "vim://box/inbox");
}

}  // namespace

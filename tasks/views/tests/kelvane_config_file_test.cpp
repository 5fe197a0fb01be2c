// SPDX-License-Identifier: Apache-2.0
// The views list: KelvaneConfigFile_Impl reading and writing ".Views" on real
// storage files.
#include "tasks/views/kelvane_config_file_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tasks/views/tests/views_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace viewstest;

std::vector<Entry> asEntries(const std::list<ViewFileEntry_Impl>& rList) {
    std::vector<Entry> a;
    for (const ViewFileEntry_Impl& r : rList)
        a.emplace_back(r.aViewPath.ToStd(), r.aViewInfo.ToStd());
    return a;
}

class ViewsList : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* p : {"v1", "v2", "v3"}) tamtest::WriteFile(aDir / p, "view");
    }
    tamtest::TempDir aDir;
    std::string aRoot = aDir / "rootstg.scs";
    std::string v1 = aDir / "v1", v2 = aDir / "v2", v3 = aDir / "v3";
    std::string aMissing = aDir / "missing";
};

TEST_F(ViewsList, KeepsEntriesWhoseViewExistsInOrder) {
    makeViewsList(aRoot, {{v1, "info1"}, {aMissing, "gone"}, {v3, ""}});
    KelvaneConfigFile_Impl aList{String(aRoot)};
    EXPECT_EQ(asEntries(aList.getViews()), (std::vector<Entry>{{v1, "info1"}, {v3, ""}}));
}

TEST_F(ViewsList, ReadsAFileMadeDirectlyWithSqlite) {
    makeStorageFileWithSqlite(
        aRoot, {{".Views", viewsStream({{v2, "two"}, {v1, "one"}})}, {"other", "ignored"}});
    KelvaneConfigFile_Impl aList{String(aRoot)};
    EXPECT_EQ(asEntries(aList.getViews()), (std::vector<Entry>{{v2, "two"}, {v1, "one"}}));
}

TEST_F(ViewsList, AnEmptyResultIsReadAgainNextTime) {
    KelvaneConfigFile_Impl aList{String(aRoot)};
    EXPECT_TRUE(aList.getViews().empty());
    makeViewsList(aRoot, {{v1, "a"}});
    EXPECT_EQ(asEntries(aList.getViews()), (std::vector<Entry>{{v1, "a"}}));
    // Once read, the list answers from memory.
    std::filesystem::remove(aRoot);
    EXPECT_EQ(aList.getViews().size(), 1u);
}

TEST_F(ViewsList, BadInputGivesWhatCanBeRead) {
    struct Case {
        const char* pWhat;
        std::string aStream;  // the .Views bytes; "NOT STORAGE" writes a text file instead
        std::vector<Entry> aExpect;
    };
    const std::string aOne = viewsStream({{v1, "a"}});
    const std::string aOneOfTwo = viewsStream({{v1, "a"}}, 2);
    const std::string aTwo = viewsStream({{v1, "a"}, {v2, "b"}});
    const std::vector<Case> aCases = {
        {"not a storage file", "NOT STORAGE", {}},
        {"no .Views stream", "NO STREAM", {}},
        {"empty stream", "", {}},
        {"header only", le32(1), {}},
        {"count cut short", le32(1) + "\x01\x00", {}},
        {"count of zero with entries behind", viewsStream({{v1, "a"}}, 0), {}},
        {"promises 4 billion, holds one", viewsStream({{v1, "a"}}, 0xFFFFFFFF), {{v1, "a"}}},
        {"promises three, holds two",
         viewsStream({{v1, "a"}, {v2, "b"}}, 3),
         {{v1, "a"}, {v2, "b"}}},
        {"path length runs past the end", aOneOfTwo + std::string("\xff\x00/x", 4), {{v1, "a"}}},
        {"info length runs past the end",
         viewsStream({{v1, "a"}, {v2, "b"}}).substr(0, aTwo.size() - 1),
         {{v1, "a"}}},
        {"length byte missing", aOneOfTwo + "\x05", {{v1, "a"}}},
        {"info missing", aOneOfTwo + streamString(v2), {{v1, "a"}}},
        {"paths that do not exist",
         viewsStream({{"/nonexistent/x", ""}, {"relative/missing", "x"}}),
         {}},
        {"a path with a NUL naming an existing file",
         viewsStream({{v1 + std::string("\0x", 2), "n"}}),
         {}},
    };
    for (const Case& c : aCases) {
        std::filesystem::remove(aRoot);
        if (c.aStream == "NOT STORAGE")
            tamtest::WriteFile(aRoot, "[INet]\nHomepage=x\n");
        else if (c.aStream == "NO STREAM")
            makeStorageFile(aRoot, {{"Views", aOne}});
        else
            makeStorageFile(aRoot, {{".Views", c.aStream}});
        KelvaneConfigFile_Impl aList{String(aRoot)};
        EXPECT_EQ(asEntries(aList.getViews()), c.aExpect) << c.pWhat;
    }
}

TEST_F(ViewsList, FlushWritesTheDocumentedBytes) {
    std::list<ViewFileEntry_Impl> aViews{ViewFileEntry_Impl(String(v1), String("i1")),
                                         ViewFileEntry_Impl(String(aMissing), String())};
    KelvaneConfigFile_Impl aList{String(aRoot)};
    aList.setViews(aViews);
    EXPECT_TRUE(aList.flush());
    EXPECT_EQ(readStream(aRoot, ".Views"), viewsStream({{v1, "i1"}, {aMissing, ""}}));
    // Nothing beside it: the file was built aside and moved into place.
    std::vector<std::string> aNames;
    for (const auto& r : std::filesystem::directory_iterator(aDir.Path()))
        aNames.push_back(r.path().filename().string());
    std::sort(aNames.begin(), aNames.end());
    EXPECT_EQ(aNames, (std::vector<std::string>{"rootstg.scs", "v1", "v2", "v3"}));
}

TEST_F(ViewsList, RoundTripKeepsEntriesAndOrderLessMissingViews) {
    std::list<ViewFileEntry_Impl> aViews;
    std::vector<Entry> aExpect;
    for (int i = 0; i < 50; ++i) {
        const std::string& rPath = (i % 3 == 0) ? v3 : (i % 3 == 1 ? v1 : aMissing);
        std::string aInfo = "info " + std::to_string(i) + std::string(i, '\1');
        aViews.emplace_back(String(rPath), String(aInfo));
        if (rPath != aMissing) aExpect.emplace_back(rPath, aInfo);
    }
    KelvaneConfigFile_Impl aWriter{String(aRoot)};
    aWriter.setViews(aViews);
    ASSERT_TRUE(aWriter.flush());
    KelvaneConfigFile_Impl aReader{String(aRoot)};
    EXPECT_EQ(asEntries(aReader.getViews()), aExpect);
}

TEST_F(ViewsList, RoundTripOfAHundredThousandViews) {
    std::list<ViewFileEntry_Impl> aViews;
    for (int i = 0; i < 100000; ++i)
        aViews.emplace_back(String(i % 2 ? v1 : v2), String(std::to_string(i)));
    KelvaneConfigFile_Impl aWriter{String(aRoot)};
    aWriter.setViews(aViews);
    ASSERT_TRUE(aWriter.flush());
    KelvaneConfigFile_Impl aReader{String(aRoot)};
    EXPECT_TRUE(aReader.getViews() == aViews);
}

TEST_F(ViewsList, FlushNeverWritesIntoAnExistingFile) {
    makeViewsList(aRoot, {{v1, "old"}});
    const std::string aBefore = tamtest::ReadFile(aRoot);
    KelvaneConfigFile_Impl aList{String(aRoot)};
    aList.setViews({ViewFileEntry_Impl(String(v2), String("new"))});
    EXPECT_FALSE(aList.flush());
    EXPECT_EQ(tamtest::ReadFile(aRoot), aBefore);
}

TEST_F(ViewsList, FlushOfNothingCreatesNothing) {
    KelvaneConfigFile_Impl aEmpty{String(aRoot)};
    EXPECT_TRUE(aEmpty.flush());
    EXPECT_FALSE(tamtest::FileExists(aRoot));

    KelvaneConfigFile_Impl aNoPath{String()};
    aNoPath.setViews({ViewFileEntry_Impl(String(v1))});
    EXPECT_FALSE(aNoPath.flush());
    EXPECT_TRUE(aNoPath.getViews().size() == 1u);

    KelvaneConfigFile_Impl aNoDir{String(aDir / "nodir/rootstg.scs")};
    aNoDir.setViews({ViewFileEntry_Impl(String(v1))});
    EXPECT_FALSE(aNoDir.flush());
    EXPECT_FALSE(tamtest::FileExists(aDir / "nodir"));
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The storage files tammig writes and reads: the views list, a view's URL.
#include <gtest/gtest.h>

#include "cli/sample/storage_files.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace tammig;

TEST(StorageFiles, ViewsListRoundTrip) {
    tamtest::TempDir dir;
    // Covers an empty string, which is just two zero bytes, and a path of 300 bytes, whose length
    // needs both bytes (2C 01).
    std::vector<ViewsEntry> entries = {
        {"/a/view 1.scv", "info one"}, {"/b/view-2.scv", ""}, {std::string(300, 'p'), "x"}};
    WriteViewsList(dir / "rootstg.scs", entries);
    ViewsList list = ReadViewsList(dir / "rootstg.scs");
    EXPECT_EQ(list.header, 1u);
    EXPECT_EQ(list.count, 3u);
    ASSERT_EQ(list.entries.size(), 3u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(list.entries[i].path, entries[i].path);
        EXPECT_EQ(list.entries[i].info, entries[i].info);
    }
    // Never over an existing file.
    EXPECT_THROW(WriteViewsList(dir / "rootstg.scs", {}), StorageError);
    // The refused call had an empty list, so a count of 3 shows that the first file was not
    // replaced.
    EXPECT_EQ(ReadViewsList(dir / "rootstg.scs").count, 3u);
}

TEST(StorageFiles, AViewsListThatEndsEarly) {
    tamtest::TempDir dir;
    // Count 4000000000, one entry, then the stream ends.
    std::string data("\x01\x00\x00\x00\x00\x28\x6b\xee\x02\x00/v\x01\x00i", 15);
    // The length 15 is given to the string's constructor because the data contains zero bytes.
    // 4000000000 is EE6B2800 in hexadecimal, stored lowest byte first as 00 28 6B EE.
    WriteStorageFile(dir / "rootstg.scs", ".Views", data);
    ViewsList list = ReadViewsList(dir / "rootstg.scs");
    EXPECT_EQ(list.count, 4000000000u);
    // The second round finds no bytes left and ends the loop, so neither the time nor the memory
    // used follows the declared count.
    ASSERT_EQ(list.entries.size(), 1u);
    EXPECT_EQ(list.entries[0].path, "/v");
    EXPECT_EQ(list.entries[0].info, "i");
    EXPECT_THROW(ReadViewsList(dir / "missing.scs"), StorageError);
    tamtest::WriteFile(dir / "text.scs", "not a storage file");
    EXPECT_THROW(ReadViewsList(dir / "text.scs"), StorageError);
}

TEST(StorageFiles, ViewUrlFromOwnProps) {
    tamtest::TempDir dir;
    WriteViewFile(dir / "a.scv", "Inbox", "imap://ann@mail.example.org/INBOX");
    EXPECT_EQ(ReadViewUrl(dir / "a.scv"), "imap://ann@mail.example.org/INBOX");
    // The tag, with its length before it, wherever it stands.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {std::string("\x0a\x00.cache:x:y", 12), "x:y"},
        {std::string("junk\x09\x00.cache:abzz", 17), "ab"},
        {std::string(".cache:at the very start", 24), std::nullopt},
        {std::string("\x05\x00.cache:", 9), std::nullopt},
        {"no tag at all", std::nullopt},
        {std::string("\x08\x00.cache:1\x08\x00.cache:2", 20), "1"}};
    // The declared length less the tag's 7 bytes is what remains: 10 leaves "x:y", and 9 leaves
    // "ab" without the "zz" behind it. A tag at the very start has no length before it, and 5 is
    // too short to hold the tag. n is raised while the file name is built, so a failure message
    // shows the case counted from one.
    int n = 0;
    for (const auto& [props, url] : cases) {
        std::string file = dir / ("v" + std::to_string(n++) + ".scv");
        WriteStorageFile(file, "own.props", props);
        EXPECT_EQ(ReadViewUrl(file), url) << n;
    }
}

}  // namespace

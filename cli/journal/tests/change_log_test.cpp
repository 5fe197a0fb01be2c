// SPDX-License-Identifier: Apache-2.0
// The change log: every change numbered, counted and kept for the report,
// secret values never kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/journal/change_log.h"
#include "cli/journal/journal_format.h"

namespace {

namespace fs = std::filesystem;
using namespace tammig;

// Drives a ChangeLog with files, directories and profile entries, then compares what its ForEach
// readers and totals give back with what was added. The cases cover which key names count as
// secret, order and odd bytes, volumes larger than a write block, and the absence of secret
// values. The last one also searches the files the process holds open, so it looks past the log's
// own interface.
TEST(ChangeLog, SecretKeys) {
    for (const char* key :
         {"MailPassword", "mailpassword", "ProxyPassword", "PASSWORD", "Password2"})
        EXPECT_TRUE(IsSecretKey(key)) << key;
    for (const char* key : {"MailUserName", "Passwort", "Pass", "", "POPServer"})
        EXPECT_FALSE(IsSecretKey(key)) << key;
}

TEST(ChangeLog, KeepsEveryChangeInOrderWithAnyBytes) {
    ChangeLog log;
    // The length is given because the text holds a NUL: 9 bytes up to the space, then 0xff, the
    // NUL and the 5 bytes of " name" make 16. Without it the string would end after 10.
    const std::string odd("new\nline \xff\x00 name", 16);
    log.AddFile("/old/a", "/new/a", 10, false);
    log.AddDirectory("/new/" + odd);
    // 2^40 does not fit in 32 bits, so a size narrowed on its way through the record or the totals
    // would show.
    log.AddFile("/old/" + odd, "/new/" + odd, 1ull << 40, true);
    log.AddProfileEntry("/new/user/tamlynerc", "User", "User-Id", std::nullopt, "jdoe");
    // An empty new value is still a value: it must come back as "" and not as absent, while the
    // nullopt above must come back as no old value.
    log.AddProfileEntry("/new/user/tamlynerc", "User", "User-Name", std::string("Old"), "");
    log.AddFile("/old/b", "/new/b", 0, false);

    std::vector<FileChange> files;
    log.ForEachFile([&](const FileChange& f) { files.push_back(f); });
    // An assertion, not an expectation, since the lines below index into the vector.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].target, "/new/a");
    EXPECT_FALSE(files[0].replaced);
    EXPECT_EQ(files[1].source, "/old/" + odd);
    EXPECT_EQ(files[1].bytes, 1ull << 40);
    EXPECT_TRUE(files[1].replaced);
    EXPECT_EQ(files[2].bytes, 0u);

    std::vector<std::string> dirs;
    log.ForEachDirectory([&](const std::string& d) { dirs.push_back(d); });
    EXPECT_EQ(dirs, std::vector<std::string>{"/new/" + odd});

    std::vector<ProfileChange> entries;
    log.ForEachProfileEntry([&](const ProfileChange& p) { entries.push_back(p); });
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0].existed);
    EXPECT_EQ(entries[0].new_value, "jdoe");
    EXPECT_FALSE(entries[0].old_value);
    EXPECT_TRUE(entries[1].existed);
    EXPECT_EQ(entries[1].old_value, "Old");
    EXPECT_EQ(entries[1].new_value, "");

    const ChangeLog::Totals& t = log.totals();
    EXPECT_EQ(t.files_added, 2u);
    EXPECT_EQ(t.files_replaced, 1u);
    EXPECT_EQ(t.bytes(), 10 + (1ull << 40));
    EXPECT_EQ(t.directories, 1u);
    // User-Id had no old value and counts as set; User-Name had one and counts as changed.
    EXPECT_EQ(t.entries_set, 1u);
    EXPECT_EQ(t.entries_changed, 1u);
    EXPECT_TRUE(log.complete());

    // Reading does not disturb recording.
    log.AddDirectory("/new/later");
    dirs.clear();
    log.ForEachDirectory([&](const std::string& d) { dirs.push_back(d); });
    EXPECT_EQ(dirs.size(), 2u);
}

TEST(ChangeLog, ManyChangesCrossTheWriteBlocks) {
    ChangeLog log;
    const std::string long_name(200, 'n');
    // 300 KiB is more than four of ReportSpool's 64 KiB blocks, so a reader has to gather this one
    // record over several reads. The line break inside must not end it early.
    std::string huge(300 * 1024, 'v');
    huge[100000] = '\n';
    for (uint64_t i = 0; i < 5000; ++i) {
        log.AddFile("/old/" + std::to_string(i), "/new/" + long_name + std::to_string(i), i,
                    i % 2 == 1);
        if (i == 2500) {  // reading in the middle, then recording on
            uint64_t seen = 0;
            log.ForEachFile([&](const FileChange&) { ++seen; });
            // The file numbered 2500 has just been added, so 0 to 2500 gives 2501. The records
            // still pending in memory have to be counted too.
            EXPECT_EQ(seen, 2501u);
        }
        if (i == 3000)  // a value longer than the blocks that are read
            log.AddProfileEntry("/new/user/tamlynerc", "G", "K", std::nullopt, huge);
    }
    std::vector<ProfileChange> entries;
    log.ForEachProfileEntry([&](const ProfileChange& p) { entries.push_back(p); });
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].new_value, huge);
    uint64_t next = 0;
    log.ForEachFile([&](const FileChange& f) {
        // The size doubles as a sequence number: a record lost, repeated or out of order breaks
        // the match with next.
        EXPECT_EQ(f.bytes, next);
        EXPECT_EQ(f.target, "/new/" + long_name + std::to_string(next));
        EXPECT_EQ(f.replaced, next % 2 == 1);
        ++next;
    });
    EXPECT_EQ(next, 5000u);
    // The odd numbers below 5000.
    EXPECT_EQ(log.totals().files_replaced, 2500u);
    EXPECT_TRUE(log.complete());
}

// The content of every file this process has open.
std::string OpenFilesContent() {
    std::string all;
    // Opening an entry here reaches the file behind the descriptor even when it no longer has a
    // name, and starts at its beginning with an offset of its own, so the log's descriptor is not
    // moved.
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Leaves out pipes, terminals and directories; reading some of those could block.
        if (!fs::is_regular_file(fd.path(), ec)) continue;
        std::ifstream in(fd.path(), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        all += content.str();
    }
    return all;
}

TEST(ChangeLog, SecretValuesAreNeverKept) {
    ChangeLog log;
    // The three secret values all contain "s3cret", so one search at the end finds any of them.
    log.AddProfileEntry("/t/user/tamlynerc", "INet", "MailPassword", std::string("old-s3cret"),
                        "new-s3cret");
    log.AddProfileEntry("/t/user/tamlynerc", "INet", "ProxyPassword", std::nullopt, "px-s3cret");
    log.AddProfileEntry("/t/user/tamlynerc", "INet", "MailUserName", std::nullopt, "visible");
    int seen = 0;
    log.ForEachProfileEntry([&](const ProfileChange& p) {
        ++seen;
        if (p.key == "MailUserName") {
            EXPECT_FALSE(p.hidden);
            EXPECT_EQ(p.new_value, "visible");
            return;
        }
        EXPECT_TRUE(p.hidden) << p.key;
        EXPECT_FALSE(p.new_value) << p.key;
        EXPECT_FALSE(p.old_value) << p.key;
    });
    // The expectations inside the callback would pass unseen if it were never called.
    EXPECT_EQ(seen, 3);
    // MailPassword alone had an old value: a hidden entry is still counted as changed though
    // neither value is kept.
    EXPECT_EQ(log.totals().entries_changed, 1u);
    // Not in the log's temporary file either (which holds the visible one).
    std::string open_files = OpenFilesContent();
    // Shows that the log's file was really among those read; otherwise the next check could pass
    // on empty text. The ForEachProfileEntry above matters here, as reading a spool first writes
    // out its pending records.
    EXPECT_NE(open_files.find("visible"), std::string::npos);
    EXPECT_EQ(open_files.find("s3cret"), std::string::npos);
}

}  // namespace

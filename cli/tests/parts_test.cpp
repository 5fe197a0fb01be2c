// tammig's parts on their own: text helpers, the change log, the progress
// bar's frames, the storage files, sample installations.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli/cache_file_name.h"
#include "cli/change_log.h"
#include "cli/format.h"
#include "cli/progress_bar.h"
#include "cli/report.h"
#include "cli/sample_installation.h"
#include "cli/storage_files.h"
#include "cli/tests/tree.h"
#include "platform/store/store.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tammig;

TEST(Format, HumanUnits) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},
        {1023, "1023 bytes"},    {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},       {1048575, "1.0 MiB"},  // not "1024.0 KiB"
        {1048576, "1.0 MiB"},    {370ull << 20, "370.0 MiB"},
        {5ull << 40, "5.0 TiB"}, {UINT64_MAX, "16.0 EiB"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(HumanBytes(bytes), text) << bytes;
    EXPECT_EQ(BytesWithHuman(512), "512 bytes");
    EXPECT_EQ(BytesWithHuman(1234567), "1234567 bytes (1.2 MiB)");
}

TEST(Format, Durations) {
    const std::pair<double, const char*> cases[] = {
        {0, "0:00"},       {7.4, "0:07"}, {59.6, "1:00"},    {754, "12:34"},
        {3723, "1:02:03"}, {-3, "0:00"},  {1e12, "99:59:59"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(Duration(seconds), text) << seconds;
}

TEST(Format, PrintableKeepsHostileNamesOnOneLine) {
    EXPECT_EQ(Printable("plain name.txt"), "plain name.txt");
    EXPECT_EQ(Printable("a\nb\tc\\d"), "a\\nb\\tc\\\\d");
    EXPECT_EQ(Printable(std::string("x\x1b[2Jy\x7f", 7)), "x\\x1b[2Jy\\x7f");
    EXPECT_EQ(Printable("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(Quoted("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

TEST(Format, UrlPasswordsAreHidden) {
    const std::pair<const char*, const char*> cases[] = {
        {"imap://ann:pw@host/INBOX", "imap://ann:(hidden)@host/INBOX"},
        {"imap://ann:p:w@host:143/", "imap://ann:(hidden)@host:143/"},
        {"imap://ann@host/INBOX", "imap://ann@host/INBOX"},
        {"ftp://host/a:b@c", "ftp://host/a:b@c"},  // not in the user part
        {"private:trashcan:", "private:trashcan:"},
        {"news://:secret@host", "news://:(hidden)@host"}};
    for (const auto& [url, shown] : cases) EXPECT_EQ(HideUrlPassword(url), shown) << url;
}

TEST(CacheFileName, NamesAsTheContentFrameworkDoes) {
    const std::pair<const char*, const char*> cases[] = {
        {"imap://Ann@mail.example.org:143/INBOX", "!annmailexampleorg143imap.scs"},
        {"pop3://bob@pop.example.org/", "bobpopexampleorgpop3.scs"},
        {"news:comp.lang.c/4711", "comp.lang.c.scs"},
        {"news://news.example.org/comp.lang.c++", "newsexampleorg.scs"},  // the server names it
        {"private:searchfolder:imap://u@h/INBOX", "searchfolderimapu%40h.scs"},
        {"private:trashcan:", "trashcan.scs"},
        {"file:///home/ann", "file.scs"},
        {"vim://Jane.Doe@vim.example.org/Inbox", "!jane!doevimexampleorgvim.scs"},
        {"imap://x!y@h/", "x!!yhimap.scs"},
        {"imap://a%2Eb:secret@h/", "a%2Ebhimap.scs"},  // no password in the name
        {"imap://", ""},
        {"nosuchscheme://h/", ".scs"}};
    for (const auto& [url, name] : cases) EXPECT_EQ(CacheFileName(url), name) << url;
    // Too long for a directory entry: cut, with a hash of the whole.
    std::string a = CacheFileName("imap://" + std::string(300, 'u') + "a@h/");
    std::string b = CacheFileName("imap://" + std::string(300, 'u') + "b@h/");
    EXPECT_EQ(a.size(), 255u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(a.size() - 4), ".scs");
}

TEST(ChangeLog, SecretKeys) {
    for (const char* key :
         {"MailPassword", "mailpassword", "ProxyPassword", "PASSWORD", "Password2"})
        EXPECT_TRUE(IsSecretKey(key)) << key;
    for (const char* key : {"MailUserName", "Passwort", "Pass", "", "POPServer"})
        EXPECT_FALSE(IsSecretKey(key)) << key;
}

TEST(ChangeLog, KeepsEveryChangeInOrderWithAnyBytes) {
    ChangeLog log;
    const std::string odd("new\nline \xff\x00 name", 16);
    log.AddFile("/old/a", "/new/a", 10, false);
    log.AddDirectory("/new/" + odd);
    log.AddFile("/old/" + odd, "/new/" + odd, 1ull << 40, true);
    log.AddProfileEntry("/new/user/tamlynerc", "User", "User-Id", std::nullopt, "jdoe");
    log.AddProfileEntry("/new/user/tamlynerc", "User", "User-Name", std::string("Old"), "");
    log.AddFile("/old/b", "/new/b", 0, false);

    std::vector<FileChange> files;
    log.ForEachFile([&](const FileChange& f) { files.push_back(f); });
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
    for (uint64_t i = 0; i < 5000; ++i) {
        log.AddFile("/old/" + std::to_string(i), "/new/" + long_name + std::to_string(i), i,
                    i % 2 == 1);
        if (i == 2500) {  // reading in the middle, then recording on
            uint64_t seen = 0;
            log.ForEachFile([&](const FileChange&) { ++seen; });
            EXPECT_EQ(seen, 2501u);
        }
    }
    uint64_t next = 0;
    log.ForEachFile([&](const FileChange& f) {
        EXPECT_EQ(f.bytes, next);
        EXPECT_EQ(f.target, "/new/" + long_name + std::to_string(next));
        EXPECT_EQ(f.replaced, next % 2 == 1);
        ++next;
    });
    EXPECT_EQ(next, 5000u);
    EXPECT_EQ(log.totals().files_replaced, 2500u);
    EXPECT_TRUE(log.complete());
}

// The content of every file this process has open.
std::string OpenFilesContent() {
    std::string all;
    for (const fs::directory_entry& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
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
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(log.totals().entries_changed, 1u);
    // Not in the log's temporary file either (which holds the visible one).
    std::string open_files = OpenFilesContent();
    EXPECT_NE(open_files.find("visible"), std::string::npos);
    EXPECT_EQ(open_files.find("s3cret"), std::string::npos);
}

TEST(Report, PathsRelativeToTheInstallation) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/new", "/new/user/tamlynerc", "user/tamlynerc"},
        {"/new/", "/new/user", "user"},
        {"/new", "/new2/user", "/new2/user"},  // a sibling is outside
        {"/new", "/new", "/new"},
        {"/", "/etc/x", "etc/x"}};
    for (const auto& [installation, path, shown] : cases)
        EXPECT_EQ(RelativeTo(installation, path), shown) << installation << " " << path;
}

TEST(ProgressBar, Frames) {
    struct Case {
        uint64_t done, total;
        double seconds;
        int width;
        bool finished;
        std::vector<std::string> shows;
    };
    const Case cases[] = {
        {0, 1000, 0, 80, false, {"  0% [", "0 bytes of 1000 bytes", "--/s", "--:-- left"}},
        {512 << 10,
         1 << 20,
         2,
         80,
         false,
         {" 50% [", "512.0 KiB of 1.0 MiB", "256.0 KiB/s", "0:02 left"}},
        {1 << 20, 1 << 20, 4, 80, true, {"100% [", "1.0 MiB of 1.0 MiB", "done in 0:04"}},
        // More copied than calculated (a total beyond 32 bits wraps): full, not above.
        {3000, 1000, 1, 80, false, {"100% ["}},
        {0, 0, 1, 80, false, {"100% ["}},
        // Too narrow for the bar: the numbers stay.
        {10, 100, 1, 40, false, {" 10% 10 bytes of 100 bytes"}},
    };
    for (const Case& c : cases) {
        std::string frame = ProgressBar::Frame(c.done, c.total, c.seconds, c.width, c.finished);
        EXPECT_LE(frame.size(), static_cast<size_t>(c.width)) << frame;
        for (const std::string& text : c.shows)
            EXPECT_NE(frame.find(text), std::string::npos) << "\"" << text << "\" in " << frame;
    }
    std::string half = ProgressBar::Frame(50, 100, 1, 80, false);
    size_t open = half.find('['), close = half.find(']');
    std::string bar = half.substr(open + 1, close - open - 1);
    EXPECT_EQ(std::count(bar.begin(), bar.end(), '#'), static_cast<long>(bar.size() / 2)) << half;
    EXPECT_EQ(ProgressBar::Frame(1, 2, 1, 10, false).size(), 10u);
}

TEST(StorageFiles, ViewsListRoundTrip) {
    tamtest::TempDir dir;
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
    EXPECT_EQ(ReadViewsList(dir / "rootstg.scs").count, 3u);
}

TEST(StorageFiles, AViewsListThatEndsEarly) {
    tamtest::TempDir dir;
    // Count 4000000000, one entry, then the stream ends.
    std::string data("\x01\x00\x00\x00\x00\x28\x6b\xee\x02\x00/v\x01\x00i", 15);
    WriteStorageFile(dir / "rootstg.scs", ".Views", data);
    ViewsList list = ReadViewsList(dir / "rootstg.scs");
    EXPECT_EQ(list.count, 4000000000u);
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
    int n = 0;
    for (const auto& [props, url] : cases) {
        std::string file = dir / ("v" + std::to_string(n++) + ".scv");
        WriteStorageFile(file, "own.props", props);
        EXPECT_EQ(ReadViewUrl(file), url) << n;
    }
}

TEST(SampleInstallation, TheSameSeedGivesTheSameInstallation) {
    tamtest::TempDir dir;
    SampleOptions options;
    options.files = 45;
    options.views = 10;
    options.seed = 9;
    SampleSummary a = WriteSampleInstallation(dir / "a", options);
    SampleSummary b = WriteSampleInstallation(dir / "b", options);
    options.seed = 10;
    WriteSampleInstallation(dir / "c", options);
    tammig_test::Tree ta = tammig_test::Snapshot(dir / "a"), tb = tammig_test::Snapshot(dir / "b"),
                      tc = tammig_test::Snapshot(dir / "c");
    // Storage files and the profile name their own directory; compare the
    // work tree, which does not.
    auto work = [](const tammig_test::Tree& t) {
        tammig_test::Tree w;
        for (const auto& [path, entry] : t)
            if (path.rfind("work", 0) == 0) w[path] = entry;
        return w;
    };
    EXPECT_EQ(work(ta), work(tb));
    EXPECT_NE(work(ta), work(tc));
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(a.bytes, b.bytes);

    EXPECT_EQ(a.work_files, 45u);
    EXPECT_EQ(a.work_directories, 3u);
    size_t work_files = 0;
    uint64_t bytes = 0;
    for (const auto& [path, entry] : ta) {
        if (entry.directory) continue;
        bytes += entry.content.size();
        if (path.rfind("work/", 0) == 0) ++work_files;
    }
    EXPECT_EQ(work_files, 45u);
    EXPECT_EQ(bytes, a.bytes);
    EXPECT_EQ(a.views_inside, 10u);
    EXPECT_EQ(a.views_outside, 0u);
}

TEST(SampleInstallation, HoldsWhatTheMigrationReads) {
    tamtest::TempDir dir;
    SampleOptions options;
    options.views = 9;
    options.outside_views = dir / "shared";
    SampleSummary s = WriteSampleInstallation(dir / "old", options);
    EXPECT_EQ(s.views_inside, 6u);
    EXPECT_EQ(s.views_outside, 3u);
    tammig_test::Profile profile = tammig_test::ReadProfile(dir / "old/tamlynerc");
    for (const char* group : {"User", "Directories", "INet", "Database", "Common"}) {
        bool found = false;
        for (const auto& [key, value] : profile) found = found || key.first == group;
        EXPECT_TRUE(found) << group;
    }
    EXPECT_EQ(profile.at({"Database", "Addressbook"}), "$(inst)/database/address.sdb;address");
    for (const char* file : {"database/address.dbf", "database/address.dbt", "database/address.sdb",
                             "config/httpcache.scs"})
        EXPECT_TRUE(fs::exists(dir / ("old/" + std::string(file)))) << file;

    ViewsList list = ReadViewsList(dir / "old/config/rootstg.scs");
    ASSERT_EQ(list.entries.size(), 9u);
    std::string old_dir = fs::canonical(dir / "old").string();
    size_t inside = 0;
    for (const ViewsEntry& entry : list.entries) {
        ASSERT_TRUE(fs::exists(entry.path)) << entry.path;
        EXPECT_TRUE(ReadViewUrl(entry.path).has_value()) << entry.path;
        if (entry.path.rfind(old_dir + "/views/", 0) == 0) ++inside;
    }
    EXPECT_EQ(inside, 6u);
    // A directory that holds something is refused, and left alone.
    EXPECT_THROW(WriteSampleInstallation(dir / "old", options), std::exception);
    EXPECT_EQ(ReadViewsList(dir / "old/config/rootstg.scs").entries.size(), 9u);
}

}  // namespace

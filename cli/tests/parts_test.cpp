// tammig's parts on their own: text helpers, the change log, the progress
// bar's frames, the storage files, sample installations.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "cli/journal/change_log.h"
#include "cli/journal/file_digest.h"
#include "cli/journal/file_keeper.h"
#include "cli/journal/journal.h"
#include "cli/run/progress_bar.h"
#include "cli/run/report.h"
#include "cli/run/run_listener.h"
#include "cli/sample/cache_file_name.h"
#include "cli/sample/sample_installation.h"
#include "cli/sample/storage_files.h"
#include "cli/tests/tree.h"
#include "cli/text/format.h"
#include "platform/change_listener.h"
#include "platform/file_copier.h"
#include "platform/store/store.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tammig;
using namespace std::string_literals;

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
    std::string huge(300 * 1024, 'v');
    huge[100000] = '\n';
    for (uint64_t i = 0; i < 5000; ++i) {
        log.AddFile("/old/" + std::to_string(i), "/new/" + long_name + std::to_string(i), i,
                    i % 2 == 1);
        if (i == 2500) {  // reading in the middle, then recording on
            uint64_t seen = 0;
            log.ForEachFile([&](const FileChange&) { ++seen; });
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

// A journal read back gives every change as it was recorded, to the byte,
// with paths relative to its installation in the file; a secret's values
// are only in the secrets file, owner-only, and come back from there.
TEST(Journal, RoundTripWithAnyBytesAndSecretsApart) {
    tamtest::TempDir dir;
    const std::string base = dir / "new";
    const std::string journal = dir / "j.jsonl", secrets = dir / "j.secrets";
    const std::string odd("a\xff\xfe b\nc", 8);  // the NUL too
    {
        ChangeLog log(journal, secrets, base, {{"source", "/old"}});
        Change copy;
        copy.kind = ChangeKind::kCopy;
        copy.path = base + "/user/" + odd;
        copy.source = "/old/" + odd;
        copy.bytes = 12;
        copy.replaced = true;
        copy.kept = base + "/user/.migration/j.kept/1";
        copy.digest = "ab12";
        copy.identity = "1:2:3";
        EXPECT_EQ(log.Add(copy), 1u);
        Change mode;
        mode.kind = ChangeKind::kMode;
        mode.path = base + "/user/ro";
        mode.old_mode = 0444;
        mode.new_mode = 0644;
        log.Add(mode);
        Change save;
        save.kind = ChangeKind::kProfileSave;
        save.path = "/elsewhere/tamlynerc";  // outside: kept absolute
        EXPECT_EQ(log.Add(save), 3u);
        Change entry;
        entry.kind = ChangeKind::kEntry;
        entry.path = base + "/user/tamlynerc";
        entry.group = "INet";
        entry.key = "MailPassword";
        entry.existed = true;
        entry.old_value = "old-s3cret";
        entry.new_value = "new-s3cret";
        entry.save = 3;
        log.Add(entry);
        log.AddProfileEntry(base + "/user/tamlynerc", "User", "User-Id", std::nullopt, odd);
        log.End({{"finished", "now"}});
    }
    const std::string text = tamtest::ReadFile(journal);
    EXPECT_EQ(text.find(base), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(tamtest::ReadFile(secrets).find("new-s3cret"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(secrets.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Read for another place of the installation: its paths follow.
    const std::string moved = dir / "moved";
    JournalContents read = ChangeLog::Read(journal, secrets, moved);
    EXPECT_EQ(read.header["source"], "/old");
    EXPECT_TRUE(read.ended);
    ASSERT_EQ(read.changes.size(), 5u);
    const Change& c = read.changes[0];
    EXPECT_EQ(c.kind, ChangeKind::kCopy);
    EXPECT_EQ(c.path, moved + "/user/" + odd);
    EXPECT_EQ(c.source, "/old/" + odd);
    EXPECT_EQ(c.kept, moved + "/user/.migration/j.kept/1");
    EXPECT_EQ(c.bytes, 12u);
    EXPECT_TRUE(c.replaced);
    EXPECT_EQ(c.digest, "ab12");
    EXPECT_EQ(c.identity, "1:2:3");
    EXPECT_EQ(read.changes[1].old_mode, 0444u);
    EXPECT_EQ(read.changes[1].new_mode, 0644u);
    EXPECT_EQ(read.changes[2].path, "/elsewhere/tamlynerc");
    const Change& secret = read.changes[3];
    EXPECT_TRUE(secret.hidden);
    EXPECT_EQ(secret.save, 3u);
    EXPECT_EQ(secret.old_value, "old-s3cret");
    EXPECT_EQ(secret.new_value, "new-s3cret");
    EXPECT_EQ(read.changes[4].new_value, odd);
    EXPECT_FALSE(read.changes[4].old_value);
    // Without the secrets file the values are unknown.
    JournalContents bare = ChangeLog::Read(journal, dir / "none", moved);
    EXPECT_FALSE(bare.secrets_read);
    EXPECT_FALSE(bare.changes[3].new_value);
}

TEST(Journal, ReadsWhatADyingRunLeftAndRefusesWhatIsNoJournal) {
    tamtest::TempDir dir;
    const std::string journal = dir / "j.jsonl";
    {
        ChangeLog log(journal, dir / "j.secrets", "/t", {});
        log.AddDirectory("/t/a");
        log.AddDirectory("/t/a/b");
    }
    // Cut within the last record, as by a crash; undo notes appended after.
    std::string text = tamtest::ReadFile(journal);
    tamtest::WriteFile(journal, text + ChangeLog::UndoneLine(2) + "{\"n\":3,\"chan");
    JournalContents read = ChangeLog::Read(journal, "", "/t");
    ASSERT_EQ(read.changes.size(), 2u);
    EXPECT_EQ(read.changes[1].path, "/t/a/b");
    EXPECT_EQ(read.undone, std::set<uint64_t>{2});
    // Never over an existing file.
    EXPECT_THROW(ChangeLog(journal, "", "/t", {}), std::runtime_error);

    tamtest::WriteFile(dir / "other.jsonl", "{\"a\":1}\n");
    EXPECT_THROW(ChangeLog::Read(dir / "other.jsonl", "", "/t"), std::runtime_error);
    tamtest::WriteFile(dir / "broken.jsonl", text + "not json\n" + text);
    EXPECT_THROW(ChangeLog::Read(dir / "broken.jsonl", "", "/t"), std::runtime_error);
    EXPECT_THROW(ChangeLog::Read(dir / "missing.jsonl", "", "/t"), std::runtime_error);
}

// Lines of changes are read as any JSON reader reads them, whatever form
// they take: escapes, text that is no UTF-8, spaces, members of the wrong
// type, or lines that are no JSON at all.
TEST(Journal, LinesOfEveryFormReadAsJsonReadsThem) {
    tamtest::TempDir dir;
    const std::string journal = dir / "j.jsonl";
    { ChangeLog log(journal, "", "/t", {}); }
    const std::string head = tamtest::ReadFile(journal);
    struct Case {
        const char* what;
        std::string line;
        std::string path;  // empty: the journal is damaged there
    };
    const Case cases[] = {
        {"plain", R"({"change":"directory","n":1,"path":"a"})", "/t/a"},
        {"escapes", R"({"change":"directory","n":1,"path":"a\"b\\c\/d\n\t\u0041"})",
         "/t/a\"b\\c/d\n\tA"},
        {"a character past the first plane",
         R"({"change":"directory","n":1,"path":"\ud83d\ude00"})", "/t/\xf0\x9f\x98\x80"},
        {"UTF-8 as it stands", "{\"change\":\"directory\",\"n\":1,\"path\":\"\xc3\xa9\"}",
         "/t/\xc3\xa9"},
        {"no UTF-8, in hex", R"({"change":"directory","n":1,"path":{"hex":"ff00"}})",
         std::string("/t/\xff\0", 5)},
        {"spaces", R"({ "change" : "directory", "n" : 1, "path" : "a" })", "/t/a"},
        {"a member twice", R"({"change":"directory","n":1,"path":"a","path":"b"})", "/t/b"},
        {"a number as text", R"({"change":"directory","n":"1","path":"a"})", ""},
        {"a path missing", R"({"change":"directory","n":1})", ""},
        {"a lone surrogate", R"({"change":"directory","n":1,"path":"\ud800"})", ""},
        {"no UTF-8 as it stands", "{\"change\":\"directory\",\"n\":1,\"path\":\"\xff\"}", ""},
        {"a control character", "{\"change\":\"directory\",\"n\":1,\"path\":\"a\x01\"}", ""},
        {"hex in capitals", R"({"change":"directory","n":1,"path":{"hex":"FF"}})", ""},
        {"an unknown change", R"({"change":"teleport","n":1,"path":"a"})", ""},
        {"no object", R"(["change","directory"])", ""},
    };
    for (const Case& c : cases) {
        tamtest::WriteFile(journal, head + c.line + "\n");
        if (c.path.empty()) {
            EXPECT_THROW(ChangeLog::Read(journal, "", "/t"), std::runtime_error) << c.what;
            continue;
        }
        JournalContents read;
        ASSERT_NO_THROW(read = ChangeLog::Read(journal, "", "/t")) << c.what;
        ASSERT_EQ(read.changes.size(), 1u) << c.what;
        EXPECT_EQ(read.changes[0].path, c.path) << c.what;
        EXPECT_EQ(read.changes[0].kind, ChangeKind::kDirectory) << c.what;
    }
}

// When the journal cannot take more, the report lists what it holds, no
// more, says it is incomplete, and counts every change all the same.
TEST(Journal, WhatCouldNotBeWrittenIsNotReported) {
    tamtest::TempDir dir;
    const std::string journal = dir / "j.jsonl";
    std::vector<std::string> reported;
    {
        ChangeLog log(journal, dir / "j.secrets", "/t", {});
        struct rlimit before {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
        struct rlimit small = before;
        small.rlim_cur = 1000;  // bytes a file may grow to
        auto signal_before = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        for (int i = 0; i < 100; ++i) log.AddDirectory("/t/d" + std::to_string(i));
        log.End({});
        setrlimit(RLIMIT_FSIZE, &before);
        std::signal(SIGXFSZ, signal_before);
        EXPECT_FALSE(log.complete());
        EXPECT_EQ(log.totals().directories, 100u);
        log.ForEachDirectory([&](const std::string& d) { reported.push_back(d); });
    }
    JournalContents read = ChangeLog::Read(journal, "", "/t");
    std::vector<std::string> kept;
    for (const Change& c : read.changes) kept.push_back(c.path);
    EXPECT_EQ(reported, kept);
    EXPECT_GT(kept.size(), 5u);
    EXPECT_LT(kept.size(), 100u);
}

// The journal's lines are what older tammigs wrote and undo reads: every
// kind of change, with texts that need escaping or are no UTF-8 at all,
// to the byte. Each line is also JSON in its canonical form (keys sorted,
// the shortest escapes), the form every journal has had.
// Written by tammig before its log learnt to write records by itself, and
// before journals noted their sources' identities (version 1): undo reads
// such journals still.
const char kJournal[] =
    "{\"journal\":\"tammig migration "
    "journal\",\"made\":[\"user\"],\"source\":\"/old\",\"version\":1}\n"
    "{\"bytes\":18446744073709551615,\"change\":\"copy\",\"identity\":\"2049:12:0:1700000000.5:"
    "1700000001.25\",\"kept\":\"user/.migration/j.kept/1\",\"n\":1,\"path\":\"work/q\\\"b\\\\s/"
    "\\b\\f\\n\\r\\t\\u0001\\u001f\177\\u0000 "
    "é€😀\",\"replaced\":true,\"sha256\":\"e3b0c442\",\"source\":{\"hex\":"
    "\"2f6f6c642f776f726b2f61ffc0807a\"}}\n"
    "{\"bytes\":0,\"change\":\"copy\",\"kept\":null,\"n\":2,\"path\":\"/elsewhere/"
    "x\",\"replaced\":false,\"source\":\"\"}\n"
    "{\"bytes\":512,\"change\":\"create\",\"identity\":\"1:2\",\"n\":3,\"path\":\"user/config/"
    "rootstg.scs\",\"sha256\":\"ab\"}\n"
    "{\"change\":\"directory\",\"for_journal\":true,\"n\":4,\"path\":\"user\"}\n"
    "{\"change\":\"directory\",\"n\":5,\"path\":\".\"}\n"
    "{\"change\":\"directory\",\"n\":6,\"path\":{\"hex\":\"61ffc0807a\"}}\n"
    "{\"change\":\"mode\",\"n\":7,\"new\":\"4755\",\"old\":\"0444\",\"path\":\"user/ro\"}\n"
    "{\"change\":\"profile\",\"identity\":\"3:4\",\"kept\":\"user/.migration/j.kept/"
    "8\",\"n\":8,\"path\":\"user/tamlynerc\",\"replaced\":true,\"sha256\":\"cd\"}\n"
    "{\"change\":\"profile\",\"kept\":null,\"n\":9,\"path\":\"user/"
    "tamlynerc\",\"replaced\":false}\n"
    "{\"change\":\"entry\",\"existed\":false,\"group\":\"User\",\"key\":\"User-Id\",\"n\":10,"
    "\"new\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\177\\u0000 "
    "é€😀\",\"old\":null,\"path\":\"user/tamlynerc\",\"save\":8}\n"
    "{\"change\":\"entry\",\"existed\":true,\"group\":{\"hex\":\"61ffc0807a\"},\"key\":"
    "\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\177\\u0000 "
    "é€😀\",\"n\":11,\"new\":{\"hex\":\"61ffc0807a\"},\"old\":\"\",\"path\":\"user/"
    "tamlynerc\",\"save\":9}\n"
    "{\"change\":\"entry\",\"existed\":true,\"group\":\"INet\",\"hidden\":true,\"key\":"
    "\"MailPassword\",\"n\":12,\"path\":\"user/tamlynerc\",\"save\":9}\n"
    "{\"change\":\"entry\",\"existed\":false,\"group\":\"INet\",\"hidden\":true,\"key\":"
    "\"ProxyPassword\",\"n\":13,\"path\":\"user/tamlynerc\",\"save\":0}\n"
    "{\"complete\":true,\"end\":true,\"executed\":true,\"finished\":\"2025-06-01T14:30:12+0200\"}"
    "\n";
const char kSecrets[] =
    "{\"n\":12,\"new\":\"new-s3cret\",\"old\":\"q\\\"b\\\\s/"
    "\\b\\f\\n\\r\\t\\u0001\\u001f\177\\u0000 é€😀\"}\n"
    "{\"n\":13,\"new\":{\"hex\":\"61ffc0807a\"},\"old\":null}\n";

TEST(Journal, LinesKeepTheirFormToTheByte) {
    tamtest::TempDir dir;
    const std::string journal = dir / "j.jsonl", secrets = dir / "j.secrets";
    const std::string hostile =
        "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0 \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"s;
    const std::string not_utf8 = "a\xff\xc0\x80z"s;
    {
        ChangeLog log(journal, secrets, "/t", {{"source", "/old"}, {"made", {"user"}}});
        Change copy;
        copy.kind = ChangeKind::kCopy;
        copy.path = "/t/work/" + hostile;
        copy.source = "/old/work/" + not_utf8;
        copy.bytes = 18446744073709551615ull;
        copy.replaced = true;
        copy.kept = "/t/user/.migration/j.kept/1";
        copy.digest = "e3b0c442";
        copy.digest_kind = DigestKind::kSha256;
        copy.identity = "2049:12:0:1700000000.5:1700000001.25";
        copy.source_identity = "2049:7:3:1600000000.000000001";
        log.Add(copy);
        copy.path = "/elsewhere/x";
        copy.source = "";
        copy.bytes = 0;
        copy.replaced = false;
        copy.kept.clear();
        copy.digest.clear();
        copy.identity.clear();
        copy.source_identity.clear();
        log.Add(copy);
        Change create;
        create.kind = ChangeKind::kCreate;
        create.path = "/t/user/config/rootstg.scs";
        create.bytes = 512;
        create.replaced = true;  // never for a file created
        create.digest = "ab";
        create.digest_kind = DigestKind::kSha256;
        create.identity = "1:2";
        log.Add(create);
        Change dir_change;
        dir_change.kind = ChangeKind::kDirectory;
        dir_change.path = "/t/user";
        dir_change.for_journal = true;
        log.Add(dir_change);
        log.AddDirectory("/t");
        log.AddDirectory("/t/" + not_utf8);
        Change mode;
        mode.kind = ChangeKind::kMode;
        mode.path = "/t/user/ro";
        mode.old_mode = 0100444;
        mode.new_mode = 04755;
        log.Add(mode);
        Change save;
        save.kind = ChangeKind::kProfileSave;
        save.path = "/t/user/tamlynerc";
        save.replaced = true;
        save.kept = "/t/user/.migration/j.kept/8";
        save.digest = "cd";
        save.digest_kind = DigestKind::kSha256;
        save.identity = "3:4";
        log.Add(save);
        save.replaced = false;
        save.kept.clear();
        save.digest.clear();
        save.identity.clear();
        log.Add(save);
        log.AddProfileEntry("/t/user/tamlynerc", "User", "User-Id", std::nullopt, hostile, 8);
        log.AddProfileEntry("/t/user/tamlynerc", not_utf8, hostile, std::string(""), not_utf8, 9);
        log.AddProfileEntry("/t/user/tamlynerc", "INet", "MailPassword", std::string(hostile),
                            "new-s3cret", 9);
        log.AddProfileEntry("/t/user/tamlynerc", "INet", "ProxyPassword", std::nullopt, not_utf8);
        log.End({{"finished", "2025-06-01T14:30:12+0200"}, {"executed", true}, {"complete", true}});
    }
    const std::string text = tamtest::ReadFile(journal);
    const std::string secret_text = tamtest::ReadFile(secrets);
    for (const std::string* lines : {&text, &secret_text}) {
        std::istringstream in(*lines);
        for (std::string line; std::getline(in, line);)
            EXPECT_EQ(nlohmann::json::parse(line).dump(), line);
    }
    // Today's journal is version 1's with the version and the source's identity.
    std::string want = kJournal;
    want.replace(want.find("\"version\":1"), 11, "\"version\":2");
    const std::string source_end = "2f6f6c642f776f726b2f61ffc0807a\"}";
    want.insert(want.find(source_end) + source_end.size(),
                ",\"source_identity\":\"2049:7:3:1600000000.000000001\"");
    EXPECT_EQ(text, want);
    EXPECT_EQ(secret_text, kSecrets);

    // A journal of version 1 reads as it did, and of an unknown version not at all.
    tamtest::WriteFile(journal, kJournal);
    JournalContents old = ChangeLog::Read(journal, secrets, "/t");
    ASSERT_EQ(old.changes.size(), 13u);
    EXPECT_TRUE(old.ended);
    EXPECT_EQ(old.changes[0].path, "/t/work/" + hostile);
    EXPECT_EQ(old.changes[0].source, "/old/work/" + not_utf8);
    EXPECT_EQ(old.changes[0].source_identity, "");
    EXPECT_EQ(old.changes[11].new_value, "new-s3cret");
    std::string future = kJournal;
    future.replace(future.find("\"version\":1"), 11, "\"version\":3");
    tamtest::WriteFile(journal, future);
    EXPECT_THROW(ChangeLog::Read(journal, secrets, "/t"), std::runtime_error);
}

// New journals note XXH3-128 under a name of its own, sorted as the other
// members are; both kinds read back as what they are.
TEST(Journal, DigestsOfBothKindsReadBack) {
    tamtest::TempDir dir;
    const std::string journal = dir / "j.jsonl";
    {
        ChangeLog log(journal, dir / "j.secrets", "/t", {{"source", "/old"}});
        Change copy;
        copy.kind = ChangeKind::kCopy;
        copy.path = "/t/a";
        copy.source = "/old/a";
        copy.digest = "99aa06d3014798d86001c324468d497f";
        log.Add(copy);
        copy.path = "/t/b";
        copy.digest = "e3b0c442";
        copy.digest_kind = DigestKind::kSha256;
        log.Add(copy);
    }
    const std::string text = tamtest::ReadFile(journal);
    EXPECT_NE(text.find("\"source\":\"/old/a\",\"xxh128\":\"99aa06d3014798d86001c324468d497f\"}\n"),
              std::string::npos)
        << text;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        EXPECT_EQ(nlohmann::json::parse(line).dump(), line);
    JournalContents read = ChangeLog::Read(journal, "", "/t");
    ASSERT_EQ(read.changes.size(), 2u);
    EXPECT_EQ(read.changes[0].digest, "99aa06d3014798d86001c324468d497f");
    EXPECT_EQ(read.changes[0].digest_kind, DigestKind::kXxh128);
    EXPECT_EQ(read.changes[1].digest, "e3b0c442");
    EXPECT_EQ(read.changes[1].digest_kind, DigestKind::kSha256);
}

TEST(Journal, NamesByTimeNewestLast) {
    tamtest::TempDir dir;
    const std::string target = dir / "new";
    fs::create_directory(target);
    std::vector<std::string> made;
    const std::time_t when = 1700000000;
    JournalPaths first = NewJournalPaths(target, when, made);
    EXPECT_EQ(made, (std::vector<std::string>{target + "/user", target + "/user/.migration"}));
    struct stat st {};
    ASSERT_EQ(stat(first.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(first.secrets, first.journal.substr(0, first.journal.size() - 6) + ".secrets");
    EXPECT_EQ(first.kept, first.journal.substr(0, first.journal.size() - 6) + ".kept");
    tamtest::WriteFile(first.journal, "x");
    // Ten more within the same second, and an older one.
    std::vector<std::string> names = {first.journal};
    for (int i = 0; i < 10; ++i) {
        JournalPaths next = NewJournalPaths(target, when, made);
        EXPECT_TRUE(made.empty());
        tamtest::WriteFile(next.journal, "x");
        names.push_back(next.journal);
    }
    EXPECT_NE(names.back().find("-11.jsonl"), std::string::npos) << names.back();
    JournalPaths older = NewJournalPaths(target, when - 86400, made);
    tamtest::WriteFile(older.journal, "x");
    tamtest::WriteFile(first.folder + "/notes.txt", "not a journal");
    names.insert(names.begin(), older.journal);
    EXPECT_EQ(ListJournals(target), names);
    EXPECT_TRUE(ListJournals(dir / "elsewhere").empty());
}

TEST(FileKeeper, KeepsTheVeryFileOrAnExactCopy) {
    tamtest::TempDir dir;
    tamtest::WriteFile(dir / "file", "content");
    ASSERT_EQ(chmod((dir / "file").c_str(), 0640), 0);
    ASSERT_EQ(symlink("file", (dir / "link").c_str()), 0);
    fs::create_directory(dir / "dir");
    FileKeeper keeper(dir / "kept");
    const std::string kept_file = keeper.Keep(dir / "file");
    const std::string kept_link = keeper.Keep(dir / "link");
    EXPECT_EQ(keeper.Keep(dir / "dir"), "");
    EXPECT_EQ(keeper.Keep(dir / "missing"), "");
    EXPECT_EQ(keeper.failures(), 2u);
    struct stat a {
    }, b{};
    ASSERT_EQ(lstat((dir / "file").c_str(), &a), 0);
    ASSERT_EQ(lstat(kept_file.c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);  // a hard link
    ASSERT_EQ(lstat(kept_link.c_str(), &b), 0);
    EXPECT_TRUE(S_ISLNK(b.st_mode));  // the link itself, not what it points to
    ASSERT_EQ(stat((dir / "kept").c_str(), &b), 0);
    EXPECT_EQ(b.st_mode & 0777, 0700u);

    // Where no link can be made, a copy: content, mode and times.
    ASSERT_TRUE(CopyEntry(dir / "file", dir / "copy"));
    ASSERT_EQ(lstat((dir / "copy").c_str(), &b), 0);
    EXPECT_NE(a.st_ino, b.st_ino);
    EXPECT_EQ(tamtest::ReadFile(dir / "copy"), "content");
    EXPECT_EQ(b.st_mode & 07777, 0640u);
    EXPECT_EQ(b.st_mtim.tv_sec, a.st_mtim.tv_sec);
    EXPECT_EQ(b.st_mtim.tv_nsec, a.st_mtim.tv_nsec);
    ASSERT_TRUE(CopyEntry(dir / "link", dir / "link-copy"));
    EXPECT_EQ(fs::read_symlink(dir / "link-copy"), "file");
    EXPECT_FALSE(CopyEntry(dir / "file", dir / "copy"));  // never over something
    EXPECT_FALSE(CopyEntry(dir / "dir", dir / "dir-copy"));
    EXPECT_FALSE(fs::exists(dir / "dir-copy"));
    keeper.Discard(kept_file);
    EXPECT_FALSE(fs::exists(kept_file));
}

// A file on another file system cannot be linked into the kept folder: it
// is copied there instead.
TEST(FileKeeper, CopiesAcrossFileSystems) {
    tamtest::TempDir dir;
    char other[] = "/dev/shm/tammig-keep-XXXXXX";
    if (!mkdtemp(other)) GTEST_SKIP() << "no /dev/shm";
    const std::string file = std::string(other) + "/file";
    tamtest::WriteFile(file, "elsewhere");
    struct stat a {
    }, b{};
    bool apart = stat(other, &a) == 0 && stat(dir.Str().c_str(), &b) == 0 && a.st_dev != b.st_dev;
    FileKeeper keeper(dir / "kept");
    const std::string kept = apart ? keeper.Keep(file) : std::string();
    fs::remove_all(other);
    if (!apart) GTEST_SKIP() << "/dev/shm is on the same file system";
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(tamtest::ReadFile(kept), "elsewhere");
    EXPECT_EQ(keeper.failures(), 0u);
}

TEST(FileDigest, ContentAndIdentity) {
    tamtest::TempDir dir;
    tamtest::WriteFile(dir / "empty", "");
    tamtest::WriteFile(dir / "abc", "abc");
    // The published test values of both kinds.
    const std::tuple<DigestKind, const char*, const char*> known[] = {
        {DigestKind::kXxh128, "99aa06d3014798d86001c324468d497f",
         "06b05ab6733a618578af5f94892f3950"},
        {DigestKind::kSha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}};
    // Larger than one read.
    std::string big(700000, 'x');
    tamtest::WriteFile(dir / "big", big);
    tamtest::WriteFile(dir / "big2", big + "y");
    for (const auto& [kind, empty, abc] : known) {
        EXPECT_EQ(FileDigest(dir / "empty", kind), empty);
        EXPECT_EQ(FileDigest(dir / "abc", kind), abc);
        EXPECT_EQ(FileDigest(dir / "missing", kind), "");
        EXPECT_EQ(FileDigest(dir.Str(), kind), "");
        EXPECT_EQ(FileDigest(dir / "big", kind).size(), std::strlen(abc));
        EXPECT_NE(FileDigest(dir / "big", kind), FileDigest(dir / "big2", kind));
    }

    const std::string identity = FileIdentity(dir / "abc");
    EXPECT_FALSE(identity.empty());
    EXPECT_EQ(FileIdentity(dir / "abc"), identity);
    ASSERT_EQ(chmod((dir / "abc").c_str(), 0600), 0);  // content the same, file touched
    EXPECT_NE(FileIdentity(dir / "abc"), identity);
    EXPECT_EQ(FileIdentity(dir / "missing"), "");
}

// What the journal notes of a file written is what the two separate looks
// give, whichever directory the file is in and whatever it is.
TEST(FileDigest, LookAtWrittenAgreesWithTheSeparateLooks) {
    tamtest::TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    tamtest::WriteFile(dir / "a/one", "one");
    tamtest::WriteFile(dir / "a/big", std::string(700001, 'z'));  // more than one read
    tamtest::WriteFile(dir / "b/one", "");
    ASSERT_EQ(symlink("one", (dir / "a/link").c_str()), 0);
    fs::create_directory(dir / "a/sub");
    for (const char* name : {"a/one", "a/big", "b/one", "a/one", "a/link", "a/sub", "a/missing"}) {
        const std::string path = dir / name;
        const WrittenFile written = LookAtWritten(path);
        EXPECT_EQ(written.digest, FileDigest(path, DigestKind::kXxh128)) << name;
        EXPECT_EQ(written.identity, FileIdentity(path)) << name;
    }
    // A directory removed and made anew between two looks.
    fs::remove_all(dir / "b");
    fs::create_directory(dir / "b");
    tamtest::WriteFile(dir / "b/one", "anew");
    const WrittenFile anew = LookAtWritten(dir / "b/one");
    EXPECT_EQ(anew.identity, FileIdentity(dir / "b/one"));
    EXPECT_EQ(anew.digest, FileDigest(dir / "b/one", DigestKind::kXxh128));
    EXPECT_FALSE(anew.digest.empty());
}

// The journal notes of a copy what a look at the file afterwards would:
// its digest is made while the copier writes it, its identity once it is
// placed, for new files and replaced ones, with holes and without.
TEST(Journal, CopiesAreNotedAsTheyStand) {
    tamtest::TempDir dir;
    fs::create_directory(dir / "t");
    tamtest::WriteFile(dir / "empty", "");
    tamtest::WriteFile(dir / "small", "small");
    tamtest::WriteFile(dir / "big", std::string(700001, 'b'));
    tamtest::WriteFile(dir / "t/old", "the old one");
    {
        std::ofstream sparse(dir / "sparse");
        sparse.seekp(5 << 20);
        sparse << "data after a hole";
    }
    ASSERT_EQ(truncate((dir / "sparse").c_str(), 9 << 20), 0);
    {
        ChangeLog log(dir / "j.jsonl", dir / "j.secrets", dir / "t", {{"source", dir.Str()}});
        FileKeeper keeper(dir / "kept");
        RunListener listener(log, &keeper);
        SetChangeListener(&listener);
        const std::pair<const char*, const char*> copies[] = {{"empty", "t/empty"},
                                                              {"small", "t/small"},
                                                              {"big", "t/big"},
                                                              {"sparse", "t/sparse"},
                                                              {"small", "t/old"}};
        for (const auto& [from, to] : copies) {
            FileCopier copier(DirEntry(std::string_view(dir / from)),
                              DirEntry(std::string_view(dir / to)));
            EXPECT_EQ(copier.Execute(), FSYS_ERR_OK) << to;
        }
        SetChangeListener(nullptr);
    }
    const JournalContents read = ChangeLog::Read(dir / "j.jsonl", "", dir / "t");
    size_t copied = 0;
    for (const Change& change : read.changes) {
        if (change.kind != ChangeKind::kCopy) continue;
        ++copied;
        EXPECT_EQ(change.digest, FileDigest(change.path, DigestKind::kXxh128)) << change.path;
        EXPECT_EQ(change.identity, FileIdentity(change.path)) << change.path;
        EXPECT_FALSE(change.digest.empty()) << change.path;
    }
    EXPECT_EQ(copied, 5u);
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
        // A run that moved less than expected ends where it is, not at 100%.
        {600, 1000, 1, 80, true, {" 60% [", "600 bytes of 1000 bytes", "done in"}},
        // More copied than calculated (a total beyond 32 bits wraps): full, not above.
        {3000, 1000, 1, 80, false, {"100% ["}},
        {0, 0, 1, 80, false, {"100% ["}},
        // Too narrow for the bar: the numbers stay.
        {10, 100, 1, 40, false, {" 10% 10 bytes of 100 bytes"}},
        // Narrower still, the gauge goes first, then the rate, then the
        // total: the time left stays whole.
        {718029, 1153433, 1, 45, false, {" 62% 701.2 KiB of 1.1 MiB  0:01 left"}},
        {718029, 1153433, 1, 30, false, {" 62% 701.2 KiB  0:01 left"}},
        {718029, 1153433, 1, 16, false, {" 62% 0:01 left"}},
        {1 << 20, 1 << 20, 61, 45, true, {"100% 1.0 MiB of 1.0 MiB  done in 1:01"}},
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

// SPDX-License-Identifier: Apache-2.0
// The journal: written and read back to the byte, by both readers, with its
// secrets apart; what a dying run leaves; the journals' names.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <tuple>

#include "cli/journal/change_log.h"
#include "cli/journal/file_digest.h"
#include "cli/journal/journal.h"
#include "cli/journal/journal_reader.h"
#include "cli/journal/journal_writer.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tammig;
using namespace std::string_literals;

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
    JournalContents read = ReadJournal(journal, secrets, moved);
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
    JournalContents bare = ReadJournal(journal, dir / "none", moved);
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
    tamtest::WriteFile(journal, text + JournalWriter::UndoneLine(2) + "{\"n\":3,\"chan");
    JournalContents read = ReadJournal(journal, "", "/t");
    ASSERT_EQ(read.changes.size(), 2u);
    EXPECT_EQ(read.changes[1].path, "/t/a/b");
    EXPECT_EQ(read.undone, std::set<uint64_t>{2});
    // Never over an existing file.
    EXPECT_THROW(ChangeLog(journal, "", "/t", {}), std::runtime_error);

    tamtest::WriteFile(dir / "other.jsonl", "{\"a\":1}\n");
    EXPECT_THROW(ReadJournal(dir / "other.jsonl", "", "/t"), std::runtime_error);
    tamtest::WriteFile(dir / "broken.jsonl", text + "not json\n" + text);
    EXPECT_THROW(ReadJournal(dir / "broken.jsonl", "", "/t"), std::runtime_error);
    EXPECT_THROW(ReadJournal(dir / "missing.jsonl", "", "/t"), std::runtime_error);
}

// A journal longer than a block of the reader, with a line across every
// block boundary and a torn last line, reads back the same changes one at a
// time as whole; its length and where a line added goes are the same too.
TEST(Journal, ReadAChangeAtATimeAsWhole) {
    tamtest::TempDir dir;
    const std::string journal = dir / "j.jsonl";
    {
        ChangeLog log(journal, dir / "j.secrets", "/t", {});
        // Paths of every length, so that lines end all over the blocks.
        for (int i = 0; i < 25000; ++i)
            log.AddDirectory("/t/" + std::string(static_cast<size_t>(1 + i % 97), 'd') + "/" +
                             std::to_string(i));
    }
    ASSERT_GT(fs::file_size(journal), size_t(2) << 20);
    const std::string text = tamtest::ReadFile(journal);
    for (const std::string& tail :
         {std::string(), JournalWriter::UndoneLine(7), "{\"n\":25002,\"chan"s}) {
        tamtest::WriteFile(journal, text + tail);
        const JournalContents whole = ReadJournal(journal, "", "/t");
        std::vector<Change> visited;
        const JournalContents streamed = ReadJournal(
            journal, "", "/t", [&](Change&& change) { visited.push_back(std::move(change)); });
        EXPECT_TRUE(streamed.changes.empty());
        ASSERT_EQ(visited.size(), whole.changes.size());
        ASSERT_EQ(whole.changes.size(), 25000u);
        for (size_t i = 0; i < visited.size(); ++i) {
            EXPECT_EQ(visited[i].path, whole.changes[i].path);
            EXPECT_EQ(visited[i].number, whole.changes[i].number);
        }
        EXPECT_EQ(whole.changes[24999].path, "/t/" + std::string(24999 % 97 + 1, 'd') + "/24999");
        EXPECT_EQ(streamed.undone, whole.undone);
        EXPECT_EQ(streamed.length, whole.length);
        EXPECT_EQ(streamed.unended, whole.unended);
        EXPECT_EQ(whole.length,
                  !tail.empty() && tail.back() == 'n' ? text.size() : text.size() + tail.size())
            << tail;
    }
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
            EXPECT_THROW(ReadJournal(journal, "", "/t"), std::runtime_error) << c.what;
            continue;
        }
        JournalContents read;
        ASSERT_NO_THROW(read = ReadJournal(journal, "", "/t")) << c.what;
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
    JournalContents read = ReadJournal(journal, "", "/t");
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

// The fast reader and nlohmann::json read every kind of line alike: the
// same journal, once in the writer's own form and once with a space in
// each line of a change, which only nlohmann::json reads, gives the same
// changes, field by field.
TEST(Journal, BothReadersGiveTheSameChanges) {
    tamtest::TempDir dir;
    const std::string journal = dir / "j.jsonl", secrets = dir / "j.secrets";
    std::string flat = kJournal;
    const std::string tail = flat.substr(flat.rfind("{\"complete\""));
    flat.erase(flat.size() - tail.size());
    flat +=
        "{\"change\":\"placing\",\"kept\":\"user/.migration/j.kept/14\",\"n\":14,\"path\":"
        "\"work/p\",\"replaced\":true,\"temporary\":{\"hex\":\"2eff\"}}\n"
        "{\"change\":\"not-placed\",\"n\":15,\"path\":\"work/p\"}\n"
        "{\"change\":\"remove\",\"kept\":null,\"n\":16,\"path\":\"user/database/x.dbt\"}\n"
        "{\"bytes\":7,\"change\":\"copy\",\"kept\":null,\"n\":17,\"path\":\"work/n\","
        "\"replaced\":false,\"source\":\"/old/n\",\"source_identity\":\"1:2:7:3.5\",\"xxh128\":"
        "\"99aa\"}\n"
        "{\"undone\":3}\n" +
        tail;
    std::string spaced;
    std::istringstream in(flat);
    for (std::string line; std::getline(in, line);) {
        if (!spaced.empty()) line.insert(1, " ");  // not the first line
        spaced += line + "\n";
    }
    tamtest::WriteFile(secrets, kSecrets);
    tamtest::WriteFile(journal, flat);
    const JournalContents fast = ReadJournal(journal, secrets, "/t");
    tamtest::WriteFile(journal, spaced);
    const JournalContents slow = ReadJournal(journal, secrets, "/t");
    auto fields = [](const Change& c) {
        return std::make_tuple(c.kind, c.number, c.path, c.source, c.bytes, c.replaced, c.kept,
                               c.digest, c.digest_kind, c.identity, c.source_identity, c.old_mode,
                               c.new_mode, c.group, c.key, c.existed, c.hidden, c.old_value,
                               c.new_value, c.save, c.for_journal);
    };
    ASSERT_EQ(fast.changes.size(), 17u);
    ASSERT_EQ(slow.changes.size(), fast.changes.size());
    for (size_t i = 0; i < fast.changes.size(); ++i)
        EXPECT_TRUE(fields(fast.changes[i]) == fields(slow.changes[i])) << "change " << i + 1;
    EXPECT_EQ(fast.undone, slow.undone);
    EXPECT_EQ(fast.undone, std::set<uint64_t>{3});
    EXPECT_TRUE(fast.ended && slow.ended);
    EXPECT_EQ(fast.changes[13].source, "/t/.\xff");
    EXPECT_EQ(fast.changes[16].source_identity, "1:2:7:3.5");
}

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
    want.replace(want.find("\"version\":1"), 11, "\"version\":4");
    const std::string source_end = "2f6f6c642f776f726b2f61ffc0807a\"}";
    want.insert(want.find(source_end) + source_end.size(),
                ",\"source_identity\":\"2049:7:3:1600000000.000000001\"");
    EXPECT_EQ(text, want);
    EXPECT_EQ(secret_text, kSecrets);

    // A journal of version 1 reads as it did, and of an unknown version not at all.
    tamtest::WriteFile(journal, kJournal);
    JournalContents old = ReadJournal(journal, secrets, "/t");
    ASSERT_EQ(old.changes.size(), 13u);
    EXPECT_TRUE(old.ended);
    EXPECT_EQ(old.changes[0].path, "/t/work/" + hostile);
    EXPECT_EQ(old.changes[0].source, "/old/work/" + not_utf8);
    EXPECT_EQ(old.changes[0].source_identity, "");
    EXPECT_EQ(old.changes[11].new_value, "new-s3cret");
    std::string future = kJournal;
    future.replace(future.find("\"version\":1"), 11, "\"version\":5");
    tamtest::WriteFile(journal, future);
    EXPECT_THROW(ReadJournal(journal, secrets, "/t"), std::runtime_error);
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
    JournalContents read = ReadJournal(journal, "", "/t");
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

}  // namespace

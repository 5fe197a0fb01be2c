// SPDX-License-Identifier: Apache-2.0
// A migration's journal and tammig undo, with the built tammig and plug-in
// on sample installations: undo must leave the target installation byte for
// byte as it was before the migration, file modes and profiles included,
// and must leave alone what the user changed since.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>

#include "cli/journal/file_digest.h"
#include "cli/tests/process.h"
#include "cli/tests/tree.h"
#include "cli/tests/two_installations.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tammig_test::Differences;
using tammig_test::Journals;
using tammig_test::ProcessResult;
using tammig_test::RunTammig;
using tammig_test::Snapshot;
using tammig_test::Tree;

constexpr const char* kSecret = "s3cret-5-Tr0ub4dor";  // the sample's mail password, seed 5

void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    tamtest::WriteFile(path, content);
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class Undo : public tammig_test::TwoInstallations {
protected:
    void SetUp() override { MakeInstallations({"--files", "30", "--views", "6", "--seed", "5"}); }

    ProcessResult Migrate(std::vector<std::string> extra = {}) const {
        return RunTammig(MigrateArgs(extra));
    }
    ProcessResult UndoRun(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"undo", "--target", new_};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTammig(args);
    }

    // A new installation that has been used: a profile of its own with
    // CRLF lines and a comment, files that the migration replaces (one
    // read-only, one private), a view file in the way of a copied view, and
    // files the migration does not touch.
    void LiveIn() const {
        WriteFile(new_ + "/user/tamlynerc",
                  "; my settings\r\n[User]\r\nUser-Id=olduser\r\n\r\n[Other]\r\nkeep=1\r\n", 0640);
        WriteFile(new_ + "/user/database/address/address.dbf", "older table", 0444);
        WriteFile(new_ + "/user/autotext/standard.bau", "my own autotext", 0600);
        WriteFile(new_ + "/user/views/view-001.scv", "a view of the new installation");
        WriteFile(new_ + "/user/notes.txt", "not the migration's", 0640);
        ASSERT_EQ(chmod((new_ + "/user/autotext").c_str(), 0750), 0);
    }
};

struct Start {
    const char* name;
    bool lived_in;
    const char* jobs;  // the copy workers: "1", none; "8", eight
};

void PrintTo(const Start& start, std::ostream* out) {
    *out << start.name;
}

class UndoFrom : public Undo, public ::testing::WithParamInterface<Start> {};

// The central promise: migrate, then undo, and nothing is left of the
// migration, not even its journal; a dry run before changes nothing. The
// same with the copies placed one after the other and by eight workers.
TEST_P(UndoFrom, LeavesTheTargetAsItWasBefore) {
    if (GetParam().lived_in) LiveIn();
    const Tree before = Snapshot(new_);

    ProcessResult migrated = Migrate({"--jobs", GetParam().jobs});
    ASSERT_EQ(migrated.exit_code, 0) << migrated.err;
    const Tree after = Snapshot(new_);
    ASSERT_NE(after, before);
    ASSERT_EQ(Journals(new_).size(), 1u);
    if (GetParam().lived_in) {
        // The migration did replace and change what the user had.
        EXPECT_NE(tamtest::ReadFile(new_ + "/user/database/address/address.dbf"), "older table");
        EXPECT_NE(tamtest::ReadFile(new_ + "/user/tamlynerc").find("User-Id=jdoe"),
                  std::string::npos);
        EXPECT_TRUE(fs::exists(new_ + "/user/views/view-001_2.scv"));
    }

    ProcessResult dry = UndoRun({"--dry-run", "--list"});
    EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
    EXPECT_NE(dry.out.find("would remove"), std::string::npos) << dry.out;
    EXPECT_EQ(Snapshot(new_), after) << Differences(after, Snapshot(new_));

    ProcessResult undone = UndoRun();
    EXPECT_EQ(undone.exit_code, 0) << undone.out << undone.err;
    EXPECT_NE(undone.out.find("as it was before the migration"), std::string::npos) << undone.out;
    const Tree now = Snapshot(new_);
    EXPECT_EQ(now, before) << Differences(before, now);
}

INSTANTIATE_TEST_SUITE_P(Targets, UndoFrom,
                         ::testing::Values(Start{"Empty", false, "8"}, Start{"LivedIn", true, "8"},
                                           Start{"EmptyOneByOne", false, "1"},
                                           Start{"LivedInOneByOne", true, "1"}),
                         [](const ::testing::TestParamInfo<Start>& param) {
                             return std::string(param.param.name);
                         });

// A second migration replaces what the first wrote; each undo takes back
// the newest one still there.
TEST_F(Undo, TakesBackTheNewestMigrationFirst) {
    LiveIn();
    const Tree before = Snapshot(new_);
    ASSERT_EQ(Migrate().exit_code, 0);
    // The user works in the new installation, then migrates once more.
    WriteFile(new_ + "/user/work/letters/letters-00001.txt", "edited in the new installation");
    const Tree edited = Snapshot(new_);
    ProcessResult again = Migrate({"--again"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_TRUE(
        std::regex_search(again.out, std::regex("replaced +user/work/letters/letters-00001\\.txt")))
        << again.out;
    ASSERT_EQ(Journals(new_).size(), 2u);

    ProcessResult first = UndoRun();
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    Tree now = Snapshot(new_);
    EXPECT_EQ(now, edited) << Differences(edited, now);
    EXPECT_EQ(Journals(new_).size(), 1u);

    // The letter the user edited is no longer the first migration's.
    WriteFile(new_ + "/user/work/letters/letters-00001.txt",
              tamtest::ReadFile(old_ + "/work/letters/letters-00001.txt"));
    ProcessResult second = UndoRun();
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    now = Snapshot(new_);
    EXPECT_EQ(now, before) << Differences(before, now);
}

// undo --all takes back every journal, newest first, and its dry run
// predicts that chain: each journal's prediction sees what the newer ones
// would have removed or put back. With the letter edited between the two
// migrations, the second one's kept letter is the user's, so the first
// migration's undo must leave it alone, in the prediction as in the run.
struct Chain {
    const char* name;
    bool edit_between;
    int exit_code;
};

class UndoAll : public Undo, public ::testing::WithParamInterface<Chain> {};

INSTANTIATE_TEST_SUITE_P(Journals, UndoAll,
                         ::testing::Values(Chain{"TwoMigrations", false, 0},
                                           Chain{"EditedInBetween", true, 5}),
                         [](const ::testing::TestParamInfo<Chain>& param) {
                             return std::string(param.param.name);
                         });

TEST_P(UndoAll, DryRunPredictsTheChainOfJournals) {
    LiveIn();
    const Tree before = Snapshot(new_);
    ASSERT_EQ(Migrate().exit_code, 0);
    if (GetParam().edit_between)
        WriteFile(new_ + "/user/work/letters/letters-00001.txt", "edited in the new installation");
    ASSERT_EQ(Migrate({"--again"}).exit_code, 0);
    ASSERT_EQ(Journals(new_).size(), 2u);
    const Tree migrated = Snapshot(new_);

    ProcessResult dry = UndoRun({"--all", "--dry-run", "--json"});
    Tree now = Snapshot(new_);
    EXPECT_EQ(now, migrated) << Differences(migrated, now);
    ProcessResult real = UndoRun({"--all", "--json"});
    EXPECT_EQ(dry.exit_code, GetParam().exit_code) << dry.out << dry.err;
    EXPECT_EQ(real.exit_code, GetParam().exit_code) << real.out << real.err;
    EXPECT_EQ(tammig_test::SchemaErrors(dry.out, dir_.Path()), "") << dry.out;
    EXPECT_EQ(tammig_test::SchemaErrors(real.out, dir_.Path()), "") << real.out;

    json predicted = json::parse(dry.out), done = json::parse(real.out);
    EXPECT_EQ(predicted["status"], done["status"]);
    EXPECT_EQ(predicted["counts"], done["counts"]);
    EXPECT_EQ(predicted["left"], done["left"]);
    ASSERT_EQ(predicted["journals"].size(), 2u);
    ASSERT_EQ(done["journals"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(predicted["journals"][i]["journal"], done["journals"][i]["journal"]);
        EXPECT_EQ(predicted["journals"][i]["counts"], done["journals"][i]["counts"]) << i;
    }
    auto whats = [](const json& document) {
        std::vector<std::string> out;
        for (const json& step : document["steps"]) out.push_back(step["what"]);
        return out;
    };
    EXPECT_EQ(whats(predicted), whats(done));
    EXPECT_TRUE(predicted["journal"].is_null());

    now = Snapshot(new_);
    if (!GetParam().edit_between) {
        EXPECT_EQ(now, before) << Differences(before, now);
        EXPECT_TRUE(Journals(new_).empty());
    } else {
        EXPECT_EQ(tamtest::ReadFile(new_ + "/user/work/letters/letters-00001.txt"),
                  "edited in the new installation");
        bool named = false;
        for (const json& item : done["left"])
            named = named || item.get<std::string>().find("letters-00001.txt") != std::string::npos;
        EXPECT_TRUE(named) << real.out;
    }
}

TEST_F(Undo, AllAndJournalExcludeEachOther) {
    ASSERT_EQ(Migrate().exit_code, 0);
    ProcessResult r = UndoRun({"--all", "--journal", Journals(new_).front()});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("--all and --journal"), std::string::npos) << r.err;
}

// What the user changed after the migration stays as the user left it, and
// undo names it; everything else is taken back, and the journal stays.
TEST_F(Undo, LeavesWhatWasChangedSinceAndSaysSo) {
    LiveIn();
    ASSERT_EQ(Migrate().exit_code, 0);
    const std::string letter = new_ + "/user/work/letters/letters-00001.txt";
    const std::string table = new_ + "/user/database/address/address.dbf";
    const std::string profile = new_ + "/user/tamlynerc";
    WriteFile(letter, "my edit");
    WriteFile(table, "my table", 0600);
    std::string text = tamtest::ReadFile(profile);
    text = std::regex_replace(text, std::regex("User-Id=jdoe"), "User-Id=mine");
    WriteFile(profile, text, 0640);

    ProcessResult listed = UndoRun({"--dry-run", "-v"});
    EXPECT_NE(listed.out.find("  would remove      user/config/rootstg.scs"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("  would leave alone user/work/letters/: not empty"),
              std::string::npos)
        << listed.out;

    ProcessResult r = UndoRun();
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    for (const char* says : {"user/work/letters/letters-00001.txt: changed since the migration",
                             "user/database/address/address.dbf: changed since the migration",
                             "user/tamlynerc [User] User-Id: changed since the migration",
                             "user/work/letters/: not empty"})
        EXPECT_NE(r.err.find(says), std::string::npos) << says << "\n" << r.err;
    EXPECT_NE(r.err.find("The journal stays"), std::string::npos) << r.err;
    // The text names what was left alone, not each step that went as
    // planned; --list names every one.
    EXPECT_NE(r.out.find("  left alone        user/work/letters/: not empty"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("  removed  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Taken back: "), std::string::npos) << r.out;

    // Left as the user made them, mode too.
    EXPECT_EQ(tamtest::ReadFile(letter), "my edit");
    EXPECT_EQ(tamtest::ReadFile(table), "my table");
    EXPECT_EQ(Mode(table), 0600u);
    // The rest is taken back: entry by entry in the changed profile, the
    // other files as they were.
    tammig_test::Profile entries = tammig_test::ReadProfile(profile);
    EXPECT_EQ(entries.at({"User", "User-Id"}), "mine\r");
    EXPECT_FALSE(entries.count({"User", "User-Name"}));
    EXPECT_FALSE(entries.count({"INet", "MailPassword"}));
    EXPECT_EQ(entries.at({"Other", "keep"}), "1\r");
    EXPECT_EQ(tamtest::ReadFile(new_ + "/user/autotext/standard.bau"), "my own autotext");
    EXPECT_EQ(Mode(new_ + "/user/autotext/standard.bau"), 0600u);
    EXPECT_FALSE(fs::exists(new_ + "/user/views/view-001_2.scv"));
    EXPECT_FALSE(fs::exists(new_ + "/user/config/rootstg.scs"));
    EXPECT_EQ(Journals(new_).size(), 1u);

    // Once the user lets go of the edits, undo finishes the job.
    fs::remove(letter);
    fs::remove(table);
    r = UndoRun();
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;  // the profile entry is still the user's
    EXPECT_FALSE(fs::exists(new_ + "/user/work"));
    EXPECT_EQ(tamtest::ReadFile(table), "older table");
    EXPECT_EQ(Mode(table), 0444u);
    EXPECT_EQ(r.err.find("letters-00001.txt"), std::string::npos) << r.err;
}

struct DigestFormat {
    const char* name;
    // The copies' digests added to the journal as those of older tammigs
    // hold them; none: as this one writes it, copies noted by identity only.
    std::optional<tammig::DigestKind> digest;
};

void PrintTo(const DigestFormat& format, std::ostream* out) {
    *out << format.name;
}

class UndoDigest : public Undo, public ::testing::WithParamInterface<DigestFormat> {};

// Where a file's identity changed, its content decides: a file only touched
// is the migration's and is taken back, one of the same size with other
// content is the user's. A copy is noted by identity alone and then
// compared with its unchanged source; journals already on machines note a
// digest of every copy, SHA-256 or XXH3-128, and still undo by it.
TEST_P(UndoDigest, TellsATouchedFileFromAChangedOne) {
    ASSERT_EQ(Migrate().exit_code, 0);
    const std::vector<std::string> journals = Journals(new_);
    ASSERT_EQ(journals.size(), 1u);
    std::string text;
    size_t copies = 0, digested_copies = 0, sha = 0;
    {
        std::istringstream in(tamtest::ReadFile(journals[0]));
        for (std::string line; std::getline(in, line);) {
            json j = json::parse(line);
            const bool copy = j.value("change", "") == "copy";
            copies += copy;
            if (j.contains("sha256")) ++sha;
            if (copy && (j.contains("xxh128") || j.contains("sha256"))) ++digested_copies;
            const std::optional<tammig::DigestKind> kind = GetParam().digest;
            if (kind && (copy || j.contains("xxh128"))) {
                const std::string path = new_ + "/" + j.at("path").get<std::string>();
                j.erase("xxh128");
                const bool old = *kind == tammig::DigestKind::kSha256;
                j[old ? "sha256" : "xxh128"] = tammig::FileDigest(path, *kind);
                ASSERT_EQ(j[old ? "sha256" : "xxh128"].get<std::string>().size(), old ? 64u : 32u)
                    << path;
            }
            text += j.dump() + "\n";
        }
    }
    EXPECT_GT(copies, 30u);
    EXPECT_EQ(digested_copies, 0u);  // the data moved in the kernel, never read back
    EXPECT_EQ(sha, 0u);
    WriteFile(journals[0], text, 0600);

    const std::string touched = new_ + "/user/work/letters/letters-00001.txt";
    const std::string changed = new_ + "/user/work/letters/letters-00013.txt";
    ASSERT_EQ(chmod(touched.c_str(), Mode(touched)), 0);  // a new change time, the same bytes
    std::string content = tamtest::ReadFile(changed);
    ASSERT_FALSE(content.empty());
    content[0] = content[0] == 'x' ? 'y' : 'x';
    WriteFile(changed, content, Mode(changed));

    ProcessResult r = UndoRun();
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("user/work/letters/letters-00013.txt: changed since the migration"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("letters-00001.txt"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(touched));
    EXPECT_EQ(tamtest::ReadFile(changed), content);
}

// A copy noted without a digest whose identity changed is the run's only
// while its source is still as it was copied: with the source rewritten
// (the same bytes, a new identity) or gone, nothing proves the file is the
// run's, and it is left.
TEST_F(Undo, LeavesATouchedCopyWhoseSourceChanged) {
    ASSERT_EQ(Migrate().exit_code, 0);
    const std::string touched = new_ + "/user/work/letters/letters-00001.txt";
    const std::string rewritten = new_ + "/user/work/letters/letters-00003.sdc";
    for (const std::string& path : {touched, rewritten})
        ASSERT_EQ(chmod(path.c_str(), Mode(path)), 0);
    ASSERT_EQ(unlink((old_ + "/work/letters/letters-00001.txt").c_str()), 0);
    const std::string source = old_ + "/work/letters/letters-00003.sdc";
    const std::string bytes = tamtest::ReadFile(source);
    ASSERT_EQ(unlink(source.c_str()), 0);
    WriteFile(source, bytes, 0644);

    ProcessResult r = UndoRun();
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    for (const char* name : {"letters-00001.txt", "letters-00003.sdc"}) {
        EXPECT_NE(
            r.err.find(std::string("user/work/letters/") + name + ": changed since the migration"),
            std::string::npos)
            << name << r.err;
    }
    EXPECT_TRUE(fs::exists(touched));
    EXPECT_TRUE(fs::exists(rewritten));
}

INSTANTIATE_TEST_SUITE_P(Journals, UndoDigest,
                         ::testing::Values(DigestFormat{"AsWritten", std::nullopt},
                                           DigestFormat{"Xxh128", tammig::DigestKind::kXxh128},
                                           DigestFormat{"Sha256", tammig::DigestKind::kSha256}),
                         [](const ::testing::TestParamInfo<DigestFormat>& param) {
                             return std::string(param.param.name);
                         });

// The mail password reaches the journal's owner-only secrets file and
// nothing else: not the journal, not the kept files, not any output.
TEST_F(Undo, MailPasswordOnlyInTheOwnerOnlyFile) {
    ProcessResult migrated = Migrate();
    ASSERT_EQ(migrated.exit_code, 0) << migrated.err;
    ASSERT_EQ(tammig_test::ReadProfile(new_ + "/user/tamlynerc").at({"INet", "MailPassword"}),
              kSecret);

    const std::string folder = new_ + "/user/.migration";
    EXPECT_EQ(Mode(folder), 0700u);
    std::vector<std::string> holding;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file() &&
            tamtest::ReadFile(e.path().string()).find(kSecret) != std::string::npos)
            holding.push_back(e.path().string());
    ASSERT_EQ(holding.size(), 1u);
    EXPECT_EQ(fs::path(holding[0]).extension(), ".secrets");
    EXPECT_EQ(Mode(holding[0]), 0600u);
    // The journal names the entry and hides it.
    std::string journal = tamtest::ReadFile(Journals(new_)[0]);
    bool noted = false;
    for (size_t at = 0, end; (end = journal.find('\n', at)) != std::string::npos; at = end + 1) {
        json line = json::parse(journal.substr(at, end - at));
        if (line.value("key", "") == "MailPassword") noted = line.value("hidden", false);
    }
    EXPECT_TRUE(noted);

    ProcessResult dry = UndoRun({"--dry-run"});
    ProcessResult undone = UndoRun();
    EXPECT_EQ(undone.exit_code, 0) << undone.out << undone.err;
    for (const ProcessResult* r : {&migrated, &dry, &undone}) {
        EXPECT_EQ(r->out.find(kSecret), std::string::npos) << r->out;
        EXPECT_EQ(r->err.find(kSecret), std::string::npos) << r->err;
    }
    EXPECT_TRUE(fs::is_empty(new_));

    // Taken back entry by entry, the password is restored from that file,
    // and still not shown.
    WriteFile(new_ + "/user/tamlynerc", "[INet]\nMailPassword=older\n");
    ASSERT_EQ(Migrate().exit_code, 0);
    tamtest::WriteFile(new_ + "/user/tamlynerc",
                       tamtest::ReadFile(new_ + "/user/tamlynerc") + "[Mine]\nmy=1\n");
    undone = UndoRun({"--list"});
    EXPECT_EQ(undone.exit_code, 0) << undone.out << undone.err;
    EXPECT_NE(undone.out.find("[INet] MailPassword = (hidden)"), std::string::npos) << undone.out;
    EXPECT_EQ(undone.out.find(kSecret), std::string::npos);
    EXPECT_EQ(undone.out.find("older"), std::string::npos);
    EXPECT_EQ(tammig_test::ReadProfile(new_ + "/user/tamlynerc").at({"INet", "MailPassword"}),
              "older");
}

TEST_F(Undo, NoJournalWhenAskedOrForADryRun) {
    ProcessResult dry = Migrate({"--dry-run"});
    ASSERT_EQ(dry.exit_code, 0);
    EXPECT_TRUE(fs::is_empty(new_));
    ProcessResult r = Migrate({"--no-journal", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(json::parse(r.out)["journal"].is_null());
    EXPECT_FALSE(fs::exists(new_ + "/user/.migration"));
    // Nothing to undo is no failure: a script may run undo twice.
    ProcessResult undo = UndoRun();
    EXPECT_EQ(undo.exit_code, 0) << undo.err;
    EXPECT_NE(undo.out.find("Nothing to undo: there is no migration journal in"), std::string::npos)
        << undo.out;
}

}  // namespace

namespace {

// A run killed anywhere between the intent to replace a file and the
// outcome of that replacement: undo gives back the file that stood there,
// the user's only copy, and everything else as it was. Each kill point is
// tried as its event arrives and once it is recorded, up to the outcome.
class UndoAfterAKill : public Undo {};

TEST_F(UndoAfterAKill, GivesBackTheOnlyCopyOfAReplacedFile) {
    const std::string letter = new_ + "/user/work/letters/letters-00001.txt";
    WriteFile(letter, "MY ONLY COPY", 0640);
    const std::string script = dir_ / "letters.ini";
    tamtest::WriteFile(script, "[CopyFileTask]\nwork/letters/*.txt=user/work/letters/\n");
    const Tree before = Snapshot(new_);
    const std::string outcome = "\"change\":\"copy\"";
    bool reached = false;
    int points = 0;
    for (int n = 1; n < 400 && !reached; ++n) {
        for (const char* when : {":KILL:before", ":KILL"}) {
            ProcessResult killed = RunTammig(MigrateArgs({"--script", script, "-q"}),
                                             {{"TAMMIG_TEST_SIGNAL_AT", std::to_string(n) + when}});
            ASSERT_NE(killed.exit_code, 0) << "no event " << n << when;
            ++points;
            const std::vector<std::string> journals = Journals(new_);
            if (!journals.empty()) {
                const std::string text = tamtest::ReadFile(journals.back());
                // The letter's outcome is in the journal: the points after
                // it are no longer between intent and outcome.
                const size_t at = text.find("letters-00001.txt");
                reached = at != std::string::npos &&
                          text.rfind(outcome, text.find('\n', at)) > text.rfind('\n', at);
            }
            ProcessResult undone = UndoRun();
            EXPECT_EQ(undone.exit_code, 0) << n << when << "\n" << undone.out << undone.err;
            EXPECT_EQ(tamtest::ReadFile(letter), "MY ONLY COPY") << n << when << undone.out;
            const Tree now = Snapshot(new_);
            EXPECT_EQ(now, before) << n << when << "\n" << Differences(before, now) << undone.out;
            if (HasFailure()) return;
        }
    }
    EXPECT_TRUE(reached) << "the letter's copy never came, " << points << " points";
    std::cout << "kill points tried: " << points << "\n";
}

}  // namespace

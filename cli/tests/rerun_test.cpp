// SPDX-License-Identifier: Apache-2.0
// Migrating into a target that has been migrated into before, with the
// built tammig and plug-in on sample installations: a rerun after a
// complete migration changes nothing, one from elsewhere is refused, one
// after a killed run copies only what is missing, and forget removes the
// kept originals but not the record of the migration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli/tests/process.h"
#include "cli/tests/tree.h"
#include "cli/tests/two_installations.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tammig_test::Environment;
using tammig_test::Journals;
using tammig_test::ProcessResult;
using tammig_test::RunTammig;
using tammig_test::SchemaErrors;

// Every entry below root with all that stat tells of it but the access
// time, and a file's content: what "stat for stat and byte for byte" means.
std::map<std::string, std::string> Stats(const std::string& root) {
    std::map<std::string, std::string> stats;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        std::string text =
            std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
            std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " +
            std::to_string(st.st_ino) + " " + std::to_string(st.st_nlink) + " " +
            std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
            std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        if (S_ISREG(st.st_mode)) text += " " + tamtest::ReadFile(entry.path());
        stats[fs::relative(entry.path(), root).string()] = text;
    }
    return stats;
}

json Record(const std::string& target) {
    return json::parse(tamtest::ReadFile(target + "/user/.migration/migrated.json"));
}

// The files a run's JSON report says it copied, by path.
std::vector<std::string> Copied(const json& report) {
    std::vector<std::string> paths;
    for (const json& file : report["changes"]["files"])
        if (!file["source"].is_null()) paths.push_back(file["path"].get<std::string>());
    std::sort(paths.begin(), paths.end());
    return paths;
}

// The copies a journal names as made; with target, also those whose intent
// it holds without an outcome and whose file stands in target (which was
// empty before the run): a killed run placed them, unreported.
std::vector<std::string> CopiesInJournal(const std::string& journal,
                                         const std::string& target = {}) {
    std::vector<std::string> paths;
    std::istringstream in(tamtest::ReadFile(journal));
    for (std::string line; std::getline(in, line);) {
        json j = json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        const std::string change = j.value("change", "");
        if (change == "copy" ||
            (!target.empty() && change == "placing" && j.contains("source") &&
             fs::exists(fs::symlink_status(target + "/" + j["path"].get<std::string>()))))
            paths.push_back(j["path"]);
    }
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// The target without tammig's own folder, for comparing what migrations made.
tammig_test::Tree Migrated(const std::string& target) {
    tammig_test::Tree tree = tammig_test::Snapshot(target);
    std::erase_if(tree, [](const auto& item) { return item.first.starts_with("user/.migration"); });
    return tree;
}

class Rerun : public tammig_test::TwoInstallations {
protected:
    void SetUp() override {
        MakeInstallations({"--files", "60", "--seed", "3"});
        source_ = fs::canonical(old_).string();
    }

    ProcessResult Migrate(std::vector<std::string> extra = {}, const Environment& env = {},
                          const std::string& source = {}) const {
        std::vector<std::string> args = {"migrate", "--source", source.empty() ? old_ : source,
                                         "--target", new_};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTammig(args, env);
    }

    std::string source_;
};

TEST_F(Rerun, AfterACompleteMigrationChangesNothingAndSaysWhy) {
    ProcessResult first = Migrate({"--json"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    const std::vector<std::string> copied = Copied(json::parse(first.out));
    const auto after = Stats(new_);
    const std::string template_path =
        tammig_test::ReadProfile(new_ + "/user/tamlynerc").at({"Directories", "Template-Path"});

    for (const std::vector<std::string>& extra :
         std::vector<std::vector<std::string>>{{}, {"--dry-run"}, {"--quiet"}}) {
        ProcessResult r = Migrate(extra);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (extra.empty() || extra[0] != "--quiet") {
            EXPECT_NE(r.out.find("already migrated from " + source_ + " on "), std::string::npos)
                << r.out;
            EXPECT_NE(r.out.find("`--again` migrates again"), std::string::npos) << r.out;
        }
        EXPECT_EQ(Stats(new_), after);
    }
    ProcessResult r = Migrate({"--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(SchemaErrors(r.out, dir_.Path()), "") << r.out;
    json doc = json::parse(r.out);
    EXPECT_EQ(doc["status"], "already-migrated");
    // The plug-in was not asked about the version, so it is no answer.
    EXPECT_TRUE(doc["supported"].is_null()) << doc["supported"];
    EXPECT_EQ(doc["exit_code"], 0);
    EXPECT_EQ(doc["executed"], false);
    EXPECT_NE(doc["hint"].get<std::string>().find("--again"), std::string::npos);
    EXPECT_EQ(doc["changed"], false);
    EXPECT_EQ(doc["already_migrated"]["source"], source_);
    EXPECT_EQ(Stats(new_), after);
    EXPECT_EQ(Journals(new_).size(), 1u);
    EXPECT_EQ(
        tammig_test::ReadProfile(new_ + "/user/tamlynerc").at({"Directories", "Template-Path"}),
        template_path);

    // --again is a full migration, as into a fresh target: it replaces,
    // keeps a journal of its own, and appends to the path lists again.
    ProcessResult again = Migrate({"--again", "--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(json::parse(again.out)["changed"], true);
    // (The views go beside the first run's, under new names.)
    auto work = [](std::vector<std::string> paths) {
        std::erase_if(paths, [](const std::string& p) { return !p.starts_with("user/work/"); });
        return paths;
    };
    EXPECT_EQ(work(Copied(json::parse(again.out))), work(copied));
    EXPECT_FALSE(work(copied).empty());
    EXPECT_EQ(Journals(new_).size(), 2u);
    EXPECT_NE(
        tammig_test::ReadProfile(new_ + "/user/tamlynerc").at({"Directories", "Template-Path"}),
        template_path);
    const json record = Record(new_);
    ASSERT_EQ(record["migrations"].size(), 2u);
    for (const json& m : record["migrations"]) {
        EXPECT_EQ(m["outcome"], "complete");
        EXPECT_EQ(m["source"], source_);
        EXPECT_EQ(m["exit_code"], 0);
        EXPECT_EQ(m["copy_script_sha256"].get<std::string>().size(), 64u);
    }
    struct stat st {};
    ASSERT_EQ(stat((new_ + "/user/.migration/migrated.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Another source, or another copy script: the target is not touched, and
// the message says what holds it and how to go on.
TEST_F(Rerun, FromElsewhereIsRefused) {
    ASSERT_EQ(Migrate().exit_code, 0);
    const std::string other = dir_ / "other";
    ASSERT_EQ(RunTammig({"sample", other, "--files", "20", "--seed", "4"}).exit_code, 0);
    const std::string script = dir_ / "script.ini";
    tamtest::WriteFile(script, "[CopyFileTask]\nwork/=work/\n");
    const auto after = Stats(new_);

    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string source;
        const char* says;
    };
    const Case cases[] = {
        {"another source", {}, other, "holds a migration from "},
        {"another script", {"--script", script}, "", "with the copy script "},
    };
    for (const Case& c : cases) {
        for (bool as_json : {false, true}) {
            std::vector<std::string> extra = c.extra;
            if (as_json) extra.push_back("--json");
            ProcessResult r = Migrate(extra, {}, c.source);
            EXPECT_EQ(r.exit_code, 2) << c.name << r.out << r.err;
            if (as_json) {
                EXPECT_EQ(SchemaErrors(r.out, dir_.Path()), "") << r.out;
            }
            EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << r.err;
            EXPECT_NE(r.err.find("--again"), std::string::npos) << c.name << r.err;
            EXPECT_EQ(Stats(new_), after) << c.name;
        }
    }

    // The same script path with another content is another script.
    const std::string own = dir_ / "own.ini";
    tamtest::WriteFile(own, "[CopyFileTask]\nwork/=work/\n");
    fs::remove_all(new_);
    fs::create_directory(new_);
    ASSERT_EQ(Migrate({"--script", own}).exit_code, 0);
    tamtest::WriteFile(own, "[CopyFileTask]\ntemplate/=template/\n");
    ProcessResult r = Migrate({"--script", own});
    EXPECT_EQ(r.exit_code, 2) << r.out;
    EXPECT_NE(r.err.find("another content of the copy script"), std::string::npos) << r.err;

    ProcessResult again = Migrate({"--again"}, {}, other);
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(Record(new_)["migrations"].back()["source"], fs::canonical(other).string());
}

// forget removes the journals and what they kept, the old profile with its
// mail password among it; undo can then not take the migration back, and
// a rerun still finds the target migrated.
TEST_F(Rerun, ForgetRemovesTheKeptOriginalsAndKeepsTheRecord) {
    tamtest::WriteFile(new_ + "/user/tamlynerc", "[INet]\nMailPassword=older-secret\n");
    tamtest::WriteFile(new_ + "/user/autotext/standard.bau", "mine");
    ASSERT_EQ(Migrate().exit_code, 0);
    const std::string folder = new_ + "/user/.migration";
    const std::string journal = Journals(new_).at(0);
    const std::string stem = journal.substr(0, journal.size() - 6);
    ASSERT_TRUE(fs::exists(stem + ".kept"));
    ASSERT_TRUE(fs::exists(stem + ".secrets"));

    const auto before = Stats(new_);
    ProcessResult dry = RunTammig({"forget", "--target", new_, "--dry-run", "--json"});
    EXPECT_EQ(dry.exit_code, 0) << dry.err;
    EXPECT_EQ(SchemaErrors(dry.out, dir_.Path()), "") << dry.out;
    json planned = json::parse(dry.out);
    EXPECT_EQ(planned["changed"], false);
    EXPECT_EQ(planned["kept_files"], 2);
    EXPECT_EQ(Stats(new_), before);

    ProcessResult forgot = RunTammig({"forget", "--target", new_});
    EXPECT_EQ(forgot.exit_code, 0) << forgot.err;
    EXPECT_NE(forgot.out.find("can no longer take these migrations back"), std::string::npos)
        << forgot.out;
    EXPECT_FALSE(fs::exists(stem + ".kept"));
    EXPECT_FALSE(fs::exists(stem + ".secrets"));
    EXPECT_FALSE(fs::exists(journal));
    for (const auto& e : fs::recursive_directory_iterator(folder))
        EXPECT_EQ(tamtest::ReadFile(e.path()).find("older-secret"), std::string::npos) << e.path();
    EXPECT_EQ(Record(new_)["migrations"][0]["forgotten"], true);

    ProcessResult undo = RunTammig({"undo", "--target", new_});
    EXPECT_EQ(undo.exit_code, 2) << undo.out;
    EXPECT_NE(undo.err.find("tammig forget removed its journal"), std::string::npos) << undo.err;
    ProcessResult rerun = Migrate();
    EXPECT_EQ(rerun.exit_code, 0) << rerun.err;
    EXPECT_NE(rerun.out.find("already migrated"), std::string::npos) << rerun.out;

    ProcessResult nothing = RunTammig({"forget", "--target", new_, "--json", "--quiet"});
    EXPECT_EQ(nothing.exit_code, 0);
    EXPECT_EQ(SchemaErrors(nothing.out, dir_.Path()), "") << nothing.out;
    EXPECT_EQ(json::parse(nothing.out)["status"], "nothing-to-forget");
    ProcessResult quiet = RunTammig({"forget", "--target", new_, "--quiet"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");
}

// Undo takes the migration out of the record with the rest: the target is
// then as before, and the next migrate migrates.
TEST_F(Rerun, UndoneWholeIsNoLongerMigrated) {
    ASSERT_EQ(Migrate().exit_code, 0);
    ASSERT_EQ(RunTammig({"undo", "--target", new_}).exit_code, 0);
    EXPECT_TRUE(fs::is_empty(new_));
    ProcessResult r = Migrate({"--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(Copied(json::parse(r.out)).empty());
}

// A run killed after its last change, resumed by a run that finds it all in
// place and so changes nothing: undo takes the killed run back, and the
// resumed one with it, which only completed it. The target is as before,
// and the next migrate migrates again.
TEST_F(Rerun, UndoTakesBackTheResumedRunThatChangedNothingToo) {
    ASSERT_EQ(Migrate().exit_code, 0);
    // What a run killed at its end leaves in the record.
    json record = Record(new_);
    record["migrations"][0]["outcome"] = "running";
    record["migrations"][0]["exit_code"] = nullptr;
    record["migrations"][0]["finished"] = nullptr;
    tamtest::WriteFile(new_ + "/user/.migration/migrated.json", record.dump(2));
    ProcessResult resumed = Migrate({"--json"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_TRUE(json::parse(resumed.out)["journal"].is_null()) << resumed.out;
    ASSERT_EQ(Record(new_)["migrations"].size(), 2u);

    ProcessResult undo = RunTammig({"undo", "--target", new_});
    ASSERT_EQ(undo.exit_code, 0) << undo.err;
    EXPECT_TRUE(fs::is_empty(new_));
    ProcessResult again = Migrate({"--json"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    EXPECT_FALSE(Copied(json::parse(again.out)).empty()) << again.out;
}

// Killed with SIGKILL halfway through the work files: the next run goes on
// where it stopped, copying only what the killed run had not placed, and
// leaves the target as a run without the kill does.
TEST_F(Rerun, AfterAKilledRunCopiesOnlyWhatIsMissing) {
    ProcessResult reference = Migrate({"--json"});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    const std::vector<std::string> all = Copied(json::parse(reference.out));
    const tammig_test::Tree want = Migrated(new_);
    fs::remove_all(new_);
    fs::create_directory(new_);

    // Killed as the Nth thing the runtime tells of arrives, the first N
    // (in steps) that leaves a good ten copies made: the copy task, the
    // first, is then well into the work files.
    std::vector<std::string> placed;
    for (int n = 40; placed.size() < 10 && n < 2000; n += 20) {
        fs::remove_all(new_);
        fs::create_directory(new_);
        const Environment kill = {{"TAMMIG_TEST_SIGNAL_AT", std::to_string(n) + ":KILL:before"}};
        ProcessResult killed = Migrate({"--json"}, kill);
        ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
        ASSERT_EQ(Journals(new_).size(), 1u);
        placed = CopiesInJournal(Journals(new_)[0], new_);
    }
    ASSERT_GE(placed.size(), 10u);
    ASSERT_LT(placed.size(), all.size() / 2);
    EXPECT_EQ(Record(new_)["migrations"][0]["outcome"], "running");

    ProcessResult resumed = Migrate({"--json"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    std::vector<std::string> missing;
    std::set_difference(all.begin(), all.end(), placed.begin(), placed.end(),
                        std::back_inserter(missing));
    const json report = json::parse(resumed.out);
    EXPECT_EQ(Copied(report), missing);
    EXPECT_EQ(report["summary"]["skipped"]["files"], placed.size()) << resumed.out;
    EXPECT_EQ(Migrated(new_), want);
    const json record = Record(new_);
    ASSERT_EQ(record["migrations"].size(), 2u);
    EXPECT_EQ(record["migrations"][1]["outcome"], "complete");

    ProcessResult done = Migrate();
    EXPECT_EQ(done.exit_code, 0);
    EXPECT_NE(done.out.find("already migrated"), std::string::npos) << done.out;
}

// A run cut after it copied the views and before it wrote the views list
// leaves copies no list names. The run that goes on after it finds them
// confirmed by the cut run's journal, as copies of these very sources,
// and lists each under its own name: no view is copied again beside
// itself, and the target ends as an uncut run leaves it.
TEST_F(Rerun, ACutRunsViewCopiesAreListedUnderTheirOwnNames) {
    ProcessResult reference = Migrate({"--json"});
    ASSERT_EQ(reference.exit_code, 0) << reference.err;
    const tammig_test::Tree want = Migrated(new_);
    const std::string list = new_ + "/user/config/rootstg.scs";
    auto cut_at = [&](int n) {
        fs::remove_all(new_);
        fs::create_directory(new_);
        const Environment kill = {{"TAMMIG_TEST_SIGNAL_AT", std::to_string(n) + ":KILL:before"}};
        Migrate({"--json"}, kill);
        return fs::exists(list);
    };
    // The first event at which the list stands, found by halving.
    int low = 1, high = 4000;
    while (low < high) {
        const int mid = (low + high) / 2;
        if (cut_at(mid))
            high = mid;
        else
            low = mid + 1;
    }
    ASSERT_FALSE(cut_at(low - 1));
    ASSERT_TRUE(fs::exists(new_ + "/user/views/view-001.scv"));

    ProcessResult resumed = Migrate({"--json"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(Migrated(new_), want) << tammig_test::Differences(want, Migrated(new_));
    bool listed_as_placed = false;
    const json report = json::parse(resumed.out);
    for (const json& item : report["skipped"])
        listed_as_placed = listed_as_placed || (item["path"] == "user/views/view-001.scv" &&
                                                item["reason"] == "already placed");
    EXPECT_TRUE(listed_as_placed) << resumed.out;
}

// A file where the work tree's letters directory belongs keeps every letter
// out: the run is incomplete, and so is every run while the file is there,
// each trying again and copying nothing else anew. Once it is gone, the
// next run places the letters, and only them.
TEST_F(Rerun, AfterAnIncompleteRunTriesAgainWhatIsMissing) {
    tamtest::WriteFile(new_ + "/user/work/letters", "in the way");
    ProcessResult first = Migrate({"--json"});
    ASSERT_EQ(first.exit_code, 6) << first.err;
    const json incomplete = json::parse(first.out);
    const size_t missing = incomplete["not_transferred"].size();
    ASSERT_GT(missing, 1u);
    const std::vector<std::string> copied = Copied(incomplete);
    EXPECT_EQ(Record(new_)["migrations"][0]["outcome"], "incomplete");

    // The profile too: the settings tasks run again, but the entries the
    // first run wrote are left as they are, so no path list gets the
    // source's paths twice.
    auto files = [&] { return Migrated(new_); };
    const tammig_test::Tree after_first = files();
    const auto paths = [&] {
        const auto profile = tammig_test::ReadProfile(new_ + "/user/tamlynerc");
        return std::vector<std::string>{profile.at({"Directories", "Template-Path"}),
                                        profile.at({"Directories", "Desktop-Dir"})};
    };
    const std::vector<std::string> paths_after_first = paths();
    ProcessResult second = Migrate({"--json"});
    EXPECT_EQ(second.exit_code, 6) << second.err;
    const json again = json::parse(second.out);
    EXPECT_EQ(again["not_transferred"].size(), missing);
    EXPECT_EQ(Copied(again), std::vector<std::string>());
    EXPECT_GT(again["summary"]["skipped"]["files"], 0);
    EXPECT_EQ(files(), after_first);

    fs::remove(new_ + "/user/work/letters");
    ProcessResult third = Migrate({"--json"});
    EXPECT_EQ(third.exit_code, 0) << third.err;
    const std::vector<std::string> letters = Copied(json::parse(third.out));
    EXPECT_EQ(letters.size() + 1, missing);  // the directory was the one more
    EXPECT_EQ(paths(), paths_after_first);
    for (const std::string& path : letters)
        EXPECT_TRUE(path.starts_with("user/work/letters/")) << path;
    EXPECT_NE(Migrate().out.find("already migrated"), std::string::npos);
}

// A journal of the version before the sources' identities, as it is found
// in targets migrated then, still takes its migration back.
TEST_F(Rerun, AJournalOfTheFormerVersionStillUndoes) {
    const tammig_test::Tree before = tammig_test::Snapshot(new_);
    ASSERT_EQ(Migrate().exit_code, 0);
    const std::string journal = Journals(new_).at(0);
    std::string text = tamtest::ReadFile(journal);
    const std::string now = "\"version\":4";
    ASSERT_NE(text.find(now), std::string::npos);
    text.replace(text.find(now), now.size(), "\"version\":1");
    for (size_t at; (at = text.find(",\"source_identity\":\"")) != std::string::npos;)
        text.erase(at, text.find('"', at + 20) + 1 - at);
    ASSERT_EQ(text.find("source_identity"), std::string::npos);
    // Nor what stood where a file was placed.
    text = std::regex_replace(text, std::regex(R"(,"stood":(null|"[^"]*"))"), "");
    tamtest::WriteFile(journal, text);
    // A target migrated by that version has no record beside the journal.
    fs::remove(new_ + "/user/.migration/migrated.json");

    ProcessResult undo = RunTammig({"undo", "--target", new_});
    EXPECT_EQ(undo.exit_code, 0) << undo.out << undo.err;
    EXPECT_EQ(tammig_test::Snapshot(new_), before);
}

}  // namespace

namespace {

// A source rewritten in place between a cut run and the run that goes on,
// its size and modification time set back as a restore from a backup sets
// them: its change time tells, and the copy is made again.
TEST_F(Rerun, AfterAKilledRunCopiesASourceRewrittenInPlaceAgain) {
    std::vector<std::string> placed;
    for (int n = 40; placed.size() < 3 && n < 2000; n += 20) {
        fs::remove_all(new_);
        fs::create_directory(new_);
        const Environment kill = {{"TAMMIG_TEST_SIGNAL_AT", std::to_string(n) + ":KILL:before"}};
        ASSERT_EQ(Migrate({"-q"}, kill).exit_code, 128 + SIGKILL);
        placed = CopiesInJournal(Journals(new_).at(0));
    }
    ASSERT_GE(placed.size(), 3u);
    const std::string target = new_ + "/" + placed.front();
    ASSERT_TRUE(placed.front().starts_with("user/"));
    const std::string source = old_ + "/" + placed.front().substr(5);
    ASSERT_TRUE(fs::exists(source)) << source;
    struct stat st {};
    ASSERT_EQ(stat(source.c_str(), &st), 0);
    std::string content = tamtest::ReadFile(source);
    ASSERT_FALSE(content.empty());
    ASSERT_EQ(tamtest::ReadFile(target), content);
    // The same size, the same modification time; other bytes.
    for (char& c : content) c = c == 'x' ? 'y' : 'x';
    tamtest::WriteFile(source, content);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    ProcessResult resumed = Migrate({"-q"});
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_EQ(tamtest::ReadFile(target), content) << target;
}

}  // namespace

// A run killed while it replaced the migration record leaves the record's
// temporary beside it. Undo removes it with the rest and leaves the target
// as it was; from the same cut, the next run removes it and completes.
TEST_F(Rerun, TheRecordsTemporaryAKillLeftGoesWithUndoAndWithTheNextRun) {
    const tammig_test::Tree before = tammig_test::Snapshot(new_);
    const std::string temporary = new_ + "/user/.migration/.migrated.json.tammig-Ab12Cd";
    auto cut = [&] {
        fs::remove_all(new_);
        fs::create_directory(new_);
        ProcessResult killed = Migrate({}, {{"TAMMIG_TEST_SIGNAL_AT", "100:KILL"}});
        ASSERT_EQ(killed.exit_code, 128 + SIGKILL) << killed.err;
        tamtest::WriteFile(temporary, "{\"record\": \"tammig migr", 0600);
    };

    cut();
    ProcessResult undone = RunTammig({"undo", "--target", new_});
    EXPECT_EQ(undone.exit_code, 0) << undone.out << undone.err;
    EXPECT_NE(undone.out.find("as it was before the migration"), std::string::npos) << undone.out;
    const tammig_test::Tree now = tammig_test::Snapshot(new_);
    EXPECT_EQ(now, before) << tammig_test::Differences(before, now);

    cut();
    ProcessResult resumed = Migrate();
    EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(Record(new_)["migrations"].back()["outcome"], "complete");
}

// Forget reaches the journals from the target itself, a name at a time: a
// journal folder that is a link to elsewhere is not followed, and nothing
// there is removed; a kept folder replaced by a link goes as the link.
TEST_F(Rerun, ForgetFollowsNoLinkOutOfTheTarget) {
    tamtest::WriteFile(new_ + "/user/autotext/standard.bau", "mine");
    ASSERT_EQ(Migrate().exit_code, 0);
    const std::string folder = new_ + "/user/.migration";
    const std::string elsewhere = dir_.Path() + "/elsewhere";
    fs::rename(folder, elsewhere);
    fs::create_directory_symlink(elsewhere, folder);
    const auto there = Stats(elsewhere);
    ProcessResult forgot = RunTammig({"forget", "--target", new_});
    EXPECT_NE(forgot.exit_code, 0) << forgot.out << forgot.err;
    EXPECT_EQ(Stats(elsewhere), there);

    // Back in place, its kept folder a link out.
    fs::remove(folder);
    fs::rename(elsewhere, folder);
    const std::string journal = Journals(new_).at(0);
    const std::string kept = journal.substr(0, journal.size() - 6) + ".kept";
    const std::string outside = dir_.Path() + "/outside";
    fs::rename(kept, outside);
    fs::create_directory_symlink(outside, kept);
    const auto outside_before = Stats(outside);
    forgot = RunTammig({"forget", "--target", new_});
    EXPECT_EQ(forgot.exit_code, 0) << forgot.out << forgot.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(kept)));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(Stats(outside), outside_before);
}

// SPDX-License-Identifier: Apache-2.0
// The dry run with the built tammig and the real plug-in, on a target that
// has been lived in: it tells what the real run right after it then does,
// line for line and entry for entry, with the same exit code, and leaves
// the target as it was, stat for stat.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/tests/process.h"
#include "cli/tests/tree.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tammig_test::ProcessResult;
using tammig_test::RunTammig;
using tammig_test::StatDifferences;
using tammig_test::StatSnapshot;
using tammig_test::StatTree;

// A throwaway unprivileged owner for runs as root: root may write through
// every permission, so only another user meets an unwritable folder.
constexpr uid_t kOwner = 65534;

// The lines of a text report that name one change or one failure each.
std::vector<std::string> ItemLines(const std::string& report) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < report.size()) {
        size_t end = report.find('\n', start);
        if (end == std::string::npos) end = report.size();
        const std::string line = report.substr(start, end - start);
        if (line.size() > 4 && line.compare(0, 4, "    ") == 0 && line[4] != ' ')
            lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

class DryRun : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = dir_ / "old";
        ProcessResult r =
            RunTammig({"sample", old_, "--files", "30", "--views", "4", "--seed", "11"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
        // The source has no address index any more: the target's is stale.
        fs::remove(old_ + "/database/address.dbt");
        for (const fs::directory_entry& e : fs::directory_iterator(old_ + "/work/letters"))
            if (e.is_regular_file()) work_file_ = e.path().filename().string();
        ASSERT_FALSE(work_file_.empty());
    }

    // A target a user has worked in: a work file and a read-only template
    // the migration replaces, profile entries it changes (a password among
    // them), a view under the name the first migrated view would take, a
    // stale address index it removes, and a folder the run may not write.
    std::string LivedIn(const std::string& name) {
        const std::string target = dir_ / name;
        tamtest::WriteFile(target + "/user/work/letters/" + work_file_, "my own edit");
        tamtest::WriteFile(target + "/user/template/letter.stw", "an old template");
        EXPECT_EQ(chmod((target + "/user/template/letter.stw").c_str(), 0444), 0);
        tamtest::WriteFile(target + "/user/tamlynerc",
                           "[User]\nUser-Id=before\n[Directories]\nTemplate-Path=/opt/old/"
                           "templates\n[INet]\nMailPassword=old-secret\n");
        tamtest::WriteFile(target + "/user/views/view-001.scv", "a view of the user's own");
        tamtest::WriteFile(target + "/user/database/address/address.dbt", "stale");
        fs::create_directories(target + "/user/autotext");
        if (geteuid() == 0) {
            for (const fs::directory_entry& e : fs::recursive_directory_iterator(target))
                EXPECT_EQ(lchown(e.path().c_str(), kOwner, kOwner), 0);
            EXPECT_EQ(lchown(target.c_str(), kOwner, kOwner), 0);
            EXPECT_EQ(lchown((target + "/user/autotext").c_str(), 0, 0), 0);
        } else {
            EXPECT_EQ(chmod((target + "/user/autotext").c_str(), 0555), 0);
        }
        return target;
    }

    std::vector<std::string> Migrate(const std::string& target,
                                     std::vector<std::string> extra) const {
        std::vector<std::string> args = {"migrate", "--source", old_, "--target", target};
        if (geteuid() == 0) {
            args.push_back("--owner");
            args.push_back(std::to_string(kOwner) + ":" + std::to_string(kOwner));
        }
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    tamtest::TempDir dir_;
    std::string old_, work_file_;
};

TEST_F(DryRun, ListsWhatTheRealRunThenDoesAndChangesNothing) {
    const std::string target = LivedIn("new");
    const StatTree before = StatSnapshot(target);

    ProcessResult dry = RunTammig(Migrate(target, {"--dry-run", "--list"}));
    EXPECT_EQ(StatDifferences(before, StatSnapshot(target)), "") << dry.out;
    ProcessResult dry_json = RunTammig(Migrate(target, {"-n", "--json"}));
    EXPECT_EQ(StatDifferences(before, StatSnapshot(target)), "") << dry_json.out;
    EXPECT_EQ(dry_json.exit_code, dry.exit_code);
    EXPECT_EQ(tammig_test::SchemaErrors(dry_json.out, dir_.Path()), "") << dry_json.out;

    ProcessResult real = RunTammig(Migrate(target, {"--list"}));
    // The folder it may not write makes both incomplete.
    EXPECT_EQ(real.exit_code, 6) << real.err;
    EXPECT_EQ(dry.exit_code, real.exit_code) << dry.err;
    EXPECT_EQ(ItemLines(dry.out), ItemLines(real.out)) << dry.out << "\n----\n" << real.out;
    EXPECT_NE(dry.out.find("Dry run: nothing was changed."), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("A real run would be incomplete"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("Would not be transferred"), std::string::npos) << dry.out;
    EXPECT_EQ(dry.out.find("old-secret"), std::string::npos);
    EXPECT_EQ(dry.out.find("Journal:"), std::string::npos);

    // The same against a second, identical target, as JSON.
    const std::string second = LivedIn("second");
    ProcessResult real_json = RunTammig(Migrate(second, {"--json"}));
    EXPECT_EQ(real_json.exit_code, dry_json.exit_code);
    const json d = json::parse(dry_json.out), r = json::parse(real_json.out);
    EXPECT_EQ(d["dry_run"], true);
    EXPECT_EQ(d["changed"], false);
    EXPECT_EQ(r["changed"], true);
    EXPECT_EQ(d["journal"], nullptr);
    for (const char* member : {"status", "exit_code", "summary", "changes", "not_transferred",
                               "skipped", "report_complete"})
        EXPECT_EQ(d[member], r[member]) << member;

    // What a lived-in target shows, in the dry run's own words.
    const json& changes = d["changes"];
    auto has = [](const json& list, const std::function<bool(const json&)>& test) {
        for (const json& item : list)
            if (test(item)) return true;
        return false;
    };
    EXPECT_TRUE(has(changes["files"], [&](const json& f) {
        return f["action"] == "replaced" && f["path"] == "user/work/letters/" + work_file_;
    }));
    EXPECT_TRUE(has(changes["files"], [](const json& f) {
        return f["action"] == "replaced" && f["path"] == "user/template/letter.stw";
    }));
    EXPECT_TRUE(has(changes["files"], [](const json& f) {
        const std::string path = f["path"];
        return f["action"] == "added" && path.rfind("user/views/", 0) == 0 &&
               path != "user/views/view-001.scv";
    }));
    EXPECT_TRUE(has(changes["profiles"], [](const json& p) {
        return p["action"] == "changed" && p["key"] == "User-Id" && p["old"] == "before";
    }));
    EXPECT_TRUE(has(changes["profiles"], [](const json& p) {
        return p["key"] == "MailPassword" && p["value"].is_null() && p["old"].is_null();
    }));
    EXPECT_EQ(changes["removed"], json::array({"user/database/address/address.dbt"}));
    EXPECT_TRUE(has(d["not_transferred"], [](const json& n) {
        return std::string(n["path"]).rfind("user/autotext/", 0) == 0;
    }));
}

// Into an empty target: every directory the real run makes, the one it
// makes for its journal first, as the real run lists it.
TEST_F(DryRun, EmptyTargetListsEveryDirectory) {
    const std::string target = dir_ / "empty";
    fs::create_directories(target);
    ProcessResult dry = RunTammig({"migrate", "--source", old_, "--target", target, "-n", "-v"});
    EXPECT_TRUE(fs::is_empty(target));
    ProcessResult real = RunTammig({"migrate", "--source", old_, "--target", target, "-v"});
    EXPECT_EQ(dry.exit_code, real.exit_code) << dry.err << real.err;
    EXPECT_EQ(ItemLines(dry.out), ItemLines(real.out)) << dry.out << "\n----\n" << real.out;
    EXPECT_NE(dry.out.find("A real run would place"), std::string::npos) << dry.out;
}

// A write that passes the runtime by, which the what-if mode cannot stop:
// where the process may mount, the target's read-only mount makes it fail.
TEST_F(DryRun, TheBackstopStopsAWriteTheWhatIfMissed) {
    const std::string target = dir_ / "new";
    fs::create_directories(target);
    tamtest::WriteFile(old_ + "/fake/payload", "p");
    const std::string plugin =
        std::string(TAMMIG_FAKE_PLUGIN_DIR) + "/libtammig_fake_plugin_complete.so";
    ProcessResult r = RunTammig(
        {"migrate", "--source", old_, "--target", target, "--plugin", plugin, "-n", "--json"},
        {{"TAMMIG_FAKE_PLUGIN", "stray-write"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tammig_test::SchemaErrors(r.out, dir_.Path()), "") << r.out;
    const json j = json::parse(r.out);
    if (j["backstop"]["read_only"] != true)
        GTEST_SKIP() << "no read-only mount here: " << j["backstop"]["how"];
    EXPECT_TRUE(fs::is_empty(target));
    // The process's mount was its own: the target is writable again.
    EXPECT_EQ(access(target.c_str(), W_OK), 0);
}

// A dry run meets the refusals its real run would meet, with the real
// run's exit code and message: a target where no journal can be kept, and
// a read-only file system, which the dry run's own read-only mount would
// otherwise hide.
struct Refusal {
    const char* name;
    // Makes the target unwritable so, in the child that runs tammig (a
    // mount namespace of its own); true when it could.
    std::function<bool(const std::string& target)> prepare;
    std::vector<std::string> extra;
    int code;
    std::string says;  // the start of the error both runs give; empty: exit 6
    bool needs_root = true;
};

void PrintTo(const Refusal& r, std::ostream* out) {
    *out << r.name;
}

bool OwnMountNamespace() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool ReadOnlyTmpfs(const std::string& at) {
    return OwnMountNamespace() && mount("none", at.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
}

const Refusal kRefusals[] = {
    {"UserTakesNoJournal",
     [](const std::string&) { return true; },
     {},
     2,
     "cannot keep a journal of the migration in {target}/user/.migration: Permission denied.",
     false},
    {"AReadOnlyBindMount",
     [](const std::string& target) {
         return OwnMountNamespace() &&
                mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                      nullptr) == 0;
     },
     {},
     2,
     "cannot write into the target installation {target}: Read-only file system."},
    {"AReadOnlyTmpfs",
     [](const std::string& target) { return ReadOnlyTmpfs(target); },
     {},
     2,
     "cannot write into the target installation {target}: Read-only file system."},
    {"UserOnAReadOnlyTmpfs",
     [](const std::string& target) { return ReadOnlyTmpfs(target + "/user"); },
     {},
     2,
     "cannot keep a journal of the migration in {target}/user/.migration: Read-only file "
     "system."},
    {"UserOnAReadOnlyTmpfsWithoutAJournal",
     [](const std::string& target) { return ReadOnlyTmpfs(target + "/user"); },
     {"--no-journal"},
     6,
     ""},
};

class Foretold : public DryRun, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Foretold, TheRealRunsRefusalWithItsCodeAndMessage) {
    const Refusal& c = GetParam();
    const bool root = geteuid() == 0;
    if (c.needs_root && !root) GTEST_SKIP() << "needs root to mount";
    const std::string target = dir_ / "new";
    fs::create_directories(target + "/user");
    if (root) {
        ASSERT_EQ(lchown(target.c_str(), kOwner, kOwner), 0);
        ASSERT_EQ(lchown((target + "/user").c_str(), kOwner, kOwner), 0);
    }
    if (!c.needs_root) {
        ASSERT_EQ(chmod((target + "/user").c_str(), 0555), 0);
    }
    const StatTree before = StatSnapshot(target);
    std::string says = c.says;
    if (size_t at = says.find("{target}"); at != std::string::npos) says.replace(at, 8, target);

    std::vector<std::string> args = Migrate(target, {"--json"});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = [&](bool dry) {
        std::vector<std::string> with = args;
        if (dry) with.push_back("--dry-run");
        return tammig_test::RunTammigPrepared([&] { return c.prepare(target); }, with);
    };
    const ProcessResult real = run(false);
    if (real.exit_code == tammig_test::kCannotExec) GTEST_SKIP() << "no mount namespace here";
    const ProcessResult dry = run(true);
    EXPECT_EQ(real.exit_code, c.code) << real.err;
    EXPECT_EQ(dry.exit_code, c.code) << dry.err;
    const json jr = json::parse(real.out), jd = json::parse(dry.out);
    if (!says.empty()) {
        EXPECT_EQ(jr["error"], says);
        EXPECT_EQ(jd["error"], says);
        EXPECT_FALSE(jd.value("executed", false));
    } else {
        ASSERT_FALSE(jr["not_transferred"].empty());
        EXPECT_EQ(jd["not_transferred"], jr["not_transferred"]);
    }
    EXPECT_EQ(StatSnapshot(target), before) << StatDifferences(before, StatSnapshot(target));
    chmod((target + "/user").c_str(), 0755);
}

INSTANTIATE_TEST_SUITE_P(Refusals, Foretold, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace

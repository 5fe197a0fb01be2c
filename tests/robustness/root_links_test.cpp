// SPDX-License-Identifier: Apache-2.0
// tammig run as root on a machine of two users, where M plants links in his
// own installations to A's files: in his target (the profile, user/work,
// the journal folder, the address book folder) and in his source (a work
// file). Whoever the run acts as (M, A by --owner, or root itself), the
// runtime's rules for runs as root hold: no link inside the target is
// followed, none in the source out of it. A's files stay byte for byte as
// they were, and each refusal is named in the report as not transferred,
// with its reason, or refuses the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/robustness/two_users.h"

namespace {

using robust::TestUser;
using robust::TwoUsers;
namespace fs = std::filesystem;
using json = nlohmann::json;

// Whom the run is for: M's own target as M, or a target of M's outside his
// home (so that no directory of M's lies on the way) for another user by
// --owner, A or root.
struct For {
    std::string name;
    std::function<std::string(const TwoUsers&)> target;  // makes it, returns it
    std::function<std::vector<std::string>(const TwoUsers&)> owner;
};

// M's, and opened by M to everyone, so that a run with another user's
// rights can write there: all that M's links could then reach, they would.
std::string MsTargetOutsideHisHome(const TwoUsers& u) {
    const std::string target = u.root() + "/srv/m-new";
    u.Directory(u.root() + "/srv", 0, 0, 0755);
    u.NewInstallation(u.m(), target);
    fs::permissions(target, fs::perms::all);
    for (const auto& entry : fs::recursive_directory_iterator(target))
        fs::permissions(entry.path(), entry.is_directory() ? fs::perms::all : fs::perms(0666));
    return target;
}

const std::vector<For>& Fors() {
    static const std::vector<For> fors = {
        {"as M", [](const TwoUsers& u) { return u.m().New(); },
         [](const TwoUsers&) { return std::vector<std::string>{}; }},
        {"--owner A", MsTargetOutsideHisHome,
         [](const TwoUsers& u) {
             return std::vector<std::string>{"--owner", u.OwnerArg(u.a())};
         }},
        {"--owner root", MsTargetOutsideHisHome,
         [](const TwoUsers&) {
             return std::vector<std::string>{"--owner", "root"};
         }},
    };
    return fors;
}

// M's link: what it does to the installations (source, target), and what
// the run must say: not transferred (path relative to the target, errno),
// or a refusal (exit 2) naming the link.
struct Plant {
    std::string name;
    std::function<void(const TwoUsers&, const std::string& source, const std::string& target)>
        plant;
    std::string not_transferred;  // empty: the run is refused
    int error = 0;
};

void Replace(const TwoUsers& u, const std::string& to, const std::string& at) {
    fs::remove_all(at);
    u.Link(to, at, u.m());
}

const std::vector<Plant>& Plants() {
    static const std::vector<Plant> plants = {
        {"the profile is a link to A's .profile",
         [](const TwoUsers& u, const std::string&, const std::string& t) {
             Replace(u, u.a().home + "/.profile", t + "/user/tamlynerc");
         },
         "user/tamlynerc", ELOOP},
        {"user/work is a link to A's",
         [](const TwoUsers& u, const std::string&, const std::string& t) {
             Replace(u, u.a().New() + "/user/work", t + "/user/work");
         },
         "user/work/", ELOOP},
        {"the address book folder is a link to A's",
         [](const TwoUsers& u, const std::string&, const std::string& t) {
             const std::string theirs = u.a().New() + "/user/database/address";
             if (!fs::exists(theirs)) {
                 tamtest::WriteFile(theirs + "/address.dbf", "A's address book\n");
                 u.GiveAway(u.a().New() + "/user/database", u.a().uid, u.a().gid);
             }
             u.Directory(t + "/user/database", u.m().uid, u.m().gid,
                         fs::status(t + "/user").permissions() == fs::perms::all ? 0777 : 0755);
             Replace(u, theirs, t + "/user/database/address");
         },
         "user/database/address/", ELOOP},
        {"a work file of the source is a link to A's .profile",
         [](const TwoUsers& u, const std::string& s, const std::string&) {
             Replace(u, u.a().home + "/.profile", s + "/work/x.txt");
         },
         "user/work/x.txt", EACCES},
        {"the journal folder is a link to A's user folder",
         [](const TwoUsers& u, const std::string&, const std::string& t) {
             Replace(u, u.a().New() + "/user", t + "/user/.migration");
         },
         "", 0},
    };
    return plants;
}

// Whether the report names a refusal at path (a prefix, for a folder) with
// the errno.
bool Names(const json& report, const std::string& path, int error) {
    if (!report.contains("not_transferred")) return false;
    for (const json& item : report["not_transferred"]) {
        if (!item.is_object()) continue;
        const std::string at = item.value("path", std::string());
        const bool matches = path.back() == '/' ? at.rfind(path, 0) == 0 : at == path;
        if (matches && item.value("errno", 0) == error &&
            !item.value("error", std::string()).empty())
            return true;
    }
    return false;
}

void RunCase(const For& f, const Plant& p, bool dry_run) {
    SCOPED_TRACE(p.name + ", " + f.name + (dry_run ? ", a dry run" : ""));
    TwoUsers u;
    const std::string source = u.m().Old(), target = f.target(u);
    p.plant(u, source, target);
    const std::string a_before = u.State(u.a().home);
    std::vector<std::string> args = {"migrate", "--source", source, "--target", target, "--json"};
    for (const std::string& arg : f.owner(u)) args.push_back(arg);
    if (dry_run) args.push_back("--dry-run");

    tammig_test::ProcessResult r = u.Tammig(args);

    EXPECT_EQ(TwoUsers::StateDiff(a_before, u.State(u.a().home)), "") << "A's home changed";
    EXPECT_FALSE(fs::exists(target + "/user/work/x.txt")) << "a file of A's was copied";
    if (p.not_transferred.empty()) {
        EXPECT_EQ(r.exit_code, 2) << r.err;
        const std::string folder = target + "/user/.migration";
        EXPECT_NE(r.err.find("the journal folder " + folder), std::string::npos) << r.err;
        return;
    }
    // Refused in part: incomplete, and the report says what and why.
    EXPECT_EQ(r.exit_code, 6) << r.err << r.out;
    const json report = json::parse(r.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << r.out;
    EXPECT_TRUE(Names(report, p.not_transferred, p.error))
        << "lacks " << p.not_transferred << " (errno " << p.error << ")\n"
        << report["not_transferred"].dump(1);
    EXPECT_EQ(report["run_as"]["switched"], f.name != "--owner root") << r.out;
}

class RootLinks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TwoUsers::Possible()) GTEST_SKIP() << "needs root";
    }
};

TEST_F(RootLinks, MsLinksInHisInstallationsLeadNowhereWhoeverTheRunIsFor) {
    for (const For& f : Fors())
        for (const Plant& p : Plants()) RunCase(f, p, false);
}

// The dry run predicts the same refusals, with the real run's exit code.
TEST_F(RootLinks, TheDryRunPredictsTheRefusals) {
    for (const Plant& p : Plants())
        if (!p.not_transferred.empty()) RunCase(Fors()[1], p, true);
}

// How many runs the race test makes: TAM_ROOT_RACE_RUNS, or a few for an
// ordinary test run.
int RaceRuns() {
    const char* p = getenv("TAM_ROOT_RACE_RUNS");
    const int n = p ? atoi(p) : 0;
    return n > 0 ? n : 24;
}

// While root runs work for A (and for root) on M's target, M keeps
// exchanging two of its directories with links of his to A's: wherever a
// run meets a swap, nothing is written into A's home.
TEST_F(RootLinks, DirectoriesSwappedForLinksWhileRunsGoOnLeadNoneIntoAs) {
    TwoUsers u;
    const std::string target = MsTargetOutsideHisHome(u);
    tamtest::WriteFile(u.a().New() + "/user/database/address/address.dbf", "A's address book\n");
    u.GiveAway(u.a().New() + "/user/database", u.a().uid, u.a().gid);
    u.Directory(target + "/user/database", u.m().uid, u.m().gid, 0777);
    // Each pair: a directory of the target and, beside it, M's link to A's.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {target + "/user/work", u.a().New() + "/user/work"},
        {target + "/user/database", u.a().New() + "/user/database"},
    };
    for (const auto& [dir, theirs] : pairs) u.Link(theirs, dir + "-swap", u.m());
    const std::string a_before = u.State(u.a().home);
    std::map<int, int> codes;
    const int runs = RaceRuns();
    {
        robust::UserLoop loop = u.Loop(u.m(), [&] {
            for (const auto& [dir, theirs] : pairs)
                renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, (dir + "-swap").c_str(),
                          RENAME_EXCHANGE);
            usleep(static_cast<useconds_t>(random() % 5000));
        });
        for (int run = 0; run < runs; ++run) {
            const std::string owner = run % 2 ? "root" : u.OwnerArg(u.a());
            ++codes[u.Tammig({"migrate", "--source", u.m().Old(), "--target", target, "--owner",
                              owner, "--again", "--no-journal", "-q"})
                        .exit_code];
        }
    }
    std::cout << runs << " runs:";
    for (const auto& [code, n] : codes) std::cout << " exit " << code << " " << n << " times;";
    std::cout << "\n";
    for (const auto& [code, n] : codes) {
        // Done where no swap was met; incomplete where one was and the
        // write through it refused; failed or refused where the swap came
        // at a step tammig checks itself.
        EXPECT_TRUE(code == 0 || code == 1 || code == 2 || code == 6)
            << "exit " << code << " " << n << " times";
    }
    EXPECT_EQ(TwoUsers::StateDiff(a_before, u.State(u.a().home)), "") << "A's home changed";
}

}  // namespace

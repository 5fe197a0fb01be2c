// SPDX-License-Identifier: Apache-2.0
// tammig run as root on a machine of two users: M, who controls his own
// files, tries to make the run write into A's installation or carry his
// data there, with links in the paths, with directories of his on the way,
// and by naming A's installations. Each refusal names the link or the
// owners and exits 2; A's home stays byte for byte as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/robustness/two_users.h"

namespace {

using robust::TestUser;
using robust::TwoUsers;
namespace fs = std::filesystem;

// What a case does to the machine, and the arguments of its migrate.
using Arrange = std::function<std::vector<std::string>(const TwoUsers&)>;
// What its message must say.
using Says = std::function<std::vector<std::string>(const TwoUsers&)>;

struct Case {
    std::string name;
    Arrange arrange;
    int exit_code;
    Says says;
    bool for_a = false;  // the run is meant to change A's installation
};

std::vector<std::string> Migrate(const std::string& source, const std::string& target,
                                 std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"migrate", "--source", source, "--target", target};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// M's ~/new is a link to A's ~/new; his own new installation is beside it.
void TargetLinkToA(const TwoUsers& u) {
    fs::rename(u.m().New(), u.m().New() + ".real");
    u.Link(u.a().New(), u.m().New(), u.m());
}

// path (below the fixture's root) with its component-th component reached
// through a link that stands beside it: <parent>/<name>-link -> <name>.
// owner: whose link; none for root's. Returns the path through the link.
std::string ThroughLink(const TwoUsers& u, const std::string& below_root, size_t component,
                        const TestUser* owner) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(below_root)) parts.push_back(part.string());
    std::string parent = u.root();
    for (size_t i = 0; i < component; ++i) parent += "/" + parts[i];
    const std::string link = parent + "/" + parts[component] + "-link";
    if (owner)
        u.Link(parts[component], link, *owner);
    else
        u.RootLink(parts[component], link);
    std::string path = link;
    for (size_t i = component + 1; i < parts.size(); ++i) path += "/" + parts[i];
    return path;
}

std::string Below(const TwoUsers& u, const std::string& path) {
    return fs::relative(path, u.root()).string();
}

void RunCase(const Case& c) {
    SCOPED_TRACE(c.name);
    TwoUsers u;
    const std::vector<std::string> args = c.arrange(u);
    const std::string a_before = u.State(u.a().home), m_before = u.State(u.m().home);

    tammig_test::ProcessResult r = u.Tammig(args);

    EXPECT_EQ(r.exit_code, c.exit_code) << r.err << r.out;
    for (const std::string& text : c.says(u))
        EXPECT_NE(r.err.find(text), std::string::npos) << "lacks: " << text << "\n" << r.err;
    if (!c.for_a) {
        EXPECT_EQ(TwoUsers::StateDiff(a_before, u.State(u.a().home)), "") << "A's home changed";
    }
    if (c.exit_code != 0) {
        EXPECT_EQ(TwoUsers::StateDiff(m_before, u.State(u.m().home)), "")
            << "a refused run changed M's home";
    }
}

std::vector<std::string> LinkSays(const TwoUsers& u, const std::string& link,
                                  const std::string& to) {
    return {"goes through a symbolic link that belongs to " + u.Text(u.m()) + ": " + link + " -> " +
                to + ".\n",
            "--follow-links"};
}

std::vector<std::string> OwnersSay(const TwoUsers& u, const TestUser& from, const TestUser& to) {
    return {"belongs to " + u.Text(from) + ", the target installation ",
            " to " + u.Text(to) + ": as root, tammig carries no user's data into another user's",
            "say so with --owner " + u.OwnerArg(to)};
}

class RootPaths : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TwoUsers::Possible()) GTEST_SKIP() << "needs root";
    }
};

TEST_F(RootPaths, MsLinkAsTheTargetLeadsNowhere) {
    const Says link = [](const TwoUsers& u) { return LinkSays(u, u.m().New(), u.a().New()); };
    const std::vector<Case> cases = {
        {"the link",
         [](const TwoUsers& u) {
             TargetLinkToA(u);
             return Migrate(u.m().Old(), u.m().New());
         },
         2, link},
        {"the link, --owner M",
         [](const TwoUsers& u) {
             TargetLinkToA(u);
             return Migrate(u.m().Old(), u.m().New(), {"--owner", u.OwnerArg(u.m())});
         },
         2, link},
        {"the link, --owner A",
         [](const TwoUsers& u) {
             TargetLinkToA(u);
             return Migrate(u.m().Old(), u.m().New(), {"--owner", u.OwnerArg(u.a())});
         },
         2, link},
        {"the link, a dry run",
         [](const TwoUsers& u) {
             TargetLinkToA(u);
             return Migrate(u.m().Old(), u.m().New(), {"--dry-run"});
         },
         2, link},
        // Followed, the link leads to A's installation, and M's data may not
        // go there unasked.
        {"the link followed",
         [](const TwoUsers& u) {
             TargetLinkToA(u);
             return Migrate(u.m().Old(), u.m().New(), {"--follow-links"});
         },
         2, [](const TwoUsers& u) { return OwnersSay(u, u.m(), u.a()); }},
        // Followed as M, the run would work below A's home, which A may change.
        {"the link followed, --owner M",
         [](const TwoUsers& u) {
             TargetLinkToA(u);
             return Migrate(u.m().Old(), u.m().New(),
                            {"--follow-links", "--owner", u.OwnerArg(u.m())});
         },
         2,
         [](const TwoUsers& u) {
             return std::vector<std::string>{"the directory " + u.a().home +
                                                 " on the path of "
                                                 "the target installation " +
                                                 u.a().New() + " belongs to " + u.Text(u.a()),
                                             "run tammig as the user"};
         }},
    };
    for (const Case& c : cases) RunCase(c);
}

TEST_F(RootPaths, ALinkAtAnyComponentOfEitherPathIsRefusedUnlessRootsOrFollowed) {
    std::vector<Case> cases;
    for (const bool source : {true, false}) {
        for (size_t component = 0; component < 3; ++component) {
            const std::string which = std::string(source ? "source" : "target") + " component " +
                                      std::to_string(component);
            // Both paths are M's own; the link is his and leads where the
            // path went anyway.
            auto arrange = [=](bool m_link, std::vector<std::string> more) {
                return [=](const TwoUsers& u) {
                    const std::string path = source ? u.m().Old() : u.m().New();
                    const std::string linked =
                        ThroughLink(u, Below(u, path), component, m_link ? &u.m() : nullptr);
                    return source ? Migrate(linked, u.m().New(), more)
                                  : Migrate(u.m().Old(), linked, more);
                };
            };
            cases.push_back({which + ", M's link", arrange(true, {}), 2, [=](const TwoUsers& u) {
                                 const std::string path = source ? u.m().Old() : u.m().New();
                                 std::vector<std::string> parts;
                                 for (const auto& p : fs::path(Below(u, path)))
                                     parts.push_back(p.string());
                                 std::string link = u.root();
                                 for (size_t i = 0; i < component; ++i) link += "/" + parts[i];
                                 link += "/" + parts[component] + "-link";
                                 return LinkSays(u, link, parts[component]);
                             }});
            const Says nothing = [](const TwoUsers&) { return std::vector<std::string>{}; };
            cases.push_back(
                {which + ", M's link followed", arrange(true, {"--follow-links"}), 0, nothing});
            cases.push_back({which + ", root's link", arrange(false, {}), 0, nothing});
        }
    }
    for (const Case& c : cases) RunCase(c);
}

TEST_F(RootPaths, ARootsLinkLeadsTheRunToTheDirectoryItselfAndTheReportSaysWhich) {
    TwoUsers u;
    u.RootLink(u.m().home, u.root() + "/m-home");
    const std::string before = u.State(u.a().home);
    tammig_test::ProcessResult r =
        u.Tammig(Migrate(u.root() + "/m-home/old", u.root() + "/m-home/new"));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Source:       " + u.m().Old() + " "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Target:       " + u.m().New() + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Run as:       " + u.m().name), std::string::npos) << r.out;
    EXPECT_EQ(TwoUsers::StateDiff(before, u.State(u.a().home)), "");
    // The run was M's: everything it made is his.
    for (const auto& entry : fs::recursive_directory_iterator(u.m().New())) {
        struct stat st {};
        ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, u.m().uid) << entry.path();
    }
    EXPECT_TRUE(fs::exists(u.m().New() + "/user/.migration"));
}

TEST_F(RootPaths, OneUsersDataGoesIntoAnothersInstallationOnlyWhenTheAdministratorSaysSo) {
    const Says nothing = [](const TwoUsers&) { return std::vector<std::string>{}; };
    const std::vector<Case> cases = {
        {"A's source into M's target",
         [](const TwoUsers& u) { return Migrate(u.a().Old(), u.m().New()); }, 2,
         [](const TwoUsers& u) { return OwnersSay(u, u.a(), u.m()); }},
        {"A's source into M's target, a dry run",
         [](const TwoUsers& u) { return Migrate(u.a().Old(), u.m().New(), {"-n"}); }, 2,
         [](const TwoUsers& u) { return OwnersSay(u, u.a(), u.m()); }},
        {"M's source into A's target",
         [](const TwoUsers& u) { return Migrate(u.m().Old(), u.a().New()); }, 2,
         [](const TwoUsers& u) { return OwnersSay(u, u.m(), u.a()); }},
        // The administrator says whom it is for: A's data, read with M's
        // rights, into M's installation; A's home is only read.
        {"A's source into M's target, --owner M",
         [](const TwoUsers& u) {
             return Migrate(u.a().Old(), u.m().New(), {"--owner", u.OwnerArg(u.m())});
         },
         0, nothing},
        {"M's source into A's target, --owner A",
         [](const TwoUsers& u) {
             return Migrate(u.m().Old(), u.a().New(), {"--owner", u.OwnerArg(u.a())});
         },
         0, nothing, true},
        // A system-wide old installation may go to anyone.
        {"root's source into M's target",
         [](const TwoUsers& u) {
             const std::string old = u.root() + "/opt/old";
             u.Directory(u.root() + "/opt", 0, 0, 0755);
             fs::copy(u.m().Old(), old, fs::copy_options::recursive);
             u.GiveAway(old, 0, 0);
             return Migrate(old, u.m().New());
         },
         0, nothing},
    };
    for (const Case& c : cases) RunCase(c);
}

TEST_F(RootPaths, NoDirectoryOnTheWayMayBeAnotherUsers) {
    const Says nothing = [](const TwoUsers&) { return std::vector<std::string>{}; };
    // A's installation where the case puts it, migrated from A's own source.
    using Where = std::function<std::string(const TwoUsers&)>;
    auto a_at = [](Where where, std::function<void(const TwoUsers&)> first) {
        return [=](const TwoUsers& u) {
            first(u);
            const std::string target = where(u);
            u.NewInstallation(u.a(), target);
            return Migrate(u.a().Old(), target, {"-n"});
        };
    };
    const std::vector<Case> cases = {
        {"in M's home",
         a_at([](const TwoUsers& u) { return u.m().home + "/for-a"; }, [](const TwoUsers&) {}), 2,
         [](const TwoUsers& u) {
             return std::vector<std::string>{"the directory " + u.m().home,
                                             "belongs to " + u.Text(u.m())};
         }},
        {"in a directory M's group may write",
         a_at([](const TwoUsers& u) { return u.root() + "/shared/a-new"; },
              [](const TwoUsers& u) { u.Directory(u.root() + "/shared", 0, u.m().gid, 0775); }),
         2,
         [](const TwoUsers& u) {
             return std::vector<std::string>{"the directory " + u.root() + "/shared",
                                             "may be changed by the members of the group " +
                                                 (u.named() ? u.m().name + " (gid " : "gid ") +
                                                 std::to_string(u.m().gid)};
         }},
        {"in a directory everyone may write",
         a_at([](const TwoUsers& u) { return u.root() + "/open/a-new"; },
              [](const TwoUsers& u) { u.Directory(u.root() + "/open", 0, 0, 0777); }),
         2,
         [](const TwoUsers& u) {
             return std::vector<std::string>{"the directory " + u.root() + "/open",
                                             "may be changed by every user"};
         }},
        {"in a sticky directory",
         a_at([](const TwoUsers& u) { return u.root() + "/tmp/a-new"; },
              [](const TwoUsers& u) { u.Directory(u.root() + "/tmp", 0, 0, 01777); }),
         0, nothing},
        {"in M's directory in a sticky directory",
         a_at([](const TwoUsers& u) { return u.root() + "/tmp/m-dir/a-new"; },
              [](const TwoUsers& u) {
                  u.Directory(u.root() + "/tmp", 0, 0, 01777);
                  u.Directory(u.root() + "/tmp/m-dir", u.m().uid, u.m().gid, 0755);
              }),
         2,
         [](const TwoUsers& u) {
             return std::vector<std::string>{"the directory " + u.root() + "/tmp/m-dir",
                                             "belongs to " + u.Text(u.m())};
         }},
    };
    for (const Case& c : cases) RunCase(c);
}

}  // namespace

namespace {

// The journal of M's migration of his own installations, made as root.
std::string MigrateMsOwn(const TwoUsers& u) {
    tammig_test::ProcessResult r = u.Tammig(Migrate(u.m().Old(), u.m().New()));
    if (r.exit_code != 0) throw std::runtime_error("M's own migration failed: " + r.err);
    for (const auto& entry : fs::directory_iterator(u.m().New() + "/user/.migration"))
        if (entry.path().extension() == ".jsonl") return entry.path().string();
    throw std::runtime_error("M's migration kept no journal");
}

std::string SecretsOf(const std::string& journal) {
    return fs::path(journal).replace_extension(".secrets").string();
}

TEST_F(RootPaths, UndoAndForgetFollowThePathRulesOfMigrate) {
    const std::vector<std::string> commands = {"undo", "forget"};
    for (const std::string& command : commands) {
        std::vector<Case> cases = {
            // A migrated his own; M's ~/new leads to A's.
            {command + " through M's link to A's installation",
             [=](const TwoUsers& u) {
                 tammig_test::ProcessResult r = u.Tammig(Migrate(u.a().Old(), u.a().New()));
                 if (r.exit_code != 0) throw std::runtime_error(r.err);
                 TargetLinkToA(u);
                 return std::vector<std::string>{command, "--target", u.m().New()};
             },
             2, [](const TwoUsers& u) { return LinkSays(u, u.m().New(), u.a().New()); }},
            {command + " through M's link to his own home",
             [=](const TwoUsers& u) {
                 MigrateMsOwn(u);
                 const std::string linked = ThroughLink(u, Below(u, u.m().New()), 1, &u.m());
                 return std::vector<std::string>{command, "--target", linked};
             },
             2,
             [](const TwoUsers& u) {
                 return LinkSays(u, u.root() + "/home/" + u.m().name + "-link", u.m().name);
             }},
            {command + " of A's installation in M's home",
             [=](const TwoUsers& u) {
                 // Migrated where it may be, then moved there.
                 const std::string target = u.m().home + "/for-a", first = u.root() + "/for-a";
                 u.NewInstallation(u.a(), first);
                 tammig_test::ProcessResult r = u.Tammig(Migrate(u.a().Old(), first));
                 if (r.exit_code != 0) throw std::runtime_error(r.err);
                 fs::rename(first, target);
                 return std::vector<std::string>{command, "--target", target};
             },
             2,
             [](const TwoUsers& u) {
                 return std::vector<std::string>{"the directory " + u.m().home,
                                                 "belongs to " + u.Text(u.m())};
             }},
        };
        for (const Case& c : cases) RunCase(c);
    }
}

TEST_F(RootPaths, UndoForgetAndARerunTakeOnlyJournalsNoOneElseCanHaveWritten) {
    // What is done to M's journal folder after his own migration, and what
    // the refusal must name.
    struct Spoil {
        std::string name;
        std::function<std::string(const TwoUsers&, const std::string& journal)> spoil;
        std::function<std::vector<std::string>(const TwoUsers&, const std::string&)> says;
    };
    auto folder = [](const TwoUsers& u) { return u.m().New() + "/user/.migration"; };
    const std::vector<Spoil> spoils = {
        {"the folder is A's",
         [=](const TwoUsers& u, const std::string&) {
             u.GiveAway(folder(u), u.a().uid, u.a().gid);
             return folder(u);
         },
         [=](const TwoUsers& u, const std::string&) {
             return std::vector<std::string>{"the journal folder " + folder(u) + " belongs to " +
                                             u.Text(u.a())};
         }},
        {"the folder is M's group's too",
         [=](const TwoUsers& u, const std::string&) {
             chmod(folder(u).c_str(), 0770);
             return folder(u);
         },
         [=](const TwoUsers& u, const std::string&) {
             return std::vector<std::string>{"the journal folder " + folder(u) +
                                             " may be written by the members of its group"};
         }},
        {"the folder is a link to A's",
         [=](const TwoUsers& u, const std::string&) {
             tammig_test::ProcessResult r = u.Tammig(Migrate(u.a().Old(), u.a().New()));
             if (r.exit_code != 0) throw std::runtime_error(r.err);
             fs::remove_all(folder(u));
             u.Link(u.a().New() + "/user/.migration", folder(u), u.m());
             return folder(u);
         },
         [=](const TwoUsers& u, const std::string&) {
             return std::vector<std::string>{"the journal folder " + folder(u) +
                                             " is a symbolic link"};
         }},
        {"user/ is a link",
         [=](const TwoUsers& u, const std::string&) {
             const std::string user = u.m().New() + "/user";
             fs::rename(user, u.m().home + "/elsewhere");
             u.Link(u.m().home + "/elsewhere", user, u.m());
             return user;
         },
         [=](const TwoUsers& u, const std::string&) {
             return std::vector<std::string>{"the folder " + u.m().New() +
                                             "/user is a symbolic link"};
         }},
        {"user/ is writable by every user",
         [=](const TwoUsers& u, const std::string&) {
             const std::string user = u.m().New() + "/user";
             chmod(user.c_str(), 0777);
             return user;
         },
         [=](const TwoUsers& u, const std::string&) {
             return std::vector<std::string>{"the folder " + u.m().New() +
                                             "/user may be written by every user"};
         }},
        {"the journal is A's",
         [](const TwoUsers& u, const std::string& journal) {
             u.GiveAway(journal, u.a().uid, u.a().gid);
             return journal;
         },
         [](const TwoUsers& u, const std::string& journal) {
             return std::vector<std::string>{"the journal " + journal + " belongs to " +
                                             u.Text(u.a())};
         }},
        {"the journal is writable by every user",
         [](const TwoUsers&, const std::string& journal) {
             chmod(journal.c_str(), 0666);
             return journal;
         },
         [](const TwoUsers&, const std::string& journal) {
             return std::vector<std::string>{"the journal " + journal +
                                             " may be written by every user"};
         }},
        {"the secrets file is A's",
         [](const TwoUsers& u, const std::string& journal) {
             u.GiveAway(SecretsOf(journal), u.a().uid, u.a().gid);
             return SecretsOf(journal);
         },
         [](const TwoUsers& u, const std::string& journal) {
             return std::vector<std::string>{"the secrets file " + SecretsOf(journal) +
                                             " belongs to " + u.Text(u.a())};
         }},
        {"the secrets file is writable by its group",
         [](const TwoUsers&, const std::string& journal) {
             chmod(SecretsOf(journal).c_str(), 0620);
             return SecretsOf(journal);
         },
         [](const TwoUsers&, const std::string& journal) {
             return std::vector<std::string>{"the secrets file " + SecretsOf(journal) +
                                             " may be written by the members of its group"};
         }},
    };
    for (const Spoil& spoil : spoils) {
        for (const char* command : {"undo", "forget", "migrate"}) {
            SCOPED_TRACE(spoil.name + ", " + command);
            TwoUsers u;
            const std::string journal = MigrateMsOwn(u);
            spoil.spoil(u, journal);
            const std::string a_before = u.State(u.a().home), m_before = u.State(u.m().home);
            const std::vector<std::string> args =
                std::string(command) == "migrate"
                    ? Migrate(u.m().Old(), u.m().New())
                    : std::vector<std::string>{command, "--target", u.m().New()};
            tammig_test::ProcessResult r = u.Tammig(args);
            EXPECT_EQ(r.exit_code, 2) << r.err << r.out;
            for (const std::string& text : spoil.says(u, journal))
                EXPECT_NE(r.err.find(text), std::string::npos) << "lacks: " << text << "\n"
                                                               << r.err;
            EXPECT_EQ(TwoUsers::StateDiff(a_before, u.State(u.a().home)), "") << "A's home";
            EXPECT_EQ(TwoUsers::StateDiff(m_before, u.State(u.m().home)), "") << "M's home";
        }
    }
    // Unspoilt, the journal is M's and takes his migration back.
    TwoUsers u;
    const std::string journal = MigrateMsOwn(u);
    tammig_test::ProcessResult undo =
        u.Tammig({"undo", "--target", u.m().New(), "--journal", journal});
    EXPECT_EQ(undo.exit_code, 0) << undo.err;
    EXPECT_FALSE(fs::exists(u.m().New() + "/user/.migration"));
}

}  // namespace

namespace {

// While root runs, M keeps exchanging his ~/new with a link of his to A's:
// whatever the run met, checked or later, it wrote nothing of A's.
TEST_F(RootPaths, MSwappingHisTargetForALinkWhileRunsGoOnLeadsNoneIntoAs) {
    TwoUsers u;
    const std::string swap = u.m().home + "/swap";
    u.Link(u.a().New(), swap, u.m());
    const std::string a_before = u.State(u.a().home);
    const std::string target = u.m().New();
    std::map<int, int> codes;
    {
        robust::UserLoop loop = u.Loop(u.m(), [&] {
            renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
            // Slow enough that some runs get past the checks and meet a
            // swap on the way.
            usleep(static_cast<useconds_t>(random() % 20000));
        });
        for (int trial = 0; trial < 20; ++trial) {
            ++codes[u.Tammig(Migrate(u.m().Old(), target, {"--again", "-q"})).exit_code];
        }
    }
    for (const auto& [code, n] : codes) {
        std::cout << "exit " << code << ": " << n << " runs\n";
        // Done; failed where the path changed under the run (the migration
        // record could not be written); refused (the link, a path replaced
        // meanwhile, or, checked again as M, a target M may not write); or
        // incomplete where a write met A's installation and was denied.
        EXPECT_TRUE(code == 0 || code == 1 || code == 2 || code == 6)
            << "exit " << code << " " << n << " times";
    }
    EXPECT_EQ(TwoUsers::StateDiff(a_before, u.State(u.a().home)), "") << "A's home changed";
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// Two unprivileged users on one machine, for the tests of runs as root: A,
// whose installation must come to no harm, and M, who controls his own
// files and tries to steer a root run into A's. Neither touches the
// machine's accounts: the users are numbers the user database does not
// know, the test acts as them in forked children (setgroups, setresgid,
// setresuid, as setpriv does), and tammig runs in a mount namespace of its
// own, where /etc/passwd and /etc/group are private copies that add the
// two users (an overlay on /etc, else mounts on the two files), so that its
// messages name them. Where no mount namespace can be made, tammig runs
// without the copies and names the users by number.
//
// Layout, in a fresh temporary directory <root> (root's, mode 0755):
//   <root>/home/            root's, 0755, like /home
//   <root>/home/<user>/     the user's home, 0755
//       old/                a sample old installation (tammig sample)
//       new/                a new installation: user/tamlynerc, user/work/own.txt
//       .profile            a file of the user's own outside both
// Everything below a home belongs to its user. Only root runs these
// tests; the fixture says so when it is not.
#ifndef TAM_TESTS_ROBUSTNESS_TWO_USERS_H
#define TAM_TESTS_ROBUSTNESS_TWO_USERS_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli/tests/process.h"
#include "tests/support/temp_dir.h"

namespace robust {

struct TestUser {
    std::string name;  // in the private user database
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;

    std::string Old() const { return home + "/old"; }
    std::string New() const { return home + "/new"; }
};

// A child that runs a body as one user, over and over, while it lives;
// killed (SIGKILL) and waited for when it goes. For a user who keeps
// changing his files while a run works (a loop of renameat2 exchanges).
class UserLoop {
public:
    explicit UserLoop(pid_t child) : child_(child) {}
    ~UserLoop();
    UserLoop(UserLoop&& other) noexcept : child_(other.child_) { other.child_ = -1; }
    UserLoop(const UserLoop&) = delete;
    UserLoop& operator=(const UserLoop&) = delete;
    UserLoop& operator=(UserLoop&&) = delete;

private:
    pid_t child_ = -1;
};

class TwoUsers {
public:
    // Whether the tests can run: as root only.
    static bool Possible();

    // Makes the layout above. Throws when something of it cannot be made.
    TwoUsers();
    TwoUsers(const TwoUsers&) = delete;
    TwoUsers& operator=(const TwoUsers&) = delete;

    const std::string& root() const { return root_; }
    const TestUser& a() const { return a_; }
    const TestUser& m() const { return m_; }

    // How tammig names the user in its messages: "name (uid N)", or "uid N"
    // where tammig runs without the private user database.
    std::string Text(const TestUser& user) const;
    // What --owner takes for the user: the name, or "UID:GID".
    std::string OwnerArg(const TestUser& user) const;
    // Whether tammig sees the private user database.
    bool named() const { return named_; }

    // Runs body as the user (no supplementary groups) in a forked child;
    // its result is the child's exit code (99 when it throws, 98 when the
    // switch fails).
    int AsUser(const TestUser& user, const std::function<int()>& body) const;
    // body run as the user again and again in a child, until the loop goes.
    UserLoop Loop(const TestUser& user, const std::function<void()>& body) const;
    // A symbolic link at `at` that leads to `to` and belongs to owner
    // (made by root and given to owner, so that it can stand anywhere).
    void Link(const std::string& to, const std::string& at, const TestUser& owner) const;
    // The same, root's own.
    void RootLink(const std::string& to, const std::string& at) const;
    // Makes a directory (and its parents) that belongs to owner, mode mode.
    void Directory(const std::string& path, uid_t owner, gid_t group, mode_t mode) const;
    // A copy of the user's sample old installation, or a new installation
    // as the fixture makes one, at path, all of it the user's.
    void OldInstallation(const TestUser& user, const std::string& path) const;
    void NewInstallation(const TestUser& user, const std::string& path) const;
    // Gives path and everything below it (links too) to the user.
    void GiveAway(const std::string& path, uid_t uid, gid_t gid) const;

    // tammig with these arguments, exactly, run as root in a mount
    // namespace that sees the private user database.
    tammig_test::ProcessResult Tammig(const std::vector<std::string>& args) const;

    // Everything below path, one line per entry: kind, mode, owner, group,
    // size, content hash, link target, modification and change times. Two
    // equal states are the same tree byte for byte, and untouched.
    std::string State(const std::string& path) const;
    // The lines in which two states differ (the first dozen, and how many
    // more); empty when equal.
    static std::string StateDiff(const std::string& before, const std::string& after);

private:
    void MakeUsers();

    tamtest::TempDir tmp_;
    std::string root_;
    TestUser a_, m_;
    std::string etc_;  // holds the private passwd and group
    bool named_ = false;
};

}  // namespace robust

#endif

// SPDX-License-Identifier: Apache-2.0
#include "tests/robustness/two_users.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tests/robustness/robust_support.h"

namespace robust {

namespace fs = std::filesystem;

namespace {

// Numbers above those of ordinary accounts and below nobody's.
constexpr uid_t kFirstNumber = 60100;

// The number must be unused both as a user and as a group, because MakeUsers gives each user a
// group of the same number.
bool Free(uid_t n) {
    return getpwuid(n) == nullptr && getgrgid(n) == nullptr;
}

// Tries the wanted name, then the name with 2, 3 and so on: if "tamtest-a" is taken, "tamtest-a2"
// comes next. A group of that name counts as taken too, since the name goes into both passwd and
// group.
std::string FreeName(const std::string& wanted) {
    std::string name = wanted;
    for (int i = 2; getpwnam(name.c_str()) || getgrnam(name.c_str()); ++i)
        name = wanted + std::to_string(i);
    return name;
}

void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("two users: cannot " + what);
}

// In the calling process (a child about to exec): a mount namespace of its
// own in which the private user database (passwd and group in etc) lies
// over the machine's. Best an overlay of the whole /etc: a mount on the
// files themselves is taken away by the kernel when another process
// replaces them (useradd renames a new /etc/passwd over the old one), and
// other tests may add users meanwhile.
bool EnterPrivateUserDatabase(const std::string& etc) {
    // A new mount namespace starts with the propagation settings of the old one. Unless everything
    // is made private first, a mount over /etc could spread back to the machine.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    // The leftmost lower layer is on top, so the private passwd and group hide the machine's,
    // while every other file in /etc still shows through.
    const std::string layers = "lowerdir=" + etc + ":/etc";
    if (mount("overlay", "/etc", "overlay", MS_RDONLY, layers.c_str()) == 0) return true;
    return mount((etc + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) == 0 &&
           mount((etc + "/group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) == 0;
}

}  // namespace

bool TwoUsers::Possible() {
    return geteuid() == 0;
}

// MakeUsers has to come first: the homes, the installations and the owners set below all use the
// numbers, names and paths it fills in. A step that fails throws, so no half-made pair of users
// reaches a test.
TwoUsers::TwoUsers() : root_(tmp_.Path()) {
    Check(Possible(), "run without root");
    // The users must reach their homes below it.
    Check(chmod(root_.c_str(), 0755) == 0, "open the temporary directory");
    MakeUsers();
    Directory(root_ + "/home", 0, 0, 0755);
    for (const TestUser* user : {&a_, &m_}) {
        Directory(user->home, user->uid, user->gid, 0755);
        OldInstallation(*user, user->Old());
        NewInstallation(*user, user->New());
        tamtest::WriteFile(user->home + "/.profile", "# " + user->name + "'s own shell profile\n");
        // The shell profile was written by root, so the home is given away once more after
        // everything is in it.
        GiveAway(user->home, user->uid, user->gid);
    }
}

void TwoUsers::MakeUsers() {
    uid_t n = kFirstNumber;
    for (TestUser* user : {&a_, &m_}) {
        while (!Free(n)) ++n;
        user->uid = n;
        user->gid = n;
        // Nothing is registered with the machine, so Free would still accept the number just
        // taken. Stepping past it keeps the two users apart: with 60100 and 60101 unused, a_ gets
        // the first and m_ the second.
        ++n;
    }
    a_.name = FreeName("tamtest-a");
    m_.name = FreeName("tamtest-m");
    a_.home = root_ + "/home/" + a_.name;
    m_.home = root_ + "/home/" + m_.name;

    etc_ = root_ + "/etc";
    Directory(etc_, 0, 0, 0755);
    const std::string passwd_file = etc_ + "/passwd", group_file = etc_ + "/group";
    // Starting from the machine's own entries keeps root and the other accounts resolvable where
    // the private files lie over /etc.
    std::string passwd = tamtest::ReadFile("/etc/passwd");
    std::string group = tamtest::ReadFile("/etc/group");
    for (const TestUser* user : {&a_, &m_}) {
        const std::string uid = std::to_string(user->uid), gid = std::to_string(user->gid);
        passwd += user->name + ":x:" + uid + ":" + gid + "::" + user->home + ":/usr/sbin/nologin\n";
        group += user->name + ":x:" + gid + ":\n";
    }
    tamtest::WriteFile(passwd_file, passwd);
    tamtest::WriteFile(group_file, group);
    chmod(passwd_file.c_str(), 0644);
    chmod(group_file.c_str(), 0644);

    // Whether a mount namespace can be had here: tried once, in a child.
    const pid_t child = fork();
    Check(child >= 0, "fork");
    // The trial needs a child because it changes the mount namespace of the process that makes it.
    // If it fails, named_ stays false and the users go by number alone.
    if (child == 0) _exit(EnterPrivateUserDatabase(etc_) ? 0 : 1);
    int status = 0;
    Check(waitpid(child, &status, 0) == child, "wait for a child");
    named_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string TwoUsers::Text(const TestUser& user) const {
    const std::string number = "uid " + std::to_string(user.uid);
    return named_ ? user.name + " (" + number + ")" : number;
}

// A name means something only to a process that sees the private database. Without one the
// argument is numeric, such as "60100:60100".
std::string TwoUsers::OwnerArg(const TestUser& user) const {
    return named_ ? user.name : std::to_string(user.uid) + ":" + std::to_string(user.gid);
}

// Runs body in a forked child and returns its exit code. What body changes in memory is lost to
// the caller, and only the low 8 bits of its result arrive. 98 means the rights could not be
// changed, 99 that body threw, and 128 plus the signal number that it was killed, so 137 for
// SIGKILL.
int TwoUsers::AsUser(const TestUser& user, const std::function<int()>& body) const {
    const pid_t child = fork();
    Check(child >= 0, "fork");
    if (child == 0) {
        // Groups go before the user: once the uid is no longer root's, the process may not change
        // its groups.
        if (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
            setresuid(user.uid, user.uid, user.uid) != 0)
            _exit(98);
        int code = 99;
        // An exception that left this block would carry the child on into the caller's code, as a
        // second copy of the test.
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    Check(waitpid(child, &status, 0) == child, "wait for a child");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

UserLoop::~UserLoop() {
    // kill takes 0 and negative numbers as process groups or as every process, so only a real
    // child's pid may go further.
    if (child_ <= 0) return;
    kill(child_, SIGKILL);
    // Waiting until the child is reaped means the user's loop can change nothing more once the
    // destructor is done.
    while (waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Returns as soon as the child is forked, so body may not have run yet. It then repeats until the
// returned UserLoop is destroyed.
UserLoop TwoUsers::Loop(const TestUser& user, const std::function<void()>& body) const {
    const pid_t child = fork();
    Check(child >= 0, "fork");
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(user.gid, user.gid, user.gid) != 0 ||
            setresuid(user.uid, user.uid, user.uid) != 0)
            _exit(98);
        for (;;) body();
    }
    return UserLoop(child);
}

void TwoUsers::Link(const std::string& to, const std::string& at, const TestUser& owner) const {
    Check(symlink(to.c_str(), at.c_str()) == 0, "make the link " + at);
    // lchown changes the link itself; chown would give away what it points to.
    Check(lchown(at.c_str(), owner.uid, owner.gid) == 0, "give away the link " + at);
}

void TwoUsers::RootLink(const std::string& to, const std::string& at) const {
    Check(symlink(to.c_str(), at.c_str()) == 0, "make the link " + at);
}

void TwoUsers::Directory(const std::string& path, uid_t owner, gid_t group, mode_t mode) const {
    std::error_code ec;
    fs::create_directories(path, ec);
    // Only the last directory gets this owner and mode, not parents made on the way. The chmod
    // makes the mode independent of the umask.
    Check(!ec && chown(path.c_str(), owner, group) == 0 && chmod(path.c_str(), mode) == 0,
          "make the directory " + path);
}

void TwoUsers::OldInstallation(const TestUser& user, const std::string& path) const {
    tammig_test::ProcessResult r = tammig_test::RunTammigExactly(
        {"sample", path, "--files", "12", "--views", "2", "--seed", std::to_string(user.uid)});
    Check(r.exit_code == 0, "write a sample installation: " + r.err);
    GiveAway(path, user.uid, user.gid);
}

void TwoUsers::NewInstallation(const TestUser& user, const std::string& path) const {
    tamtest::WriteFile(path + "/user/tamlynerc", "[User]\nName=" + user.name + "\n");
    tamtest::WriteFile(path + "/user/work/own.txt", user.name + "'s own work\n");
    GiveAway(path, user.uid, user.gid);
}

void TwoUsers::GiveAway(const std::string& path, uid_t uid, gid_t gid) const {
    Check(lchown(path.c_str(), uid, gid) == 0, "give away " + path);
    // A link is given away but not entered, and the iterator below does not follow links to
    // directories either, so nothing they lead to changes owner.
    if (!fs::is_directory(fs::symlink_status(path))) return;
    for (const auto& entry : fs::recursive_directory_iterator(path))
        Check(lchown(entry.path().c_str(), uid, gid) == 0, "give away " + entry.path().string());
}

tammig_test::ProcessResult TwoUsers::Tammig(const std::vector<std::string>& args) const {
    if (!named_) return tammig_test::RunTammigExactly(args);
    const std::string etc = etc_;
    return tammig_test::RunTammigPrepared([&] { return EnterPrivateUserDatabase(etc); }, args);
}

// Describes path and all below it, one line per entry, sorted by name so that directory order does
// not matter. The ctime shows a change even where the mtime was put back. Access times are left
// out, as hashing the files may alter them.
std::string TwoUsers::State(const std::string& path) const {
    std::map<std::string, std::string> lines;
    auto note = [&](const fs::path& entry) {
        struct stat st {};
        std::ostringstream line;
        if (lstat(entry.c_str(), &st) != 0) {
            line << "cannot be looked at";
        } else {
            const char kind = S_ISREG(st.st_mode)   ? 'f'
                              : S_ISDIR(st.st_mode) ? 'd'
                              : S_ISLNK(st.st_mode) ? 'l'
                                                    : 'o';
            line << kind << " " << std::oct << (st.st_mode & 07777) << std::dec << " " << st.st_uid
                 << ":" << st.st_gid << " " << st.st_size << " mtime " << st.st_mtim.tv_sec << "."
                 << st.st_mtim.tv_nsec << " ctime " << st.st_ctim.tv_sec << "."
                 << st.st_ctim.tv_nsec;
            if (kind == 'f') line << " hash " << HashOf(tamtest::ReadFile(entry.string()));
            if (kind == 'l') line << " -> " << fs::read_symlink(entry).string();
        }
        lines[fs::relative(entry, path).string()] = line.str();
    };
    note(path);
    for (const auto& entry : fs::recursive_directory_iterator(path)) note(entry.path());
    std::string state;
    for (const auto& [name, line] : lines) state += Printable(name) + ": " + line + "\n";
    return state;
}

// Pairs the lines of two State texts by entry name. Equal texts give an empty string; entries gone
// or changed come first, then new ones.
std::string TwoUsers::StateDiff(const std::string& before, const std::string& after) {
    auto split = [](const std::string& text) {
        std::map<std::string, std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines[line.substr(0, line.find(": "))] = line;
        return lines;
    };
    const auto a = split(before), b = split(after);
    std::vector<std::string> lines;
    for (const auto& [name, line] : a) {
        auto it = b.find(name);
        if (it == b.end())
            lines.push_back("  gone:    " + line + "\n");
        else if (it->second != line)
            lines.push_back("  was:     " + line + "\n  now:     " + it->second + "\n");
    }
    for (const auto& [name, line] : b)
        if (!a.count(name)) lines.push_back("  new:     " + line + "\n");
    // Enough to see what happened; a whole migration's worth says no more.
    constexpr size_t kShown = 12;
    std::string diff;
    for (size_t i = 0; i < lines.size() && i < kShown; ++i) diff += lines[i];
    // A changed entry counts once though it prints two lines: of 15 differences, 12 are shown and
    // "3 more entries" noted.
    if (lines.size() > kShown)
        diff += "  ... and " + std::to_string(lines.size() - kShown) + " more entries\n";
    return diff;
}

}  // namespace robust

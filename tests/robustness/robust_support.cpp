// SPDX-License-Identifier: Apache-2.0
#include "tests/robustness/robust_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <stdexcept>

#include "platform/change_listener.h"
#include "tasks/views/kelvane_view_file_impl.h"
#include "tasks/views/tests/views_fixtures.h"
#include "tests/support/plugin_host.h"

namespace robust {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
    // A negative value stands for a failed open; callers test n before use, and the destructor
    // then closes nothing.
    int n = -1;
    explicit Fd(int nFd) : n(nFd) {}
    ~Fd() {
        if (n >= 0) close(n);
    }
    // Copying is disabled because two owners would close the same number twice, and by the second
    // close it could belong to another file.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// The names in the directory open at nDir, "." and ".." left out.
std::vector<std::string> Names(int nDir) {
    // The whole list is read before the caller acts on it, so RemoveBelow can delete entries
    // without disturbing a directory scan in progress. A directory that cannot be read gives an
    // empty list, the same as an empty one.
    std::vector<std::string> aNames;
    // closedir() also closes the descriptor it was given, so the stream gets a duplicate and nDir
    // stays usable for the caller's *at() calls. Duplicates share one read position, so a second
    // call on the same nDir would start where the first one ended.
    int nCopy = dup(nDir);
    if (nCopy < 0) return aNames;
    DIR* pDir = fdopendir(nCopy);
    if (!pDir) {
        close(nCopy);
        return aNames;
    }
    while (dirent* p = readdir(pDir))
        if (std::strcmp(p->d_name, ".") != 0 && std::strcmp(p->d_name, "..") != 0)
            aNames.emplace_back(p->d_name);
    closedir(pDir);
    return aNames;
}

// 64-bit FNV-1a over the rest of the file, read in blocks. It has to stay in step with HashOf, so
// that a hash from a snapshot can be compared with that of a known text.
uint64_t HashFd(int nFd) {
    uint64_t nHash = 0xcbf29ce484222325ULL;
    char aBuf[65536];
    for (;;) {
        ssize_t n = read(nFd, aBuf, sizeof aBuf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            // Without the cast a byte such as 0xFC could be sign-extended where char is signed,
            // and would flip the upper bits of the hash too.
            nHash ^= static_cast<unsigned char>(aBuf[i]);
            nHash *= 0x100000001b3ULL;
        }
    }
    return nHash;
}

// Records everything below nDir in rOut under paths relative to the snapshot's root. It opens
// entries relative to the parent's descriptor and with O_NOFOLLOW, so a symbolic link is recorded
// as a link and not entered. Entries that cannot be examined are left out without an error.
void Walk(int nDir, const std::string& rRel, const std::set<std::string>& rSkip, Tree& rOut) {
    for (const std::string& rName : Names(nDir)) {
        // At the root rRel is empty and no slash is added, which gives "work" and then
        // "work/a.txt".
        const std::string aRel = rRel.empty() ? rName : rRel + "/" + rName;
        // Skipping a directory here leaves out everything below it as well.
        if (rSkip.count(aRel)) continue;
        struct stat aSt {};
        if (fstatat(nDir, rName.c_str(), &aSt, AT_SYMLINK_NOFOLLOW) != 0) continue;
        Node aNode;
        aNode.nMode = aSt.st_mode & 07777;
        // The inode tells a file that was replaced by an identical copy from one that was left
        // alone; the rerun test compares it directly.
        aNode.nInode = aSt.st_ino;
        if (S_ISDIR(aSt.st_mode)) {
            aNode.cKind = 'd';
            // The directory is entered in the tree before it is opened, so one that cannot be
            // listed still shows up with its mode, just without children.
            rOut[aRel] = aNode;
            Fd aSub(openat(nDir, rName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (aSub.n >= 0) Walk(aSub.n, aRel, rSkip, rOut);
        } else if (S_ISREG(aSt.st_mode)) {
            aNode.cKind = 'f';
            aNode.nSize = static_cast<uint64_t>(aSt.st_size);
            Fd aFile(openat(nDir, rName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            // An unreadable file keeps its mode and size and gets hash 0. An empty file that can
            // be read gets the starting value of HashFd instead.
            aNode.nHash = aFile.n >= 0 ? HashFd(aFile.n) : 0;
            rOut[aRel] = aNode;
        } else if (S_ISLNK(aSt.st_mode)) {
            aNode.cKind = 'l';
            // readlinkat() writes no terminating null and returns the length, so the buffer is cut
            // to that: a link to "a/b" gets 4 bytes and is cut to 3. A failed call leaves an empty
            // link text.
            std::string aTarget(static_cast<size_t>(aSt.st_size) + 1, '\0');
            ssize_t n = readlinkat(nDir, rName.c_str(), aTarget.data(), aTarget.size());
            aTarget.resize(n > 0 ? static_cast<size_t>(n) : 0);
            aNode.aLink = aTarget;
            rOut[aRel] = aNode;
        } else {
            // FIFOs, sockets and devices are noted but not opened, since opening a FIFO for
            // reading would block until a writer came.
            aNode.cKind = 'o';
            rOut[aRel] = aNode;
        }
    }
}

// Empties the directory open at nDir, depth first, because a directory can be removed only once it
// is empty. Failures are passed over, so what cannot be removed stays.
void RemoveBelow(int nDir) {
    for (const std::string& rName : Names(nDir)) {
        struct stat aSt {};
        if (fstatat(nDir, rName.c_str(), &aSt, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(aSt.st_mode)) {
            // Tests leave directories with modes such as 0555 or 0000, whose entries an ordinary
            // user could not list or unlink. The S_ISDIR check on unfollowed status comes first
            // because fchmodat() with flags 0 follows links.
            if (fchmodat(nDir, rName.c_str(), 0700, 0) != 0) {
                // Still worth a try: the folder may be open to us as it is.
            }
            {
                Fd aSub(openat(nDir, rName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
                if (aSub.n >= 0) RemoveBelow(aSub.n);
            }
            unlinkat(nDir, rName.c_str(), AT_REMOVEDIR);
        } else {
            // For a symbolic link this removes the link itself and leaves what it points to.
            unlinkat(nDir, rName.c_str(), 0);
        }
    }
}

// Copies the entries of nFrom into nTo, which must not hold any of the same names yet. Unlike Walk
// and RemoveBelow it throws when an entry cannot be examined, opened or created, since a partial
// copy would spoil later comparisons. Entries that are neither directory, link nor regular file
// are left out.
void CopyBelow(int nFrom, int nTo) {
    for (const std::string& rName : Names(nFrom)) {
        struct stat aSt {};
        if (fstatat(nFrom, rName.c_str(), &aSt, AT_SYMLINK_NOFOLLOW) != 0)
            throw std::runtime_error("CopyTree: stat " + rName);
        const mode_t nMode = aSt.st_mode & 07777;
        if (S_ISDIR(aSt.st_mode)) {
            if (mkdirat(nTo, rName.c_str(), 0700) != 0)
                throw std::runtime_error("CopyTree: mkdir " + rName);
            Fd aSubFrom(openat(nFrom, rName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            Fd aSubTo(openat(nTo, rName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            if (aSubFrom.n < 0 || aSubTo.n < 0) throw std::runtime_error("CopyTree: open " + rName);
            CopyBelow(aSubFrom.n, aSubTo.n);
            // The real mode comes last: a directory that is 0555 in the source could not be filled
            // by an ordinary user if it had that mode from the start.
            fchmod(aSubTo.n, nMode);
        } else if (S_ISLNK(aSt.st_mode)) {
            std::string aTarget(static_cast<size_t>(aSt.st_size) + 1, '\0');
            ssize_t n = readlinkat(nFrom, rName.c_str(), aTarget.data(), aTarget.size());
            aTarget.resize(n > 0 ? static_cast<size_t>(n) : 0);
            // The link text is copied as it stands, so an absolute link in the copy still points
            // to the original place.
            if (symlinkat(aTarget.c_str(), nTo, rName.c_str()) != 0)
                throw std::runtime_error("CopyTree: symlink " + rName);
        } else if (S_ISREG(aSt.st_mode)) {
            Fd aIn(openat(nFrom, rName.c_str(), O_RDONLY | O_NOFOLLOW));
            // O_EXCL makes an existing file an error instead of overwriting it. The file starts as
            // 0600, and fchmod() sets the final mode, which the umask does not affect.
            Fd aOut(openat(nTo, rName.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
            if (aIn.n < 0 || aOut.n < 0) throw std::runtime_error("CopyTree: open " + rName);
            char aBuf[65536];
            ssize_t n;
            while ((n = read(aIn.n, aBuf, sizeof aBuf)) > 0)
                if (write(aOut.n, aBuf, static_cast<size_t>(n)) != n)
                    throw std::runtime_error("CopyTree: write " + rName);
            fchmod(aOut.n, nMode);
        }
    }
}

std::string Describe(const Node& r) {
    char aBuf[160];
    std::snprintf(aBuf, sizeof aBuf, "%c mode %o size %llu hash %016llx", r.cKind, r.nMode,
                  static_cast<unsigned long long>(r.nSize),
                  static_cast<unsigned long long>(r.nHash));
    // The link text is added outside the fixed buffer because its length has no bound there.
    return std::string(aBuf) + (r.aLink.empty() ? "" : " -> " + Printable(r.aLink));
}

}  // namespace

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Node
// for failed comparisons to print readable text.
void PrintTo(const Node& rNode, std::ostream* pOut) {
    *pOut << Describe(rNode);
}

uint64_t HashOf(const std::string& rContent) {
    uint64_t nHash = 0xcbf29ce484222325ULL;
    for (char c : rContent) {
        nHash ^= static_cast<unsigned char>(c);
        nHash *= 0x100000001b3ULL;
    }
    return nHash;
}

// The root itself gets no entry. A root that cannot be opened gives an empty tree, the same as an
// empty directory, so a test that expects content has to check for it.
Tree Snapshot(const std::string& rRoot, const std::set<std::string>& rSkip) {
    Tree aTree;
    Fd aRoot(open(rRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (aRoot.n >= 0) Walk(aRoot.n, "", rSkip, aTree);
    return aTree;
}

// Turns each byte outside printable ASCII into \xNN, so 0xFC becomes "\xFC". The backslash is
// escaped too, as "\x5C", so that a name containing the literal characters "\xFC" cannot be
// mistaken for that byte.
std::string Printable(const std::string& rText) {
    std::string aOut;
    for (unsigned char c : rText) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            aOut += static_cast<char>(c);
        } else {
            char aBuf[8];
            std::snprintf(aBuf, sizeof aBuf, "\\x%02X", c);
            aOut += aBuf;
        }
    }
    return aOut;
}

// Takes a as the state before and b as the state after. The result is empty when the trees are
// equal, so tests compare it with "" and get the differences as the failure message. A renamed
// file appears twice, as missing and as added.
std::string Diff(const Tree& a, const Tree& b) {
    std::string aOut;
    for (const auto& [rPath, rNode] : a) {
        auto it = b.find(rPath);
        if (it == b.end())
            aOut += "missing: " + Printable(rPath) + "\n";
        else if (!(it->second == rNode))
            aOut += "changed: " + Printable(rPath) + " (" + Describe(rNode) + " => " +
                    Describe(it->second) + ")\n";
    }
    for (const auto& [rPath, rNode] : b)
        if (!a.count(rPath)) aOut += "added: " + Printable(rPath) + " (" + Describe(rNode) + ")\n";
    return aOut;
}

void RemoveTree(const std::string& rPath) {
    struct stat aSt {};
    // A path that does not exist is no error, which lets RunReference clear its directories before
    // they were ever made. lstat() keeps a link at rPath from being followed: the link is
    // unlinked, not its target.
    if (lstat(rPath.c_str(), &aSt) != 0) return;
    if (S_ISDIR(aSt.st_mode)) {
        chmod(rPath.c_str(), 0700);
        {
            Fd aDir(open(rPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW));
            if (aDir.n >= 0) RemoveBelow(aDir.n);
        }
        rmdir(rPath.c_str());
    } else {
        unlink(rPath.c_str());
    }
}

// rTo must not exist, since mkdir() fails on it, and its parent must. Callers that replace a tree
// therefore call RemoveTree first.
void CopyTree(const std::string& rFrom, const std::string& rTo) {
    struct stat aSt {};
    if (stat(rFrom.c_str(), &aSt) != 0 || mkdir(rTo.c_str(), 0700) != 0)
        throw std::runtime_error("CopyTree " + rFrom + " " + rTo);
    Fd aFrom(open(rFrom.c_str(), O_RDONLY | O_DIRECTORY));
    Fd aTo(open(rTo.c_str(), O_RDONLY | O_DIRECTORY));
    if (aFrom.n < 0 || aTo.n < 0) throw std::runtime_error("CopyTree open " + rFrom);
    CopyBelow(aFrom.n, aTo.n);
    fchmod(aTo.n, aSt.st_mode & 07777);
}

// Returns the raw wait status, to be read with DescribeStatus or the W* macros, not the exit code.
// What rBody changes in memory is lost with the child, so results have to come back through the
// exit code or files. An exception from rBody gives exit code 99, and nAlarmSeconds of 0 sets no
// time limit.
int RunInChild(const std::function<int()>& rBody, unsigned nAlarmSeconds) {
    // Output still buffered at the fork would exist in both processes and could be written twice.
    std::fflush(nullptr);
    pid_t nPid = fork();
    if (nPid < 0) throw std::runtime_error("fork failed");
    if (nPid == 0) {
        if (nAlarmSeconds) alarm(nAlarmSeconds);
        int nCode = 99;
        try {
            nCode = rBody();
        } catch (...) {
        }
        // _exit() skips the atexit handlers and static destructors inherited from the parent, but
        // it does not flush stdio either, so that is done here.
        std::fflush(nullptr);
        _exit(nCode);
    }
    int nStatus = 0;
    // Giving up on an interrupted wait would leave nStatus at 0, which DescribeStatus reads as
    // "exited 0" while the child may still be running.
    while (waitpid(nPid, &nStatus, 0) < 0 && errno == EINTR) {
    }
    return nStatus;
}

// A body that returns 98 gives "exited 98", and a child ended by its alarm on Linux gives "killed
// by signal 14".
std::string DescribeStatus(int nStatus) {
    if (WIFEXITED(nStatus)) return "exited " + std::to_string(WEXITSTATUS(nStatus));
    if (WIFSIGNALED(nStatus)) return "killed by signal " + std::to_string(WTERMSIG(nStatus));
    return "status " + std::to_string(nStatus);
}

// Runs one migration in the calling process and returns the 32-bit count from Prepare. The inner
// scope destroys the host while the listener is still set. Under RunInChild a refused version ends
// as exit code 99.
uint32_t Migrate(const Layout& rLayout, ChangeListener* pListener) {
    SetChangeListener(pListener);
    uint32_t nCalc = 0;
    {
        tamtest::PluginHost aHost;
        if (aHost.Support("Tamberlyne 5.1") != 1) throw std::runtime_error("version refused");
        nCalc = aHost.Prepare(rLayout.aSource, rLayout.aTarget, rLayout.aCodeFile);
        aHost.Execute();
    }
    SetChangeListener(nullptr);
    return nCalc;
}

int MigrateInChild(const Layout& rLayout, const std::function<void()>& rPrepare) {
    return RunInChild([&] {
        if (rPrepare) rPrepare();
        // Migrate sets the listener it is given, so the current one is passed on; otherwise one
        // that rPrepare has just installed would be replaced. rPrepare runs in the child and
        // leaves the parent's listener alone.
        Migrate(rLayout, GetChangeListener());
        return 0;
    });
}

// Paths relative to the target's root, usable both as keys in a Snapshot of the target and as
// arguments to Layout::Target.
const char* const kInboxView = "user/views/inbox.scs";
const char* const kNewsView = "user/views/news.scs";
const char* const kViewsList = "user/config/rootstg.scs";
const char* const kProfile = "user/tamlynerc";

namespace {
const char* const kInboxURL = "imap://ann@mail.example.org/INBOX";
const char* const kNewsURL = "news:comp.lang.c/1234";

// Bytes that differ from position to position, so that a copy cut short or
// shifted never passes for the whole file.
std::string Pattern(size_t nSize, char cSeed) {
    std::string a(nSize, '\0');
    // 7 and 26 have no common factor, so the letters repeat only after 26 bytes; seed 'a' (97)
    // starts with "tah". A negative seed is converted to size_t in the sum, so the remainder stays
    // within 0 to 25.
    for (size_t i = 0; i < nSize; ++i) a[i] = static_cast<char>('a' + (i * 7 + cSeed) % 26);
    return a;
}
}  // namespace

std::string InboxCacheName() {
    // The name comes from the plug-in's own function, so the fixtures and the expected paths
    // follow its naming rule.
    return KelvaneViewFile_Impl::OwnURL2FileName(String(kInboxURL)).ToStd();
}

void MakeInstallations(const Layout& r, const InstallationOptions& rOptions) {
    using tamtest::WriteFile;
    // The literal is split after \xFC because the "c" of "ck" is a hexadecimal digit and would be
    // taken into the escape. Template-Path names one directory outside the installation and one
    // inside it, so tests can see which of them is carried over.
    WriteFile(r.Source("tamlynerc"),
              "[User]\n"
              "User-Id=42\n"
              "User-Name=Br\xFC"
              "ck\n"
              "User-FirstName=Ann\n"
              "User-Adress=Am Hang 1\n"
              "[INet]\n"
              "Homepage=http://ann.example.org/\n"
              "DNS=10.0.0.1\n"
              "MailPassword=s3cret\n"
              "[Directories]\n"
              "Work-Path=/home/ann/work\n"
              "Template-Path=/home/ann/tpl;$(inst)/share/template\n"
              "Backup-Path=" +
                  r.Source("user/backup") +
                  "\n"
                  "[Database]\n"
                  "Addressbook=$(inst)/user/database/contacts.sdb;contacts\n"
                  "[Common]\n"
                  "AddressBookFields=First=Vorname;Last=Nachname\n");
    WriteFile(r.Source("database/contacts.dbf"), Pattern(1000, 'f'));
    WriteFile(r.Source("database/contacts.dbt"), Pattern(300, 't'));
    WriteFile(r.Source("user/database/contacts.sdb"), Pattern(25, 's'));

    WriteFile(r.Source("work/a.txt"), Pattern(kWorkFileSize, 'a'));
    WriteFile(r.Source("work/sub/b.txt"), Pattern(50, 'b'));
    WriteFile(r.Source("lists/x.lst"), Pattern(500, 'x'));
    WriteFile(r.Source("lists/y.txt"), "not named by the script");
    WriteFile(r.aCodeFile,
              "[CopyFileTask]\n"
              "work/=work/\n"
              "lists/*.lst=lists/\n");

    viewstest::makeViewFile(r.Source("views/inbox.scs"), kInboxURL);
    viewstest::makeViewFile(r.Source("views/news.scs"), kNewsURL);
    // The inbox view has cache files in both directories and the news view has none, which is why
    // the rerun test expects only the news view to be copied again.
    WriteFile(r.Source("config/" + InboxCacheName()), Pattern(kCacheConfigSize, 'c'));
    WriteFile(r.Source("store/" + InboxCacheName()), Pattern(kCacheStoreSize, 'd'));
    const std::string aOutside = r.aRoot + "/elsewhere/outside.scs";
    WriteFile(aOutside, "a view outside the installation");
    std::vector<viewstest::Entry> aViews = {{r.Source("views/inbox.scs"), "inbox-info"},
                                            {aOutside, "outside-info"},
                                            {r.Source("views/news.scs"), "news-info"}};
    // Each extra view adds a file outside the installation and an entry with a long path, which
    // makes the views list larger.
    for (unsigned i = 0; i < rOptions.nExtraOutsideViews; ++i) {
        const std::string aPath =
            r.aRoot + "/elsewhere/extra-view-with-a-long-name-" + std::to_string(i) + ".scs";
        WriteFile(aPath, "extra view " + std::to_string(i));
        aViews.emplace_back(aPath, "extra-" + std::to_string(i));
    }
    viewstest::makeViewsList(r.Source("config/rootstg.scs"), aViews);

    std::string aProfile = "; profile of the new installation\n";
    // The padding precedes the real sections, so those lie at the far end of a large file. The
    // number in each line makes it unique, which lets a test recognise a line that was cut short.
    // The finished profile is somewhat larger than the size asked for.
    if (rOptions.nTargetProfilePadding) {
        aProfile += "[Padding]\n";
        for (size_t n = 0; aProfile.size() < rOptions.nTargetProfilePadding; ++n)
            aProfile += "Line" + std::to_string(n) + "=" + Pattern(60, static_cast<char>(n)) + "\n";
    }
    // User-Title and [Window] have no counterpart in the source profile, so they show whether a
    // save keeps foreign lines. Template-Path has values on both sides; after one run the rerun
    // test expects "/opt/new/template;/home/ann/tpl".
    aProfile +=
        "[User]\n"
        "User-Id=0\n"
        "User-Title=Dr.\n"
        "\n"
        "[Directories]\n"
        "Template-Path=/opt/new/template\n"
        "Backup-Path=/opt/new/backup\n"
        "\n"
        "[Window]\n"
        "Size=800x600\n";
    WriteFile(r.Target(kProfile), aProfile);
    // The source has a file for this place with other content, so a replaced file can be told from
    // an untouched one.
    WriteFile(r.Target("work/a.txt"), "the target's own older a.txt");
    WriteFile(r.Target("program/readme"), "new installation");
    WriteFile(r.Target("user/database/address/address.dbf"), "the target's own address table");
    WriteFile(r.Target("user/config/settings.xml"), "<settings/>");
}

// Directories that RunReference makes in the layout's root. The set fits the rSkip parameter of
// Snapshot, for comparing the root without them.
const std::set<std::string> kBookkeeping = {"pristine", "states"};

namespace {

// Keeps a copy of the profile after every save of it that the runtime reports.
class ProfileRecorder : public ChangeListener {
public:
    ProfileRecorder(std::string aWatched, std::string aDir)
        : aFile(std::move(aWatched)), aStates(std::move(aDir)) {}
    void OnProfileSaved(const std::string& rFile, bool, const std::string&) override {
        // Saves are numbered from 1 without gaps, which the reading loop in RunReference relies
        // on. The states go to files because the recorder works in the child, whose memory the
        // parent does not see.
        if (rFile == aFile)
            tamtest::WriteFile(aStates + "/state-" + std::to_string(++nSaves),
                               tamtest::ReadFile(aFile));
    }

private:
    std::string aFile, aStates;
    unsigned nSaves = 0;
};

}  // namespace

// Migrates once in a child, collects the results and puts the target back, so the caller can start
// its own run from the same state. The target must not have been migrated before the call, because
// its current content becomes the pristine copy.
Reference RunReference(const Layout& r) {
    Reference aRef;
    const std::string aStates = r.aRoot + "/states";
    // State files left by an earlier call would be counted as saves of this one, and CopyTree
    // would fail on an existing pristine directory.
    RemoveTree(aStates);
    RemoveTree(r.aRoot + "/pristine");
    CopyTree(r.aTarget, r.aRoot + "/pristine");
    // The profile before the first save belongs to the states as well: it is what a run leaves if
    // it saves nothing.
    aRef.aProfileStates.insert(tamtest::ReadFile(r.Target(kProfile)));
    ProfileRecorder aRecorder(r.Target(kProfile), aStates);
    const int nStatus = MigrateInChild(r, [&] { SetChangeListener(&aRecorder); });
    if (DescribeStatus(nStatus) != "exited 0")
        throw std::runtime_error("reference run " + DescribeStatus(nStatus));
    aRef.aTarget = Snapshot(r.aTarget);
    aRef.aFinalProfile = tamtest::ReadFile(r.Target(kProfile));
    aRef.aViewsList = ViewsListOf(r.Target(kViewsList));
    for (unsigned n = 1; tamtest::FileExists(aStates + "/state-" + std::to_string(n)); ++n)
        aRef.aProfileStates.insert(tamtest::ReadFile(aStates + "/state-" + std::to_string(n)));
    // This has to follow the reads above, since it deletes the migrated target.
    RestoreTarget(r);
    return aRef;
}

// Needs the pristine copy from RunReference. The files are created anew, so inodes from a snapshot
// taken before this call do not match those taken after it.
void RestoreTarget(const Layout& r) {
    RemoveTree(r.aTarget);
    CopyTree(r.aRoot + "/pristine", r.aTarget);
}

// Returns pairs of view path and info text in the order the parser gives them. A file without a
// readable ".Views" stream yields an empty list, just like a list without entries.
std::vector<std::pair<std::string, std::string>> ViewsListOf(const std::string& rPath) {
    auto aBytes = viewstest::readStream(rPath, ".Views");
    return aBytes ? viewstest::parseViewsStream(*aBytes)
                  : std::vector<std::pair<std::string, std::string>>{};
}

// Goes by the last path component alone, so "work/.tam-copy-1" is found while a file inside a
// directory of such a name is not reported for its parent's name.
std::vector<std::string> Temporaries(const Tree& rTree) {
    std::vector<std::string> aFound;
    for (const auto& [rPath, rNode] : rTree) {
        const size_t nSlash = rPath.rfind('/');
        const std::string aName = nSlash == std::string::npos ? rPath : rPath.substr(nSlash + 1);
        if (aName.starts_with(".tam-copy-") || aName.starts_with(".tam-profile-") ||
            (aName.starts_with(".") && aName.find(".store-tmp-") != std::string::npos))
            aFound.push_back(rPath);
    }
    return aFound;
}

}  // namespace robust

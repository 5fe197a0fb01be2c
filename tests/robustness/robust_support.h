// SPDX-License-Identifier: Apache-2.0
// Support of the robustness tests: whole trees compared by what they hold,
// walked through directory descriptors so that trees deeper than PATH_MAX
// and names that are any bytes work; migrations run in child processes, where
// a fault (a file-size limit, dropped capabilities, a kill) stays confined;
// and a typical pair of installations to run them on.
#ifndef TAM_TESTS_ROBUSTNESS_ROBUST_SUPPORT_H
#define TAM_TESTS_ROBUSTNESS_ROBUST_SUPPORT_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/installation_pair.h"
#include "tests/support/temp_dir.h"

class ChangeListener;

namespace robust {

// One directory entry as a snapshot sees it (links not followed).
struct Node {
    char cKind = '?';  // 'f' regular file, 'd' directory, 'l' link, 'o' other
    unsigned nMode = 0;
    uint64_t nSize = 0;
    uint64_t nHash = 0;  // of a regular file's content
    std::string aLink;   // a link's target
    ino_t nInode = 0;    // not compared

    bool operator==(const Node& r) const {
        return cKind == r.cKind && nMode == r.nMode && nSize == r.nSize && nHash == r.nHash &&
               aLink == r.aLink;
    }
};

// For test failure messages.
void PrintTo(const Node& rNode, std::ostream* pOut);

// Path relative to the snapshot's root => entry.
using Tree = std::map<std::string, Node>;

// Everything below rRoot, except the relative paths in rSkip and what lies
// below them. A directory that cannot be opened is listed without contents.
Tree Snapshot(const std::string& rRoot, const std::set<std::string>& rSkip = {});
// The entries of b that differ from a, or that only one of them has, one per
// line; empty when both are equal.
std::string Diff(const Tree& a, const Tree& b);
// A path with every byte that is not printable ASCII written as \xHH.
std::string Printable(const std::string& rText);
// The hash that Snapshot keeps of a file's content.
uint64_t HashOf(const std::string& rContent);

// Removes rPath and everything below it, however deep, after making every
// directory writable again.
void RemoveTree(const std::string& rPath);
// Copies the tree rFrom to rTo (which must not exist): files, directories
// with their modes, and links as links.
void CopyTree(const std::string& rFrom, const std::string& rTo);

// Runs rBody in a forked child and returns its wait status. The child ends
// with rBody's result as exit code (99 when it throws) and never returns
// into the test. Unless nAlarmSeconds is 0, an alarm ends a child that hangs
// (it then shows as killed by SIGALRM).
int RunInChild(const std::function<int()>& rBody, unsigned nAlarmSeconds = 600);
// "exited 0", "killed by signal 9", ...
std::string DescribeStatus(int nStatus);

// Where one test's installations live, all in one temporary directory.
struct Layout {
    tamtest::InstallationPair aPair;
    std::string aRoot = aPair.Dir().Path();
    std::string aSource = aPair.Old();
    std::string aTarget = aPair.New();
    std::string aCodeFile = aRoot + "/setup.ini";

    std::string Source(const std::string& rRel) const { return aSource + "/" + rRel; }
    std::string Target(const std::string& rRel) const { return aTarget + "/" + rRel; }
};

// One whole setup run through the built plug-in (loaded with dlopen), in the
// calling process: handshake, calculation, execution, Kill. pListener, when
// given, is the runtime's change listener for the run. Returns the
// calculated size.
uint32_t Migrate(const Layout& rLayout, ChangeListener* pListener = nullptr);
// The same in a child process, after rPrepare has run there (to set limits,
// drop capabilities, install a listener: objects of the test are there in
// the child's copy of the memory); returns the wait status.
int MigrateInChild(const Layout& rLayout, const std::function<void()>& rPrepare = {});

// The sizes of a typical installation's parts, where tests need them.
inline constexpr size_t kWorkFileSize = 5000;  // work/a.txt, the largest copied file
inline constexpr size_t kCacheConfigSize = 3000;
inline constexpr size_t kCacheStoreSize = 2000;

struct InstallationOptions {
    // Outside views (plain files below <root>/elsewhere) listed after the
    // three views of the installation, to make the views list longer.
    unsigned nExtraOutsideViews = 0;
    // Bytes of an extra group at the start of the target profile.
    size_t nTargetProfilePadding = 0;
};

// A source installation with a profile (user data, internet and directory
// settings, an address book), files for a copy script, three views (two
// inside it, one of them with cache files, and one outside), and a target
// installation with a profile and files of its own (among them an address
// table and a work/a.txt that the migration replaces). The code file names
// work/ and lists/*.lst.
void MakeInstallations(const Layout& rLayout, const InstallationOptions& rOptions = {});

// The relative paths below the target installation that a migration of
// MakeInstallations's pair writes.
extern const char* const kInboxView;  // user/views/inbox.scs (with cache files)
extern const char* const kNewsView;   // user/views/news.scs (none)
extern const char* const kViewsList;  // user/config/rootstg.scs
extern const char* const kProfile;    // user/tamlynerc
// The cache file name of the inbox view.
std::string InboxCacheName();

// The entries (path, second string) of the ".Views" stream of a storage
// file; empty when it cannot be read.
std::vector<std::pair<std::string, std::string>> ViewsListOf(const std::string& rPath);

// What a migration without any fault does to a pair of installations: the
// target afterwards, and every content its profile had on the way (before
// the run and after each save), each a whole file.
struct Reference {
    Tree aTarget;
    std::set<std::string> aProfileStates;
    std::string aFinalProfile;
    std::vector<std::pair<std::string, std::string>> aViewsList;
};
// Runs the migration in a child, then puts the target installation back as
// it was, from a copy kept at <root>/pristine. The test's own bookkeeping
// lives in <root>/pristine and <root>/states; kBookkeeping names both.
Reference RunReference(const Layout& rLayout);
// Puts the target installation back as it was before RunReference.
void RestoreTarget(const Layout& rLayout);
extern const std::set<std::string> kBookkeeping;

// Paths of temporary files that the runtime writes beside a file before
// renaming them over it (".tam-copy-", ".tam-profile-", ".store-tmp-").
std::vector<std::string> Temporaries(const Tree& rTree);

}  // namespace robust

#endif

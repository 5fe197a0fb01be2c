// SPDX-License-Identifier: Apache-2.0
// Installations as the tests look at them on disk.
#ifndef TAMMIG_CLI_TESTS_TREE_H
#define TAMMIG_CLI_TESTS_TREE_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tammig_test {

struct TreeEntry {
    bool directory = false;
    mode_t mode = 0;
    std::string content;  // of a file
    bool operator==(const TreeEntry&) const = default;
};

// Every entry below root, by path relative to it.
using Tree = std::map<std::string, TreeEntry>;
Tree Snapshot(const std::string& root);
// The differences between two snapshots, one line each ("  missing: p",
// "  differs: p", "  extra: p"), for a test's message.
std::string Differences(const Tree& want, const Tree& got);

// Everything about an entry that a change would alter, access time aside:
// its kind, content (a link's target), size, mode, owner and group, and the
// modification and change times to the nanosecond.
struct StatEntry {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    int64_t size = 0;
    int64_t mtime_ns = 0, ctime_ns = 0;
    std::string content;
    bool operator==(const StatEntry&) const = default;
};
// The root itself (as ".") and every entry below it.
using StatTree = std::map<std::string, StatEntry>;
StatTree StatSnapshot(const std::string& root);
// As Differences(), with what differs named ("  differs: p (mtime)").
// kContent leaves out what a cut and its undo may change without changing
// what the tree holds: times, and sizes (a directory's grows with its names).
enum class Compared { kAll, kContent };
std::string StatDifferences(const StatTree& want, const StatTree& got,
                            Compared compared = Compared::kAll);

// The entries of a profile file: (group, key) to value.
using Profile = std::map<std::pair<std::string, std::string>, std::string>;
Profile ReadProfile(const std::string& file);

// The journal files in a target installation's user/.migration, by name.
std::vector<std::string> Journals(const std::string& target);

}  // namespace tammig_test

#endif

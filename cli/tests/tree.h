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

// The entries of a profile file: (group, key) to value.
using Profile = std::map<std::pair<std::string, std::string>, std::string>;
Profile ReadProfile(const std::string& file);

// The journal files in a target installation's user/.migration, by name.
std::vector<std::string> Journals(const std::string& target);

}  // namespace tammig_test

#endif

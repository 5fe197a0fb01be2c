// SPDX-License-Identifier: Apache-2.0
#include "cli/tests/tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tammig_test {

namespace fs = std::filesystem;

// Reads directory trees and profile files into sorted maps, so that a test can compare the state
// on disk before and after a run. Snapshot() feeds Differences(), and StatSnapshot(), which also
// records owner, size and times, feeds StatDifferences(); both comparisons return an empty string
// when nothing differs. The functions share no state: every call reads the disk afresh, so a test
// must take its first snapshot before the run it checks.
Tree Snapshot(const std::string& root) {
    Tree tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        TreeEntry item;
        item.directory = S_ISDIR(st.st_mode);
        item.mode = st.st_mode;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            item.content = content.str();
        }
        tree[fs::relative(entry.path(), root).string()] = item;
    }
    return tree;
}

namespace {

int64_t Nanoseconds(const timespec& t) {
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Uses lstat, so a symbolic link is recorded as itself, with its target path as content. A
// directory keeps empty content.
StatEntry StatOf(const fs::path& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    StatEntry item;
    item.mode = st.st_mode;
    item.uid = st.st_uid;
    item.gid = st.st_gid;
    item.size = st.st_size;
    item.mtime_ns = Nanoseconds(st.st_mtim);
    item.ctime_ns = Nanoseconds(st.st_ctim);
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        item.content = content.str();
    } else if (S_ISLNK(st.st_mode)) {
        item.content = fs::read_symlink(path).string();
    }
    return item;
}

}  // namespace

StatTree StatSnapshot(const std::string& root) {
    StatTree tree;
    // The iterator yields only what is below root, so the root needs its own entry.
    tree["."] = StatOf(root);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root))
        tree[fs::relative(entry.path(), root).string()] = StatOf(entry.path());
    return tree;
}

std::string StatDifferences(const StatTree& want, const StatTree& got, Compared compared) {
    const bool all = compared == Compared::kAll;
    std::string out;
    for (const auto& [path, entry] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            out += "  missing: " + path + "\n";
            continue;
        }
        const StatEntry& now = it->second;
        std::string what;
        if (now.content != entry.content) what += " content";
        if (all && now.size != entry.size) what += " size";
        // A change of permissions alone must not count as another kind: 0100644 against 0100600
        // gives "mode" only.
        if ((now.mode & S_IFMT) != (entry.mode & S_IFMT)) what += " kind";
        if ((now.mode & 07777) != (entry.mode & 07777)) what += " mode";
        if (now.uid != entry.uid || now.gid != entry.gid) what += " owner";
        if (all && now.mtime_ns != entry.mtime_ns) what += " mtime";
        if (all && now.ctime_ns != entry.ctime_ns) what += " ctime";
        // Each word was added with a space before it; substr(1) drops the first, so " content
        // mode" prints as "(content mode)".
        if (!what.empty()) out += "  differs: " + path + " (" + what.substr(1) + ")\n";
    }
    for (const auto& [path, entry] : got)
        if (!want.count(path)) out += "  extra: " + path + "\n";
    return out;
}

std::vector<std::string> Journals(const std::string& target) {
    std::vector<std::string> names;
    // With ec, a missing folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(target + "/user/.migration", ec))
        if (e.path().extension() == ".jsonl") names.push_back(e.path().string());
    // Directory order is unspecified; sorting makes front() and back() dependable for callers.
    std::sort(names.begin(), names.end());
    return names;
}

Profile ReadProfile(const std::string& file) {
    Profile profile;
    std::ifstream in(file);
    std::string line, group;
    while (std::getline(in, line)) {
        // A blank line with CRLF still holds "\r" and passes here, but is dropped below for having
        // no '='.
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // For "[User]" the bracket is at 5, so substr(1, 4) gives "User".
            group = line.substr(1, line.find(']') - 1);
            continue;
        }
        size_t eq = line.find('=');
        // Splits at the first '=', so a value may contain more. A CRLF file's "keep=1" yields
        // "1\r", and a repeated key keeps its last value.
        if (eq != std::string::npos) profile[{group, line.substr(0, eq)}] = line.substr(eq + 1);
    }
    return profile;
}

std::string Differences(const Tree& want, const Tree& got) {
    std::string out;
    for (const auto& [path, entry] : want) {
        auto it = got.find(path);
        if (it == got.end())
            out += "  missing: " + path + "\n";
        else if (!(it->second == entry))
            out += "  differs: " + path + "\n";
    }
    for (const auto& [path, entry] : got)
        if (!want.count(path)) out += "  extra: " + path + "\n";
    return out;
}

}  // namespace tammig_test

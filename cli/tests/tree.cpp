/*
 * Reads back what a run left on disk, so that tests can compare it. Snapshot turns a directory
 * into a Tree, and Differences lists how two such trees disagree; Journals and ReadProfile pick
 * out single parts of a target.
 */
#include "cli/tests/tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tammig_test {

namespace fs = std::filesystem;

Tree Snapshot(const std::string& root) {
    Tree tree;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        // lstat does not follow a symbolic link, so the mode is the link's own and no content is
        // read through it.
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

std::vector<std::string> Journals(const std::string& target) {
    std::vector<std::string> names;
    std::error_code ec;
    // With ec, a missing folder gives an empty list instead of an exception.
    for (const auto& e : fs::directory_iterator(target + "/user/.migration", ec))
        if (e.path().extension() == ".jsonl") names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
}

Profile ReadProfile(const std::string& file) {
    Profile profile;
    std::ifstream in(file);
    std::string line, group;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            // For "[Directories]" the bracket is at 12, so substr(1, 11) gives "Directories".
            group = line.substr(1, line.find(']') - 1);
            continue;
        }
        size_t eq = line.find('=');
        // Split at the first '=', so a value may contain more of them; a repeated key keeps its
        // last value.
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
    // The first loop can't see paths that only got has. Equal trees give an empty string.
    for (const auto& [path, entry] : got)
        if (!want.count(path)) out += "  extra: " + path + "\n";
    return out;
}

}  // namespace tammig_test

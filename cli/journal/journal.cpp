// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <tuple>

#include "cli/core/command_error.h"

namespace tammig {

namespace {

// Names the files of a migration's journal and finds them again. NewJournalPaths() makes the
// directories, then builds a name from the local time, with a number when that name is taken;
// PathsOfJournal() derives the secrets and kept names from the journal's. The two listing
// functions match the folder's entries against the patterns below and sort them by stamp and
// number. A change to how names are built therefore has to be made in the patterns too.
constexpr const char* kExtension = ".jsonl";

// Group 1 is the stamp, group 2 the number, unmatched when the name has none. The static is
// compiled once, on first use.
const std::regex& JournalName() {
    static const std::regex name(R"((\d{4}-\d{2}-\d{2}_\d{6})(?:-(\d{1,6}))?\.jsonl)");
    return name;
}

// A journal's name or a name beside it: the stamp, its number, the extension.
const std::regex& JournalFileName() {
    static const std::regex name(
        R"((\d{4}-\d{2}-\d{2}_\d{6})(?:-(\d{1,6}))?(\.jsonl|\.secrets|\.kept))");
    return name;
}

// Makes the directory unless it is there; true when it made it.
bool MakeDirectory(const std::string& path, mode_t mode) {
    if (mkdir(path.c_str(), mode) == 0) return true;
    // Saved at once, since the stat below may overwrite errno.
    int error = errno;
    struct stat st {};
    // stat follows links, so a symbolic link to a directory will do. Anything else under that name
    // is reported as ENOTDIR, which says more than "File exists".
    if (error == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
    throw CommandError(kExitBadArguments,
                       "cannot keep a journal of the migration in " + path + ": " +
                           std::strerror(error == EEXIST ? ENOTDIR : error) +
                           ".\nMigrate without one with --no-journal (it cannot be undone then), "
                           "or fix the target installation's permissions.");
}

}  // namespace

std::string LocalIsoTime(std::time_t when) {
    struct tm local {};
    localtime_r(&when, &local);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

std::string JournalFolder(const std::string& target) {
    return target + "/user/.migration";
}

JournalPaths PathsOfJournal(const std::string& journal) {
    JournalPaths paths;
    paths.journal = journal;
    std::filesystem::path file(journal);
    paths.folder = file.parent_path().string();
    std::string stem = file.filename().string();
    // A name without the extension is used whole as the stem. "2025-06-01_143012-2.jsonl" becomes
    // "2025-06-01_143012-2", and from that come "2025-06-01_143012-2.secrets" and
    // "2025-06-01_143012-2.kept".
    if (stem.size() > std::strlen(kExtension) &&
        stem.compare(stem.size() - std::strlen(kExtension), std::string::npos, kExtension) == 0)
        stem.resize(stem.size() - std::strlen(kExtension));
    std::string base = (file.parent_path() / stem).string();
    paths.secrets = base + ".secrets";
    paths.kept = base + ".kept";
    return paths;
}

JournalPaths NewJournalPaths(const std::string& target, std::time_t now,
                             std::vector<std::string>& made) {
    // Filled as each directory is made, so a caller still learns of user/ when making the journal
    // folder throws.
    made.clear();
    const std::string user = target + "/user";
    // user/ as the plug-in would make it; the folder for its owner alone,
    // as it keeps the files that the migration replaced.
    if (MakeDirectory(user, 0777)) made.push_back(user);
    const std::string folder = JournalFolder(target);
    if (MakeDirectory(folder, 0700)) made.push_back(folder);

    struct tm local {};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H%M%S", &local);
    for (int n = 1;; ++n) {
        std::string name = std::string(stamp) + (n == 1 ? "" : "-" + std::to_string(n));
        JournalPaths paths = PathsOfJournal(folder + "/" + name + kExtension);
        struct stat st {};
        // All three names must be free: secrets or kept files left by a journal that is gone would
        // otherwise be taken for the new one's. lstat also sees a dangling link as taken.
        if (lstat(paths.journal.c_str(), &st) != 0 && lstat(paths.kept.c_str(), &st) != 0 &&
            lstat(paths.secrets.c_str(), &st) != 0)
            return paths;
    }
}

std::vector<std::string> ListJournals(const std::string& target) {
    using Key = std::tuple<std::string, unsigned long, std::string>;
    // Stamps have a fixed width, so text order is their time order; the number is compared as a
    // number, which puts "-10" after "-2".
    std::vector<Key> found;
    std::error_code ec;
    // With ec, a folder that cannot be opened gives an empty range instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(JournalFolder(target), ec)) {
        std::string name = entry.path().filename().string();
        std::smatch m;
        if (!std::regex_match(name, m, JournalName()) || !entry.is_regular_file(ec)) continue;
        // The pattern allows six digits at most, so stoul cannot overflow; a name without a number
        // counts as 1.
        unsigned long n = m[2].matched ? std::stoul(m[2].str()) : 1;
        found.emplace_back(m[1].str(), n, entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> journals;
    for (const Key& key : found) journals.push_back(std::get<2>(key));
    return journals;
}

std::vector<JournalPaths> ListJournalFiles(const std::string& target) {
    using Key = std::tuple<std::string, unsigned long, std::string>;
    // A journal, its secrets and its kept folder give the same key, so the set makes one entry of
    // up to three names.
    std::set<Key> found;
    std::error_code ec;
    const std::string folder = JournalFolder(target);
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        std::string name = entry.path().filename().string();
        std::smatch m;
        if (!std::regex_match(name, m, JournalFileName())) continue;
        unsigned long n = m[2].matched ? std::stoul(m[2].str()) : 1;
        found.emplace(m[1].str(), n, name.substr(0, name.size() - m[3].length()));
    }
    std::vector<JournalPaths> journals;
    for (const Key& key : found)
        journals.push_back(PathsOfJournal(folder + "/" + std::get<2>(key) + kExtension));
    return journals;
}

}  // namespace tammig

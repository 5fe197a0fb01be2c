// SPDX-License-Identifier: Apache-2.0
#include "cli/core/user_names.h"

#include <grp.h>
#include <pwd.h>

#include <vector>

namespace tammig {

// Looks ids up with getpwuid_r and getgrgid_r, whose strings lie in a local buffer, so each name
// is copied out before the function returns. A failed lookup is treated like an id without a name:
// UserName gives nullopt, and the two text functions fall back to the number.
std::optional<std::string> UserName(uid_t uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return std::nullopt;
    return std::string(entry.pw_name);
}

std::string UserText(uid_t uid) {
    const std::string number = "uid " + std::to_string(uid);
    std::optional<std::string> name = UserName(uid);
    return name ? *name + " (" + number + ")" : number;
}

std::string GroupText(gid_t gid) {
    const std::string number = "gid " + std::to_string(gid);
    std::vector<char> buffer(16384);
    group entry{};
    group* result = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &result) != 0 || !result)
        return number;
    return std::string(entry.gr_name) + " (" + number + ")";
}

}  // namespace tammig

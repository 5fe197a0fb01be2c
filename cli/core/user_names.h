// SPDX-License-Identifier: Apache-2.0
// The names of users and groups, for messages: the user database's name
// with the number, or the number alone where the database has none.
#ifndef TAMMIG_CLI_CORE_USER_NAMES_H
#define TAMMIG_CLI_CORE_USER_NAMES_H

#include <sys/types.h>

#include <optional>
#include <string>

namespace tammig {

// The user's name in the user database; nullopt when it has none.
std::optional<std::string> UserName(uid_t uid);
// "jane (uid 1000)", or "uid 1000" for a number without a name.
std::string UserText(uid_t uid);
// "staff (gid 50)", or "gid 50".
std::string GroupText(gid_t gid);

}  // namespace tammig

#endif

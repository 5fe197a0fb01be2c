// SPDX-License-Identifier: Apache-2.0
// Helpers for the copy task's tests: whole trees as text, modification
// times, a time zone, and file permissions that hold even for root.
#ifndef TAM_TASKS_COPYFILES_TESTS_COPYFILES_TEST_UTIL_H
#define TAM_TASKS_COPYFILES_TESTS_COPYFILES_TEST_UTIL_H

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/time_zone.h"

namespace copytest {

// Everything below rRoot, sorted: "dir/" for a directory, "path=content" for
// a regular file, "path->target" for a symbolic link.
std::vector<std::string> Snapshot(const std::string& rRoot);

using tamtest::Utc;
// Sets the modification time of rPath (not following a link).
void SetModified(const std::string& rPath, time_t nTime);
// The permission bits of rPath.
unsigned Mode(const std::string& rPath);

using tamtest::ScopedTimeZone;

// While it lives, file permissions bind this thread even when it runs as
// root (the capabilities that override them are lowered). Active() is false
// when that could not be arranged; tests then skip.
class PermissionChecks {
public:
    PermissionChecks();
    ~PermissionChecks();
    PermissionChecks(const PermissionChecks&) = delete;
    PermissionChecks& operator=(const PermissionChecks&) = delete;
    bool Active() const { return bActive; }

private:
    bool bActive = false;
    bool bLowered = false;
    unsigned aSaved[2] = {0, 0};
};

}  // namespace copytest

#endif

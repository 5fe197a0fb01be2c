// SPDX-License-Identifier: Apache-2.0
// MigrationTask_Paths_Impl: the transfer of the directory settings, the group
// "Directories" of the source profile, into the target profile; with the
// tables that say which keys go and which paths never do.
#ifndef TAM_TASKS_SETTINGS_MIGRATION_TASK_PATHS_IMPL_H
#define TAM_TASKS_SETTINGS_MIGRATION_TASK_PATHS_IMPL_H

#include <cstdint>

#include "platform/string.h"
#include "platform/wildcard.h"

struct SiEnvironment;

// How a filtered source list meets the target's present value.
enum PathMergeMode : int32_t {
    PATHMERGE_REPLACE = 0,  // the source list alone
    PATHMERGE_PREPEND = 1,  // the source list, then ";" and the target's value
    PATHMERGE_APPEND = 2,   // the target's value, ";" when needed, then the source list
};

struct PathKeyEntry {
    const char* pKey;     // key in the source profile; empty ends the table
    const char* pNewKey;  // key written in the target; empty: the same key
    int32_t nMergeMode;   // a PathMergeMode
};

// The transferred keys, in processing order, up to the row with an empty key.
extern const PathKeyEntry aPathKeyTable[];

// Paths that are always dropped: written with an installation macro, or in
// the special "file:///{" form. Ends with an empty pattern.
extern const WildCard aPathExcludeWildCards[];

class MigrationTask_Paths_Impl {
public:
    // Filters and merges every key of aPathKeyTable from the source profile
    // into <target installation>/user/tamlynerc. Nothing happens when pEnv is
    // null, the target directory is empty or the source profile is missing. A
    // key whose filtered list is empty, or whose source or merged value is too
    // long for a String to hold whole, leaves its target entry alone.
    void transferPathsSettings(SiEnvironment* pEnv);
};

// Replaces the ";"-separated list rList by the paths of it that are kept:
// empty pieces, pieces matching aPathExcludeWildCards and paths strictly
// inside the source installation are dropped; the others stay as written, in
// order, without a trailing ";". A null pEnv empties the list.
void filterPathList(String& rList, SiEnvironment* pEnv);

// The value that nMode writes for the filtered list rSource over the target's
// present value rTarget, into rResult. False, rResult untouched, for an
// unknown mode and for a result that fills a String, whose end may be cut.
bool mergePathList(int32_t nMode, const String& rTarget, const String& rSource, String& rResult);

#endif

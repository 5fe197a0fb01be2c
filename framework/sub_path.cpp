// SPDX-License-Identifier: Apache-2.0
#include "framework/sub_path.h"

// Compares rBase with the proper ancestors of rPath, starting at 1 to skip rPath itself.
bool isSubPath(const DirEntry& rPath, const DirEntry& rBase) {
    const uint16_t nLevels = rPath.Level();
    if (rBase.Level() >= nLevels) return false;
    for (uint16_t k = 1; k < nLevels; ++k)
        if (rPath[k] == rBase) return true;
    return false;
}

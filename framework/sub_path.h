// SPDX-License-Identifier: Apache-2.0
// isSubPath: whether rBase is a proper ancestor of rPath. Whole levels are
// compared, never text prefixes, and a path is never inside itself:
//
//   isSubPath("/a/b/c", "/a")   => true
//   isSubPath("/a", "/a")       => false
//   isSubPath("/a2/b", "/a")    => false
//   isSubPath("/a/../b", "/a")  => false   (the path is "/b")
#ifndef TAM_FRAMEWORK_SUB_PATH_H
#define TAM_FRAMEWORK_SUB_PATH_H

#include "platform/dir_entry.h"

bool isSubPath(const DirEntry& rPath, const DirEntry& rBase);

#endif

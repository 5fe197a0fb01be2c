// SPDX-License-Identifier: Apache-2.0
// isSubPath compares whole levels of normalised paths: the table holds the
// cases where a text comparison or a careless level count would go wrong.
#include "framework/sub_path.h"

#include <gtest/gtest.h>

namespace {

struct SubPathCase {
    const char* pPath;
    const char* pBase;
    bool bInside;
};

class SubPath : public testing::TestWithParam<SubPathCase> {};

TEST_P(SubPath, ComparesWholeLevels) {
    const SubPathCase& r = GetParam();
    EXPECT_EQ(isSubPath(DirEntry(String(r.pPath)), DirEntry(String(r.pBase))), r.bInside)
        << '"' << r.pPath << "\" in \"" << r.pBase << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SubPath,
    testing::Values(
        // Children and deeper descendants.
        SubPathCase{"/a/b", "/a", true}, SubPathCase{"/a/b/c/d", "/a", true},
        SubPathCase{"/a/b/c", "/a/b", true}, SubPathCase{"/a", "/", true},
        // Never inside itself, however it is spelt.
        SubPathCase{"/a", "/a", false}, SubPathCase{"/a/", "/a", false},
        SubPathCase{"/a/./b/..", "/a", false}, SubPathCase{"/", "/", false},
        // A base deeper than the path, or beside it.
        SubPathCase{"/a", "/a/b", false}, SubPathCase{"/b/c", "/a", false},
        SubPathCase{"/a/b", "/a/c", false},
        // A common text prefix is not an ancestor.
        SubPathCase{"/a2/b", "/a", false}, SubPathCase{"/ab", "/a", false},
        SubPathCase{"/old/inst-backup/x", "/old/inst", false},
        // ".." climbing out of the base, or back into it.
        SubPathCase{"/a/../b", "/a", false}, SubPathCase{"/a/b/../../a/c", "/a", true},
        SubPathCase{"/x/../a/b", "/a", true}, SubPathCase{"/a/b/..", "/a", false},
        // Repeated delimiters and a trailing one in the base.
        SubPathCase{"//a//b", "/a/", true},
        // Relative paths compare as written, never against absolute ones.
        SubPathCase{"a/b", "a", true}, SubPathCase{"a", "a", false},
        SubPathCase{"a/b", "/a", false}, SubPathCase{"/a/b", "a", false},
        SubPathCase{"../a/b", "../a", true}, SubPathCase{"../b", "..", true},
        // The empty text is the current directory, which holds no level.
        SubPathCase{"a", "", false}, SubPathCase{"", "", false}, SubPathCase{"", "/", false},
        // Case matters to the comparison.
        SubPathCase{"/A/b", "/a", false}));

}  // namespace

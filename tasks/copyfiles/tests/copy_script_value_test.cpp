// SPDX-License-Identifier: Apache-2.0
// Cutting a copy-script value into its fields: text only, no files.
#include "tasks/copyfiles/copy_script_value.h"

#include <gtest/gtest.h>

namespace {

TEST(CopyScriptValue, Fields) {
    const struct {
        const char* pValue;
        const char* pDest;
        const char* pExclusions;
        const char* pDates;
        const char* pFlag;
    } aCases[] = {
        {"work/|*.bak *.tmp|24021999; 25021999|1", "work/", "*.bak *.tmp", "24021999; 25021999",
         "1"},
        {"lists/", "lists/", "", "", ""},
        {"", "", "", "", ""},
        {"a|b", "a", "b", "", ""},
        {"a|b|c|d|e|f", "a", "b", "c", "d"},
        {"\"work/|*.bak\"", "work/", "*.bak", "", ""},
        {"\"\"work/|*.bak\"\"\"", "work/", "*.bak", "", ""},
        {"\"", "", "", "", ""},
        {"a\"b|c", "a\"b", "c", "", ""},  // inner quotes stay
        {"  work/  |  *.bak  *.tmp  | 1 |  0 ", "work/", "*.bak  *.tmp", "1", "0"},
        // Only spaces are blanks, around the value and around each field: a
        // tab stays part of what it stands beside.
        {"\twork/\t|x", "\twork/\t", "x", "", ""},
        {"work/|\tx\t", "work/", "\tx\t", "", ""},
        {"user/l1/\t", "user/l1/\t", "", "", ""},  // no directory destination
        {"|||1", "", "", "", "1"},
        // Spaces around the value go before its quotes do; tabs stay, and
        // keep the quotes they stand before or after.
        {" \"work/|*.bak\"", "work/", "*.bak", "", ""},
        {"\t \"work/|*.bak\" \t", "\t \"work/", "*.bak\" \t", "", ""},
        {" \" work/ |x\"", "work/", "x", "", ""},
        {" \"\twork/\"", "\twork/", "", "", ""},  // inside the quotes a tab stays
        {"|  |", "", "", "", ""},
    };
    for (const auto& r : aCases) {
        CopyScriptValue aValue{String(r.pValue)};
        EXPECT_EQ(aValue.aDestination.ToStd(), r.pDest) << r.pValue;
        EXPECT_EQ(aValue.aExclusions.ToStd(), r.pExclusions) << r.pValue;
        EXPECT_EQ(aValue.aDates.ToStd(), r.pDates) << r.pValue;
        EXPECT_EQ(aValue.aCreateFlag.ToStd(), r.pFlag) << r.pValue;
    }
}

TEST(CopyScriptValue, EraseQuotesKeepsInnerOnes) {
    const struct {
        const char* pIn;
        const char* pOut;
    } aCases[] = {{"\"work/\"", "work/"}, {"\"\"\"a\"b\"\"", "a\"b"}, {"\"\"", ""}, {"abc", "abc"}};
    for (const auto& r : aCases) {
        String aText(r.pIn);
        EraseQuotes(aText);
        EXPECT_EQ(aText.ToStd(), r.pOut) << r.pIn;
    }
}

}  // namespace

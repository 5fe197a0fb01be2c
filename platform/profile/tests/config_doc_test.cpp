// SPDX-License-Identifier: Apache-2.0
// The profile text as Config holds it: groups split into lines only when
// selected, lines rewritten in place, big groups searched through a table.
// Each case is also read again after its save, with the same Config and a
// new one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/config.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

std::string S(const String& r) {
    return r.ToStd();
}

// One change to make through a Config. Delete leaves pValue unused and Flush uses neither pKey nor
// pValue, so the cases pass empty strings there; pGroup is selected for all three kinds.
struct Step {
    enum { Write, Delete, Flush } eWhat;
    const char* pGroup;
    const char* pKey;
    const char* pValue;
};

// A profile text, the steps that one Config applies to it, and the exact text expected on disk
// once that Config is gone, line ends and blanks included.
struct TextCase {
    const char* pWhat;
    std::string aBefore;
    std::vector<Step> aSteps;
    std::string aAfter;
    // Read from the saved file: group, key, value.
    std::vector<std::vector<std::string>> aReads;
};

TEST(ConfigDocTest, SplitsGroupsWhenSelected) {
    // In the first case "[y" has no closing bracket and stays a line of G, while "  [H] tail"
    // starts a group despite its blanks and tail, so n=1 goes in between, after "z=[". A new group
    // is set off by one blank line with the file's own line ends, but not when the text already
    // ends in a blank line or, as after "deleting every line", is empty.
    const TextCase aCases[] = {
        {"brackets inside values and unclosed ones",
         "[G]\nk=[x]\n[y\nz=[\n  [H] tail\nh=1\n",
         {{Step::Write, "G", "n", "1"}},
         "[G]\nk=[x]\n[y\nz=[\nn=1\n  [H] tail\nh=1\n",
         {{"G", "k", "[x]"}, {"G", "z", "["}, {"H", "h", "1"}, {"G", "[y", ""}}},
        {"a CR before the bracket makes no group",
         "[G]\na=1\n\r[H]\nh=1\n",
         {{Step::Write, "G", "b", "2"}},
         "[G]\na=1\n\r[H]\nh=1\nb=2\n",
         {{"G", "h", "1"}, {"H", "h", ""}}},
        {"keys before the first group and in [] sections form group \"\"",
         "top=1\n[G]\ng=1\n[]\nempty=2\n",
         {{Step::Write, "G", "g", "3"}},
         "top=1\n[G]\ng=3\n[]\nempty=2\n",
         {{"", "top", "1"}, {"", "empty", "2"}, {"G", "top", ""}}},
        {"last line in a run of its own, CRLF, no final newline",
         "[G]\r\na=1\r\n; note\r\nb=2",
         {{Step::Write, "N", "k", "v"}},
         "[G]\r\na=1\r\n; note\r\nb=2\r\n\r\n[N]\r\nk=v\r\n",
         {{"G", "b", "2"}, {"N", "k", "v"}}},
        {"a file that ends in a blank line gets no second one",
         "[G]\na=1\n; c\n\n",
         {{Step::Write, "N", "k", "v"}},
         "[G]\na=1\n; c\n\n[N]\nk=v\n",
         {{"N", "k", "v"}}},
        {"written again after a save, in the same Config",
         "[G]\na=1\n[H]\nh=1\n",
         {{Step::Write, "G", "a", "2"},
          {Step::Flush, "", "", ""},
          {Step::Write, "G", "a", "3"},
          {Step::Write, "H", "i", "4"},
          {Step::Flush, "", "", ""},
          {Step::Write, "G", "b", "5"}},
         "[G]\na=3\nb=5\n[H]\nh=1\ni=4\n",
         {{"G", "a", "3"}, {"H", "i", "4"}}},
        {"deleting the first of two equal keys lets the second count",
         "[G]\nk=1\nx=0\nK=2\n",
         {{Step::Delete, "G", "k", ""}, {Step::Write, "G", "x", "9"}},
         "[G]\nx=9\nK=2\n",
         {{"G", "k", "2"}}},
        {"deleting every line",
         "k=1\n",
         {{Step::Delete, "", "k", ""}, {Step::Write, "G", "a", "1"}},
         "[G]\na=1\n",
         {{"G", "a", "1"}, {"", "k", ""}}},
        {"a changed value keeps blanks, key spelling and CR",
         "[G]\r\n  Key \t= old\r\n",
         {{Step::Write, "G", "KEY", "new "}},
         "[G]\r\n  Key \t=new \r\n",
         {{"G", "key", "new "}}},
    };
    for (const TextCase& r : aCases) {
        TempDir aTmp;
        const std::string aProfile = aTmp / "tamlynerc";
        tamtest::WriteFile(aProfile, r.aBefore);
        {
            // The block ends this Config's life before the file is compared: most cases end with a
            // change that no Flush follows, and it is saved only when the Config goes.
            Config aConfig{String(aProfile)};
            for (const Step& s : r.aSteps) {
                // Selected anew for every step, even Flush with its group "", so a Write after a
                // Flush has to find its group again in the document just saved.
                aConfig.SetGroup(String(s.pGroup));
                if (s.eWhat == Step::Write)
                    EXPECT_TRUE(aConfig.WriteKey(String(s.pKey), String(s.pValue))) << r.pWhat;
                else if (s.eWhat == Step::Delete)
                    EXPECT_TRUE(aConfig.DeleteKey(String(s.pKey))) << r.pWhat;
                else
                    EXPECT_TRUE(aConfig.Flush()) << r.pWhat;
            }
        }
        EXPECT_EQ(tamtest::ReadFile(aProfile), r.aAfter) << r.pWhat;
        // A new Config knows nothing of the steps and can only answer from the saved text.
        Config aAgain{String(aProfile)};
        for (const auto& v : r.aReads) {
            aAgain.SetGroup(String(v[0]));
            // A missing key reads as an empty string, so "" in aReads stands for a key that the
            // group does not have.
            EXPECT_EQ(S(aAgain.ReadKey(String(v[1]))), v[2]) << r.pWhat << ": " << v[1];
        }
    }
}

TEST(ConfigDocTest, BigGroupsFindTheFirstOfEqualKeys) {
    TempDir aTmp;
    const std::string aProfile = aTmp / "tamlynerc";
    // key583084 and key1092000 share their hash in the table that a big
    // group is searched through; KEY7 repeats key7 and does not count.
    std::string aText = "[G]\n";
    for (int i = 0; i < 100; ++i)
        aText += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    // The two keys with equal hashes have different values, so a lookup that compared hashes alone
    // would return the wrong one for one of them. KEY7 comes after key7 and must stay hidden
    // behind it.
    aText += "key1092000=second\nkey583084=first\nKEY7=again\n";
    tamtest::WriteFile(aProfile, aText);
    {
        Config aConfig{String(aProfile)};
        aConfig.SetGroup(String("g"));
        // Group and keys are asked for in another case than the file's. At i = 7 the answer must
        // be "7" from key7, not "again" from KEY7.
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(S(aConfig.ReadKey(String("Key" + std::to_string(i)))), std::to_string(i));
        EXPECT_EQ(S(aConfig.ReadKey(String("key583084"))), "first");
        EXPECT_EQ(S(aConfig.ReadKey(String("key1092000"))), "second");
        EXPECT_EQ(S(aConfig.ReadKey(String("key100"), String("none"))), "none");
        // New keys are found at once, old ones still first.
        EXPECT_TRUE(aConfig.WriteKey(String("new"), String("n")));
        // Changes the value of key7, the first match, and adds no line.
        EXPECT_TRUE(aConfig.WriteKey(String("KEY7"), String("seven")));
        EXPECT_EQ(S(aConfig.ReadKey(String("NEW"))), "n");
        // 100 numbered keys, the three lines after them and "new" make 104; the repeated KEY7 is
        // counted although a lookup by name does not reach it.
        EXPECT_EQ(aConfig.GetKeyCount(), 104);
    }
    Config aAgain{String(aProfile)};
    aAgain.SetGroup(String("G"));
    EXPECT_EQ(S(aAgain.ReadKey(String("key7"))), "seven");
    // Read by position, counted from 0: key0 to key99 take 0 to 99, key1092000 is 100, key583084
    // is 101 and KEY7 is 102. Its old value shows that the write above left the second of the
    // equal keys alone.
    EXPECT_EQ(S(aAgain.ReadKey(uint16_t(102))), "again");
    EXPECT_EQ(S(aAgain.ReadKey(String("new"))), "n");
}

}  // namespace

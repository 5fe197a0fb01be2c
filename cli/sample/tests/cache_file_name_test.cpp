// SPDX-License-Identifier: Apache-2.0
// The names of the content framework's cache files, as the sample writes
// them.
#include <gtest/gtest.h>

#include "cli/sample/cache_file_name.h"

namespace {

using namespace tammig;

TEST(CacheFileName, NamesAsTheContentFrameworkDoes) {
    const std::pair<const char*, const char*> cases[] = {
        {"imap://Ann@mail.example.org:143/INBOX", "!annmailexampleorg143imap.scs"},
        {"pop3://bob@pop.example.org/", "bobpopexampleorgpop3.scs"},
        {"news:comp.lang.c/4711", "comp.lang.c.scs"},
        {"news://news.example.org/comp.lang.c++", "newsexampleorg.scs"},  // the server names it
        {"private:searchfolder:imap://u@h/INBOX", "searchfolderimapu%40h.scs"},
        {"private:trashcan:", "trashcan.scs"},
        {"file:///home/ann", "file.scs"},
        {"vim://Jane.Doe@vim.example.org/Inbox", "!jane!doevimexampleorgvim.scs"},
        {"imap://x!y@h/", "x!!yhimap.scs"},
        {"imap://a%2Eb:secret@h/", "a%2Ebhimap.scs"},  // no password in the name
        {"imap://", ""},
        {"nosuchscheme://h/", ".scs"}};
    for (const auto& [url, name] : cases) EXPECT_EQ(CacheFileName(url), name) << url;
    // Too long for a directory entry: cut, with a hash of the whole.
    std::string a = CacheFileName("imap://" + std::string(300, 'u') + "a@h/");
    std::string b = CacheFileName("imap://" + std::string(300, 'u') + "b@h/");
    EXPECT_EQ(a.size(), 255u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.substr(a.size() - 4), ".scs");
}

}  // namespace

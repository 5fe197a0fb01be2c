// SPDX-License-Identifier: Apache-2.0
// Cache file names formed from URLs: KelvaneViewFile_Impl::OwnURL2FileName.
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>

#include "platform/dir_entry.h"
#include "tasks/views/kelvane_view_file_impl.h"

namespace {

std::string nameOf(const std::string& rURL) {
    return KelvaneViewFile_Impl::OwnURL2FileName(String(std::string_view(rURL))).ToStd();
}

TEST(OwnURL2FileName, NamesOfTypicalUrls) {
    const std::pair<const char*, const char*> aCases[] = {
        // user part: dots go, capitals and '!' are marked, escapes stay
        {"pop3://Ab.c@srv.a:110/", "!abcsrva110pop3.scs"},
        {"imap://x!y@h/INBOX", "x!!yhimap.scs"},
        {"imap://a%2Eb@h/", "a%2Ebhimap.scs"},
        {"imap://joe:secret@mail.example.org/", "joemailexampleorgimap.scs"},  // no password
        {"ftp://ftp.example.org/pub/", "ftpexampleorgftp.scs"},
        {"file:///home/ann/docs", "file.scs"},
        {"out://", ""},
        {"imap://", ""},
        {"out:", "out.scs"},
        {"vim://box/inbox/drafts", "boxvim.scs"},
        {"imap://[::1]:993/", "::1993imap.scs"},
        {"imap://h:/x", "himap.scs"},  // an empty port is no port
        // news: the group, without a server; with one, the server
        {"news:comp.lang.c", "comp.lang.c.scs"},
        {"news:comp.lang.c/4711", "comp.lang.c.scs"},
        {"news://news.example.org/comp.lang.c", "newsexampleorg.scs"},
        // private: the server of the wrapped URL, or the folder kind
        {"private:searchfolder:imap://u@h/INBOX/x", "searchfolderimapu%40h.scs"},
        {"private:trashcan:", "trashcan.scs"},
        {"private:trashcan:imap://h", "trashcanimaph.scs"},
        // what does not parse has no parts
        {"", ".scs"},
        {"gopher://h/", ".scs"},
        {"imap://h:70000/", ".scs"},
    };
    for (const auto& [pURL, pName] : aCases) EXPECT_EQ(nameOf(pURL), pName) << pURL;
}

TEST(OwnURL2FileName, DistinctAccountsGetDistinctNames) {
    const char* aURLs[] = {
        "imap://joe@h/",
        "imap://Joe@h/",
        "imap://jOe@h/",
        "imap://!joe@h/",
        "imap://joe@h2/",
        "imap://joe@h:144/",
        "pop3://joe@h/",
        "ftp://joe@h/",
        "vim://joe@h/",
        "imap://%4Aoe@h/",
        "news:comp.lang.c",
        "news:comp.lang.cc",
        "news://h/",
        "private:trashcan:",
        "private:searchfolder:imap://joe@h/",
        "private:searchfolder:imap://joe@h2/",
        "private:searchfolder:pop3://joe@h/",
    };
    std::set<std::string> aNames;
    for (const char* p : aURLs) EXPECT_TRUE(aNames.insert(nameOf(p)).second) << p;
    // Views of folders on one account share its cache.
    EXPECT_EQ(nameOf("imap://joe@h/INBOX"), nameOf("imap://joe@h/Sent"));
}

TEST(OwnURL2FileName, HostileUrlsGiveOnePlainFileName) {
    std::vector<std::string> aURLs = {
        "imap://../..@../..",
        "imap://..@..:1/../..",
        "news:../../etc/passwd",
        "news:..",
        "news:.",
        "news:/",
        "private:../../x",
        "private:searchfolder:imap://../../",
        "private:x://..%2F..%2F/",
        "imap://%2F%2F%2E%2E@%2E%2E/%2F",
        "imap://%@%/%",
        "imap://a%@h/",
        "imap://a%4@h/",
        "file:////////",
        "imap:////@/",
        std::string("imap://u\0ser@h\0st/p\0th", 23),
        std::string("news:\0", 6),
        "imap://\xff\xfe@\x80/\x01\x02",
        "imap://a/b/c@d",
        "http://h/?a=b/c#/d",
        ":",
        ":/:/",
        "//",
        std::string(300, '/'),
        std::string(300, '.'),
        std::string(300, '%'),
        "imap://" + std::string(60000, 'U') + "@h/",
        "imap://" + std::string(30000, '!') + "@h/",
        "imap://u@" + std::string(60000, 'h') + "/",
        "news:" + std::string(60000, '/'),
        "news:" + std::string(20000, '\xff'),
        "private:" + std::string(60000, 'p'),
        "private:s:imap://" + std::string(30000, '@') + "/",
    };
    for (const std::string& rURL : aURLs) {
        const std::string aName = nameOf(rURL);
        const std::string aShown = rURL.substr(0, 60);
        EXPECT_TRUE(DirEntry::IsPlainFileName(aName)) << aShown << " -> " << aName;
        EXPECT_LE(aName.size(), size_t(NAME_MAX)) << aShown;
        ASSERT_GE(aName.size(), 4u) << aShown;
        EXPECT_EQ(aName.substr(aName.size() - 4), ".scs") << aShown;
        EXPECT_EQ(nameOf(rURL), aName) << aShown;  // the same every time
    }
}

TEST(OwnURL2FileName, LongUrlsThatDifferLateStayApart) {
    const std::string aLong(5000, 'x');
    std::set<std::string> aNames;
    for (const std::string& rURL :
         {"imap://" + aLong + "a@h/", "imap://" + aLong + "b@h/", "imap://u@" + aLong + "a/",
          "imap://u@" + aLong + "b/", "news:" + aLong + "a", "news:" + aLong + "b"}) {
        std::string aName = nameOf(rURL);
        EXPECT_EQ(aName.size(), size_t(NAME_MAX));
        EXPECT_TRUE(aNames.insert(aName).second) << aName;
    }
    // A name that fits is never shortened.
    const std::string aFits = "news:" + std::string(NAME_MAX - 4, 'g');
    EXPECT_EQ(nameOf(aFits), std::string(NAME_MAX - 4, 'g') + ".scs");
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// tammig's text helpers: byte counts, durations, names made safe to print,
// hidden passwords, paths relative to an installation.
#include <gtest/gtest.h>

#include <tuple>

#include "cli/text/format.h"

namespace {

using namespace tammig;

TEST(Format, HumanUnits) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"},          {1, "1 byte"},
        {1023, "1023 bytes"},    {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},       {1048575, "1.0 MiB"},  // not "1024.0 KiB"
        {1048576, "1.0 MiB"},    {370ull << 20, "370.0 MiB"},
        {5ull << 40, "5.0 TiB"}, {UINT64_MAX, "16.0 EiB"}};
    for (const auto& [bytes, text] : cases) EXPECT_EQ(HumanBytes(bytes), text) << bytes;
    EXPECT_EQ(BytesWithHuman(512), "512 bytes");
    EXPECT_EQ(BytesWithHuman(1234567), "1234567 bytes (1.2 MiB)");
}

TEST(Format, Durations) {
    const std::pair<double, const char*> cases[] = {
        {0, "0:00"},       {7.4, "0:07"}, {59.6, "1:00"},    {754, "12:34"},
        {3723, "1:02:03"}, {-3, "0:00"},  {1e12, "99:59:59"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(Duration(seconds), text) << seconds;
}

TEST(Format, PrintableKeepsHostileNamesOnOneLine) {
    EXPECT_EQ(Printable("plain name.txt"), "plain name.txt");
    EXPECT_EQ(Printable("a\nb\tc\\d"), "a\\nb\\tc\\\\d");
    EXPECT_EQ(Printable(std::string("x\x1b[2Jy\x7f", 7)), "x\\x1b[2Jy\\x7f");
    EXPECT_EQ(Printable("caf\xc3\xa9"), "caf\xc3\xa9");
    EXPECT_EQ(Quoted("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

TEST(Format, UrlPasswordsAreHidden) {
    const std::pair<const char*, const char*> cases[] = {
        {"imap://ann:pw@host/INBOX", "imap://ann:(hidden)@host/INBOX"},
        {"imap://ann:p:w@host:143/", "imap://ann:(hidden)@host:143/"},
        {"imap://ann@host/INBOX", "imap://ann@host/INBOX"},
        {"ftp://host/a:b@c", "ftp://host/a:b@c"},  // not in the user part
        {"private:trashcan:", "private:trashcan:"},
        {"news://:secret@host", "news://:(hidden)@host"}};
    for (const auto& [url, shown] : cases) EXPECT_EQ(HideUrlPassword(url), shown) << url;
}

TEST(Format, PathsRelativeToTheInstallation) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/new", "/new/user/tamlynerc", "user/tamlynerc"},
        {"/new/", "/new/user", "user"},
        {"/new", "/new2/user", "/new2/user"},  // a sibling is outside
        {"/new", "/new", "/new"},
        {"/", "/etc/x", "etc/x"}};
    for (const auto& [installation, path, shown] : cases)
        EXPECT_EQ(RelativeTo(installation, path), shown) << installation << " " << path;
}

}  // namespace

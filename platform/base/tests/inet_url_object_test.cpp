// SPDX-License-Identifier: Apache-2.0
// INetURLObject: the parts of URLs as written, protocol codes and escaping.
#include "platform/inet_url_object.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct UrlCase {
    const char* pURL;
    INetProtocol eProtocol;
    const char* pUser;
    const char* pPass;
    const char* pHost;
    int nPort;  // -1: none
    const char* pPath;
};

const UrlCase aCases[] = {
    {"imap://joe:secret@mail.example.org:143/INBOX", INET_PROT_IMAP, "joe", "secret",
     "mail.example.org", 143, "/INBOX"},
    {"IMAP://Joe@Host/", INET_PROT_IMAP, "Joe", "", "Host", -1, "/"},
    {"pop3://a%2Eb@srv.a:110", INET_PROT_POP3, "a%2Eb", "", "srv.a", 110, ""},
    {"ftp://[::1]:21/pub/x?q=1#f", INET_PROT_FTP, "", "", "::1", 21, "/pub/x"},
    {"file:///home/u/doc.txt", INET_PROT_FILE, "", "", "", -1, "/home/u/doc.txt"},
    {"news:comp.lang.c/1234", INET_PROT_NEWS, "", "", "", -1, "comp.lang.c/1234"},
    {"private:searchfolder:imap://u@h/INBOX", INET_PROT_PRIVATE, "", "", "", -1,
     "searchfolder:imap://u@h/INBOX"},
    {"private:trashcan:", INET_PROT_PRIVATE, "", "", "", -1, "trashcan:"},
    {"vim://box/inbox", INET_PROT_VIM, "", "", "box", -1, "/inbox"},
    {"out://", INET_PROT_OUT, "", "", "", -1, ""},
    {"imap://h:/x", INET_PROT_IMAP, "", "", "h", -1, "/x"},
    {"imap://h:0065535", INET_PROT_IMAP, "", "", "h", 65535, ""},
    {"mailto:/x", INET_PROT_MAILTO, "", "", "", -1, "/x"},
};

TEST(INetURLObject, PartsAsWritten) {
    for (const UrlCase& c : aCases) {
        INetURLObject aURL{String(c.pURL)};
        EXPECT_FALSE(aURL.HasError()) << c.pURL;
        EXPECT_EQ(aURL.GetProtocol(), c.eProtocol) << c.pURL;
        EXPECT_EQ(aURL.GetUser().ToStd(), c.pUser) << c.pURL;
        EXPECT_EQ(aURL.GetPass().ToStd(), c.pPass) << c.pURL;
        EXPECT_EQ(aURL.GetHost().ToStd(), c.pHost) << c.pURL;
        EXPECT_EQ(aURL.HasPort(), c.nPort >= 0) << c.pURL;
        if (c.nPort >= 0) {
            EXPECT_EQ(aURL.GetPort(), uint32_t(c.nPort)) << c.pURL;
        }
        EXPECT_EQ(aURL.GetURLPath().ToStd(), c.pPath) << c.pURL;
        EXPECT_EQ(aURL.GetMainURL().ToStd(), c.pURL);
    }
}

TEST(INetURLObject, ErrorsLeaveEveryPartEmpty) {
    for (const char* p :
         {"", "no scheme", "/abs/path", "gopher://h/", "imap://h:65536/",
          "imap://h:99999999999999999999/", "imap://a b@h/", "http://[zz/", "imap://h/a#b#c"}) {
        INetURLObject aURL{String(p)};
        EXPECT_TRUE(aURL.HasError()) << p;
        EXPECT_EQ(aURL.GetProtocol(), INET_PROT_NOT_VALID) << p;
        EXPECT_TRUE(aURL.GetUser().IsEmpty() && aURL.GetHost().IsEmpty() &&
                    aURL.GetURLPath().IsEmpty() && !aURL.HasPort() && aURL.GetMainURL().IsEmpty())
            << p;
    }
}

TEST(INetURLObject, EncodingMakesRawTextParse) {
    struct Case {
        std::string aIn;
        const char* pUser;
        const char* pHost;
        const char* pPath;
    };
    const Case aEnc[] = {
        {"imap://a b@h/x y", "a%20b", "h", "/x%20y"},
        {std::string("imap://u\0v@h/\xe4", 14), "u%00v", "h", "/%E4"},
        {"imap://u%zz@h/100%", "u%25zz", "h", "/100%25"},
        {"imap://u%41@h/%2F", "u%41", "h", "/%2F"},  // valid escapes stay
    };
    for (const Case& c : aEnc) {
        INetURLObject aURL(String(std::string_view(c.aIn)), true);
        ASSERT_FALSE(aURL.HasError()) << c.aIn;
        EXPECT_EQ(aURL.GetUser().ToStd(), c.pUser);
        EXPECT_EQ(aURL.GetHost().ToStd(), c.pHost);
        EXPECT_EQ(aURL.GetURLPath().ToStd(), c.pPath);
    }
    EXPECT_TRUE(INetURLObject(String("imap://a b@h/"), false).HasError());
}

TEST(INetURLObject, SchemesAndCodes) {
    EXPECT_EQ(INetURLObject::GetScheme(INET_PROT_IMAP).ToStd(), "imap://");
    EXPECT_EQ(INetURLObject::GetScheme(INET_PROT_NEWS).ToStd(), "news:");
    EXPECT_EQ(INetURLObject::GetScheme(INET_PROT_PRIVATE).ToStd(), "private:");
    EXPECT_EQ(INetURLObject::GetScheme(INET_PROT_NOT_VALID).ToStd(), "");
    EXPECT_EQ(INetURLObject::GetScheme(static_cast<INetProtocol>(999)).ToStd(), "");
    EXPECT_EQ(INET_PROT_PRIVATE, 7);
    EXPECT_EQ(INET_PROT_NEWS, 22);
    // Every code has a scheme whose name leads back to the code.
    for (uint16_t n = 1; n < INET_PROT_END; ++n) {
        auto e = static_cast<INetProtocol>(n);
        std::string aScheme = INetURLObject::GetScheme(e).ToStd();
        ASSERT_NE(aScheme.find(':'), std::string::npos) << n;
        EXPECT_EQ(INetURLObject::GetProtocolOfScheme(aScheme.substr(0, aScheme.find(':'))), e);
    }
    EXPECT_EQ(INetURLObject::GetProtocolOfScheme("PoP3"), INET_PROT_POP3);
    EXPECT_EQ(INetURLObject::GetProtocolOfScheme("pop"), INET_PROT_NOT_VALID);
}

TEST(INetURLObject, EscapeKeepsOnlyUnreservedCharacters) {
    EXPECT_EQ(INetURLObject::Escape("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(INetURLObject::Escape("a/b:c%d"), "a%2Fb%3Ac%25d");
    EXPECT_EQ(INetURLObject::Escape(std::string_view("\0\xff", 2)), "%00%FF");
    // '%' is escaped too, so texts that differ stay different.
    EXPECT_NE(INetURLObject::Escape("%41"), INetURLObject::Escape("A"));
    String aText("x y");
    INetURLObject::Escape(aText);
    EXPECT_EQ(aText.ToStd(), "x%20y");
    String aLong(std::string(30000, ' '));
    INetURLObject::Escape(aLong);
    EXPECT_EQ(aLong.Len(), STRING_MAXLEN - 2);  // 21,844 whole escapes
    EXPECT_EQ(aLong.ToStd().substr(aLong.Len() - 3), "%20");
}

// A result too long for a String is cut at whole escapes, wherever the
// limit falls: after a plain character, one or two bytes into an escape.
TEST(INetURLObject, EscapeCutsAtWholeEscapes) {
    for (size_t nPlain = 0; nPlain < 3; ++nPlain) {
        String aText(std::string(nPlain, 'a') + std::string(30000, '/'));
        INetURLObject::Escape(aText);
        const std::string aOut = aText.ToStd();
        ASSERT_GE(aOut.size(), STRING_MAXLEN - 2u) << nPlain;
        EXPECT_EQ((aOut.size() - nPlain) % 3, 0u) << nPlain;
        EXPECT_EQ(aOut.substr(aOut.size() - 3), "%2F") << nPlain;
    }
}

}  // namespace

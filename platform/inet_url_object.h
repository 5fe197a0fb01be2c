// SPDX-License-Identifier: Apache-2.0
// INetURLObject: a URL split into its parts (RFC 3986, parsed by uriparser).
//
// Parts are given as written in the URL, percent escapes and all: GetUser
// of "imap://J%2Ex@h" is "J%2Ex". A URL that does not parse, has no scheme,
// has a scheme without a protocol code below, or has a port above 65535
// makes an object with HasError() true, protocol INET_PROT_NOT_VALID and
// every part empty. Nothing throws.
//
// The protocol codes and scheme strings are listed in docs/url-protocols.md.
#ifndef TAM_PLATFORM_INET_URL_OBJECT_H
#define TAM_PLATFORM_INET_URL_OBJECT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/export.h"
#include "platform/string.h"

enum INetProtocol : uint16_t {
    INET_PROT_NOT_VALID = 0,
    INET_PROT_FTP = 1,
    INET_PROT_HTTP = 2,
    INET_PROT_FILE = 3,
    INET_PROT_MAILTO = 4,
    INET_PROT_HTTPS = 5,
    INET_PROT_IMAP = 6,
    // URLs of the content framework's own folders; their path may hold a
    // whole URL ("private:searchfolder:imap://user@host/INBOX").
    INET_PROT_PRIVATE = 7,
    INET_PROT_POP3 = 8,
    INET_PROT_OUT = 9,
    INET_PROT_VIM = 10,
    INET_PROT_SMTP = 11,
    INET_PROT_LDAP = 12,
    INET_PROT_DATA = 13,
    INET_PROT_JAVASCRIPT = 14,
    INET_PROT_MACRO = 15,
    INET_PROT_SLOT = 16,
    INET_PROT_CID = 17,
    INET_PROT_TELNET = 18,
    INET_PROT_NNTP = 19,
    INET_PROT_WEBDAV = 20,
    INET_PROT_COMPONENT = 21,
    // News groups; without a server the path starts with the group
    // ("news:comp.lang.c/1234").
    INET_PROT_NEWS = 22,
    INET_PROT_END = 23,
};

class TAM_PLATFORM_API INetURLObject {
public:
    INetURLObject() = default;  // HasError() true
    // With bEncode, bytes that may not stand in a URL (controls, blanks,
    // bytes above 0x7E, '"<>\^`{|}', a '%' without two hex digits) are
    // percent-escaped before parsing, so that such text still yields its
    // parts.
    explicit INetURLObject(const String& rURL, bool bEncode = false);

    bool HasError() const { return eProtocol == INET_PROT_NOT_VALID; }
    INetProtocol GetProtocol() const { return eProtocol; }
    // The URL as parsed (after escaping); empty on error.
    String GetMainURL() const { return String(aURL); }

    // The user info before its first ':', and what follows that ':'.
    String GetUser() const { return String(aUser); }
    String GetPass() const { return String(aPass); }
    // Without the brackets of an IP literal.
    String GetHost() const { return String(aHost); }
    bool HasPort() const { return bHasPort; }
    uint32_t GetPort() const { return nPort; }
    // From the '/' that ends the authority (or the ':' after the scheme) up
    // to the query or fragment.
    String GetURLPath() const { return String(aPath); }

    // "imap://", "news:", ...; empty for INET_PROT_NOT_VALID and codes
    // without a protocol.
    static String GetScheme(INetProtocol eProtocol);
    // The code of a scheme name (letter case ignored, without the ':');
    // INET_PROT_NOT_VALID when unknown.
    static INetProtocol GetProtocolOfScheme(std::string_view aScheme);

    // Percent-escapes (upper-case hex) every byte except the unreserved
    // characters A-Z a-z 0-9 - . _ ~; '%' itself is escaped too, so distinct
    // texts stay distinct.
    static std::string Escape(std::string_view aText);
    // The same in place; a result longer than a String can hold is cut
    // after the last whole escape or character that fits.
    static void Escape(String& rText);

private:
    std::string aURL;
    std::string aUser;
    std::string aPass;
    std::string aHost;
    std::string aPath;
    uint32_t nPort = 0;
    bool bHasPort = false;
    INetProtocol eProtocol = INET_PROT_NOT_VALID;
};

#endif

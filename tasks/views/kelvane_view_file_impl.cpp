// SPDX-License-Identifier: Apache-2.0
#include "tasks/views/kelvane_view_file_impl.h"

#include <climits>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "framework/installation.h"
#include "platform/dir_entry.h"
#include "platform/inet_url_object.h"
#include "tasks/views/storage_stream_handles_impl.h"
#include "tasks/views/storage_stream_impl.h"

namespace {

constexpr const char* PROPS_STREAM = "own.props";
constexpr std::string_view CACHE_TAG = ".cache:";
constexpr std::string_view CACHE_SUFFIX = ".scs";

char asciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

void eraseAll(std::string& rText, char c1, char c2) {
    std::string::size_type nOut = 0;
    for (char c : rText)
        if (c != c1 && c != c2) rText[nOut++] = c;
    rText.resize(nOut);
}

uint64_t fnv1a(std::string_view aText) {
    uint64_t nHash = 0xcbf29ce484222325ULL;
    for (char c : aText) {
        nHash ^= static_cast<unsigned char>(c);
        nHash *= 0x100000001b3ULL;
    }
    return nHash;
}

}  // namespace

KelvaneViewFile_Impl::KelvaneViewFile_Impl(const String& rFilePath) : aFilePath(rFilePath) {}

bool KelvaneViewFile_Impl::init() {
    if (bValid) return true;
    if (aFilePath.IsEmpty()) return false;
    DirEntry aEntry(aFilePath, FSYS_STYLE_HOST);
    if (!aEntry.Exists(1)) return false;

    StorageStreamHandles_Impl aHandles(FullPath(aEntry), PROPS_STREAM, store_AccessReadOnly);
    if (!aHandles.isOpen()) return false;
    storeStreamHandle hStream = aHandles.getStream();
    uint32_t nSize = 0;
    if (store_getStreamSizeOf(&hStream, &nSize) != store_E_None) return false;

    StorageStream_Impl aStream(hStream);
    uint32_t nTagPos = 0;
    {
        // A stream too large for memory is not a view file worth reading.
        std::unique_ptr<char[]> pBuffer(new (std::nothrow) char[nSize ? nSize : 1]);
        if (!pBuffer) return false;
        uint32_t nRead = aStream.Read(pBuffer.get(), nSize);
        std::string_view aData(pBuffer.get(), nRead);
        std::string_view::size_type nFound = aData.find(CACHE_TAG);
        if (nFound == std::string_view::npos) return false;
        nTagPos = static_cast<uint32_t>(nFound);
    }
    // The tag is the start of a string whose 16-bit length stands just before
    // it; a tag in the first two bytes has no such length.
    if (nTagPos < 2) return false;
    aStream.Seek(nTagPos - 2);
    String aURL;
    aStream >> aURL;
    if (!aStream.Good()) return false;

    uint16_t nColon = aURL.Search(':');
    if (nColon != STRING_NOTFOUND) aURL.Erase(0, static_cast<uint16_t>(nColon + 1));
    aReferredURL = aURL;
    aCacheFileName = OwnURL2FileName(aReferredURL);
    bValid = true;
    return true;
}

bool KelvaneViewFile_Impl::isValid() {
    init();
    return bValid;
}

const String& KelvaneViewFile_Impl::getReferredURL() {
    init();
    return aReferredURL;
}

const String& KelvaneViewFile_Impl::getCacheFileName() {
    init();
    return aCacheFileName;
}

String KelvaneViewFile_Impl::OwnURL2FileName(const String& rURL) {
    std::string_view aURL = rURL.View();
    if (aURL.size() >= 3 && aURL.substr(aURL.size() - 3) == "://") return String();

    INetURLObject aObject(rURL, true);
    std::string aName;

    // Letter case is kept visible on file systems that fold it: an upper-case
    // letter becomes '!' and the lower-case letter, and '!' itself doubles.
    // Escapes are copied whole so that their hex digits stay as they are.
    std::string aUser = aObject.GetUser().ToStd();
    eraseAll(aUser, '.', '.');
    for (std::string::size_type i = 0; i < aUser.size(); ++i) {
        char c = aUser[i];
        if (c == '%') {
            aName.append(aUser, i, 3);
            i += 2;
        } else if (c == '!') {
            aName += "!!";
        } else if (asciiLower(c) != c) {
            aName += '!';
            aName += asciiLower(c);
        } else {
            aName += c;
        }
    }

    std::string aHost = aObject.GetHost().ToStd();
    if (!aHost.empty()) {
        eraseAll(aHost, '.', '.');
        aName += aHost;
        if (aObject.HasPort()) aName += std::to_string(aObject.GetPort());
    }

    const INetProtocol eProtocol = aObject.GetProtocol();
    if (eProtocol == INET_PROT_PRIVATE || eProtocol == INET_PROT_NEWS) {
        // Only the leading part of the path tells caches apart: for a
        // private URL the server of the URL it wraps, for news the group.
        std::string aPath = aObject.GetURLPath().ToStd();
        std::string::size_type nStart = 0;
        if (eProtocol == INET_PROT_PRIVATE) {
            nStart = aPath.find("://");
            if (nStart != std::string::npos) nStart += 3;
        }
        if (nStart != std::string::npos) {
            std::string::size_type nSlash = aPath.find('/', nStart);
            if (nSlash != std::string::npos) aPath.resize(nSlash + 1);
        }
        eraseAll(aPath, '/', ':');
        aName += INetURLObject::Escape(aPath);
    } else {
        std::string aScheme = INetURLObject::GetScheme(eProtocol).ToStd();
        aName.append(aScheme, 0, aScheme.find(':'));
    }

    // One directory entry can hold only NAME_MAX bytes. A longer name keeps
    // its start and ends in a hash of the whole, so that long URLs that
    // differ only late still get different names.
    constexpr std::string::size_type nMaxStem = NAME_MAX - CACHE_SUFFIX.size();
    if (aName.size() > nMaxStem) {
        char aHash[18];
        std::snprintf(aHash, sizeof aHash, "~%016llx",
                      static_cast<unsigned long long>(fnv1a(aName)));
        aName.resize(nMaxStem - 17);
        aName += aHash;
    }
    aName += CACHE_SUFFIX;
    return String(aName);
}

// SPDX-License-Identifier: Apache-2.0
// OwnURL2FileName and the URL parsing under it. The cache file name of any
// text is empty only for a text ending in "://"; otherwise it is one plain
// file name (a single directory entry, never "." or "..", no '/' or NUL, at
// most NAME_MAX bytes) ending in ".scs", and the same text always gives the
// same name.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/dir_entry.h"
#include "platform/inet_url_object.h"
#include "tasks/views/kelvane_view_file_impl.h"

using fuzzutil::Check;

namespace {

bool IsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

bool IsUpperHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const String aURL(std::string_view(reinterpret_cast<const char*>(pData), nSize));
    const std::string_view aText = aURL.View();

    const String aName = KelvaneViewFile_Impl::OwnURL2FileName(aURL);
    const std::string_view aResult = aName.View();
    if (aText.ends_with("://")) {
        Check(aResult.empty(), "a URL ending in :// names a cache file");
    } else {
        Check(DirEntry::IsPlainFileName(aResult), "not a plain file name");
        Check(aResult.ends_with(".scs"), "does not end in .scs");
    }
    Check(KelvaneViewFile_Impl::OwnURL2FileName(aURL).View() == aResult, "not deterministic");

    // The parser itself, with and without escaping what cannot stand in a URL.
    for (bool bEncode : {true, false}) {
        const INetURLObject aObject(aURL, bEncode);
        if (aObject.HasError())
            Check(aObject.GetUser().IsEmpty() && aObject.GetHost().IsEmpty() &&
                      aObject.GetURLPath().IsEmpty(),
                  "a URL in error has parts");
        const std::string aEscaped = INetURLObject::Escape(aObject.GetURLPath().View());
        for (size_t i = 0; i < aEscaped.size(); ++i) {
            const char c = aEscaped[i];
            if (IsUnreserved(c)) continue;
            Check(c == '%' && i + 2 < aEscaped.size() && IsUpperHex(aEscaped[i + 1]) &&
                      IsUpperHex(aEscaped[i + 2]),
                  "an escaped text holds a reserved byte");
            i += 2;
        }
    }
    return 0;
}

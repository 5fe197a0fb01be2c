// SPDX-License-Identifier: Apache-2.0
// The "own.props" stream of a view file, read by KelvaneViewFile_Impl. Any
// bytes must read without a crash, and what is read must be exactly what an
// independent reading gives: the first ".cache:" in the stream, when at
// least two bytes stand before it, starts a string whose 16-bit length those
// two bytes hold; the view is valid when that string lies whole in the
// stream, and its URL is the string less everything up to its first ':'.
// The cache file name is the one OwnURL2FileName forms for that URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "tasks/views/kelvane_view_file_impl.h"

namespace {

using fuzzutil::Check;

std::optional<std::string> ExpectedURL(std::string_view aData) {
    const size_t nTag = aData.find(".cache:");
    if (nTag == std::string_view::npos || nTag < 2) return std::nullopt;
    const size_t nLen = static_cast<unsigned char>(aData[nTag - 2]) |
                        (static_cast<size_t>(static_cast<unsigned char>(aData[nTag - 1])) << 8);
    if (aData.size() - nTag < nLen) return std::nullopt;
    // The runtime's strings hold at most STRING_MAXLEN characters.
    std::string aText(aData.substr(nTag, std::min<size_t>(nLen, STRING_MAXLEN)));
    const size_t nColon = aText.find(':');
    if (nColon != std::string::npos) aText.erase(0, nColon + 1);
    return aText;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const std::string aPath = fuzzutil::ScratchDir("view-file") + "/view.scs";
    static fuzzutil::StorageFixture aFile(aPath, "own.props");
    const std::string_view aInput(reinterpret_cast<const char*>(pData), nSize);
    aFile.Set(aInput);

    const std::optional<std::string> aURL = ExpectedURL(aInput);
    KelvaneViewFile_Impl aView{String(aPath)};
    Check(aView.isValid() == aURL.has_value(), "validity");
    if (aURL) {
        Check(aView.getReferredURL().ToStd() == *aURL, "the referred URL");
        const String aName = KelvaneViewFile_Impl::OwnURL2FileName(aView.getReferredURL());
        Check(aView.getCacheFileName().ToStd() == aName.ToStd(), "the cache file name");
        // Once read, the answers come from memory and stay the same.
        Check(aView.isValid() && aView.getReferredURL().ToStd() == *aURL, "a second query");
    } else {
        Check(aView.getReferredURL().IsEmpty() && aView.getCacheFileName().IsEmpty(),
              "an invalid view names a URL");
    }
    return 0;
}

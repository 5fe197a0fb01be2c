// SPDX-License-Identifier: Apache-2.0
// The ".Views" stream of a root storage file, read by KelvaneConfigFile_Impl.
// Any bytes must read without a crash, and the list read must be exactly
// what an independent reading of the layout gives: a header word, a count,
// then up to that many pairs of 16-bit-length strings, reading stopping at
// the first pair that is not whole, and only the pairs whose path exists
// kept, in stream order. The list read, written into a new file, reads back
// the same; an empty list creates no file.
//
// Paths that exist on every machine ("/", "/tmp", "." for the working
// directory) let the seeds reach the kept entries.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/dir_entry.h"
#include "tasks/views/kelvane_config_file_impl.h"

namespace {

using fuzzutil::Check;
namespace fs = std::filesystem;

struct Entry {
    std::string aPath, aInfo;
};

class Reader {
public:
    explicit Reader(std::string_view aData) : aBytes(aData) {}
    bool U32(uint32_t& rOut) {
        if (aBytes.size() - nPos < 4) return false;
        rOut = 0;
        for (int i = 3; i >= 0; --i)
            rOut = (rOut << 8) | static_cast<unsigned char>(aBytes[nPos + static_cast<size_t>(i)]);
        nPos += 4;
        return true;
    }
    bool Text(std::string& rOut) {
        if (aBytes.size() - nPos < 2) return false;
        const size_t nLen =
            static_cast<unsigned char>(aBytes[nPos]) |
            (static_cast<size_t>(static_cast<unsigned char>(aBytes[nPos + 1])) << 8);
        nPos += 2;
        if (aBytes.size() - nPos < nLen) return false;
        // The runtime's strings hold at most STRING_MAXLEN characters.
        rOut = std::string(aBytes.substr(nPos, std::min<size_t>(nLen, STRING_MAXLEN)));
        nPos += nLen;
        return true;
    }

private:
    std::string_view aBytes;
    size_t nPos = 0;
};

std::vector<Entry> Expected(std::string_view aData) {
    std::vector<Entry> aList;
    Reader aIn(aData);
    uint32_t nHeader = 0, nCount = 0;
    if (!aIn.U32(nHeader) || !aIn.U32(nCount)) return aList;
    for (uint32_t i = 0; i < nCount; ++i) {
        Entry a;
        if (!aIn.Text(a.aPath) || !aIn.Text(a.aInfo)) break;
        if (DirEntry(String(a.aPath), FSYS_STYLE_STORED).Exists(1)) aList.push_back(a);
    }
    return aList;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const std::string aPath = fuzzutil::ScratchDir("views") + "/rootstg.scs";
    static fuzzutil::StorageFixture aFile(aPath, ".Views");
    static const std::string aCopy = fs::path(aPath).replace_filename("written.scs").string();
    const std::string_view aInput(reinterpret_cast<const char*>(pData), nSize);
    aFile.Set(aInput);

    KelvaneConfigFile_Impl aList{String(aPath)};
    const std::vector<Entry> aExpected = Expected(aInput);
    const auto& rViews = aList.getViews();
    Check(rViews.size() == aExpected.size(), "number of entries read");
    size_t i = 0;
    for (const ViewFileEntry_Impl& r : rViews) {
        Check(r.aViewPath.ToStd() == aExpected[i].aPath, "an entry's path");
        Check(r.aViewInfo.ToStd() == aExpected[i].aInfo, "an entry's second string");
        ++i;
    }
    // A list that was read is answered from memory.
    Check(&aList.getViews() == &rViews && aList.getViews().size() == aExpected.size(),
          "a second reading");

    std::error_code ec;
    fs::remove(aCopy, ec);
    KelvaneConfigFile_Impl aWriter{String(aCopy)};
    aWriter.setViews(rViews);
    Check(aWriter.flush(), "writing the list into a new file");
    if (rViews.empty()) {
        Check(!fs::exists(aCopy, ec), "an empty list created a file");
    } else {
        KelvaneConfigFile_Impl aReader{String(aCopy)};
        Check(aReader.getViews() == rViews, "the list written reads back otherwise");
    }
    return 0;
}

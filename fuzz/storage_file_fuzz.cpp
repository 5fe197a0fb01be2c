// SPDX-License-Identifier: Apache-2.0
// Any file opened as a storage file: refused or read, never a crash. Opened
// for writing, it is refused without a change to the file, or a stream
// written into it is there when the file is opened again.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/store/store.h"

namespace {

using fuzzutil::Check;

constexpr char kWritten[] = "written by the fuzzer";

void ReadStreams(const std::string& rPath) {
    storeFileHandle hFile = nullptr;
    if (store_openFile(rPath.c_str(), store_AccessReadOnly, 1024, &hFile) != store_E_None) return;
    for (const char* pName : {".Views", "own.props"}) {
        storeStreamHandle hStream = nullptr;
        if (store_openStream(hFile, "/", pName, store_AccessReadOnly, &hStream) != store_E_None)
            continue;
        uint32_t nStreamSize = 0;
        if (store_getStreamSizeOf(&hStream, &nStreamSize) == store_E_None &&
            nStreamSize < (64u << 20)) {
            std::vector<char> aBuf(nStreamSize + 1);
            uint32_t nDone = 0;
            store_readStreamAt(&hStream, 0, aBuf.data(), nStreamSize + 1, &nDone);
            Check(nDone <= nStreamSize, "more bytes read than the stream holds");
        }
        store_releaseHandle(hStream);
    }
    store_releaseHandle(hFile);
}

void WriteOneStream(const std::string& rPath, std::string_view aBefore) {
    storeFileHandle hFile = nullptr;
    if (store_openFile(rPath.c_str(), store_AccessCreate, 1024, &hFile) != store_E_None) {
        Check(fuzzutil::ReadFile(rPath) == aBefore, "a file refused for writing changed");
        return;
    }
    // A file the library took may still fail to take a write (a damaged page
    // found only then); what must hold is that a write it reported is there.
    storeStreamHandle hStream = nullptr;
    bool bWritten = false;
    if (store_openStream(hFile, "/", "fuzz", store_AccessCreate, &hStream) == store_E_None) {
        uint32_t nDone = 0;
        bWritten =
            store_setStreamSizeOf(&hStream, 0) == store_E_None &&
            store_writeStreamAt(&hStream, 0, kWritten, sizeof kWritten, &nDone) == store_E_None &&
            nDone == sizeof kWritten;
        bWritten = store_releaseHandle(hStream) == store_E_None && bWritten;
    }
    bWritten = store_releaseHandle(hFile) == store_E_None && bWritten;
    if (!bWritten) return;

    Check(store_openFile(rPath.c_str(), store_AccessReadOnly, 1024, &hFile) == store_E_None,
          "a file written cannot be opened again");
    Check(store_openStream(hFile, "/", "fuzz", store_AccessReadOnly, &hStream) == store_E_None,
          "a stream written is missing");
    char aBuf[sizeof kWritten + 1] = {};
    uint32_t nDone = 0;
    Check(store_readStreamAt(&hStream, 0, aBuf, sizeof aBuf, &nDone) == store_E_None &&
              std::string_view(aBuf, nDone) == std::string_view(kWritten, sizeof kWritten),
          "a stream written reads back otherwise");
    store_releaseHandle(hStream);
    store_releaseHandle(hFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const std::string aPath = fuzzutil::ScratchDir("store") + "/file.scs";
    const std::string_view aInput(reinterpret_cast<const char*>(pData), nSize);
    fuzzutil::WriteFile(aPath, aInput);
    ReadStreams(aPath);
    WriteOneStream(aPath, aInput);
    return 0;
}

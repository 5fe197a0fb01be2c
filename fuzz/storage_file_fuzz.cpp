// Any file opened as a storage file: refused or read, never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/store/store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static std::string aPath = fuzzutil::ScratchDir("store") + "/file.scs";
    FILE* f = std::fopen(aPath.c_str(), "wb");
    if (!f) std::abort();
    if (nSize) std::fwrite(pData, 1, nSize, f);
    std::fclose(f);

    storeFileHandle hFile = nullptr;
    if (store_openFile(aPath.c_str(), store_AccessReadOnly, 1024, &hFile) != store_E_None) return 0;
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
            if (nDone > nStreamSize) std::abort();
        }
        store_releaseHandle(hStream);
    }
    store_releaseHandle(hFile);
    return 0;
}

// SPDX-License-Identifier: Apache-2.0
/* The storage interface used from C: a round trip through the wrappers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "platform/store/store.h"

// Writes one stream through the C wrappers, reopens the file read-only and checks its size, its
// bytes and the error codes for misuse. roundTrip does this on a path that main makes in a fresh
// directory. A failed CHECK prints the expression and returns 1 from roundTrip, so main still
// removes the file and directory and passes the 1 on as exit status.
#define CHECK(cond)                                                            \
    do {                                                                       \
        if (!(cond)) {                                                         \
            fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                          \
        }                                                                      \
    } while (0)

static int roundTrip(const char* path) {
    storeFileHandle hFile = 0;
    storeStreamHandle hStream = 0;
    storeStreamHandle hNone = 0;
    uint32_t nDone = 0;
    uint32_t nSize = 0;
    char aBuffer[16];

    CHECK(store_openFile(path, store_AccessCreate, 1024, &hFile) == store_E_None);
    CHECK(store_openStream(hFile, "/", ".Views", store_AccessCreate, &hStream) == store_E_None);
    // Starting at offset 2 leaves a gap that must read back as two zero bytes: 2 + 6 gives the
    // size of 8 checked below.
    CHECK(store_writeStreamAt(&hStream, 2, "from C", 6, &nDone) == store_E_None && nDone == 6);
    CHECK(store_flushStreamOf(&hStream) == store_E_None);
    CHECK(store_releaseHandle(hStream) == store_E_None);
    // The new file gets its name with the last release, so both handles must go before it is
    // reopened.
    CHECK(store_releaseHandle(hFile) == store_E_None);

    CHECK(store_openFile(path, store_AccessReadOnly, 1024, &hFile) == store_E_None);
    CHECK(store_openStream(hFile, "/", ".Views", store_AccessReadOnly, &hStream) == store_E_None);
    CHECK(store_getStreamSizeOf(&hStream, &nSize) == store_E_None && nSize == 8);
    CHECK(store_readStreamAt(&hStream, 0, aBuffer, sizeof aBuffer, &nDone) == store_E_None);
    CHECK(nDone == 8 && memcmp(aBuffer, "\0\0from C", 8) == 0);
    // Reading at the very end of the stream succeeds with nothing read.
    CHECK(store_readStreamAt(&hStream, 8, aBuffer, sizeof aBuffer, &nDone) == store_E_None);
    CHECK(nDone == 0);
    CHECK(store_writeStreamAt(&hStream, 0, "x", 1, &nDone) == store_E_AccessViolation);
    CHECK(store_setStreamSizeOf(&hNone, 0) == store_E_InvalidHandle);
    CHECK(store_readStream(0, 0, aBuffer, 1, &nDone) == store_E_InvalidHandle);
    CHECK(store_releaseHandle(hStream) == store_E_None);
    CHECK(store_releaseHandle(hFile) == store_E_None);
    // hFile still has its old value, which must no longer count as a handle.
    CHECK(store_releaseHandle(hFile) == store_E_InvalidHandle);
    return 0;
}

int main(void) {
    char aDir[] = "/tmp/tamstore-c-XXXXXX";
    char aPath[64];
    int nResult;
    if (mkdtemp(aDir) == NULL) return 1;
    snprintf(aPath, sizeof aPath, "%s/c.scs", aDir);
    nResult = roundTrip(aPath);
    unlink(aPath);
    rmdir(aDir);
    if (nResult == 0) printf("store C interface: ok\n");
    return nResult;
}

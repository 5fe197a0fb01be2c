// SPDX-License-Identifier: Apache-2.0
#include "tasks/views/storage_stream_handles_impl.h"

StorageStreamHandles_Impl::StorageStreamHandles_Impl(const String& rFilePath,
                                                     const char* pStreamName,
                                                     uint32_t nAccessMode) {
    storeFileHandle hFile = nullptr;
    if (store_openFile(rFilePath.GetBuffer(), nAccessMode, 1024, &hFile) != store_E_None) return;
    pFile = hFile;
    storeStreamHandle hStream = nullptr;
    if (store_openStream(pFile, "/", pStreamName, nAccessMode, &hStream) != store_E_None) return;
    pStream = hStream;
}

StorageStreamHandles_Impl::~StorageStreamHandles_Impl() {
    if (pStream) store_releaseHandle(pStream);
    if (pFile) store_releaseHandle(pFile);
}

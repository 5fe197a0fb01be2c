// SPDX-License-Identifier: Apache-2.0
// StorageStreamHandles_Impl: a storage file and one stream in its directory
// "/", opened together with one access mode (3 read, 1 create).
//
// Whatever was obtained is released when the object is destroyed, the stream
// handle before the file handle; a StorageStream_Impl built on getStream()
// must be destroyed first. When either open fails, isOpen() is false and
// nothing stays open.
#ifndef TAM_TASKS_VIEWS_STORAGE_STREAM_HANDLES_IMPL_H
#define TAM_TASKS_VIEWS_STORAGE_STREAM_HANDLES_IMPL_H

#include <cstdint>

#include "platform/store/store.h"
#include "platform/string.h"

class StorageStreamHandles_Impl {
public:
    StorageStreamHandles_Impl(const String& rFilePath, const char* pStreamName,
                              uint32_t nAccessMode);
    ~StorageStreamHandles_Impl();
    StorageStreamHandles_Impl(const StorageStreamHandles_Impl&) = delete;
    StorageStreamHandles_Impl& operator=(const StorageStreamHandles_Impl&) = delete;

    bool isOpen() const { return pStream != nullptr; }
    storeStreamHandle getStream() const { return pStream; }

private:
    storeFileHandle pFile = nullptr;
    storeStreamHandle pStream = nullptr;
};

#endif

// SPDX-License-Identifier: Apache-2.0
// StorageStream_Impl: one stream of a storage file, read and written through
// BxStream (little-endian integers, a 4096-byte buffer, writable).
//
// It holds its own reference on the stream handle (0: none, which reads and
// writes nothing). The caller keeps the file and stream open while the
// adapter lives; the destructor hands buffered output to the stream, flushes
// it and releases the adapter's reference. Storage error codes are not
// passed on: a failed read or write only moves fewer bytes.
#ifndef TAM_TASKS_VIEWS_STORAGE_STREAM_IMPL_H
#define TAM_TASKS_VIEWS_STORAGE_STREAM_IMPL_H

#include <cstdint>

#include "platform/bx_stream.h"
#include "platform/store/store.h"

class StorageStream_Impl : public BxStream {
public:
    explicit StorageStream_Impl(storeStreamHandle hStream);
    ~StorageStream_Impl() override;

protected:
    uint32_t GetData(char* pData, uint32_t nSize) override;
    uint32_t PutData(const char* pData, uint32_t nSize) override;
    // Only remembers the position; the storage library is asked at the next
    // read or write.
    uint32_t SeekPos(uint32_t nPos) override;
    void FlushData() override;
    void SetSize(uint32_t nSize) override;

private:
    storeStreamHandle pHandle;
    uint32_t nPosition;
};

#endif

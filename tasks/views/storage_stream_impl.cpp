// SPDX-License-Identifier: Apache-2.0
#include "tasks/views/storage_stream_impl.h"

StorageStream_Impl::StorageStream_Impl(storeStreamHandle hStream) : pHandle(hStream), nPosition(0) {
    if (pHandle) store_acquireHandle(pHandle);
    bIsWritable = true;
    SetBufferSize(4096);
    // The streams are little-endian whatever the machine.
    SetNumberFormatInt(NUMBERFORMAT_INT_LITTLEENDIAN);
}

StorageStream_Impl::~StorageStream_Impl() {
    // Here, not in the base: only while this object is whole does the base's
    // flush reach our PutData.
    Flush();
    if (pHandle) store_releaseHandle(pHandle);
}

uint32_t StorageStream_Impl::GetData(char* pData, uint32_t nSize) {
    uint32_t nDone = 0;
    store_readStreamAt(&pHandle, nPosition, pData, nSize, &nDone);
    nPosition += nDone;
    return nDone;
}

uint32_t StorageStream_Impl::PutData(const char* pData, uint32_t nSize) {
    uint32_t nDone = 0;
    store_writeStreamAt(&pHandle, nPosition, pData, nSize, &nDone);
    nPosition += nDone;
    return nDone;
}

uint32_t StorageStream_Impl::SeekPos(uint32_t nPos) {
    nPosition = nPos;
    return nPosition;
}

void StorageStream_Impl::FlushData() {
    store_flushStreamOf(&pHandle);
}

void StorageStream_Impl::SetSize(uint32_t nSize) {
    store_setStreamSizeOf(&pHandle, nSize);
}

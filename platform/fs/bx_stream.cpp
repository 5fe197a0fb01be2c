// SPDX-License-Identifier: Apache-2.0
#include "platform/bx_stream.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

BxStream::BxStream() = default;
BxStream::~BxStream() = default;

// The raw layer's defaults transfer nothing: on them a non-empty Read returns 0 and sets bEof, and
// bytes that Write sends down end in BXSTREAM_ERR_WRITE.
uint32_t BxStream::GetData(char*, uint32_t) {
    return 0;
}
uint32_t BxStream::PutData(const char*, uint32_t) {
    return 0;
}
// Echoing the position counts as a successful seek, since RawRead and RawWrite compare the result
// with what they asked for.
uint32_t BxStream::SeekPos(uint32_t nPos) {
    return nPos;
}
void BxStream::FlushData() {}
void BxStream::SetSize(uint32_t) {}

// Since SetError keeps the first error, a later one can only be recorded after this call.
void BxStream::ResetError() {
    nError = BXSTREAM_OK;
    bEof = false;
}
uint16_t BxStream::IsA() const {
    return ID_BXSTREAM;
}
void BxStream::AddMark(uint32_t) {}
void BxStream::RemoveMark(uint32_t) {}

void BxStream::SetError(BxStreamError nErr) {
    // The first error is the one worth knowing; later ones follow from it.
    if (nError == BXSTREAM_OK) nError = nErr;
}

// nRawPos is where the raw layer stands, which may differ from the caller's position while data is
// buffered. SeekPos is called only when the two disagree, so sequential reads cost no seek; a seek
// that lands elsewhere reads nothing.
uint32_t BxStream::RawRead(uint32_t nPos, char* pData, uint32_t nSize) {
    if (nRawPos != nPos) {
        nRawPos = SeekPos(nPos);
        if (nRawPos != nPos) return 0;
    }
    // A raw layer that claims more than it was asked for must not make us
    // read past the caller's buffer.
    uint32_t nDone = std::min(GetData(pData, nSize), nSize);
    nRawPos += nDone;
    return nDone;
}

uint32_t BxStream::RawWrite(uint32_t nPos, const char* pData, uint32_t nSize) {
    if (nRawPos != nPos) {
        nRawPos = SeekPos(nPos);
        if (nRawPos != nPos) return 0;
    }
    uint32_t nDone = std::min(PutData(pData, nSize), nSize);
    nRawPos += nDone;
    return nDone;
}

// Writes out pending bytes, or drops what was read ahead, and leaves nBufFilePos at the caller's
// position. With a read buffer starting at 100, 50 bytes long and 10 consumed, it becomes 110; the
// raw layer still stands at 150, so the next raw access seeks back.
void BxStream::SyncBuffer() {
    if (eMode == BufMode::Writing && nBufLen > 0) {
        uint32_t nDone = RawWrite(nBufFilePos, aBuffer.data(), nBufLen);
        if (nDone < nBufLen) SetError(BXSTREAM_ERR_WRITE);
    }
    nBufFilePos += nBufPos;
    nBufLen = nBufPos = 0;
    eMode = BufMode::None;
}

uint32_t BxStream::Read(void* pData, uint32_t nSize) {
    if (nSize == 0) return 0;
    char* pOut = static_cast<char*>(pData);
    if (eMode == BufMode::Writing) SyncBuffer();
    const uint32_t nBufSize = static_cast<uint32_t>(aBuffer.size());
    uint32_t nDone = 0;
    while (nDone < nSize) {
        if (eMode == BufMode::Reading && nBufPos < nBufLen) {
            uint32_t n = std::min(nSize - nDone, nBufLen - nBufPos);
            std::memcpy(pOut + nDone, aBuffer.data() + nBufPos, n);
            nBufPos += n;
            nDone += n;
            continue;
        }
        // Fetched before the buffer is emptied, because nBufFilePos has to move from the start of
        // the old buffer to the next byte wanted.
        const uint32_t nPos = Tell();
        nBufFilePos = nPos;
        nBufLen = nBufPos = 0;
        eMode = BufMode::None;
        const uint32_t nLeft = nSize - nDone;
        if (nLeft >= nBufSize) {
            // A block at least as large as the buffer goes through directly
            // rather than being copied twice.
            uint32_t nGot = RawRead(nPos, pOut + nDone, nLeft);
            nBufFilePos += nGot;
            nDone += nGot;
            // A direct read is tried once, so a short one ends the call and sets bEof; buffered
            // refills go on until the raw layer gives 0.
            break;
        }
        uint32_t nGot = RawRead(nPos, aBuffer.data(), nBufSize);
        if (nGot == 0) break;
        nBufLen = nGot;
        eMode = BufMode::Reading;
    }
    // Reading exactly up to the end does not set bEof; only asking for more does. A short read
    // records no error.
    if (nDone < nSize) bEof = true;
    return nDone;
}

uint32_t BxStream::Write(const void* pData, uint32_t nSize) {
    if (!bIsWritable) {
        SetError(BXSTREAM_ERR_ACCESS);
        return 0;
    }
    if (nSize == 0) return 0;
    const char* pIn = static_cast<const char*>(pData);
    if (eMode == BufMode::Reading) SyncBuffer();
    const uint32_t nBufSize = static_cast<uint32_t>(aBuffer.size());
    if (nSize >= nBufSize) {
        // Bytes buffered earlier must reach the raw layer before this block to keep their order,
        // and nBufFilePos must be past them.
        SyncBuffer();
        uint32_t nDone = RawWrite(nBufFilePos, pIn, nSize);
        nBufFilePos += nDone;
        if (nDone < nSize) SetError(BXSTREAM_ERR_WRITE);
        return nDone;
    }
    // With a buffer of 1024 bytes holding 1000, a write of 100 sends the 1000 out first and then
    // starts the buffer afresh.
    if (nBufLen + nSize > nBufSize) SyncBuffer();
    std::memcpy(aBuffer.data() + nBufLen, pIn, nSize);
    nBufLen += nSize;
    // Keeping nBufPos at the end of the pending bytes lets SyncBuffer advance the position past
    // them. Their write errors surface only at that later sync, not in this call's result.
    nBufPos = nBufLen;
    eMode = BufMode::Writing;
    return nSize;
}

uint32_t BxStream::Seek(uint32_t nPos) {
    bEof = false;
    // Within what has been read already: no need to ask the raw layer.
    if (eMode == BufMode::Reading && nPos >= nBufFilePos && nPos - nBufFilePos <= nBufLen) {
        // The end of the buffer counts as inside: one starting at 100 with 50 bytes serves
        // positions 100 to 150, and at 150 the next Read refills.
        nBufPos = nPos - nBufFilePos;
        return nPos;
    }
    SyncBuffer();
    // The raw layer may land elsewhere than asked, so its answer becomes the stream's position and
    // the return value.
    nRawPos = SeekPos(nPos);
    nBufFilePos = nRawPos;
    return nRawPos;
}

void BxStream::Flush() {
    SyncBuffer();
    FlushData();
}

void BxStream::SetStreamSize(uint32_t nSize) {
    // Pending bytes go out first, so that the new size applies to a stream that already has them.
    SyncBuffer();
    SetSize(nSize);
}

void BxStream::SetBufferSize(uint16_t nSize) {
    // The old buffer is thrown away below, so its pending bytes must be written first. With size 0
    // every non-empty Read and Write goes straight to the raw layer.
    SyncBuffer();
    std::vector<char>(nSize).swap(aBuffer);
}

void BxStream::SetNumberFormatInt(uint16_t nFormat) {
    if (nFormat == NUMBERFORMAT_INT_LITTLEENDIAN || nFormat == NUMBERFORMAT_INT_BIGENDIAN)
        nNumberFormatInt = nFormat;
}

// False on a short read; the number operators then leave their target unchanged, though the bytes
// that were read are consumed.
bool BxStream::ReadInt(uint8_t* pBytes, unsigned nBytes) {
    return Read(pBytes, nBytes) == nBytes;
}

// nBytes may be at most 4, the size of aBytes. The value 0x1234 in two bytes goes out as 34 12 in
// little endian and 12 34 in big endian.
void BxStream::WriteInt(uint32_t nValue, unsigned nBytes) {
    uint8_t aBytes[4];
    for (unsigned i = 0; i < nBytes; ++i) {
        unsigned nShift = nNumberFormatInt == NUMBERFORMAT_INT_LITTLEENDIAN ? i : nBytes - 1 - i;
        aBytes[i] = static_cast<uint8_t>(nValue >> (8 * nShift));
    }
    Write(aBytes, nBytes);
}

namespace {
uint32_t Compose(const uint8_t* pBytes, unsigned nBytes, bool bLittle) {
    uint32_t n = 0;
    for (unsigned i = 0; i < nBytes; ++i) {
        unsigned nShift = bLittle ? i : nBytes - 1 - i;
        // Widened before the shift, as a byte promoted to int could overflow it when shifted by
        // 24.
        n |= uint32_t(pBytes[i]) << (8 * nShift);
    }
    return n;
}
}  // namespace

BxStream& BxStream::operator>>(uint8_t& rValue) {
    uint8_t a[1];
    if (ReadInt(a, 1)) rValue = a[0];
    return *this;
}
BxStream& BxStream::operator>>(uint16_t& rValue) {
    uint8_t a[2];
    if (ReadInt(a, 2))
        rValue =
            static_cast<uint16_t>(Compose(a, 2, nNumberFormatInt == NUMBERFORMAT_INT_LITTLEENDIAN));
    return *this;
}
BxStream& BxStream::operator>>(uint32_t& rValue) {
    uint8_t a[4];
    if (ReadInt(a, 4)) rValue = Compose(a, 4, nNumberFormatInt == NUMBERFORMAT_INT_LITTLEENDIAN);
    return *this;
}

// Reads a two-byte length in the current number format, then that many bytes. Unlike the number
// operators, a failure empties the target instead of leaving it alone.
BxStream& BxStream::operator>>(String& rValue) {
    uint16_t nLen = 0;
    uint8_t a[2];
    if (!ReadInt(a, 2)) {
        rValue = String();
        return *this;
    }
    nLen = static_cast<uint16_t>(Compose(a, 2, nNumberFormatInt == NUMBERFORMAT_INT_LITTLEENDIAN));
    if (nLen == 0) {
        rValue = String();
        return *this;
    }
    // Most strings lie whole in the buffer: take them from there.
    if (eMode == BufMode::Reading && nBufLen - nBufPos >= nLen) {
        rValue = String(std::string_view(aBuffer.data() + nBufPos, nLen));
        nBufPos += nLen;
        return *this;
    }
    std::string aText(nLen, '\0');
    // Read joins the part still buffered with what follows; a text cut short is dropped whole.
    if (Read(aText.data(), nLen) != nLen) {
        rValue = String();
        return *this;
    }
    rValue = String(std::string_view(aText));
    return *this;
}

BxStream& BxStream::operator<<(uint8_t nValue) {
    WriteInt(nValue, 1);
    return *this;
}
BxStream& BxStream::operator<<(uint16_t nValue) {
    WriteInt(nValue, 2);
    return *this;
}
BxStream& BxStream::operator<<(uint32_t nValue) {
    WriteInt(nValue, 4);
    return *this;
}
// The counterpart of the reading operator: a two-byte length, then the bytes without a terminator.
// Both sides must use the same number format.
BxStream& BxStream::operator<<(const String& rValue) {
    WriteInt(rValue.Len(), 2);
    Write(rValue.GetBuffer(), rValue.Len());
    return *this;
}

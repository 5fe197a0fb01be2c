// SPDX-License-Identifier: Apache-2.0
// BxStream: a buffered byte stream over raw operations that a derived class
// supplies (GetData, PutData, SeekPos, FlushData, SetSize).
//
// The base does all formatted transfer: 8-, 16- and 32-bit unsigned integers
// in the selected byte order, strings as a 16-bit length followed by that many
// bytes, raw block reads and writes, seeks. Data move through one buffer of
// SetBufferSize bytes (none by default), so the raw layer sees blocks of at
// most that size, except for blocks larger than the buffer, which go through
// directly.
//
// Errors never throw. A read that ends early sets the end-of-stream state
// (IsEof); a refused or short write sets an error code (GetError). Either
// makes Good() false until ResetError(); formatted input leaves its target
// unchanged (strings: empty) when the bytes were not all there.
//
// The base cannot flush through a derived class's PutData once that class is
// destroyed: a derived class that writes must call Flush() in its own
// destructor.
#ifndef TAM_PLATFORM_BX_STREAM_H
#define TAM_PLATFORM_BX_STREAM_H

#include <cstdint>
#include <vector>

#include "platform/export.h"
#include "platform/string.h"

// Byte orders for SetNumberFormatInt.
inline constexpr uint16_t NUMBERFORMAT_INT_BIGENDIAN = 0x0000;
inline constexpr uint16_t NUMBERFORMAT_INT_LITTLEENDIAN = 0xFFFF;

// Error codes of GetError.
using BxStreamError = uint32_t;
inline constexpr BxStreamError BXSTREAM_OK = 0;
inline constexpr BxStreamError BXSTREAM_ERR_ACCESS = 1;  // write on a stream not writable
inline constexpr BxStreamError BXSTREAM_ERR_WRITE = 2;   // the raw layer took fewer bytes

// Type identifier of IsA.
inline constexpr uint16_t ID_BXSTREAM = 1;

class TAM_PLATFORM_API BxStream {
public:
    // Unbuffered, big-endian integers, not writable, at position 0.
    BxStream();
    BxStream(const BxStream&) = delete;
    BxStream& operator=(const BxStream&) = delete;

protected:
    // The raw operations. GetData/PutData move up to nSize bytes at the raw
    // position (set by the last SeekPos, advanced by each call) and return
    // how many moved. SeekPos returns the position now in force. The base's
    // versions are those of an empty stream that takes nothing.
    virtual uint32_t GetData(char* pData, uint32_t nSize);
    virtual uint32_t PutData(const char* pData, uint32_t nSize);
    virtual uint32_t SeekPos(uint32_t nPos);
    virtual void FlushData();
    virtual void SetSize(uint32_t nSize);

public:
    virtual ~BxStream();

    // Clears the error code and the end-of-stream state.
    virtual void ResetError();
    virtual uint16_t IsA() const;
    // Marks name positions that a reader will seek back to. This stream
    // seeks freely, so it keeps nothing for them.
    virtual void AddMark(uint32_t nPos);
    virtual void RemoveMark(uint32_t nPos);

    BxStream& operator>>(uint8_t& rValue);
    BxStream& operator>>(uint16_t& rValue);
    BxStream& operator>>(uint32_t& rValue);
    // A 16-bit length, then the bytes. A length of 0xFFFF is read whole but
    // kept as the longest String (STRING_MAXLEN).
    BxStream& operator>>(String& rValue);

    BxStream& operator<<(uint8_t nValue);
    BxStream& operator<<(uint16_t nValue);
    BxStream& operator<<(uint32_t nValue);
    BxStream& operator<<(const String& rValue);

    // Reads up to nSize bytes; returns how many were read (fewer only at the
    // end of the stream, which then sets IsEof).
    uint32_t Read(void* pData, uint32_t nSize);
    // Writes nSize bytes; returns how many were accepted. Buffered bytes
    // count as accepted; a raw layer that takes fewer later sets an error.
    uint32_t Write(const void* pData, uint32_t nSize);
    // Writes out what is buffered, then seeks. Returns the new position and
    // clears the end-of-stream state.
    uint32_t Seek(uint32_t nPos);
    uint32_t Tell() const { return nBufFilePos + nBufPos; }
    // Hands buffered output to PutData, then calls FlushData.
    void Flush();
    // Writes out what is buffered, then changes the stream's length.
    void SetStreamSize(uint32_t nSize);

    // 0 makes the stream unbuffered. What is buffered is written out first.
    void SetBufferSize(uint16_t nSize);
    uint16_t GetBufferSize() const { return static_cast<uint16_t>(aBuffer.size()); }
    // NUMBERFORMAT_INT_LITTLEENDIAN or NUMBERFORMAT_INT_BIGENDIAN; other
    // values are ignored.
    void SetNumberFormatInt(uint16_t nFormat);
    uint16_t GetNumberFormatInt() const { return nNumberFormatInt; }

    BxStreamError GetError() const { return nError; }
    bool IsEof() const { return bEof; }
    bool Good() const { return nError == BXSTREAM_OK && !bEof; }
    bool IsWritable() const { return bIsWritable; }

protected:
    void SetError(BxStreamError nErr);

    // Whether Write is permitted; a derived class that writes sets it.
    bool bIsWritable = false;

private:
    enum class BufMode : uint8_t { None, Reading, Writing };

    // Writes out buffered output, or drops buffered input; the logical
    // position stays where it is.
    void SyncBuffer();
    uint32_t RawRead(uint32_t nPos, char* pData, uint32_t nSize);
    uint32_t RawWrite(uint32_t nPos, const char* pData, uint32_t nSize);
    bool ReadInt(uint8_t* pBytes, unsigned nBytes);
    void WriteInt(uint32_t nValue, unsigned nBytes);

    std::vector<char> aBuffer;
    uint32_t nBufFilePos = 0;  // stream position of aBuffer[0]
    uint32_t nBufLen = 0;      // valid bytes in the buffer
    uint32_t nBufPos = 0;      // the logical position, relative to nBufFilePos
    uint32_t nRawPos = 0;      // where the raw layer stands
    BufMode eMode = BufMode::None;
    uint16_t nNumberFormatInt = NUMBERFORMAT_INT_BIGENDIAN;
    BxStreamError nError = BXSTREAM_OK;
    bool bEof = false;
};

#endif

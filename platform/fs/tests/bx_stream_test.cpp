// SPDX-License-Identifier: Apache-2.0
// BxStream over a memory-backed raw layer that records every raw call.
#include "platform/bx_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how BxStream encodes integers and length-prefixed strings, buffers, seeks and reports
// errors, by running it over a raw layer that lives in memory. A call on the stream passes through
// its buffer and arrives at the overrides of MemoryStream, which work on aData and log a RawCall
// in aCalls. The tests then compare aData for the bytes and aCalls for the number, size and order
// of the raw calls. Written bytes may wait in the buffer, so aData shows the whole output only
// once the stream has been flushed.
struct RawCall {
    char cKind;  // 'G'et, 'P'ut, 'S'eek, 'F'lush, 'Z' set size
    // For 'G', 'P' and 'F' the raw position before the call; for 'S' the position asked for, and
    // for 'Z' the new size.
    uint32_t nPos;
    uint32_t nSize;
};

// Holds its bytes in a string; an optional limit makes writes fall short.
class MemoryStream : public BxStream {
public:
    explicit MemoryStream(std::string aInit = {}, bool bWritable = true) : aData(std::move(aInit)) {
        bIsWritable = bWritable;
    }
    // Flushes here, while the overrides below can still be reached: once the base destructor runs,
    // virtual calls no longer arrive in this class.
    ~MemoryStream() override { Flush(); }

    std::string aData;
    std::vector<RawCall> aCalls;
    // A budget for the stream's whole life, not for one call: each PutData takes what it accepted
    // off it, and at 0 nothing more is accepted.
    uint32_t nPutLimit = UINT32_MAX;  // bytes PutData accepts in all

protected:
    uint32_t GetData(char* pData, uint32_t nSize) override {
        aCalls.push_back({'G', nPos, nSize});
        uint32_t n = 0;
        // The test against the size comes first because a seek may leave nPos past the end, where
        // the unsigned subtraction would wrap to a huge count.
        if (nPos < aData.size()) n = std::min<uint32_t>(nSize, uint32_t(aData.size()) - nPos);
        // Skipped for n == 0, since std::string::copy throws when the position lies past the end.
        if (n) aData.copy(pData, n, nPos);
        nPos += n;
        return n;
    }
    uint32_t PutData(const char* pData, uint32_t nSize) override {
        aCalls.push_back({'P', nPos, nSize});
        uint32_t n = std::min(nSize, nPutLimit);
        nPutLimit -= n;
        // A put past the end fills the gap with zero bytes. The sum is taken in size_t so that it
        // cannot wrap at 32 bits.
        if (aData.size() < size_t(nPos) + n) aData.resize(size_t(nPos) + n, '\0');
        aData.replace(nPos, n, pData, n);
        nPos += n;
        return n;
    }
    // Accepts any position, also one past the end, and leaves it to the next GetData to return 0
    // there.
    uint32_t SeekPos(uint32_t nNewPos) override {
        aCalls.push_back({'S', nNewPos, 0});
        return nPos = nNewPos;
    }
    void FlushData() override { aCalls.push_back({'F', nPos, 0}); }
    void SetSize(uint32_t nSize) override {
        aCalls.push_back({'Z', nSize, 0});
        aData.resize(nSize);
    }

private:
    // The raw position, which runs ahead of the stream's own after a buffered read: one byte read
    // through a buffer of 8 leaves this at 8 and the stream at 1.
    uint32_t nPos = 0;
};

// Writes 4 + 2 + 1 bytes with no padding between them, then reads the same 7 bytes back, so both
// directions are held to one fixed layout and not merely to each other.
TEST(BxStream, IntegersInBothByteOrders) {
    struct Case {
        uint16_t nFormat;
        std::string aBytes;
    };
    for (const Case& c :
         {Case{NUMBERFORMAT_INT_LITTLEENDIAN, std::string("\x04\x03\x02\x01\x06\x05\x07", 7)},
          Case{NUMBERFORMAT_INT_BIGENDIAN, std::string("\x01\x02\x03\x04\x05\x06\x07", 7)}}) {
        MemoryStream aOut;
        aOut.SetNumberFormatInt(c.nFormat);
        aOut << uint32_t(0x01020304) << uint16_t(0x0506) << uint8_t(7);
        aOut.Flush();
        EXPECT_EQ(aOut.aData, c.aBytes) << c.nFormat;

        MemoryStream aIn(c.aBytes);
        aIn.SetNumberFormatInt(c.nFormat);
        uint32_t n32 = 0;
        uint16_t n16 = 0;
        uint8_t n8 = 0;
        aIn >> n32 >> n16 >> n8;
        EXPECT_EQ(n32, 0x01020304u);
        EXPECT_EQ(n16, 0x0506u);
        EXPECT_EQ(n8, 7u);
        EXPECT_TRUE(aIn.Good());
    }
}

TEST(BxStream, BigEndianUntilToldOtherwiseAndUnknownFormatsIgnored) {
    MemoryStream aOut;
    aOut.SetNumberFormatInt(0x1234);
    EXPECT_EQ(aOut.GetNumberFormatInt(), NUMBERFORMAT_INT_BIGENDIAN);
    // The unknown format must have left big-endian order in force, so 1 comes out as 00 01.
    aOut << uint16_t(1);
    aOut.Flush();
    EXPECT_EQ(aOut.aData, std::string("\0\1", 2));
}

TEST(BxStream, StringsAreLengthAndBytes) {
    MemoryStream aOut;
    aOut.SetNumberFormatInt(NUMBERFORMAT_INT_LITTLEENDIAN);
    // Smaller than the 300-byte string, so its bytes have to cross the buffer's end both in
    // writing and in reading.
    aOut.SetBufferSize(16);
    String aWithNul(std::string_view("a\0b", 3));
    aOut << String("abc") << String() << aWithNul << String(std::string(300, 'x'));
    aOut.Flush();
    // Each string is a 16-bit length and its bytes, with no terminator. The first three take 5 + 2
    // + 5 = 12 bytes, given as a count because the literal holds NULs; 300 is 0x012C, hence 2C 01
    // in little-endian order.
    std::string aExpect =
        std::string("\3\0abc\0\0\3\0a\0b", 12) + "\x2c\x01" + std::string(300, 'x');
    EXPECT_EQ(aOut.aData, aExpect);

    MemoryStream aIn(aExpect);
    aIn.SetNumberFormatInt(NUMBERFORMAT_INT_LITTLEENDIAN);
    aIn.SetBufferSize(16);
    String a, b, c, d;
    aIn >> a >> b >> c >> d;
    EXPECT_EQ(a, String("abc"));
    EXPECT_TRUE(b.IsEmpty());
    EXPECT_EQ(c, aWithNul);
    EXPECT_EQ(d.ToStd(), std::string(300, 'x'));
    EXPECT_TRUE(aIn.Good());
}

TEST(BxStream, ShortInputLeavesTargetsAloneAndSetsEof) {
    struct Case {
        std::string aBytes;
        const char* pWhat;
    };
    // Buffered and unbuffered reads must agree.
    for (uint16_t nBuf : {0, 4, 4096}) {
        for (const Case& c : {Case{"", "empty"}, Case{std::string("\x05", 1), "half a length"},
                              Case{std::string("\x05\x00"
                                               "abcd",
                                               6),
                                   "string runs past the end"},
                              Case{std::string("\xff\xff"
                                               "ab",
                                               4),
                                   "0xFFFF length, 2 bytes"}}) {
            MemoryStream aIn(c.aBytes);
            aIn.SetNumberFormatInt(NUMBERFORMAT_INT_LITTLEENDIAN);
            aIn.SetBufferSize(nBuf);
            // Starts non-empty to show that a failed string read empties its target, whereas the
            // integer further down keeps its old value.
            String aStr("keep");
            aIn >> aStr;
            EXPECT_TRUE(aStr.IsEmpty()) << c.pWhat << " buffer " << nBuf;
            EXPECT_TRUE(aIn.IsEof()) << c.pWhat;
            EXPECT_FALSE(aIn.Good()) << c.pWhat;
        }
        // Three bytes for a four-byte integer: the read must fail as a whole and not store a
        // partial value over the 42.
        MemoryStream aIn(std::string("\1\2\3", 3));
        aIn.SetBufferSize(nBuf);
        uint32_t n = 42;
        aIn >> n;
        EXPECT_EQ(n, 42u);
        EXPECT_TRUE(aIn.IsEof());
        aIn.ResetError();
        EXPECT_TRUE(aIn.Good());
    }
}

// The length 0xFFFF has to be consumed in full, whatever the string keeps of it. If bytes were
// left behind, the next length would be read from the 'q's and not from 01 00.
TEST(BxStream, LongestLengthIsReadWholeAndKeptAsLongestString) {
    std::string aBytes =
        std::string("\xff\xff", 2) + std::string(0xFFFF, 'q') + std::string("\x01\x00Z", 3);
    MemoryStream aIn(aBytes);
    aIn.SetNumberFormatInt(NUMBERFORMAT_INT_LITTLEENDIAN);
    aIn.SetBufferSize(4096);
    String aLong, aNext;
    aIn >> aLong >> aNext;
    EXPECT_EQ(aLong.Len(), STRING_MAXLEN);
    EXPECT_EQ(aNext, String("Z"));  // the stream stays in step
}

TEST(BxStream, RawLayerSeesBlocksOfAtMostTheBufferSize) {
    std::string aBytes;
    for (int i = 0; i < 1000; ++i) aBytes += std::string("\x04\x00path", 6);
    MemoryStream aIn(aBytes);
    aIn.SetNumberFormatInt(NUMBERFORMAT_INT_LITTLEENDIAN);
    aIn.SetBufferSize(512);
    String a;
    for (int i = 0; i < 1000; ++i) aIn >> a;
    EXPECT_EQ(a, String("path"));
    size_t nGets = 0;
    for (const RawCall& r : aIn.aCalls)
        if (r.cKind == 'G') {
            ++nGets;
            EXPECT_LE(r.nSize, 512u);
        }
    // 6000 bytes in blocks of 512 need 12 reads; 6000 / 512 + 2 is 13, which leaves room for one
    // extra call but not for one call per string.
    EXPECT_LE(nGets, aBytes.size() / 512 + 2);

    MemoryStream aOut;
    aOut.SetBufferSize(512);
    for (int i = 0; i < 1000; ++i) aOut << String("path");
    aOut.Flush();
    EXPECT_EQ(aOut.aData.size(), 6000u);
    size_t nPuts = 0;
    for (const RawCall& r : aOut.aCalls)
        if (r.cKind == 'P') {
            ++nPuts;
            EXPECT_LE(r.nSize, 512u);
        }
    EXPECT_LE(nPuts, 6000u / 512 + 2);
}

TEST(BxStream, ReadAcrossBufferAndLargeBlocksDirect) {
    std::string aBytes;
    // The cast wraps after 255, so bytes 256 to 299 repeat the values 0 to 43.
    for (int i = 0; i < 300; ++i) aBytes += static_cast<char>(i);
    MemoryStream aIn(aBytes);
    aIn.SetBufferSize(64);
    char aBuf[300];
    EXPECT_EQ(aIn.Read(aBuf, 10), 10u);
    EXPECT_EQ(aIn.Read(aBuf + 10, 100), 100u);  // 54 from the buffer, 46 directly
    EXPECT_EQ(aIn.Read(aBuf + 110, 190), 190u);
    EXPECT_EQ(std::string(aBuf, 300), aBytes);
    EXPECT_TRUE(aIn.Good());
    // Reading exactly up to the end is no error; it takes one more read, which gets nothing, to
    // set the end-of-stream state. The position stays at 300.
    EXPECT_EQ(aIn.Read(aBuf, 1), 0u);
    EXPECT_TRUE(aIn.IsEof());
    EXPECT_EQ(aIn.Tell(), 300u);
}

TEST(BxStream, SeekWithinAndOutsideTheBuffer) {
    MemoryStream aIn("0123456789abcdef");
    aIn.SetBufferSize(8);
    char c = 0;
    aIn.Read(&c, 1);
    EXPECT_EQ(aIn.Seek(5), 5u);  // inside the buffered "01234567"
    aIn.Read(&c, 1);
    EXPECT_EQ(c, '5');
    // The buffer holds positions 0 to 7, so 12 needs a fresh read from the raw layer.
    EXPECT_EQ(aIn.Seek(12), 12u);
    aIn.Read(&c, 1);
    EXPECT_EQ(c, 'c');
    EXPECT_EQ(aIn.Seek(1000), 1000u);  // past the end: accepted
    EXPECT_EQ(aIn.Read(&c, 1), 0u);
    EXPECT_TRUE(aIn.IsEof());
    aIn.Seek(0);  // a seek clears the end-of-stream state
    EXPECT_TRUE(aIn.Good());
    aIn.Read(&c, 1);
    EXPECT_EQ(c, '0');
}

TEST(BxStream, FlushHandsBufferedOutputToPutDataThenFlushData) {
    MemoryStream aOut;
    aOut.SetBufferSize(64);
    aOut << String("hi");
    EXPECT_TRUE(aOut.aData.empty());  // still buffered
    aOut.Flush();
    // Fatal on failure, because the index size() - 2 below would wrap with fewer than two calls.
    ASSERT_GE(aOut.aCalls.size(), 2u);
    EXPECT_EQ(aOut.aCalls[aOut.aCalls.size() - 2].cKind, 'P');
    EXPECT_EQ(aOut.aCalls.back().cKind, 'F');
    EXPECT_EQ(aOut.aData, std::string("\0\2hi", 4));
}

// Traced on "abcdefgh": 'a' is read, "XY" replaces positions 2 and 3, 'e' is read at 4, and "Z"
// replaces position 5. Since a buffered read moves the raw position ahead, the text comes out
// right only if the stream moves the raw layer back before it puts.
TEST(BxStream, WriteAfterSeekAndReadThenWrite) {
    MemoryStream aS("abcdefgh");
    aS.SetBufferSize(4);
    char c;
    aS.Read(&c, 1);
    aS.Seek(2);
    aS.Write("XY", 2);
    aS.Read(&c, 1);  // reading after writing sees the written bytes' successor
    EXPECT_EQ(c, 'e');
    aS.Write("Z", 1);
    aS.Flush();
    EXPECT_EQ(aS.aData, "abXYeZgh");
}

TEST(BxStream, RefusedAndShortWritesSetErrors) {
    MemoryStream aRO("", false);
    EXPECT_EQ(aRO.Write("x", 1), 0u);
    EXPECT_EQ(aRO.GetError(), BXSTREAM_ERR_ACCESS);
    aRO.ResetError();
    EXPECT_EQ(aRO.GetError(), BXSTREAM_OK);

    MemoryStream aShort;
    // The string takes 7 bytes with its length, of which the raw layer accepts 00 05 'h'. The
    // shortfall can show only at the flush.
    aShort.nPutLimit = 3;
    aShort.SetBufferSize(16);
    aShort << String("hello");
    EXPECT_EQ(aShort.GetError(), BXSTREAM_OK);  // not yet handed over
    aShort.Flush();
    EXPECT_EQ(aShort.GetError(), BXSTREAM_ERR_WRITE);
    EXPECT_EQ(aShort.aData, std::string("\0\5h", 3));
}

TEST(BxStream, SetStreamSizeWritesOutFirst) {
    MemoryStream aS;
    aS.SetBufferSize(16);
    aS.Write("abcdef", 6);
    // The six buffered bytes must go out before the cut to 3; written afterwards, they would make
    // the stream longer again.
    aS.SetStreamSize(3);
    EXPECT_EQ(aS.aData, "abc");
    EXPECT_EQ(aS.aCalls.back().cKind, 'Z');
}

TEST(BxStream, DerivedDestructorFlushReachesRawLayer) {
    std::string aSeen;
    {
        struct Probe : MemoryStream {
            std::string* pOut;
            // The buffer keeps the single byte back, so nothing but the flush in the destructor
            // can bring it to aData.
            explicit Probe(std::string* p) : pOut(p) { SetBufferSize(64); }
            ~Probe() override {
                // aData is copied out right after the flush, as it is destroyed with the
                // MemoryStream part and could not be looked at after the block.
                Flush();
                *pOut = aData;
            }
        } aProbe(&aSeen);
        aProbe << uint8_t('k');
    }
    EXPECT_EQ(aSeen, "k");
}

TEST(BxStream, BaseIsAnEmptyStream) {
    BxStream aBase;
    char c;
    EXPECT_EQ(aBase.Read(&c, 1), 0u);
    EXPECT_TRUE(aBase.IsEof());
    EXPECT_EQ(aBase.IsA(), ID_BXSTREAM);
    EXPECT_FALSE(aBase.IsWritable());
    EXPECT_EQ(aBase.GetBufferSize(), 0u);
    // No expectation follows: the calls need only be possible on a stream with no raw layer.
    aBase.AddMark(0);
    aBase.RemoveMark(0);
}

}  // namespace

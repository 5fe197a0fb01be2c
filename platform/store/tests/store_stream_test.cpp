// SPDX-License-Identifier: Apache-2.0
// Contents of streams: what is written comes back, reads and writes at any
// offset, size changes, and streams of an existing file changed in place.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "platform/store/store.h"
#include "platform/store/tests/store_test_support.h"

namespace {

using storetest::Bytes;
using storetest::bytesOf;

// A new storage file with one writable stream "/" "s" open on it.
class OpenStream : public ::testing::Test {
protected:
    // A fatal failure here skips the test body, but TearDown still runs and finds whichever
    // handles were opened.
    void SetUp() override {
        path = dir / "f.store";
        ASSERT_EQ(store_openFile(path.c_str(), store_AccessCreate, 1024, &file), store_E_None);
        ASSERT_EQ(store_openStream(file, "/", "s", store_AccessCreate, &stream), store_E_None);
    }
    // The stream was opened on the file, so it is released first. The null checks cover a SetUp
    // that stopped partway.
    void TearDown() override {
        if (stream) {
            EXPECT_EQ(store_releaseHandle(stream), store_E_None);
        }
        if (file) {
            EXPECT_EQ(store_releaseHandle(file), store_E_None);
        }
    }
    // A short write fails here too, since the count must equal the text's length. The assertions
    // leave only this helper, so the calling test goes on after a failure.
    void write(uint32_t offset, const std::string& text) {
        uint32_t done = 0;
        ASSERT_EQ(store_writeStream(stream, offset, text.data(), static_cast<uint32_t>(text.size()),
                                    &done),
                  store_E_None);
        ASSERT_EQ(done, text.size());
    }
    // Reads through the writable handle that is still open, so tests see a change before any flush
    // or release. EXPECT is used because ASSERT can't be in a function that returns a value.
    Bytes contents() {
        Bytes out;
        EXPECT_EQ(storetest::readWhole(stream, out), store_E_None);
        return out;
    }

    storetest::TempDir dir;
    std::string path;
    storeFileHandle file = nullptr;
    storeStreamHandle stream = nullptr;
};

TEST(StoreRoundTrip, StreamsComeBackAfterReopen) {
    storetest::TempDir dir;
    const std::string path = dir / "round.store";
    Bytes binary(256);
    std::iota(binary.begin(), binary.end(), 0);  // every byte value, NUL included
    // The odd 17 bytes keep the size, 3145745, from being a multiple of any block size that is a
    // power of two, so the last piece is a partial one.
    Bytes big(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 31 + 7);
    const std::vector<storetest::StreamSpec> streams = {
        {"/", ".Views", bytesOf("views")},
        {"/", "own.props", binary},
        {"/sub/dir", ".Views", bytesOf("same name, other directory")},
        {"/", "empty", {}},
        {"/", "big", big},
    };
    ASSERT_EQ(storetest::makeStorage(path, streams), store_E_None);

    for (const auto& spec : streams) {
        Bytes back;
        ASSERT_EQ(storetest::readWhole(path, spec.directory, spec.name, back), store_E_None)
            << spec.directory << " " << spec.name;
        EXPECT_EQ(back, spec.data) << spec.directory << " " << spec.name;
    }
    Bytes none;
    EXPECT_EQ(storetest::readWhole(path, "/", "missing", none), store_E_NotExists);
    // ".Views" exists in "/" and in "/sub/dir", but an empty directory name stands for neither of
    // them.
    EXPECT_EQ(storetest::readWhole(path, "", ".Views", none), store_E_NotExists);
}

TEST(StoreRoundTrip, ExistingFileIsChangedInPlace) {
    storetest::TempDir dir;
    const std::string path = dir / "inplace.store";
    ASSERT_EQ(storetest::makeStorage(
                  path, {{"/", "keep", bytesOf("kept")}, {"/", "change", bytesOf("0123456789")}}),
              store_E_None);

    storeFileHandle file = nullptr;
    // Create access on a file that exists keeps its contents: "keep" is read back at the end.
    ASSERT_EQ(store_openFile(path.c_str(), store_AccessCreate, 1024, &file), store_E_None);
    storeStreamHandle change = nullptr, added = nullptr;
    ASSERT_EQ(store_openStream(file, "/", "change", store_AccessCreate, &change), store_E_None);
    uint32_t done = 0;
    // Replaces bytes 2 and 3 only. The stream keeps its ten bytes rather than ending where the
    // write ends.
    EXPECT_EQ(store_writeStream(change, 2, "AB", 2, &done), store_E_None);
    // A flush reaches the file while the handles are still open.
    EXPECT_EQ(store_flushStream(change), store_E_None);
    Bytes seen;
    // Reads by path, not through the open handles, so the bytes must have reached the file.
    EXPECT_EQ(storetest::readWhole(path, "/", "change", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("01AB456789"));

    ASSERT_EQ(store_openStream(file, "/", "added", store_AccessCreate, &added), store_E_None);
    EXPECT_EQ(store_writeStream(added, 0, "new", 3, &done), store_E_None);
    // Cuts "01AB456789" to "01AB". No flush follows, so the releases below have to bring this
    // change and the new stream to the file.
    EXPECT_EQ(store_setStreamSize(change, 4), store_E_None);
    EXPECT_EQ(store_releaseHandle(added), store_E_None);
    EXPECT_EQ(store_releaseHandle(change), store_E_None);
    EXPECT_EQ(store_releaseHandle(file), store_E_None);

    const std::vector<std::pair<std::string, std::string>> expected = {
        {"keep", "kept"}, {"change", "01AB"}, {"added", "new"}};
    for (const auto& [name, text] : expected) {
        EXPECT_EQ(storetest::readWhole(path, "/", name, seen), store_E_None) << name;
        EXPECT_EQ(seen, bytesOf(text)) << name;
    }
}

TEST_F(OpenStream, ReadsAtOrPastTheEndDoNothing) {
    write(0, "hello");
    char buffer[16];
    struct Case {
        uint32_t offset, bytes, done;
        const char* expected;
    };
    // The stream is 5 bytes long: a read of 16 at offset 3 gives 5 - 3 = 2 bytes, and offset 5 is
    // already the end. At 0xFFFFFFFF, offset plus 16 would wrap to 15 in 32 bits, yet the read
    // must still give nothing.
    const Case cases[] = {
        {0, 5, 5, "hello"}, {0, 16, 5, "hello"}, {3, 16, 2, "lo"},         {4, 1, 1, "o"},
        {5, 16, 0, ""},     {6, 16, 0, ""},      {0xFFFFFFFFu, 16, 0, ""}, {0, 0, 0, ""},
    };
    for (const Case& c : cases) {
        std::memset(buffer, '#', sizeof buffer);
        // A value no case expects, so the call must set the count even when it reads nothing.
        uint32_t done = 99;
        EXPECT_EQ(store_readStream(stream, c.offset, buffer, c.bytes, &done), store_E_None)
            << c.offset;
        EXPECT_EQ(done, c.done) << c.offset;
        EXPECT_EQ(std::string(buffer, done), c.expected) << c.offset;
        // The expected counts are at most 5, so this byte lies within the buffer and must still
        // hold the filler.
        EXPECT_EQ(buffer[done], '#') << "read beyond what it reported at " << c.offset;
    }
}

TEST_F(OpenStream, WritePastTheEndFillsTheGapWithZeros) {
    write(0, "abc");
    // The stream ends at 3, so bytes 3 to 5 become zeros and the size becomes 8.
    write(6, "xy");
    EXPECT_EQ(contents(), (Bytes{'a', 'b', 'c', 0, 0, 0, 'x', 'y'}));
    // Six bytes from offset 1 cover bytes 1 to 6. The 'y' at 7 stays, and so does the size of 8
    // checked below.
    write(1, "BCDEFG");  // overwrites and grows across the old end
    EXPECT_EQ(contents(), bytesOf("aBCDEFGy"));
    uint32_t size = 0;
    EXPECT_EQ(store_getStreamSize(stream, &size), store_E_None);
    EXPECT_EQ(size, 8u);
}

TEST_F(OpenStream, SetSizeCutsAndGrowsWithZeros) {
    write(0, "abcdef");
    EXPECT_EQ(store_setStreamSize(stream, 2), store_E_None);
    EXPECT_EQ(contents(), bytesOf("ab"));
    // The cut-off bytes do not come back when the stream grows again.
    EXPECT_EQ(store_setStreamSize(stream, 5), store_E_None);
    EXPECT_EQ(contents(), (Bytes{'a', 'b', 0, 0, 0}));
    // A stream cut to nothing still exists and reads as empty, without an error.
    EXPECT_EQ(store_setStreamSize(stream, 0), store_E_None);
    EXPECT_EQ(contents(), Bytes{});
}

TEST_F(OpenStream, GrowthBeyondTheLimitIsRefusedAndChangesNothing) {
    write(0, "abc");
    // Starts nonzero so that the refused write is seen to set it to 0.
    uint32_t done = 77;
    // Past 32-bit offsets, and past what one row of the database can hold.
    EXPECT_EQ(store_writeStream(stream, 0xFFFFFFFFu, "x", 1, &done), store_E_TooLarge);
    EXPECT_EQ(done, 0u);
    // 0xFFFFFFF0 + 18 is 2 past 32 bits; a sum kept in 32 bits would come out as 2 and look like a
    // small write.
    EXPECT_EQ(store_writeStream(stream, 0xFFFFFFF0u, "0123456789abcdefgh", 18, &done),
              store_E_TooLarge);
    // The end, 0x80000000, fits in 32 bits, so here it is the row's limit that refuses the write.
    EXPECT_EQ(store_writeStream(stream, 0x7FFFFFFFu, "x", 1, &done), store_E_TooLarge);
    EXPECT_EQ(store_setStreamSize(stream, 0xFFFFFFFFu), store_E_TooLarge);
    // A refused write leaves no zeros behind in the gap before its offset.
    EXPECT_EQ(contents(), bytesOf("abc"));
    // A zero-byte write anywhere is no growth.
    EXPECT_EQ(store_writeStream(stream, 0xFFFFFFFFu, "x", 0, &done), store_E_None);
    EXPECT_EQ(contents(), bytesOf("abc"));
}

TEST_F(OpenStream, SecondOpenSharesTheContents) {
    write(0, "first");
    storeStreamHandle reader = nullptr;
    ASSERT_EQ(store_openStream(file, "/", "s", store_AccessReadOnly, &reader), store_E_None);
    EXPECT_NE(reader, stream);
    Bytes seen;
    EXPECT_EQ(storetest::readWhole(reader, seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("first"));
    // Nothing is flushed between this write and the next read, yet the reader, opened earlier,
    // must see it.
    write(0, "FI");
    EXPECT_EQ(storetest::readWhole(reader, seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("FIrst"));
    // The reader's handle stays read-only although the stream is writable.
    uint32_t done = 0;
    EXPECT_EQ(store_writeStream(reader, 0, "x", 1, &done), store_E_AccessViolation);
    EXPECT_EQ(store_releaseHandle(reader), store_E_None);
}

TEST(StoreRoundTrip, CreatedStreamExistsEvenIfNeverWritten) {
    storetest::TempDir dir;
    const std::string path = dir / "f.store";
    storeFileHandle file = nullptr;
    storeStreamHandle stream = nullptr;
    ASSERT_EQ(store_openFile(path.c_str(), store_AccessCreate, 1024, &file), store_E_None);
    ASSERT_EQ(store_openStream(file, "/", "blank", store_AccessCreate, &stream), store_E_None);
    EXPECT_EQ(store_releaseHandle(stream), store_E_None);
    EXPECT_EQ(store_releaseHandle(file), store_E_None);
    // Starts with one byte, so an empty result must come from the read itself.
    Bytes seen{1};
    EXPECT_EQ(storetest::readWhole(path, "/", "blank", seen), store_E_None);
    EXPECT_TRUE(seen.empty());
}

TEST(StoreRoundTrip, LongViewsListWrittenInSmallPieces) {
    // The shape of a large views list: many 4 KiB writes one after another.
    storetest::TempDir dir;
    const std::string path = dir / "rootstg.scs";
    storeFileHandle file = nullptr;
    storeStreamHandle stream = nullptr;
    ASSERT_EQ(store_openFile(path.c_str(), store_AccessCreate, 1024, &file), store_E_None);
    ASSERT_EQ(store_openStream(file, "/", ".Views", store_AccessCreate, &stream), store_E_None);
    std::vector<char> chunk(4096);
    constexpr uint32_t kChunks = 2000;
    for (uint32_t i = 0; i < kChunks; ++i) {
        // Neighbouring chunks get different letters: chunk 0 is all 'a', chunk 25 'z', chunk 26
        // 'a' again.
        std::memset(chunk.data(), 'a' + static_cast<int>(i % 26), chunk.size());
        uint32_t done = 0;
        // Each write starts exactly at the current end, so the stream grows by 4096 bytes each
        // time, to 8,192,000 in all.
        ASSERT_EQ(store_writeStream(stream, i * 4096, chunk.data(), 4096, &done), store_E_None);
    }
    EXPECT_EQ(store_releaseHandle(stream), store_E_None);
    EXPECT_EQ(store_releaseHandle(file), store_E_None);
    Bytes back;
    ASSERT_EQ(storetest::readWhole(path, "/", ".Views", back), store_E_None);
    // Fatal, because the loop below indexes up to the last byte of this size.
    ASSERT_EQ(back.size(), std::size_t{kChunks} * 4096);
    // Checks the last byte of each chunk: for chunk 27 that is byte 114687, which must be 'b'.
    for (uint32_t i = 0; i < kChunks; ++i)
        ASSERT_EQ(back[i * 4096 + 4095], 'a' + i % 26) << "chunk " << i;
}

}  // namespace

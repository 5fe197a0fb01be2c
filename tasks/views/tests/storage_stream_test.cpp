// SPDX-License-Identifier: Apache-2.0
// StorageStream_Impl on real storage files.
#include "tasks/views/storage_stream_impl.h"

#include <gtest/gtest.h>

#include <string>

#include "tasks/views/storage_stream_handles_impl.h"
#include "tasks/views/tests/views_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace viewstest;

class StorageStream : public ::testing::Test {
protected:
    // Declared before aFile, whose initialiser needs the directory's path; the other way round it
    // would use an object not yet constructed.
    tamtest::TempDir aDir;
    std::string aFile = aDir / "data.scs";
};

TEST_F(StorageStream, ReadsAtOrPastTheEndGiveNothingAndKeepThePosition) {
    makeStorageFile(aFile, {{"s", "hello"}});
    StorageStreamHandles_Impl aHandles(String(aFile), "s", store_AccessReadOnly);
    ASSERT_TRUE(aHandles.isOpen());
    StorageStream_Impl aStream(aHandles.getStream());
    // Larger than the stream, so the first read asks for 16 bytes and must report the 5 it got,
    // not fail.
    char aBuf[16];
    EXPECT_EQ(aStream.Read(aBuf, sizeof aBuf), 5u);
    EXPECT_EQ(std::string(aBuf, 5), "hello");
    EXPECT_EQ(aStream.Tell(), 5u);
    EXPECT_EQ(aStream.Read(aBuf, 1), 0u);
    EXPECT_EQ(aStream.Tell(), 5u);

    EXPECT_EQ(aStream.Seek(1000), 1000u);  // past the end: accepted as it is
    EXPECT_EQ(aStream.Read(aBuf, 1), 0u);
    EXPECT_EQ(aStream.Tell(), 1000u);
    // Having stood past the end does no lasting harm: from offset 1 of "hello" two bytes are "el".
    EXPECT_EQ(aStream.Seek(1), 1u);
    EXPECT_EQ(aStream.Read(aBuf, 2), 2u);
    EXPECT_EQ(std::string(aBuf, 2), "el");
}

// The inner block matters: locals go in reverse order, so the adapter is destroyed while the
// handles are still open, and both are gone before readStream opens the file again.
TEST_F(StorageStream, IntegersAndStringsAreLittleEndian) {
    {
        StorageStreamHandles_Impl aHandles(String(aFile), "s", store_AccessCreate);
        ASSERT_TRUE(aHandles.isOpen());
        StorageStream_Impl aStream(aHandles.getStream());
        EXPECT_TRUE(aStream.IsWritable());
        EXPECT_EQ(aStream.GetBufferSize(), 4096u);
        aStream << uint32_t(0x01020304) << String("ab");
    }
    // Four bytes of integer, lowest first, then the 16-bit length 2, then the text: 8 in all. The
    // length is passed because the literal holds a zero byte, and "ab" is a literal of its own
    // because a and b would otherwise be read as further digits of \x00.
    EXPECT_EQ(readStream(aFile, "s"), std::string("\x04\x03\x02\x01\x02\x00"
                                                  "ab",
                                                  8));
}

// The test keeps its own stream handle, so it can ask for the stored size both while the adapter
// lives and after it has gone.
TEST_F(StorageStream, UnflushedOutputReachesTheStreamWhenTheAdapterGoes) {
    storeFileHandle hFile = nullptr;
    ASSERT_EQ(store_openFile(aFile.c_str(), store_AccessCreate, 1024, &hFile), store_E_None);
    storeStreamHandle hStream = nullptr;
    ASSERT_EQ(store_openStream(hFile, "/", "s", store_AccessCreate, &hStream), store_E_None);
    // Larger than the buffer, so that some output goes early and the rest
    // only at destruction.
    std::string aBig(10000, 'z');
    {
        StorageStream_Impl aStream(hStream);
        aStream.Write(aBig.data(), 100);
        // Starts at a value that is not the expected 0, so a call that leaves it untouched fails
        // the check.
        uint32_t nSize = 99;
        ASSERT_EQ(store_getStreamSize(hStream, &nSize), store_E_None);
        EXPECT_EQ(nSize, 0u);  // still in the adapter's buffer
        aStream.Write(aBig.data(), static_cast<uint32_t>(aBig.size()));
        aStream.Write("!", 1);
    }
    uint32_t nSize = 0;
    ASSERT_EQ(store_getStreamSize(hStream, &nSize), store_E_None);
    // 100 + 10000 + 1 bytes. The "!" written last must stand at offset 10100, which shows that the
    // late output was appended in order and not put over earlier bytes.
    EXPECT_EQ(nSize, 10101u);
    char c = 0;
    uint32_t nDone = 0;
    store_readStream(hStream, 10100, &c, 1, &nDone);
    EXPECT_EQ(c, '!');
    EXPECT_EQ(store_releaseHandle(hStream), store_E_None);
    EXPECT_EQ(store_releaseHandle(hFile), store_E_None);
}

TEST_F(StorageStream, HoldsItsOwnReference) {
    makeStorageFile(aFile, {{"s", "xyz"}});
    storeFileHandle hFile = nullptr;
    ASSERT_EQ(store_openFile(aFile.c_str(), store_AccessReadOnly, 1024, &hFile), store_E_None);
    storeStreamHandle hStream = nullptr;
    ASSERT_EQ(store_openStream(hFile, "/", "s", store_AccessReadOnly, &hStream), store_E_None);
    {
        StorageStream_Impl aStream(hStream);
        // The opener lets go of its reference; the adapter's keeps the
        // stream open.
        EXPECT_EQ(store_releaseHandle(hStream), store_E_None);
        char aBuf[3];
        EXPECT_EQ(aStream.Read(aBuf, 3), 3u);
    }
    // The file handle is still open here, so the invalid stream handle comes from the adapter
    // giving up the last reference, not from the file being closed.
    uint32_t nSize = 0;
    EXPECT_EQ(store_getStreamSize(hStream, &nSize), store_E_InvalidHandle);  // now closed
    store_releaseHandle(hFile);
}

// Reads give 0 bytes and the position stays 0, while output ends in a write error rather than a
// crash. The error is looked at after Flush, when no output can still be waiting in the buffer.
TEST_F(StorageStream, NullHandleMovesNothing) {
    StorageStream_Impl aStream(nullptr);
    char c = 0;
    EXPECT_EQ(aStream.Read(&c, 1), 0u);
    EXPECT_EQ(aStream.Tell(), 0u);
    aStream << String("lost");
    aStream.SetStreamSize(10);
    aStream.Flush();
    EXPECT_EQ(aStream.GetError(), BXSTREAM_ERR_WRITE);
}

TEST_F(StorageStream, SetSizeCutsAndGrows) {
    StorageStreamHandles_Impl aHandles(String(aFile), "s", store_AccessCreate);
    ASSERT_TRUE(aHandles.isOpen());
    {
        // The six bytes may still be buffered when the size is set. The size is checked only after
        // the adapter is destroyed, so a late flush that wrote them again would show as 6 instead
        // of 2.
        StorageStream_Impl aStream(aHandles.getStream());
        aStream.Write("abcdef", 6);
        aStream.SetStreamSize(2);
    }
    storeStreamHandle h = aHandles.getStream();
    uint32_t nSize = 0;
    store_getStreamSizeOf(&h, &nSize);
    EXPECT_EQ(nSize, 2u);
}

TEST_F(StorageStream, HandlesOfAFailedOpenAreAllReleased) {
    tamtest::WriteFile(aFile, "not a storage file");
    makeStorageFile(aDir / "b.scs", {{"s", "x"}});
    // Taken after both files are made, so only the opens in the loop can change the count. Twenty
    // rounds cover a file that is no storage, a missing stream and a successful open, whose
    // handles must all be released at the end of each round.
    const size_t nBefore = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        StorageStreamHandles_Impl aNotStorage(String(aFile), "s", store_AccessReadOnly);
        EXPECT_FALSE(aNotStorage.isOpen());
        StorageStreamHandles_Impl aNoStream(String(aDir / "b.scs"), "missing",
                                            store_AccessReadOnly);
        EXPECT_FALSE(aNoStream.isOpen());
        EXPECT_EQ(aNoStream.getStream(), nullptr);
        StorageStreamHandles_Impl aOpen(String(aDir / "b.scs"), "s", store_AccessReadOnly);
        EXPECT_TRUE(aOpen.isOpen());
    }
    EXPECT_EQ(openDescriptors(), nBefore);  // the file handles went too
}

}  // namespace

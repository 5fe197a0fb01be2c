// SPDX-License-Identifier: Apache-2.0
// Handles and access modes: every call refuses a handle that is null, unknown,
// released or of the wrong kind, and the modes are enforced.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/store/store.h"
#include "platform/store/tests/store_test_support.h"

namespace {

using storetest::Bytes;
using storetest::bytesOf;

// Every call of the interface that takes a handle, run on the given one.
struct Call {
    const char* name;
    // Takes the general handle type, so one list serves file handles, stream handles and values
    // that are neither.
    std::function<storeError(storeHandle)> run;
};

// The arguments beside the handle are well formed in each call, so a refusal can only be about the
// handle. The list includes acquire and release, so running it on a live handle would change or
// use up its references; pass only handles that are expected to be refused.
std::vector<Call> allCalls() {
    // Static, because the lambdas run after this function has returned; it also lets them use both
    // variables without a capture. The calls share them, and nobody looks at what they hold.
    static char buffer[8];
    static uint32_t value;
    return {
        {"openStream",
         [](storeHandle h) {
             // Starts null, so the check after the call shows that a refused open hands out no
             // stream.
             storeStreamHandle s = nullptr;
             storeError e = store_openStream(h, "/", "s", store_AccessReadOnly, &s);
             EXPECT_EQ(s, nullptr);
             return e;
         }},
        {"readStream", [](storeHandle h) { return store_readStream(h, 0, buffer, 8, &value); }},
        {"writeStream", [](storeHandle h) { return store_writeStream(h, 0, "x", 1, &value); }},
        {"getStreamSize", [](storeHandle h) { return store_getStreamSize(h, &value); }},
        {"setStreamSize", [](storeHandle h) { return store_setStreamSize(h, 1); }},
        {"flushStream", [](storeHandle h) { return store_flushStream(h); }},
        {"acquireHandle", [](storeHandle h) { return store_acquireHandle(h); }},
        {"releaseHandle", [](storeHandle h) { return store_releaseHandle(h); }},
    };
}

// Uses EXPECT, not ASSERT, so one call that accepts the handle doesn't hide how the remaining
// calls behave.
void expectAllRefuse(storeHandle h, const char* what) {
    for (const Call& call : allCalls())
        EXPECT_EQ(call.run(h), store_E_InvalidHandle) << call.name << " on " << what;
}

// A storage file with stream "/" "s" holding "data".
class StoreFile : public ::testing::Test {
protected:
    // Runs before each test on a fresh fixture, so a test may change the file without affecting
    // another. If the storage can't be made, the fatal assertion keeps the test body from running.
    void SetUp() override {
        path = dir / "f.store";
        ASSERT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("data")}}), store_E_None);
    }
    // Returns a handle with one reference, which the test must release. The check is an EXPECT
    // because ASSERT can't be used in a function that returns a value; after a failed open the
    // test goes on with whatever handle it got.
    storeFileHandle open(uint32_t mode) {
        storeFileHandle h = nullptr;
        EXPECT_EQ(store_openFile(path.c_str(), mode, 1024, &h), store_E_None);
        return h;
    }
    // The mode is given separately from the file's, so a test can open a read-only stream on a
    // writable file. The stream has a reference of its own, to be released apart from the file's.
    storeStreamHandle openStream(storeFileHandle h, uint32_t mode) {
        storeStreamHandle s = nullptr;
        EXPECT_EQ(store_openStream(h, "/", "s", mode, &s), store_E_None);
        return s;
    }

    storetest::TempDir dir;
    std::string path;
};

TEST(StoreHandles, NullAndUnknownHandlesAreRefusedEverywhere) {
    expectAllRefuse(nullptr, "null");
    // An address that can be read but never came from the library: being readable memory must not
    // be enough to pass as a handle.
    int local = 0;
    expectAllRefuse(&local, "an address");
    // Neither this value nor all ones is a usable address, so the library has to refuse them
    // without following the pointer.
    expectAllRefuse(reinterpret_cast<storeHandle>(0x1), "1");
    expectAllRefuse(reinterpret_cast<storeHandle>(~std::uintptr_t{0}), "all ones");
}

TEST(StoreHandles, WrappersRefuseNullWithoutCallingTheLibrary) {
    storeStreamHandle none = nullptr;
    char buffer[4];
    // A marker value: finding 5 afterwards shows that the wrapper returned without writing a
    // count.
    uint32_t done = 5;
    EXPECT_EQ(store_readStreamAt(&none, 0, buffer, 4, &done), store_E_InvalidHandle);
    EXPECT_EQ(done, 5u);
    EXPECT_EQ(store_writeStreamAt(&none, 0, buffer, 4, &done), store_E_InvalidHandle);
    EXPECT_EQ(store_getStreamSizeOf(&none, &done), store_E_InvalidHandle);
    EXPECT_EQ(store_setStreamSizeOf(&none, 1), store_E_InvalidHandle);
    EXPECT_EQ(store_flushStreamOf(&none), store_E_InvalidHandle);
    // Here the pointer to the handle is itself null, whereas the calls above point to a variable
    // that holds a null handle. Both give the same code.
    EXPECT_EQ(store_flushStreamOf(nullptr), store_E_InvalidHandle);
}

TEST_F(StoreFile, ReleasedHandlesAreRefusedEverywhere) {
    storeFileHandle file = open(store_AccessReadOnly);
    storeStreamHandle stream = openStream(file, store_AccessReadOnly);
    ASSERT_EQ(store_releaseHandle(stream), store_E_None);
    // The file is still open at this point, so the stream is refused because of its own release
    // and not because its file went away.
    expectAllRefuse(stream, "a released stream");
    ASSERT_EQ(store_releaseHandle(file), store_E_None);
    expectAllRefuse(file, "a released file");
}

TEST_F(StoreFile, ReferencesCountAndDoubleReleaseIsRefused) {
    storeFileHandle file = open(store_AccessReadOnly);
    storeStreamHandle stream = openStream(file, store_AccessReadOnly);
    // The count goes from 1 at open to 2 here, back to 1 at the next release, and to 0 at the
    // second. Only the release after that is refused.
    ASSERT_EQ(store_acquireHandle(stream), store_E_None);
    ASSERT_EQ(store_releaseHandle(stream), store_E_None);
    uint32_t size = 0;
    EXPECT_EQ(store_getStreamSize(stream, &size), store_E_None) << "one reference is left";
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(store_releaseHandle(stream), store_E_None);
    EXPECT_EQ(store_releaseHandle(stream), store_E_InvalidHandle);
    EXPECT_EQ(store_releaseHandle(file), store_E_None);
    EXPECT_EQ(store_releaseHandle(file), store_E_InvalidHandle);
}

TEST_F(StoreFile, HandlesOfTheWrongKindAreRefused) {
    storeFileHandle file = open(store_AccessReadOnly);
    storeStreamHandle stream = openStream(file, store_AccessReadOnly);
    storeStreamHandle inner = nullptr;
    // Both handles are live, so the kind is the only reason for refusal, here and in the calls
    // below that pass the file as a stream.
    EXPECT_EQ(store_openStream(stream, "/", "s", store_AccessReadOnly, &inner),
              store_E_InvalidHandle);
    char buffer[4];
    uint32_t done = 0;
    EXPECT_EQ(store_readStream(file, 0, buffer, 4, &done), store_E_InvalidHandle);
    EXPECT_EQ(store_getStreamSize(file, &done), store_E_InvalidHandle);
    EXPECT_EQ(store_flushStream(file), store_E_InvalidHandle);
    // Both releases succeed, which shows that the refused calls took no reference from either
    // handle.
    EXPECT_EQ(store_releaseHandle(stream), store_E_None);
    EXPECT_EQ(store_releaseHandle(file), store_E_None);
}

TEST_F(StoreFile, StaleHandleNeverReachesANewerObject) {
    storeFileHandle first = open(store_AccessReadOnly);
    storeStreamHandle firstStream = openStream(first, store_AccessReadOnly);
    ASSERT_EQ(store_releaseHandle(firstStream), store_E_None);
    ASSERT_EQ(store_releaseHandle(first), store_E_None);
    // Repeated opening gives the library many chances to hand out an old value again, as would
    // happen if handles were plain addresses of freed and reused memory.
    for (int i = 0; i < 50; ++i) {
        storeFileHandle again = open(store_AccessReadOnly);
        storeStreamHandle stream = openStream(again, store_AccessReadOnly);
        EXPECT_NE(again, first);
        EXPECT_NE(stream, firstStream);
        // Compared across kinds too: a new stream must not get the value of a released file
        // handle.
        EXPECT_NE(stream, first);
        uint32_t size = 0;
        // Asked while a newer stream on the same data is open, since that is when a reused value
        // would reach the wrong object.
        EXPECT_EQ(store_getStreamSize(firstStream, &size), store_E_InvalidHandle);
        EXPECT_EQ(store_releaseHandle(stream), store_E_None);
        EXPECT_EQ(store_releaseHandle(again), store_E_None);
    }
}

TEST_F(StoreFile, StreamKeepsItsFileAliveAfterTheFileHandleGoes) {
    storeFileHandle file = open(store_AccessCreate);
    storeStreamHandle stream = openStream(file, store_AccessCreate);
    // This drops the caller's only reference to the file. The handle is refused from here on, yet
    // the stream still holds what it needs to write.
    ASSERT_EQ(store_releaseHandle(file), store_E_None);
    storeStreamHandle another = nullptr;
    EXPECT_EQ(store_openStream(file, "/", "s", store_AccessReadOnly, &another),
              store_E_InvalidHandle);
    uint32_t done = 0;
    // Offset 4 is the end of "data", so the five bytes extend the stream to nine: "data+more".
    EXPECT_EQ(store_writeStream(stream, 4, "+more", 5, &done), store_E_None);
    EXPECT_EQ(store_releaseHandle(stream), store_E_None);
    Bytes seen;
    EXPECT_EQ(storetest::readWhole(path, "/", "s", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("data+more"));
}

TEST_F(StoreFile, UnknownModesAreRefused) {
    for (uint32_t mode : {0u, 2u, 4u, 5u, 7u, 0xFFFFFFFFu}) {
        // Starts as a non-null value, so finding null afterwards proves that the failed open
        // cleared it.
        storeFileHandle h = reinterpret_cast<storeFileHandle>(1);
        EXPECT_EQ(store_openFile(path.c_str(), mode, 1024, &h), store_E_InvalidAccess) << mode;
        EXPECT_EQ(h, nullptr);
    }
    // Opened writable, so the file's own access can't be the reason why a stream mode is refused.
    storeFileHandle file = open(store_AccessCreate);
    for (uint32_t mode : {0u, 2u, 4u, 0xFFFFFFFFu}) {
        storeStreamHandle s = nullptr;
        EXPECT_EQ(store_openStream(file, "/", "s", mode, &s), store_E_InvalidAccess) << mode;
        EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(store_releaseHandle(file), store_E_None);
}

TEST_F(StoreFile, ReadOnlyRefusesEveryChange) {
    storeFileHandle file = open(store_AccessReadOnly);
    storeStreamHandle created = nullptr;
    // Asking for write access fails the same way whether the stream is missing, as here, or
    // present, as in the next call. Only a read-only open reports the missing stream as such.
    EXPECT_EQ(store_openStream(file, "/", "new", store_AccessCreate, &created),
              store_E_AccessViolation);
    EXPECT_EQ(store_openStream(file, "/", "s", store_AccessCreate, &created),
              store_E_AccessViolation);
    EXPECT_EQ(store_openStream(file, "/", "new", store_AccessReadOnly, &created),
              store_E_NotExists);
    storeStreamHandle stream = openStream(file, store_AccessReadOnly);
    // Starts at 9 so that the 0 found after the refused write is seen to come from the call.
    uint32_t done = 9;
    EXPECT_EQ(store_writeStream(stream, 0, "x", 1, &done), store_E_AccessViolation);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(store_setStreamSize(stream, 0), store_E_AccessViolation);
    // Flushing changes nothing, so it succeeds on a read-only stream.
    EXPECT_EQ(store_flushStream(stream), store_E_None);
    EXPECT_EQ(store_releaseHandle(stream), store_E_None);
    EXPECT_EQ(store_releaseHandle(file), store_E_None);

    // A writable file still hands out read-only streams.
    file = open(store_AccessCreate);
    stream = openStream(file, store_AccessReadOnly);
    // The limit is the stream's own mode: the file beneath it would allow the write.
    EXPECT_EQ(store_writeStream(stream, 0, "x", 1, &done), store_E_AccessViolation);
    EXPECT_EQ(store_releaseHandle(stream), store_E_None);
    EXPECT_EQ(store_releaseHandle(file), store_E_None);
    Bytes seen;
    EXPECT_EQ(storetest::readWhole(path, "/", "s", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("data"));
}

TEST_F(StoreFile, MissingFileOrBadArgumentsAreRefused) {
    storeFileHandle h = nullptr;
    EXPECT_EQ(store_openFile((dir / "missing").c_str(), store_AccessReadOnly, 1024, &h),
              store_E_NotExists);
    // A missing parent directory gives the same code as a missing file.
    EXPECT_EQ(store_openFile((dir / "no/such/dir").c_str(), store_AccessReadOnly, 1024, &h),
              store_E_NotExists);
    EXPECT_EQ(store_openFile(nullptr, store_AccessReadOnly, 1024, &h), store_E_InvalidParameter);
    // An empty path counts as a bad argument, not as a file that doesn't exist; the empty stream
    // name below is treated likewise.
    EXPECT_EQ(store_openFile("", store_AccessReadOnly, 1024, &h), store_E_InvalidParameter);
    EXPECT_EQ(store_openFile(path.c_str(), store_AccessReadOnly, 1024, nullptr),
              store_E_InvalidParameter);
    EXPECT_EQ(h, nullptr);

    storeFileHandle file = open(store_AccessReadOnly);
    storeStreamHandle s = nullptr;
    EXPECT_EQ(store_openStream(file, nullptr, "s", store_AccessReadOnly, &s),
              store_E_InvalidParameter);
    EXPECT_EQ(store_openStream(file, "/", nullptr, store_AccessReadOnly, &s),
              store_E_InvalidParameter);
    EXPECT_EQ(store_openStream(file, "/", "", store_AccessReadOnly, &s), store_E_InvalidParameter);
    EXPECT_EQ(store_openStream(file, "/", "s", store_AccessReadOnly, nullptr),
              store_E_InvalidParameter);
    // Opening still works after the refused calls, so bad arguments leave the file handle usable.
    storeStreamHandle stream = openStream(file, store_AccessReadOnly);
    uint32_t done = 0;
    EXPECT_EQ(store_readStream(stream, 0, nullptr, 4, &done), store_E_InvalidParameter);
    char buffer[4];
    EXPECT_EQ(store_readStream(stream, 0, buffer, 4, nullptr), store_E_InvalidParameter);
    EXPECT_EQ(store_getStreamSize(stream, nullptr), store_E_InvalidParameter);
    EXPECT_EQ(store_releaseHandle(stream), store_E_None);
    EXPECT_EQ(store_releaseHandle(file), store_E_None);
}

TEST_F(StoreFile, UsableFromAnotherThreadInTurn) {
    storeFileHandle file = open(store_AccessCreate);
    storeStreamHandle stream = nullptr;
    // Joined at once, so the threads take turns and never overlap. The join also makes the new
    // value of stream visible to this thread without a lock.
    std::thread([&] { stream = openStream(file, store_AccessCreate); }).join();
    uint32_t done = 0;
    EXPECT_EQ(store_writeStream(stream, 0, "DA", 2, &done), store_E_None);
    // The last references go on a different thread from those that opened the handles, stream
    // first and then file.
    std::thread([&] {
        EXPECT_EQ(store_releaseHandle(stream), store_E_None);
        EXPECT_EQ(store_releaseHandle(file), store_E_None);
    }).join();
    Bytes seen;
    EXPECT_EQ(storetest::readWhole(path, "/", "s", seen), store_E_None);
    // Two bytes written at offset 0 replace "da" and leave the rest and the length of 4 alone.
    EXPECT_EQ(seen, bytesOf("DAta"));
}

}  // namespace

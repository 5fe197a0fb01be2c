// SPDX-License-Identifier: Apache-2.0
// Memory that runs out while a read-only open checks a file of the
// library's own shape is no reason to refuse the file: SQLite then opens it,
// as it opens any file the library's reader does not take. This test
// replaces the process's operator new, so it runs alone.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/store/store.h"
#include "platform/store/tests/store_test_support.h"
#include "tests/support/storage_image.h"

namespace {

// The largest allocation operator new makes; 0 for no limit. SQLite's own
// memory (the file's copy, its pages) comes from malloc and is not limited.
std::atomic<std::size_t> largestAllocation{0};

class AllocationLimit {
public:
    explicit AllocationLimit(std::size_t bytes) { largestAllocation = bytes; }
    ~AllocationLimit() { largestAllocation = 0; }
    AllocationLimit(const AllocationLimit&) = delete;
    AllocationLimit& operator=(const AllocationLimit&) = delete;
};

}  // namespace

void* operator new(std::size_t size) {
    const std::size_t limit = largestAllocation.load(std::memory_order_relaxed);
    if (limit != 0 && size > limit) throw std::bad_alloc();
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// A file of 3,000 streams: the reader's list of its rows takes more than
// 64 KiB in one piece, the library's other steps of the open far less.
TEST(StoreMemory, NoRoomForTheReadersChecksLeavesTheFileToSQLite) {
    storetest::TempDir dir;
    storeimage::Content content;
    for (int i = 0; i < 3000; ++i)
        content.rows.push_back({i + 1, "/", "stream-" + std::to_string(i),
                                storetest::bytesOf("data of " + std::to_string(i))});
    const std::string path = dir / "many.scs";
    storetest::writeFile(path, storeimage::build(content));

    for (const std::size_t limit : {std::size_t{0}, std::size_t{64} << 10}) {
        AllocationLimit room(limit);
        storeFileHandle file = nullptr;
        ASSERT_EQ(store_openFile(path.c_str(), store_AccessReadOnly, 1024, &file), store_E_None)
            << limit;
        storeStreamHandle stream = nullptr;
        ASSERT_EQ(store_openStream(file, "/", "stream-1500", store_AccessReadOnly, &stream),
                  store_E_None)
            << limit;
        storetest::Bytes data;
        EXPECT_EQ(storetest::readWhole(stream, data), store_E_None);
        EXPECT_EQ(data, storetest::bytesOf("data of 1500")) << limit;
        store_releaseHandle(stream);
        store_releaseHandle(file);
    }
}

}  // namespace

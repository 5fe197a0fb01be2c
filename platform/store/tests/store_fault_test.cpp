// SPDX-License-Identifier: Apache-2.0
// The storage library when a system call fails or memory runs out: a new
// file appears whole or not at all and nothing is left beside it; a read
// gives the stream or an error, and the file stays as it was. An executable
// of its own: SQLite's allocator is given a fault of its own before SQLite
// starts.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/store/store.h"
#include "platform/store/tests/store_test_support.h"
#include "tests/support/alloc_fault.h"
#include "tests/support/sys_fault.h"

namespace {

using storetest::Bytes;
using storetest::bytesOf;
using tam::os::SysCallTable;
using tamtest::FaultPoint;
using tamtest::Point;

// SQLite's allocations fail with the program's own (see AllocFault).
sqlite3_mem_methods aSqliteMemory;

void* FailingMalloc(int n) {
    return tamtest::AllocationFails() ? nullptr : aSqliteMemory.xMalloc(n);
}

void* FailingRealloc(void* p, int n) {
    return tamtest::AllocationFails() ? nullptr : aSqliteMemory.xRealloc(p, n);
}

const bool bSqliteFails = [] {
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &aSqliteMemory) != SQLITE_OK) return false;
    static sqlite3_mem_methods aFailing = aSqliteMemory;
    aFailing.xMalloc = FailingMalloc;
    aFailing.xRealloc = FailingRealloc;
    return sqlite3_config(SQLITE_CONFIG_MALLOC, &aFailing) == SQLITE_OK;
}();

// What the library's hooks told of the new files.
struct Told {
    int nCreated = 0;
    int nNotCreated = 0;
    int nError = 0;
};
Told aTold;

void Created(const char*, void*) {
    ++aTold.nCreated;
}
void NotCreated(const char*, int nError, void*) {
    ++aTold.nNotCreated;
    aTold.nError = nError;
}

class StoreFault : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(bSqliteFails);
        store_setFileCreatedHook(Created, nullptr);
        store_setFileNotCreatedHook(NotCreated, nullptr);
        aTold = Told();
    }
    void TearDown() override {
        store_setFileCreatedHook(nullptr, nullptr);
        store_setFileNotCreatedHook(nullptr, nullptr);
    }
    storetest::TempDir dir;
};

const Bytes kData = bytesOf("the stream of a new storage file");

// The library's own steps in building a new file and putting it in place.
const FaultPoint kCreateCalls[] = {
    Point<&SysCallTable::openat>("openat", ENOSPC),
    Point<&SysCallTable::fstatat>("fstatat", EIO),
    Point<&SysCallTable::fsync>("fsync", EIO),
    Point<&SysCallTable::close>("close", EIO),
    Point<&SysCallTable::renameat2>("renameat2", EIO),
};

TEST_F(StoreFault, ANewFileAppearsWholeOrNotAtAll) {
    int nRun = 0;
    for (const FaultPoint& rPoint : kCreateCalls) {
        bool bFailedOnce = false;
        for (uint32_t nNth = 1;; ++nNth) {
            SCOPED_TRACE(std::string(rPoint.pName) + " #" + std::to_string(nNth));
            const std::string aDir = dir / std::to_string(++nRun);
            ASSERT_EQ(::mkdir(aDir.c_str(), 0755), 0);
            const std::string aPath = aDir + "/rootstg.scs";
            aTold = Told();
            const int nOpen = storetest::openDescriptors();
            storeError e = store_E_None;
            const bool bFailed = rPoint.Run(nNth, [&] {
                e = storetest::makeStorage(aPath, {{"/", "s", kData}});
            });
            EXPECT_EQ(storetest::openDescriptors(), nOpen);
            if (e == store_E_None) {
                Bytes aSeen;
                EXPECT_EQ(storetest::readWhole(aPath, "/", "s", aSeen), store_E_None);
                EXPECT_EQ(aSeen, kData);
                EXPECT_EQ(aTold.nCreated, 1);
                EXPECT_EQ(aTold.nNotCreated, 0);
            } else {
                EXPECT_FALSE(storetest::exists(aPath));
                EXPECT_EQ(aTold.nCreated, 0);
                // A name whose status cannot be looked at is not created but
                // opened, as a file that may be there; that is no create
                // that failed.
                if (std::string(rPoint.pName) != "fstatat" || aTold.nNotCreated != 0) {
                    EXPECT_EQ(aTold.nNotCreated, 1);
                    EXPECT_EQ(aTold.nError, rPoint.nErr);
                }
                bFailedOnce = true;
            }
            // Nothing but the file itself, if it was made.
            std::vector<std::string> aLeft;
            for (const auto& r : std::filesystem::directory_iterator(aDir))
                aLeft.push_back(r.path().filename().string());
            EXPECT_EQ(aLeft, e == store_E_None ? std::vector<std::string>{"rootstg.scs"}
                                               : std::vector<std::string>{});
            if (!bFailed) break;
            ASSERT_LT(nNth, 100u) << "the sweep does not end";
        }
        EXPECT_TRUE(bFailedOnce) << rPoint.pName;
    }
}

// The writes that make a new file durable fail: a sync that reports a lost
// write, and a full disk when the temporary is created. The file is not
// made, and the hook hears why.
TEST_F(StoreFault, AFailedWriteLeavesNoFile) {
    const FaultPoint aCases[] = {
        Point<&SysCallTable::fsync>("fsync", EIO),
        Point<&SysCallTable::openat>("openat", ENOSPC),
    };
    for (const FaultPoint& rPoint : aCases) {
        SCOPED_TRACE(rPoint.pName);
        const std::string aPath = dir / (std::string(rPoint.pName) + ".scs");
        aTold = Told();
        storeError e = store_E_None;
        EXPECT_TRUE(rPoint.Run(1, [&] { e = storetest::makeStorage(aPath, {{"/", "s", kData}}); }));
        EXPECT_EQ(e, store_E_CantWrite);
        EXPECT_FALSE(storetest::exists(aPath));
        EXPECT_EQ(aTold.nNotCreated, 1);
        EXPECT_EQ(aTold.nError, rPoint.nErr);
        EXPECT_TRUE(dir.Names().empty());
    }
}

// A file that cannot be renamed without replacing is linked instead; a
// link that fails then is told as the rename's failure would be.
TEST_F(StoreFault, AFailedLinkInPlaceOfARenameLeavesNoFile) {
    const std::string aPath = dir / "linked.scs";
    tamtest::SysFault<&SysCallTable::renameat2> aNoRename(EINVAL, 1, 0);
    tamtest::SysFault<&SysCallTable::linkat> aNoLink(EIO);
    EXPECT_EQ(storetest::makeStorage(aPath, {{"/", "s", kData}}), store_E_CantWrite);
    EXPECT_EQ(aNoLink.Failed(), 1u);
    EXPECT_FALSE(storetest::exists(aPath));
    EXPECT_EQ(aTold.nError, EIO);
    EXPECT_TRUE(dir.Names().empty());
}

// Storage files the two readers read: one of the library's own shape (its
// own reader), one in UTF-16 (SQLite's), and a big one whose header is
// looked at before it is read whole.
struct ReadCase {
    const char* pName;
    Bytes aData;
    bool bByLibrary;
};

std::vector<ReadCase> ReadCases() {
    return {{"library's shape", bytesOf("a stream of the library's own reader"), true},
            {"big", Bytes(3 << 20, 0x42), true},
            {"UTF-16", bytesOf("read by SQLite"), false}};
}

void Make(const std::string& rPath, const ReadCase& c) {
    if (c.bByLibrary) {
        ASSERT_EQ(storetest::makeStorage(rPath, {{"/", "s", c.aData}}), store_E_None);
        return;
    }
    std::string aHex;
    static constexpr char kDigits[] = "0123456789abcdef";
    for (unsigned char b : c.aData) {
        aHex += kDigits[b >> 4];
        aHex += kDigits[b & 15];
    }
    ASSERT_EQ(storetest::execSql(rPath,
                                 "PRAGMA encoding = 'UTF-16le'; PRAGMA application_id = "
                                 "1398034258; CREATE TABLE streams (directory TEXT NOT NULL, "
                                 "name TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY "
                                 "(directory, name)); INSERT INTO streams VALUES ('/', 's', x'" +
                                     aHex + "');"),
              SQLITE_OK);
}

// Reads the stream into rOut, which has room for it already: nothing the
// test itself does allocates while a fault is armed.
storeError ReadInto(const std::string& rPath, Bytes& rOut) {
    storeFileHandle hFile = nullptr;
    storeError e = store_openFile(rPath.c_str(), store_AccessReadOnly, 1024, &hFile);
    if (e) return e;
    storeStreamHandle hStream = nullptr;
    e = store_openStream(hFile, "/", "s", store_AccessReadOnly, &hStream);
    uint32_t nDone = 0;
    if (!e)
        e = store_readStream(hStream, 0, rOut.data(), static_cast<uint32_t>(rOut.size()), &nDone);
    if (!e && nDone != rOut.size()) e = store_E_Corrupt;
    if (hStream) store_releaseHandle(hStream);
    store_releaseHandle(hFile);
    return e;
}

const FaultPoint kReadCalls[] = {
    Point<&SysCallTable::openat>("openat", EACCES), Point<&SysCallTable::fstat>("fstat", EIO),
    Point<&SysCallTable::fstatat>("fstatat", EIO),  Point<&SysCallTable::pread>("pread", EIO),
    Point<&SysCallTable::fcntl>("fcntl", ENOLCK),
};

TEST_F(StoreFault, AFailingReadGivesTheStreamOrAnError) {
    for (const ReadCase& c : ReadCases()) {
        const std::string aPath = dir / c.pName;
        Make(aPath, c);
        const Bytes aFile = storetest::readFile(aPath);
        for (const FaultPoint& rPoint : kReadCalls) {
            for (uint32_t nNth = 1;; ++nNth) {
                SCOPED_TRACE(std::string(c.pName) + ", " + rPoint.pName + " #" +
                             std::to_string(nNth));
                Bytes aSeen(c.aData.size(), 0);
                const int nOpen = storetest::openDescriptors();
                storeError e = store_E_None;
                const bool bFailed = rPoint.Run(nNth, [&] { e = ReadInto(aPath, aSeen); });
                EXPECT_EQ(storetest::openDescriptors(), nOpen);
                if (e == store_E_None) {
                    EXPECT_EQ(aSeen, c.aData);
                }
                EXPECT_EQ(storetest::readFile(aPath), aFile);
                if (!bFailed) break;
                ASSERT_LT(nNth, 100u) << "the sweep does not end";
            }
        }
    }
}

// Memory that runs out at any allocation of a read, once or for good: the
// read fails (or gets by), the file is as it was, and the next read, with
// memory again, has the stream.
TEST_F(StoreFault, EveryFailingAllocationOfTheReaderIsSurvived) {
    for (const ReadCase& c : ReadCases()) {
        const std::string aPath = dir / c.pName;
        Make(aPath, c);
        const Bytes aFile = storetest::readFile(aPath);
        for (bool bLasting : {false, true}) {
            bool bFailedOnce = false;
            for (uint64_t nNth = 1;; ++nNth) {
                SCOPED_TRACE(std::string(c.pName) + ", allocation #" + std::to_string(nNth) +
                             (bLasting ? " on" : ""));
                Bytes aSeen(c.aData.size(), 0);
                const int nOpen = storetest::openDescriptors();
                storeError e = store_E_None;
                bool bHit = false;
                {
                    tamtest::AllocFault aFault(nNth, bLasting);
                    e = ReadInto(aPath, aSeen);
                    bHit = aFault.Hit();
                }
                EXPECT_EQ(storetest::openDescriptors(), nOpen);
                if (e == store_E_None) {
                    EXPECT_EQ(aSeen, c.aData);
                }
                bFailedOnce = bFailedOnce || e != store_E_None;
                EXPECT_EQ(storetest::readFile(aPath), aFile);
                Bytes aAgain(c.aData.size(), 0);
                EXPECT_EQ(ReadInto(aPath, aAgain), store_E_None);
                EXPECT_EQ(aAgain, c.aData);
                if (!bHit) break;
                ASSERT_LT(nNth, 5000u) << "the sweep does not end";
            }
            EXPECT_TRUE(bFailedOnce);
        }
    }
}

}  // namespace

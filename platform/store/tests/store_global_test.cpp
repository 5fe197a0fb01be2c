// SPDX-License-Identifier: Apache-2.0
// The library shares SQLite with its host: using it must leave SQLite's
// process-wide configuration as the process had it. An executable of its
// own, so that the library's calls are the first SQLite calls of the
// process, as in a host that loads it before anything else uses SQLite.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "platform/store/store.h"
#include "platform/store/tests/store_test_support.h"

namespace {

using storetest::bytesOf;

TEST(StoreGlobal, LeavesSqlitesConfigurationAlone) {
    storetest::TempDir dir;
    const std::string path = dir / "first.scs";
    // A create first: it sets up what the library needs of SQLite.
    ASSERT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("x")}}), store_E_None);
    storetest::Bytes seen;
    ASSERT_EQ(storetest::readWhole(path, "/", "s", seen), store_E_None);

    // Memory statistics are on by default: what a connection holds counts.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t (x); INSERT INTO t VALUES (zeroblob(10000));",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_GT(sqlite3_memory_used(), 0);
    sqlite3_int64 current = 0, highest = 0;
    EXPECT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &current, &highest, 0), SQLITE_OK);
    EXPECT_GT(highest, 0);
    sqlite3_close(db);
}

}  // namespace

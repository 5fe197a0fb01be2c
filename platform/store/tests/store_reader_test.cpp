// SPDX-License-Identifier: Apache-2.0
// Read-only opens while other programs work on the file: a stream sees the
// file as it is when the stream is opened, several files open at once keep
// their own contents, and a writer at work or a large file are read right.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/store/store.h"
#include "platform/store/tests/store_test_support.h"

namespace {

using storetest::Bytes;
using storetest::bytesOf;

// A read-only file handle on a storage file holding "/" "s" = "before".
class ReadOnlyFile : public ::testing::Test {
protected:
    void SetUp() override { makeAndOpen(false); }
    void TearDown() override { close(); }
    // A large file holds a stream of 2 MiB beside "s": small and large files
    // are read alike.
    void makeAndOpen(bool large) {
        path = dir / "r.store";
        std::filesystem::remove(path);
        std::vector<storetest::StreamSpec> streams = {{"/", "s", bytesOf("before")}};
        if (large) streams.push_back({"/", "pad", Bytes(2u << 20, 0x33)});
        ASSERT_EQ(storetest::makeStorage(path, streams), store_E_None);
        ASSERT_EQ(store_openFile(path.c_str(), store_AccessReadOnly, 1024, &file), store_E_None);
    }
    void close() {
        if (file) {
            EXPECT_EQ(store_releaseHandle(file), store_E_None);
        }
        file = nullptr;
    }
    // Opens "/" name read-only on the handle and reads it whole.
    storeError readStream(const std::string& name, Bytes& out) {
        storeStreamHandle stream = nullptr;
        out.clear();
        storeError e = store_openStream(file, "/", name.c_str(), store_AccessReadOnly, &stream);
        if (!e) {
            e = storetest::readWhole(stream, out);
            store_releaseHandle(stream);
        }
        return e;
    }

    storetest::TempDir dir;
    std::string path;
    storeFileHandle file = nullptr;
};

// Changes made by another program between the open of the file and that of
// the stream, each by a different road. A change in place is seen; a file
// replaced or removed under its name is still the file the handle opened.
TEST_F(ReadOnlyFile, StreamSeesTheFileItOpenedAsItIsWhenTheStreamOpens) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        std::string expected;
    };
    const std::string other = dir / "other.store";
    const Case cases[] = {
        {"nothing", [](const std::string&) {}, "before"},
        {"same length through SQLite",
         [](const std::string& p) {
             ASSERT_EQ(storetest::execSql(p, "UPDATE streams SET data = CAST('AFTER!' AS BLOB);"),
                       SQLITE_OK);
         },
         "AFTER!"},
        {"same length, times put back",
         [](const std::string& p) {
             struct stat st;
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             ASSERT_EQ(storetest::execSql(p, "UPDATE streams SET data = CAST('times!' AS BLOB);"),
                       SQLITE_OK);
             const struct timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
         },
         "times!"},
        {"a longer stream through SQLite",
         [](const std::string& p) {
             ASSERT_EQ(storetest::execSql(
                           p, "UPDATE streams SET data = zeroblob(100000) || CAST('x' AS BLOB);"),
                       SQLITE_OK);
         },
         std::string(100000, '\0') + "x"},
        {"replaced by another file",
         [&](const std::string& p) {
             ASSERT_EQ(storetest::makeStorage(other, {{"/", "s", bytesOf("replacement")}}),
                       store_E_None);
             ASSERT_EQ(std::rename(other.c_str(), p.c_str()), 0);
         },
         "before"},
        {"removed", [](const std::string& p) { ASSERT_EQ(std::remove(p.c_str()), 0); }, "before"},
        {"removed, then a file made under the name",
         [&](const std::string& p) {
             ASSERT_EQ(std::remove(p.c_str()), 0);
             ASSERT_EQ(storetest::makeStorage(p, {{"/", "s", bytesOf("newcomer")}}), store_E_None);
         },
         "before"},
    };
    for (bool large : {false, true}) {
        for (const Case& c : cases) {
            const std::string what = std::string(c.what) + (large ? ", large file" : "");
            close();
            makeAndOpen(large);
            c.change(path);
            Bytes seen;
            EXPECT_EQ(readStream("s", seen), store_E_None) << what;
            // zeroblob || text makes text; the bytes are the same.
            EXPECT_EQ(seen, Bytes(c.expected.begin(), c.expected.end())) << what;
            // A second stream open sees the same file.
            EXPECT_EQ(readStream("s", seen), store_E_None) << what;
            EXPECT_EQ(seen, Bytes(c.expected.begin(), c.expected.end())) << what;
        }
    }
}

TEST_F(ReadOnlyFile, FileDamagedBeforeTheStreamOpensIsRefused) {
    Bytes damaged = storetest::readFile(path);
    ASSERT_GE(damaged.size(), 2u * 4096);
    for (std::size_t i = 0; i < 12; ++i) damaged[4096 + i] = 0xA5;
    // Damaged in place, after the file was checked at its open.
    storetest::writeFile(path, damaged);
    Bytes seen;
    EXPECT_NE(readStream("s", seen), store_E_None);
    EXPECT_TRUE(seen.empty());
}

TEST(StoreReader, FilesOpenAtOnceKeepTheirOwnContents) {
    storetest::TempDir dir;
    constexpr int kFiles = 4;
    storeFileHandle files[kFiles] = {};
    for (int i = 0; i < kFiles; ++i) {
        const std::string path = dir / ("f" + std::to_string(i));
        ASSERT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("file " + std::to_string(i))},
                                                {"/", "only" + std::to_string(i), bytesOf("o")}}),
                  store_E_None);
        ASSERT_EQ(store_openFile(path.c_str(), store_AccessReadOnly, 1024, &files[i]),
                  store_E_None);
    }
    // Backwards and forwards, twice: every stream open comes from another
    // file than the one before.
    for (int round = 0; round < 2; ++round) {
        for (int k = 0; k < 2 * kFiles; ++k) {
            const int i = k < kFiles ? kFiles - 1 - k : k - kFiles;
            storeStreamHandle stream = nullptr;
            ASSERT_EQ(store_openStream(files[i], "/", "s", store_AccessReadOnly, &stream),
                      store_E_None);
            Bytes seen;
            EXPECT_EQ(storetest::readWhole(stream, seen), store_E_None);
            EXPECT_EQ(seen, bytesOf("file " + std::to_string(i)));
            EXPECT_EQ(store_releaseHandle(stream), store_E_None);
            const std::string other = "only" + std::to_string((i + 1) % kFiles);
            EXPECT_EQ(store_openStream(files[i], "/", other.c_str(), store_AccessReadOnly, &stream),
                      store_E_NotExists);
        }
    }
    for (storeFileHandle f : files) EXPECT_EQ(store_releaseHandle(f), store_E_None);
}

TEST(StoreReader, WriterAtWorkLeavesTheCommittedContents) {
    storetest::TempDir dir;
    const std::string path = dir / "busy.store";
    ASSERT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("committed")}}), store_E_None);
    storetest::SqliteWriter writer(path);
    // A transaction under way: the file is locked for writing and its
    // journal lies beside it.
    ASSERT_EQ(writer.exec("BEGIN IMMEDIATE;"
                          " UPDATE streams SET data = CAST('uncommitted' AS BLOB);"),
              SQLITE_OK);
    ASSERT_TRUE(storetest::exists(path + "-journal"));
    Bytes seen;
    EXPECT_EQ(storetest::readWhole(path, "/", "s", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("committed"));
    ASSERT_EQ(writer.exec("COMMIT"), SQLITE_OK);
    EXPECT_EQ(storetest::readWhole(path, "/", "s", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("uncommitted"));
}

TEST(StoreReader, LargeFileReads) {
    storetest::TempDir dir;
    const std::string path = dir / "large.store";
    Bytes big(3u << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i * 7);
    ASSERT_EQ(storetest::makeStorage(path, {{"/", "big", big}, {"/", "small", bytesOf("s")}}),
              store_E_None);
    Bytes seen;
    EXPECT_EQ(storetest::readWhole(path, "/", "big", seen), store_E_None);
    EXPECT_EQ(seen, big);
    EXPECT_EQ(storetest::readWhole(path, "/", "small", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("s"));
}

// Files made by other SQLite clients may keep their text in UTF-16, and a
// damaged header may name no encoding SQLite writes; whichever files were
// opened before, each opens and reads as it does in a process of its own.
TEST(StoreReader, EveryTextEncodingReadsWhateverWasOpenedBefore) {
    storetest::TempDir dir;
    const std::vector<std::pair<std::string, const char*>> files = {
        {"utf8", "UTF-8"}, {"utf16le", "UTF-16le"}, {"utf16be", "UTF-16be"}, {"field4", "UTF-8"}};
    for (const auto& [name, encoding] : files) {
        // The stream's bytes as a blob: text would be kept in the encoding.
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : name) {
            hex += kDigits[c >> 4];
            hex += kDigits[c & 15];
        }
        ASSERT_EQ(storetest::execSql(dir / name,
                                     std::string("PRAGMA encoding = '") + encoding +
                                         "'; PRAGMA application_id = 1398034258;"
                                         "CREATE TABLE streams (directory TEXT NOT NULL, name "
                                         "TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY "
                                         "(directory, name));"
                                         "INSERT INTO streams VALUES ('/', 's', x'" +
                                         hex + "');"),
                  SQLITE_OK);
    }
    // The header's text encoding field (offset 56) holds 4, which SQLite
    // takes, as it takes any value whose low bits are 0, for UTF-8.
    Bytes field4 = storetest::readFile(dir / "field4");
    field4[59] = 4;
    storetest::writeFile(dir / "field4", field4);

    const std::vector<std::vector<std::string>> orders = {{"utf8", "utf16le", "utf16be", "field4"},
                                                          {"utf16le", "utf8", "field4", "utf16be"},
                                                          {"utf16be", "field4", "utf16le", "utf8"},
                                                          {"field4", "utf16be", "utf8", "utf16le"}};
    for (const std::vector<std::string>& order : orders) {
        for (const std::string& name : order) {
            SCOPED_TRACE("in the order beginning with " + order.front() + ": " + name);
            Bytes seen;
            EXPECT_EQ(storetest::readWhole(dir / name, "/", "s", seen), store_E_None);
            EXPECT_EQ(seen, bytesOf(name));
        }
    }
}

}  // namespace

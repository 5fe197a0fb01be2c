// SPDX-License-Identifier: Apache-2.0
// The storage library's own reader against SQLite. Each input describes a
// storage file's content (its streams, their names and sizes, the rows'
// numbers, the page size) and how to lay it out: varints and integers of
// every width, cells anywhere in their pages with fragments and freeblocks
// between them, pages in any order, trees of several levels, free pages,
// the schema's rows in either order. Whatever file that makes, the reader
// either leaves it to SQLite, or SQLite takes it too (PRAGMA quick_check
// says ok) and reads every stream alike through the look-up the library
// makes. The library itself, opening the file read-only, gives what SQLite
// gives.
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/store/native_file.h"
#include "platform/store/store.h"
#include "tests/support/storage_image.h"

namespace {

using fuzzutil::Check;
using storeimage::Bytes;
using storeimage::Choice;
using storeimage::Tree;

// The layout's choices, from the input; an input that runs out leaves
// SQLite's own.
class InputChoices : public storeimage::Choices {
public:
    explicit InputChoices(FuzzedDataProvider& input) : input_(input) {}
    std::uint32_t pick(Choice what, Tree, std::uint32_t n) override {
        if (n <= 1) return 0;
        const auto v = input_.ConsumeIntegralInRange<std::uint32_t>(0, n - 1);
        if (v != 0 && (what == Choice::kPayloadSizeWidth || what == Choice::kRowidWidth ||
                       what == Choice::kHeaderSizeWidth || what == Choice::kSerialTypeWidth))
            padded = true;
        return v;
    }
    bool padded = false;  // a varint longer than it needs

private:
    FuzzedDataProvider& input_;
};

// A row's directory or name: mostly the framework's, sometimes any bytes.
std::string NameOf(FuzzedDataProvider& input, const char* const* pCommon, std::size_t nCommon,
                   std::size_t nIndex, bool bName) {
    const unsigned nKind = input.ConsumeIntegralInRange<unsigned>(0, 7);
    if (nKind < 5) {
        if (!bName) return pCommon[nKind % nCommon];
        return nKind == 0 ? "stream-" + std::to_string(nIndex) : pCommon[nKind % nCommon];
    }
    return input.ConsumeRandomLengthString(40);
}

struct Counts {
    std::uint64_t nInputs = 0, nTaken = 0, nSqliteReads = 0;
    void Print() const {
        std::fprintf(stderr,
                     "storage_reader: %llu inputs, SQLite read %llu, the library's reader took "
                     "%llu (%.1f %%)\n",
                     static_cast<unsigned long long>(nInputs),
                     static_cast<unsigned long long>(nSqliteReads),
                     static_cast<unsigned long long>(nTaken),
                     nInputs ? 100.0 * double(nTaken) / double(nInputs) : 0.0);
    }
};
Counts aCounts;

storeimage::Content ContentOf(FuzzedDataProvider& input) {
    storeimage::Content aContent;
    aContent.pageSize = 512u << input.ConsumeIntegralInRange<unsigned>(0, 7);
    if (input.ConsumeIntegralInRange<unsigned>(0, 15) == 15)
        aContent.reserved = input.ConsumeIntegralInRange<std::uint8_t>(1, 32);
    aContent.tableRowid = 1 + input.ConsumeIntegral<std::int8_t>();
    aContent.indexRowid = 2 + input.ConsumeIntegral<std::int8_t>();
    if (aContent.indexRowid == aContent.tableRowid) ++aContent.indexRowid;

    static const std::size_t kMaxRows[] = {4, 40, 400, 2000};
    static const std::size_t kMaxData[] = {16, 600, 5000, 70000};
    const std::size_t nRows = input.ConsumeIntegralInRange<std::size_t>(
        0, kMaxRows[input.ConsumeIntegralInRange<unsigned>(0, 3)]);
    const std::size_t nDataKind = input.ConsumeIntegralInRange<unsigned>(0, 3);
    // The rows' numbers: any start and step, given to the rows in any
    // order, so that the table's order is not the index's.
    const std::int64_t nStart =
        input.ConsumeIntegralInRange<std::int64_t>(-(std::int64_t{1} << 62), std::int64_t{1} << 62);
    const std::int64_t nStep = input.ConsumeIntegralInRange<std::int64_t>(1, std::int64_t{1} << 40);
    std::vector<std::size_t> aOrder(nRows);
    std::iota(aOrder.begin(), aOrder.end(), 0);
    std::mt19937 aShuffle(input.ConsumeIntegral<std::uint32_t>());
    if (input.ConsumeBool()) std::shuffle(aOrder.begin(), aOrder.end(), aShuffle);

    static const char* const kDirectories[] = {"/", "", "/sub", "d\x01ir", "\xff\xfe"};
    static const char* const kNames[] = {"stream", ".Views", "own.props", "n\xffme", "x"};
    std::size_t nTotal = 0;
    for (std::size_t i = 0; i < nRows; ++i) {
        storeimage::Row aRow;
        aRow.rowid = nStart + nStep * std::int64_t(aOrder[i]);
        aRow.directory = NameOf(input, kDirectories, std::size(kDirectories), i, false);
        aRow.name = NameOf(input, kNames, std::size(kNames), i, true);
        std::size_t nSize = input.ConsumeIntegralInRange<std::size_t>(0, kMaxData[nDataKind]);
        // A file of a few megabytes at most, so that a run stays quick.
        nSize = std::min(nSize, (std::size_t{1} << 20) - std::min(nTotal, std::size_t{2} << 20));
        nTotal += nSize;
        aRow.data.resize(nSize);
        std::uint32_t x = std::uint32_t(i) * 2654435761u + 1;
        for (unsigned char& c : aRow.data) {
            x = x * 1103515245u + 12345u;
            c = static_cast<unsigned char>(x >> 16);
        }
        aRow.dataAsText = input.ConsumeIntegralInRange<unsigned>(0, 7) == 7;
        aContent.rows.push_back(std::move(aRow));
    }
    return aContent;
}

// One connection for every input: each file replaces the one before.
sqlite3* Connection() {
    static sqlite3* pDb = [] {
        sqlite3* p = nullptr;
        if (sqlite3_open_v2(":memory:", &p, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
            fuzzutil::Fail("sqlite3_open_v2");
        return p;
    }();
    return pDb;
}

// What SQLite reads of a stream: nullopt when it has none, an error when
// it fails.
struct SqliteRead {
    bool bError = false;
    std::optional<Bytes> aData;
};

class SqliteFile {
public:
    explicit SqliteFile(const Bytes& rImage) {
        sqlite3* pDb = Connection();
        // SQLite's own copy, which it frees when the next file replaces it.
        auto* pCopy = static_cast<unsigned char*>(sqlite3_malloc64(rImage.size() + 1));
        if (pCopy == nullptr) fuzzutil::Fail("sqlite3_malloc64");
        std::memcpy(pCopy, rImage.data(), rImage.size());
        if (sqlite3_deserialize(
                pDb, "main", pCopy, sqlite3_int64(rImage.size()), sqlite3_int64(rImage.size()),
                SQLITE_DESERIALIZE_READONLY | SQLITE_DESERIALIZE_FREEONCLOSE) != SQLITE_OK)
            return;
        // The library's look-up, and then its check; a file whose schema
        // SQLite refuses fails the first.
        if (sqlite3_prepare_v2(
                pDb, "SELECT data FROM streams WHERE directory = ?1 AND name = ?2 LIMIT 1", -1,
                &pSelect, nullptr) != SQLITE_OK)
            return;
        sqlite3_stmt* pCheck = nullptr;
        if (sqlite3_prepare_v2(pDb, "PRAGMA quick_check(1)", -1, &pCheck, nullptr) == SQLITE_OK &&
            sqlite3_step(pCheck) == SQLITE_ROW) {
            const unsigned char* p = sqlite3_column_text(pCheck, 0);
            bReads = p != nullptr && std::strcmp(reinterpret_cast<const char*>(p), "ok") == 0;
        }
        sqlite3_finalize(pCheck);
    }
    ~SqliteFile() { sqlite3_finalize(pSelect); }
    SqliteFile(const SqliteFile&) = delete;
    SqliteFile& operator=(const SqliteFile&) = delete;

    bool Reads() const { return bReads; }

    SqliteRead Read(const std::string& rDirectory, const std::string& rName) {
        SqliteRead aRead;
        sqlite3_reset(pSelect);
        sqlite3_bind_text(pSelect, 1, rDirectory.data(), int(rDirectory.size()), SQLITE_STATIC);
        sqlite3_bind_text(pSelect, 2, rName.data(), int(rName.size()), SQLITE_STATIC);
        const int rc = sqlite3_step(pSelect);
        if (rc == SQLITE_ROW) {
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(pSelect, 0));
            const int n = sqlite3_column_bytes(pSelect, 0);
            aRead.aData = Bytes(p, p + n);
        } else if (rc != SQLITE_DONE) {
            aRead.bError = true;
        }
        sqlite3_reset(pSelect);
        return aRead;
    }

private:
    sqlite3_stmt* pSelect = nullptr;
    bool bReads = false;
};

// The library's read-only open of the same file, as the plug-in uses it.
void CompareWithTheLibrary(const Bytes& rImage, SqliteFile& rSqlite,
                           const std::vector<std::pair<std::string, std::string>>& rKeys) {
    static const std::string aPath = fuzzutil::ScratchDir("reader") + "/file.scs";
    fuzzutil::WriteFile(
        aPath, std::string_view(reinterpret_cast<const char*>(rImage.data()), rImage.size()));
    storeFileHandle hFile = nullptr;
    const storeError eOpen = store_openFile(aPath.c_str(), store_AccessReadOnly, 1024, &hFile);
    if (!rSqlite.Reads()) {
        Check(eOpen != store_E_None, "the library opens a file SQLite refuses");
        return;
    }
    Check(eOpen == store_E_None, "the library refuses a file SQLite reads");
    for (const auto& [rDirectory, rName] : rKeys) {
        // What the C interface cannot name.
        if (rName.empty() || rDirectory.find('\0') != std::string::npos ||
            rName.find('\0') != std::string::npos)
            continue;
        const SqliteRead aWant = rSqlite.Read(rDirectory, rName);
        storeStreamHandle hStream = nullptr;
        const storeError e = store_openStream(hFile, rDirectory.c_str(), rName.c_str(),
                                              store_AccessReadOnly, &hStream);
        if (!aWant.aData) {
            Check(e != store_E_None, "the library finds a stream SQLite does not");
            continue;
        }
        Check(e == store_E_None, "the library misses a stream SQLite reads");
        std::uint32_t nSize = 0;
        Check(
            store_getStreamSizeOf(&hStream, &nSize) == store_E_None && nSize == aWant.aData->size(),
            "the library's stream has another size");
        Bytes aGot(nSize);
        std::uint32_t nDone = 0;
        Check(store_readStreamAt(&hStream, 0, aGot.data(), nSize, &nDone) == store_E_None &&
                  nDone == nSize && aGot == *aWant.aData,
              "the library reads a stream otherwise than SQLite");
        store_releaseHandle(hStream);
    }
    store_releaseHandle(hFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const bool bAtExit = [] {
        std::atexit([] { aCounts.Print(); });
        return true;
    }();
    (void)bAtExit;
    FuzzedDataProvider aInput(pData, nSize);
    const storeimage::Content aContent = ContentOf(aInput);
    InputChoices aChoices(aInput);
    const Bytes aImage = storeimage::build(aContent, aChoices);
    // STORAGE_READER_DUMP=FILE keeps the file an input makes, to look at it
    // with the sqlite3 tool.
    if (const char* pDump = std::getenv("STORAGE_READER_DUMP"))
        fuzzutil::WriteFile(
            pDump, std::string_view(reinterpret_cast<const char*>(aImage.data()), aImage.size()));

    std::vector<std::pair<std::string, std::string>> aKeys = {{"/", "missing"}, {"", ""}};
    for (const storeimage::Row& r : aContent.rows) aKeys.emplace_back(r.directory, r.name);
    std::sort(aKeys.begin(), aKeys.end());
    aKeys.erase(std::unique(aKeys.begin(), aKeys.end()), aKeys.end());

    ++aCounts.nInputs;
    if ((aCounts.nInputs & (aCounts.nInputs - 1)) == 0) aCounts.Print();
    const auto pNative = tam::store::NativeFile::check(aImage.data(), aImage.size());
    SqliteFile aSqlite(aImage);
    if (aSqlite.Reads()) ++aCounts.nSqliteReads;
    // Laid out in one of the ways SQLite allows: SQLite must read it, or
    // the layout is not what this target means it to be.
    const bool bSqlitesOwn =
        !aChoices.padded && aContent.reserved == 0 && aContent.tableRowid < aContent.indexRowid;
    if (bSqlitesOwn) Check(aSqlite.Reads(), "SQLite refuses a file laid out as it allows");
    if (pNative) {
        ++aCounts.nTaken;
        Check(aSqlite.Reads(), "the reader takes a file that SQLite refuses");
        for (const auto& [rDirectory, rName] : aKeys) {
            const SqliteRead aWant = aSqlite.Read(rDirectory, rName);
            Check(!aWant.bError, "SQLite fails on a stream the reader reads");
            Bytes aGot;
            bool bFound = false;
            Check(pNative->load(rDirectory, rName, aGot, bFound), "the reader ran out of memory");
            Check(bFound == aWant.aData.has_value(), "the reader and SQLite disagree on a stream");
            if (bFound) Check(aGot == *aWant.aData, "the reader reads a stream otherwise");
        }
    }
    CompareWithTheLibrary(aImage, aSqlite, aKeys);
    return 0;
}

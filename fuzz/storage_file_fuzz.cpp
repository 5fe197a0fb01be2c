// SPDX-License-Identifier: Apache-2.0
// Any file opened as a storage file, with or without a rollback journal
// beside it: refused or read, never a crash. A read-only open (read by the
// library itself where the file has its shape) changes neither the file nor
// the journal and reads what a writable open, which SQLite reads, reads.
// Opened for writing, a file is refused (without a change, unless SQLite
// rolled its journal back), or a stream written into it is there when the
// file is opened again (where the file's index holds its table: SQLite
// reads another row through an index that does not).
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "platform/store/store.h"

namespace {

using fuzzutil::Check;

constexpr char kWritten[] = "written by the fuzzer";
// An input holding this has the file before it and the file's "-journal"
// after it.
constexpr std::string_view kJournalMark = "\n#journal#\n";

// What an open and the two streams of the content framework give.
struct Reading {
    storeError eOpen = store_E_None;
    storeError aStream[2] = {};
    std::string aData[2];
    bool operator==(const Reading&) const = default;
};

// Whether SQLite's integrity check, which holds every index against its
// table, passes the file.
bool IndexHoldsTheTable(const std::string& rPath) {
    sqlite3* pDb = nullptr;
    bool bOk = false;
    if (sqlite3_open_v2(rPath.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* pStmt = nullptr;
        if (sqlite3_prepare_v2(pDb, "PRAGMA integrity_check(1)", -1, &pStmt, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(pStmt) == SQLITE_ROW) {
            const unsigned char* p = sqlite3_column_text(pStmt, 0);
            bOk = p != nullptr && std::string_view(reinterpret_cast<const char*>(p)) == "ok";
        }
        sqlite3_finalize(pStmt);
    }
    sqlite3_close(pDb);
    return bOk;
}

// Reads both streams of an open file.
void ReadStreams(storeFileHandle hFile, Reading& rOut) {
    int i = 0;
    for (const char* pName : {".Views", "own.props"}) {
        storeStreamHandle hStream = nullptr;
        rOut.aStream[i] = store_openStream(hFile, "/", pName, store_AccessReadOnly, &hStream);
        uint32_t nStreamSize = 0;
        if (rOut.aStream[i] == store_E_None &&
            store_getStreamSizeOf(&hStream, &nStreamSize) == store_E_None &&
            nStreamSize < (64u << 20)) {
            std::vector<char> aBuf(nStreamSize + 1);
            uint32_t nDone = 0;
            store_readStreamAt(&hStream, 0, aBuf.data(), nStreamSize + 1, &nDone);
            Check(nDone <= nStreamSize, "more bytes read than the stream holds");
            rOut.aData[i].assign(aBuf.data(), nDone);
        }
        store_releaseHandle(hStream);
        ++i;
    }
}

Reading ReadOnly(const std::string& rPath) {
    Reading aRead;
    storeFileHandle hFile = nullptr;
    aRead.eOpen = store_openFile(rPath.c_str(), store_AccessReadOnly, 1024, &hFile);
    if (aRead.eOpen == store_E_None) ReadStreams(hFile, aRead);
    store_releaseHandle(hFile);
    return aRead;
}

// Opens the file for writing and reads both streams as SQLite gives them;
// then writes a stream and reads it back.
void ReadAndWrite(const std::string& rPath, std::string_view aBefore, bool bJournal,
                  const Reading& rReadOnly) {
    storeFileHandle hFile = nullptr;
    Reading aRead;
    aRead.eOpen = store_openFile(rPath.c_str(), store_AccessCreate, 1024, &hFile);
    if (aRead.eOpen != store_E_None) {
        // SQLite rolls a hot journal back in place before it judges the
        // file. Before that, the writable open checks the header of the file
        // as it stands, and may refuse what the read-only open, which checks
        // the file rolled back, reads.
        if (!bJournal) {
            Check(fuzzutil::ReadFile(rPath) == aBefore, "a file refused for writing changed");
            Check(rReadOnly.eOpen != store_E_None, "a file read read-only is refused for writing");
        }
        return;
    }
    ReadStreams(hFile, aRead);
    if (!bJournal)
        Check(rReadOnly.eOpen == store_E_None, "a file refused read-only opens for writing");
    if (rReadOnly.eOpen == store_E_None)
        Check(aRead == rReadOnly, "a read-only open reads otherwise than a writable one");

    // A file the library took may still fail to take a write (a damaged page
    // found only then); what must hold is that a write it reported is there.
    storeStreamHandle hStream = nullptr;
    bool bWritten = false;
    if (store_openStream(hFile, "/", "fuzz", store_AccessCreate, &hStream) == store_E_None) {
        uint32_t nDone = 0;
        bWritten =
            store_setStreamSizeOf(&hStream, 0) == store_E_None &&
            store_writeStreamAt(&hStream, 0, kWritten, sizeof kWritten, &nDone) == store_E_None &&
            nDone == sizeof kWritten;
        bWritten = store_releaseHandle(hStream) == store_E_None && bWritten;
    }
    bWritten = store_releaseHandle(hFile) == store_E_None && bWritten;
    if (!bWritten) return;
    // Rolled back in place, the file has the size its journal's header
    // gives, gigabytes perhaps; a read-only open would read all of it into
    // memory, as it reads any file.
    struct stat aSt {};
    if (::stat(rPath.c_str(), &aSt) != 0 || aSt.st_size > (64 << 20)) return;
    // An index whose pages are whole but whose entries are not the table's
    // passes the checks of an open (quick_check looks at pages); SQLite's
    // look-up through it may find another row for the stream just written,
    // and the library reads as SQLite does.
    if (!IndexHoldsTheTable(rPath)) return;

    Check(store_openFile(rPath.c_str(), store_AccessReadOnly, 1024, &hFile) == store_E_None,
          "a file written cannot be opened again");
    Check(store_openStream(hFile, "/", "fuzz", store_AccessReadOnly, &hStream) == store_E_None,
          "a stream written is missing");
    char aBuf[sizeof kWritten + 1] = {};
    uint32_t nDone = 0;
    Check(store_readStreamAt(&hStream, 0, aBuf, sizeof aBuf, &nDone) == store_E_None &&
              std::string_view(aBuf, nDone) == std::string_view(kWritten, sizeof kWritten),
          "a stream written reads back otherwise");
    store_releaseHandle(hStream);
    store_releaseHandle(hFile);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const std::string aPath = fuzzutil::ScratchDir("store") + "/file.scs";
    static const std::string aJournalPath = aPath + "-journal";
    const std::string_view aInput(reinterpret_cast<const char*>(pData), nSize);
    const std::size_t nMark = aInput.find(kJournalMark);
    const std::string_view aFile = aInput.substr(0, nMark);
    std::optional<std::string_view> aJournal;
    if (nMark != std::string_view::npos) aJournal = aInput.substr(nMark + kJournalMark.size());
    auto fPlace = [&] {
        fuzzutil::WriteFile(aPath, aFile);
        if (aJournal)
            fuzzutil::WriteFile(aJournalPath, *aJournal);
        else
            ::unlink(aJournalPath.c_str());
    };

    fPlace();
    const Reading aReadOnly = ReadOnly(aPath);
    Check(fuzzutil::ReadFile(aPath) == aFile, "a read-only open changed the file");
    Check(!aJournal || fuzzutil::ReadFile(aJournalPath) == *aJournal,
          "a read-only open changed the journal");
    fPlace();
    ReadAndWrite(aPath, aFile, aJournal.has_value(), aReadOnly);
    return 0;
}

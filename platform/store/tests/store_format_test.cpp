// SPDX-License-Identifier: Apache-2.0
// The file on disk: what is refused as a storage file, files made and read by
// other SQLite clients, and what a read-only open leaves behind (nothing).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "platform/store/store.h"
#include "platform/store/tests/store_test_support.h"

namespace {

using storetest::Bytes;
using storetest::bytesOf;

constexpr char kTable[] =
    "CREATE TABLE streams (directory TEXT NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL,"
    " PRIMARY KEY (directory, name));";

bool isRefusal(storeError e) {
    return e == store_E_NotStorage || e == store_E_Corrupt;
}

// Opens with both modes; each must refuse with NotStorage or Corrupt, and
// neither may change the file or add anything beside it.
void expectRefused(const storetest::TempDir& dir, const std::string& path,
                   const std::string& what) {
    const bool regular = storetest::exists(path) && !std::filesystem::is_directory(path);
    const Bytes before = regular ? storetest::readFile(path) : Bytes{};
    const auto namesBefore = dir.Names();
    for (uint32_t mode : {store_AccessReadOnly, store_AccessCreate}) {
        storeFileHandle h = nullptr;
        const storeError e = store_openFile(path.c_str(), mode, 1024, &h);
        EXPECT_TRUE(isRefusal(e)) << what << ", mode " << mode << ": " << e;
        EXPECT_EQ(h, nullptr) << what;
        if (h != nullptr) store_releaseHandle(h);
    }
    if (regular) {
        EXPECT_EQ(storetest::readFile(path), before) << what << " was changed";
    }
    EXPECT_EQ(dir.Names(), namesBefore) << what;
}

std::string runCommand(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 4096> buffer;
    std::size_t n;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

bool haveSqliteTool() {
    return ::access("/usr/bin/sqlite3", X_OK) == 0;
}

// The shell example of the format document, between its marker comments.
std::string documentedExample(const std::string& marker) {
    std::ifstream in(std::string(TAM_SOURCE_DIR) + "/docs/storage-format.md");
    std::stringstream text;
    text << in.rdbuf();
    const std::string doc = text.str();
    const std::string begin = "<!-- " + marker + " -->\n```sh\n";
    const std::size_t start = doc.find(begin);
    if (start == std::string::npos) return {};
    const std::size_t body = start + begin.size();
    const std::size_t end = doc.find("```", body);
    return end == std::string::npos ? std::string() : doc.substr(body, end - body);
}

TEST(StoreFormat, NonStorageFilesAreRefused) {
    storetest::TempDir dir;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const Case cases[] = {
        {"empty file", [](const std::string& p) { storetest::writeFile(p, {}); }},
        {"text file",
         [](const std::string& p) {
             storetest::writeFile(p, bytesOf("[views]\nthis is not a storage file\n"));
         }},
        {"long text file", [](const std::string& p) { storetest::writeFile(p, Bytes(8192, 'x')); }},
        {"SQLite header only",
         [](const std::string& p) { storetest::writeFile(p, bytesOf("SQLite format 3")); }},
        {"other application id",
         [](const std::string& p) {
             ASSERT_EQ(storetest::execSql(p, std::string("PRAGMA application_id = 1;") + kTable),
                       0);
         }},
        {"no application id",
         [](const std::string& p) { ASSERT_EQ(storetest::execSql(p, kTable), 0); }},
        {"no streams table",
         [](const std::string& p) {
             ASSERT_EQ(storetest::execSql(p,
                                          "PRAGMA application_id = 1398034258;"
                                          "CREATE TABLE other (x);"),
                       0);
         }},
        {"streams table without data",
         [](const std::string& p) {
             ASSERT_EQ(storetest::execSql(p,
                                          "PRAGMA application_id = 1398034258;"
                                          "CREATE TABLE streams (directory, name);"),
                       0);
         }},
        {"WAL database",
         [](const std::string& p) {
             ASSERT_EQ(storetest::execSql(p, std::string("PRAGMA journal_mode = WAL;"
                                                         "PRAGMA application_id = 1398034258;") +
                                                 kTable),
                       0);
         }},
        {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string path = dir / ("case" + std::to_string(i++));
        c.make(path);
        expectRefused(dir, path, c.name);
    }
}

// A storage file of several pages with a few streams in it.
class StorageOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir / "orig.store";
        Bytes big(20000);
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<unsigned char>(i);
        std::vector<storetest::StreamSpec> streams = {{"/", ".Views", big},
                                                      {"/", "own.props", bytesOf("props")}};
        for (int i = 0; i < 40; ++i)
            streams.push_back(
                {"/d", "s" + std::to_string(i), Bytes(300, static_cast<unsigned char>(i))});
        ASSERT_EQ(storetest::makeStorage(path, streams), store_E_None);
        original = storetest::readFile(path);
        ASSERT_GT(original.size(), 8u * 4096);
    }
    storetest::TempDir dir;
    std::string path;
    Bytes original;
};

TEST_F(StorageOnDisk, EveryTruncationIsRefused) {
    const std::string cut = dir / "cut.store";
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 120; ++n) lengths.push_back(n);
    for (std::size_t n = 4096; n < original.size(); n += 4096) {
        lengths.push_back(n);  // whole pages lost
        lengths.push_back(n + 1);
        lengths.push_back(n - 1);
    }
    lengths.push_back(original.size() - 1);
    for (std::size_t n : lengths) {
        storetest::writeFile(cut, Bytes(original.begin(), original.begin() + static_cast<long>(n)));
        storeFileHandle h = nullptr;
        const storeError e = store_openFile(cut.c_str(), store_AccessReadOnly, 1024, &h);
        EXPECT_TRUE(isRefusal(e)) << "cut to " << n << " of " << original.size() << ": " << e;
        if (h != nullptr) store_releaseHandle(h);
    }
}

TEST_F(StorageOnDisk, TruncationThatTheHeaderCannotTellIsStillRefused) {
    // A header whose page count is not trusted (as older writers leave it)
    // leaves the check of the pages themselves to find what is missing.
    Bytes damaged(original.begin(), original.begin() + 3 * 4096);
    damaged[95] ^= 0xFF;  // version-valid-for no longer matches the change counter
    const std::string cut = dir / "cut.store";
    storetest::writeFile(cut, damaged);
    storeFileHandle h = nullptr;
    EXPECT_EQ(store_openFile(cut.c_str(), store_AccessReadOnly, 1024, &h), store_E_Corrupt);
    EXPECT_EQ(h, nullptr);
}

TEST(StoreFormat, LostFreePagesAreRefused) {
    // Pages freed by a shrinking stream stay in the file as free pages, which
    // no stream refers to; losing them is still a cut-off file.
    storetest::TempDir dir;
    const std::string path = dir / "freed.store";
    ASSERT_EQ(storetest::makeStorage(
                  path, {{"/", "big", Bytes(100000, 7)}, {"/", "small", bytesOf("s")}}),
              store_E_None);
    storeFileHandle file = nullptr;
    storeStreamHandle stream = nullptr;
    ASSERT_EQ(store_openFile(path.c_str(), store_AccessCreate, 1024, &file), store_E_None);
    ASSERT_EQ(store_openStream(file, "/", "big", store_AccessCreate, &stream), store_E_None);
    ASSERT_EQ(store_setStreamSize(stream, 0), store_E_None);
    ASSERT_EQ(store_releaseHandle(stream), store_E_None);
    ASSERT_EQ(store_releaseHandle(file), store_E_None);
    const Bytes whole = storetest::readFile(path);
    ASSERT_GT(whole.size(), 20u * 4096) << "the freed pages are still in the file";

    Bytes seen;
    ASSERT_EQ(storetest::readWhole(path, "/", "small", seen), store_E_None);
    storetest::writeFile(path, Bytes(whole.begin(), whole.end() - 4096));
    EXPECT_EQ(storetest::readWhole(path, "/", "small", seen), store_E_Corrupt);
}

TEST_F(StorageOnDisk, DamagedPagesAreRefused) {
    // Overwrite the start of every page but the first in turn: b-tree headers
    // and overflow links break, which the check at open finds.
    const std::string bad = dir / "bad.store";
    for (std::size_t page = 1; page * 4096 < original.size(); ++page) {
        Bytes damaged = original;
        for (std::size_t i = 0; i < 12; ++i) damaged[page * 4096 + i] = 0xA5;
        storetest::writeFile(bad, damaged);
        storeFileHandle h = nullptr;
        const storeError e = store_openFile(bad.c_str(), store_AccessReadOnly, 1024, &h);
        EXPECT_EQ(e, store_E_Corrupt) << "page " << page + 1;
        if (h != nullptr) store_releaseHandle(h);
    }
}

TEST_F(StorageOnDisk, ReadingWritesNothingBesideTheFile) {
    const auto names = dir.Names();
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    for (int i = 0; i < 3; ++i) {
        Bytes seen;
        ASSERT_EQ(storetest::readWhole(path, "/", "own.props", seen), store_E_None);
        EXPECT_EQ(dir.Names(), names);
    }
    // Also with the handles open: no journal, no lock file.
    storeFileHandle file = nullptr;
    storeStreamHandle stream = nullptr;
    ASSERT_EQ(store_openFile(path.c_str(), store_AccessReadOnly, 1024, &file), store_E_None);
    ASSERT_EQ(store_openStream(file, "/", ".Views", store_AccessReadOnly, &stream), store_E_None);
    EXPECT_EQ(dir.Names(), names);
    EXPECT_EQ(store_releaseHandle(stream), store_E_None);
    EXPECT_EQ(store_releaseHandle(file), store_E_None);
    EXPECT_EQ(storetest::readFile(path), original);
    struct stat after;
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The names one file can be opened by: absolute, with redundant components,
// through a link to it from another directory, through a linked directory,
// and relative to the working directory (which openAll sets).
std::vector<std::string> namesOf(const storetest::TempDir& dir, const std::string& file) {
    std::filesystem::create_directories(dir / "elsewhere");
    const std::string link = dir / ("elsewhere/link-to-" + file);
    if (!std::filesystem::is_symlink(link)) std::filesystem::create_symlink("../" + file, link);
    if (!std::filesystem::is_symlink(dir / "linked-dir"))
        std::filesystem::create_directory_symlink(dir.Path(), dir / "linked-dir");
    return {dir / file, dir.Path() + "//./elsewhere/../" + file,
            link,       dir / ("linked-dir/" + file),
            file,       "elsewhere/link-to-" + file};
}

// Opens each name read-only from within dir; returns the codes.
std::vector<storeError> openAll(const storetest::TempDir& dir,
                                const std::vector<std::string>& names) {
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    std::vector<storeError> codes;
    for (const std::string& name : names) {
        storeFileHandle h = nullptr;
        codes.push_back(store_openFile(name.c_str(), store_AccessReadOnly, 1024, &h));
        if (h != nullptr) store_releaseHandle(h);
    }
    std::filesystem::current_path(cwd);
    return codes;
}

TEST_F(StorageOnDisk, EveryNameOfTheFileReadsIt) {
    const std::vector<std::string> names = namesOf(dir, "orig.store");
    EXPECT_EQ(openAll(dir, names), std::vector<storeError>(names.size(), store_E_None));
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    for (const std::string& name : names) {
        Bytes seen;
        EXPECT_EQ(storetest::readWhole(name, "/", "own.props", seen), store_E_None) << name;
        EXPECT_EQ(seen, bytesOf("props")) << name;
    }
    std::filesystem::current_path(cwd);
}

// Every stream of the fixture, read through one read-only handle.
void expectFixtureStreams(const std::string& name, const Bytes& views) {
    Bytes seen;
    EXPECT_EQ(storetest::readWhole(name, "/", "own.props", seen), store_E_None) << name;
    EXPECT_EQ(seen, bytesOf("props")) << name;
    EXPECT_EQ(storetest::readWhole(name, "/", ".Views", seen), store_E_None) << name;
    EXPECT_EQ(seen, views) << name;
    EXPECT_EQ(storetest::readWhole(name, "/d", "s7", seen), store_E_None) << name;
    EXPECT_EQ(seen, Bytes(300, 7)) << name;
}

// A writer that died within a transaction leaves pages of the file changed
// and their old contents in NAME-journal beside the real file. By whatever
// name the file is opened, the library must see that journal, read the file
// as SQLite would after rolling it back, and leave both files alone.
TEST_F(StorageOnDisk, JournalOfADeadWriterIsRolledBackUnderEveryName) {
    Bytes views;
    ASSERT_EQ(storetest::readWhole(path, "/", ".Views", views), store_E_None);
    const std::string hot = dir / "hot.store";
    {
        storetest::SqliteWriter writer(path);
        // A cache this small makes SQLite write changed pages before the commit.
        ASSERT_EQ(writer.exec("PRAGMA cache_size = 1; BEGIN;"
                              " UPDATE streams SET data = zeroblob(length(data));"),
                  SQLITE_OK);
        // Copies carry no lock: to any reader the writer of the copy has died.
        std::filesystem::copy_file(path, hot);
        std::filesystem::copy_file(path + "-journal", hot + "-journal");
        writer.exec("ROLLBACK");
    }
    const Bytes halfWritten = storetest::readFile(hot);
    const Bytes journal = storetest::readFile(hot + "-journal");
    ASSERT_NE(halfWritten, original) << "the transaction has not reached the file";

    const std::vector<std::string> names = namesOf(dir, "hot.store");
    const auto listed = dir.Names();
    EXPECT_EQ(openAll(dir, names), std::vector<storeError>(names.size(), store_E_None));
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    for (const std::string& name : names) expectFixtureStreams(name, views);
    std::filesystem::current_path(cwd);
    EXPECT_EQ(storetest::readFile(hot), halfWritten);
    EXPECT_EQ(storetest::readFile(hot + "-journal"), journal);
    EXPECT_EQ(dir.Names(), listed);
}

// The same with a writer that really died: a child process killed within
// its transaction, after SQLite had written changed pages to the file.
TEST_F(StorageOnDisk, FileOfAWriterKilledMidTransactionReadsAsBefore) {
    Bytes views;
    ASSERT_EQ(storetest::readWhole(path, "/", ".Views", views), store_E_None);
    const pid_t pid = ::fork();
    if (pid == 0) {
        sqlite3* db = nullptr;
        if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) ::_exit(1);
        if (sqlite3_exec(db,
                         "PRAGMA cache_size = 1; BEGIN;"
                         " UPDATE streams SET data = zeroblob(length(data));"
                         " DELETE FROM streams WHERE directory = '/d';",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            ::_exit(2);
        ::kill(::getpid(), SIGKILL);
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_TRUE(storetest::exists(path + "-journal"));
    const Bytes halfWritten = storetest::readFile(path);
    const Bytes journal = storetest::readFile(path + "-journal");
    ASSERT_NE(halfWritten, original) << "the transaction has not reached the file";
    const auto listed = dir.Names();

    expectFixtureStreams(path, views);
    EXPECT_EQ(storetest::readFile(path), halfWritten);
    EXPECT_EQ(storetest::readFile(path + "-journal"), journal);
    EXPECT_EQ(dir.Names(), listed);
    // A writable open lets SQLite roll the journal back in place, which
    // gives the very same file.
    expectFixtureStreams(path, views);
    storeFileHandle file = nullptr;
    ASSERT_EQ(store_openFile(path.c_str(), store_AccessCreate, 1024, &file), store_E_None);
    EXPECT_EQ(store_releaseHandle(file), store_E_None);
    EXPECT_FALSE(storetest::exists(path + "-journal"));
    expectFixtureStreams(path, views);
}

// A journal's header gives the size of the file before the transaction,
// and rolling it back gives the file that size. A few kilobytes of a
// journal that promise a file of 64 MiB, larger than the file and the
// journal together, cannot come from a writer: the read-only open refuses
// the file instead of rolling it out to that size and reading it.
TEST_F(StorageOnDisk, AJournalPromisingMoreThanItAndTheFileHoldIsRefused) {
    const std::string hot = dir / "hot.store";
    {
        storetest::SqliteWriter writer(path);
        ASSERT_EQ(writer.exec("PRAGMA cache_size = 1; BEGIN;"
                              " UPDATE streams SET data = zeroblob(length(data));"),
                  SQLITE_OK);
        std::filesystem::copy_file(path, hot);
        std::filesystem::copy_file(path + "-journal", hot + "-journal");
        writer.exec("ROLLBACK");
    }
    Bytes journal = storetest::readFile(hot + "-journal");
    ASSERT_GE(journal.size(), 28u);
    // The header: magic, record count, nonce, then the file's size in pages
    // (offset 16) and, at offset 24, the page size, all big-endian.
    const std::uint32_t pageSize = std::uint32_t{journal[24]} << 24 |
                                   std::uint32_t{journal[25]} << 16 |
                                   std::uint32_t{journal[26]} << 8 | journal[27];
    ASSERT_GE(pageSize, 512u);
    const std::uint32_t pages = (64u << 20) / pageSize;
    for (int i = 0; i < 4; ++i) journal[16 + i] = static_cast<unsigned char>(pages >> (24 - 8 * i));
    storetest::writeFile(hot + "-journal", journal);
    const Bytes halfWritten = storetest::readFile(hot);
    const auto listed = dir.Names();

    storeFileHandle file = nullptr;
    EXPECT_EQ(store_openFile(hot.c_str(), store_AccessReadOnly, 1024, &file), store_E_CantRead);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(storetest::readFile(hot), halfWritten);
    EXPECT_EQ(storetest::readFile(hot + "-journal"), journal);
    EXPECT_EQ(dir.Names(), listed);
}

// A FIFO under a storage file's name, or behind a link of that name, is
// refused at once: opening it must not wait for a writer.
TEST(StoreFormat, FifoIsRefusedWithoutWaiting) {
    storetest::TempDir dir;
    const std::string fifo = dir / "rootstg.scs";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir / "link.scs";
    std::filesystem::create_symlink(fifo, link);
    // A child, so that a hang ends as a failure instead of stopping the suite.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(20);
        int failures = 0;
        for (const std::string& name : {fifo, link}) {
            for (uint32_t mode : {store_AccessReadOnly, store_AccessCreate}) {
                storeFileHandle h = nullptr;
                if (store_openFile(name.c_str(), mode, 1024, &h) != store_E_NotStorage) ++failures;
                if (h != nullptr) ++failures;
            }
        }
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "stopped by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.Names(), (std::vector<std::string>{"link.scs", "rootstg.scs"}));
}

TEST_F(StorageOnDisk, ReadOnlyFileOnDiskOpensForReading) {
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    Bytes seen;
    EXPECT_EQ(storetest::readWhole(path, "/", "own.props", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("props"));
}

TEST(StoreFormat, ManySmallFilesOpenedInTurnLeakNothing) {
    // As when every view file of an installation is looked at once.
    storetest::TempDir dir;
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_EQ(
            storetest::makeStorage(dir / ("v" + std::to_string(i)),
                                   {{"/", "own.props", bytesOf(".cache:" + std::to_string(i))}}),
            store_E_None);
    const int descriptors = storetest::openDescriptors();
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kFiles; ++i) {
            Bytes seen;
            ASSERT_EQ(storetest::readWhole(dir / ("v" + std::to_string(i)), "/", "own.props", seen),
                      store_E_None);
            ASSERT_EQ(seen, bytesOf(".cache:" + std::to_string(i)));
        }
    }
    EXPECT_EQ(storetest::openDescriptors(), descriptors);
}

TEST(StoreFormat, FileMadeWithTheSqliteToolAsDocumentedReads) {
    if (!haveSqliteTool()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
    const std::string script = documentedExample("example: make");
    ASSERT_FALSE(script.empty()) << "the example is missing from docs/storage-format.md";
    storetest::TempDir dir;
    storetest::writeFile(dir / "make.sh", bytesOf(script));
    ASSERT_EQ(std::system(("cd '" + dir.Path() + "' && sh ./make.sh").c_str()), 0);

    // The streams that the example puts in, byte for byte.
    const Bytes views = {1,   0,   0,   0,   1,   0,   0,   0,   18,  0,   '/', 'h', 'o', 'm', 'e',
                         '/', 'a', 'n', 'n', '/', 'v', 'i', 'e', 'w', '.', 's', 'c', 's', 0,   0};
    Bytes seen;
    ASSERT_EQ(storetest::readWhole(dir / "example.scs", "/", ".Views", seen), store_E_None);
    EXPECT_EQ(seen, views);
    ASSERT_EQ(storetest::readWhole(dir / "example.scs", "/", "notes", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("made with sqlite3"));
    ASSERT_EQ(storetest::readWhole(dir / "example.scs", "/", "own.props", seen), store_E_None);
    EXPECT_EQ(seen, storetest::readFile(dir / "own.props"));
}

TEST(StoreFormat, FileMadeHereReadsWithTheSqliteTool) {
    if (!haveSqliteTool()) GTEST_SKIP() << "the sqlite3 command-line tool is not installed";
    storetest::TempDir dir;
    const std::string path = dir / "made.scs";
    ASSERT_EQ(storetest::makeStorage(path, {{"/", ".Views", Bytes{1, 0, 0, 0, 0, 0, 0, 0}},
                                            {"/", "own.props", bytesOf("p")}}),
              store_E_None);
    const std::string out =
        runCommand("/usr/bin/sqlite3 -readonly '" + path +
                   "' 'PRAGMA application_id; PRAGMA quick_check;"
                   " SELECT directory, name, hex(data) FROM streams ORDER BY name;' 2>&1");
    EXPECT_EQ(out, "1398034258\nok\n/|.Views|0100000000000000\n/|own.props|70\n");
    const std::string schema = runCommand("/usr/bin/sqlite3 -readonly '" + path + "' .schema 2>&1");
    EXPECT_EQ(schema, std::string(kTable) + "\n");
}

}  // namespace

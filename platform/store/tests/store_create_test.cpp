// SPDX-License-Identifier: Apache-2.0
// Creating a storage file: it appears at its name whole, when its last handle
// goes, or not at all, and it never replaces a file that appeared meanwhile.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "platform/store/store.h"
#include "platform/store/tests/store_test_support.h"

namespace {

using storetest::Bytes;
using storetest::bytesOf;

// Builds storage files through store_* and checks what the directory holds at each stage: a
// temporary while handles are open, then the named file alone, or nothing after a failure. Several
// tests use startFile to get a new file with a flushed stream, then release its two handles in a
// chosen order to see which release completes it. Cases where the process must die or run under a
// file size limit go through inChild, whose exit code tells which step failed. The hook tests
// record the calls in a HookLog and compare their order and arguments afterwards. isTemporaryOf
// puts name into a regular expression as it stands, so an unescaped dot in it matches any
// character.
bool isTemporaryOf(const std::string& entry, const std::string& name) {
    return std::regex_match(entry, std::regex("\\." + name + "\\.store-tmp-[A-Za-z0-9]{6}"));
}

// Runs body in a child process that ends with _exit, so no destructor or
// exit handler of the library gets to run; returns the child's exit status.
int inChild(const std::function<int()>& body) {
    // The child works on a copy of the test's memory, so a gtest failure recorded there would not
    // reach the parent. That is why the bodies return plain numbers instead of asserting.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal gives -1, which differs from every exit status, so a crash cannot
    // pass for a 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Opens name in mode 1 and writes a 1 MiB stream "/" ".Views", flushed,
// leaving both handles open.
int startFile(const std::string& path, storeFileHandle& file, storeStreamHandle& stream) {
    // Each step fails with its own code, 10 to 13, and the callers' own codes start at 14, so an
    // exit status points to one step. After a failure, handles already opened are left as they
    // are.
    if (store_openFile(path.c_str(), store_AccessCreate, 1024, &file)) return 10;
    if (store_openStream(file, "/", ".Views", store_AccessCreate, &stream)) return 11;
    Bytes data(1 << 20, 0x5A);
    uint32_t done = 0;
    if (store_writeStream(stream, 0, data.data(), static_cast<uint32_t>(data.size()), &done))
        return 12;
    if (store_flushStream(stream)) return 13;
    return 0;
}

// Each test gets a directory of its own, so dir.Names() lists just what that test left there. path
// is built from dir, so dir has to be declared first.
class StoreCreate : public ::testing::Test {
protected:
    storetest::TempDir dir;
    std::string path = dir / "rootstg.scs";
};

// The child ends with the stream handle still open. The last release never comes, so the file is
// not put at its name and its temporary is not removed either.
TEST_F(StoreCreate, ProcessDyingBeforeTheLastReleaseLeavesOnlyATemporary) {
    const int status = inChild([&] {
        storeFileHandle file = nullptr;
        storeStreamHandle stream = nullptr;
        if (int e = startFile(path, file, stream)) return e;
        // The file handle goes, the stream's does not: still not complete.
        return store_releaseHandle(file) ? 14 : 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_FALSE(storetest::exists(path));
    const auto names = dir.Names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(isTemporaryOf(names[0], "rootstg\\.scs")) << names[0];
    // A later create is not put off by the stale temporary.
    ASSERT_EQ(storetest::makeStorage(path, {{"/", ".Views", bytesOf("v")}}), store_E_None);
    Bytes seen;
    EXPECT_EQ(storetest::readWhole(path, "/", ".Views", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("v"));
}

// The same build with both handles released, stream first. Since the child ends by _exit, the file
// must be in place and the temporary gone by the time the last release returns; nothing can be
// left for exit handlers.
TEST_F(StoreCreate, CompletedFileIsThereWhole) {
    const int status = inChild([&] {
        storeFileHandle file = nullptr;
        storeStreamHandle stream = nullptr;
        if (int e = startFile(path, file, stream)) return e;
        if (store_releaseHandle(stream)) return 20;
        return store_releaseHandle(file) ? 21 : 0;
    });
    ASSERT_EQ(status, 0);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"rootstg.scs"});
    Bytes seen;
    ASSERT_EQ(storetest::readWhole(path, "/", ".Views", seen), store_E_None);
    EXPECT_EQ(seen, Bytes(1 << 20, 0x5A));
}

// Here the file handle goes first. The open stream keeps the build alive by itself, and its
// release is the one that puts the file in place.
TEST_F(StoreCreate, NothingAtTheNameUntilTheLastRelease) {
    storeFileHandle file = nullptr;
    storeStreamHandle stream = nullptr;
    ASSERT_EQ(startFile(path, file, stream), 0);
    EXPECT_FALSE(storetest::exists(path));
    storeFileHandle reader = nullptr;
    // A read-only open does not join a build under way, as a second create would; it finds nothing
    // at the name.
    EXPECT_EQ(store_openFile(path.c_str(), store_AccessReadOnly, 1024, &reader), store_E_NotExists);
    ASSERT_EQ(store_releaseHandle(file), store_E_None);
    EXPECT_FALSE(storetest::exists(path));
    ASSERT_EQ(store_releaseHandle(stream), store_E_None);
    EXPECT_TRUE(storetest::exists(path));
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"rootstg.scs"}) << "the temporary is gone";
}

// This runs in a child because the lowered limit and the ignored signal would otherwise stay in
// force for the tests that follow in this process.
TEST_F(StoreCreate, WriteErrorWhileBuildingLeavesNoFile) {
    const int status = inChild([&] {
        // Writes past 64 KiB fail (EFBIG instead of the signal).
        std::signal(SIGXFSZ, SIG_IGN);
        // The stream written below is 1 MiB, 16 times this limit, so it cannot reach the disk
        // whole.
        struct rlimit limit = {64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 30;
        storeFileHandle file = nullptr;
        storeStreamHandle stream = nullptr;
        if (store_openFile(path.c_str(), store_AccessCreate, 1024, &file)) return 31;
        if (store_openStream(file, "/", ".Views", store_AccessCreate, &stream)) return 32;
        Bytes data(1 << 20, 1);
        uint32_t done = 0;
        // The write has to succeed even under the limit; the failure is expected from the flush
        // that follows.
        if (store_writeStream(stream, 0, data.data(), static_cast<uint32_t>(data.size()), &done))
            return 33;
        if (store_flushStream(stream) == store_E_None) return 34;
        // Cutting the stream down makes it fit, but the file lost a write.
        if (store_setStreamSize(stream, 10) || store_flushStream(stream)) return 35;
        // This release is not the last, so it has nothing to report. The stream's release is the
        // last and must fail, although the flush just before it went well: one lost write spoils
        // the whole build.
        if (store_releaseHandle(file)) return 36;
        return store_releaseHandle(stream) == store_E_None ? 37 : 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(dir.Names().empty()) << "neither the file nor its temporary";
}

// Each round starts a build, lets something else take the name before the last release, and checks
// that this release fails and leaves the newcomer as it was.
TEST_F(StoreCreate, NeverReplacesAFileThatAppearedMeanwhile) {
    // make puts the rival at the path while both handles are open; what names the case in failure
    // messages.
    struct Intruder {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    const Intruder intruders[] = {
        {"a plain file", [](const std::string& p) { storetest::writeFile(p, bytesOf("theirs")); }},
        {"a storage file made by another client",
         [](const std::string& p) {
             // Through SQLite directly: a create through store_* in this
             // process would join the one under way.
             ASSERT_EQ(storetest::execSql(
                           p,
                           "PRAGMA application_id = 1398034258;"
                           "CREATE TABLE streams (directory TEXT NOT NULL, name TEXT NOT NULL,"
                           " data BLOB NOT NULL, PRIMARY KEY (directory, name));"
                           "INSERT INTO streams VALUES ('/', '.Views', X'00');"),
                       0);
         }},
        {"a dangling link",
         [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); }},
    };
    for (const Intruder& intruder : intruders) {
        storeFileHandle file = nullptr;
        storeStreamHandle stream = nullptr;
        ASSERT_EQ(startFile(path, file, stream), 0) << intruder.what;
        intruder.make(path);
        // Taken before the releases, to compare with afterwards. A dangling link has no content to
        // read, so before stays empty and the link is checked by its target instead.
        const auto before = storetest::exists(path) && !std::filesystem::is_symlink(path)
                                ? storetest::readFile(path)
                                : Bytes{};
        // With the stream still open nothing is placed yet, so the clash cannot show here. It is
        // the next release that reports it.
        EXPECT_EQ(store_releaseHandle(file), store_E_None);
        EXPECT_EQ(store_releaseHandle(stream), store_E_AlreadyExists) << intruder.what;
        EXPECT_EQ(dir.Names(), std::vector<std::string>{"rootstg.scs"})
            << intruder.what << ": the temporary is gone";
        // is_symlink looks at the link itself. Had the library written through the link, a file
        // called nowhere would stand in the directory, which the check of Names() above rules out.
        if (std::filesystem::is_symlink(path)) {
            EXPECT_EQ(std::filesystem::read_symlink(path), "nowhere");
        } else {
            EXPECT_EQ(storetest::readFile(path), before) << intruder.what;
        }
        // Frees the name for the next round. For a link this removes the link, not what it points
        // to.
        std::filesystem::remove(path);
    }
}

// Two creates of one name must share a single build. Otherwise the later one to finish would find
// the name taken, and one of the two streams would be lost.
TEST_F(StoreCreate, SecondCreateOfTheSameFileJoinsTheFirst) {
    storeFileHandle first = nullptr, second = nullptr;
    ASSERT_EQ(store_openFile(path.c_str(), store_AccessCreate, 1024, &first), store_E_None);
    // Through another spelling of the same name.
    const std::string other = dir.Path() + "/./rootstg.scs";
    ASSERT_EQ(store_openFile(other.c_str(), store_AccessCreate, 1024, &second), store_E_None);
    // Joined creates still have separate handles, and each of them must be released.
    EXPECT_NE(first, second);
    storeStreamHandle a = nullptr, b = nullptr;
    ASSERT_EQ(store_openStream(first, "/", "a", store_AccessCreate, &a), store_E_None);
    ASSERT_EQ(store_openStream(second, "/", "b", store_AccessCreate, &b), store_E_None);
    uint32_t done = 0;
    EXPECT_EQ(store_writeStream(a, 0, "A", 1, &done), store_E_None);
    EXPECT_EQ(store_writeStream(b, 0, "B", 1, &done), store_E_None);
    // These are three of the four handles, among them the one that began the build. The file stays
    // absent until second, the fourth, goes.
    for (storeHandle h : {a, first, b}) EXPECT_EQ(store_releaseHandle(h), store_E_None);
    EXPECT_FALSE(storetest::exists(path));
    EXPECT_EQ(store_releaseHandle(second), store_E_None);
    Bytes seen;
    EXPECT_EQ(storetest::readWhole(path, "/", "a", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("A"));
    EXPECT_EQ(storetest::readWhole(path, "/", "b", seen), store_E_None);
    EXPECT_EQ(seen, bytesOf("B"));
}

// No stream is ever opened, so releasing the file handle alone completes the file. The reader then
// opens it without error, and just the stream is reported as not existing.
TEST_F(StoreCreate, FileWithoutStreamsIsStillAStorageFile) {
    storeFileHandle file = nullptr;
    ASSERT_EQ(store_openFile(path.c_str(), store_AccessCreate, 1024, &file), store_E_None);
    ASSERT_EQ(store_releaseHandle(file), store_E_None);
    storeFileHandle reader = nullptr;
    ASSERT_EQ(store_openFile(path.c_str(), store_AccessReadOnly, 1024, &reader), store_E_None);
    storeStreamHandle stream = nullptr;
    EXPECT_EQ(store_openStream(reader, "/", ".Views", store_AccessReadOnly, &stream),
              store_E_NotExists);
    EXPECT_EQ(store_releaseHandle(reader), store_E_None);
}

// A missing parent directory counts as a failure to write, while a path that ends in a slash names
// no file and is turned down as a parameter. Neither leaves a handle or makes the missing
// directories on the way.
TEST_F(StoreCreate, CreateWhereNoFileCanBeMadeFails) {
    storeFileHandle file = nullptr;
    EXPECT_EQ(store_openFile((dir / "missing/dir/f.scs").c_str(), store_AccessCreate, 1024, &file),
              store_E_CantWrite);
    EXPECT_EQ(store_openFile((dir / "trailing/").c_str(), store_AccessCreate, 1024, &file),
              store_E_InvalidParameter);
    EXPECT_EQ(file, nullptr);
    EXPECT_TRUE(dir.Names().empty());
}

TEST_F(StoreCreate, NewFileGetsTheUsualPermissions) {
    // The expected mode depends on the mask, so it is set to a known value: 0666 without 022 gives
    // 0644. The mask belongs to the whole process and is put back right after the create.
    const mode_t old = ::umask(022);
    ASSERT_EQ(storetest::makeStorage(path, {}), store_E_None);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// Common file systems allow 255 bytes in a name. The usual temporary adds a leading dot,
// ".store-tmp-" and six characters, 18 in all, so a name of 250 would grow to 268 and could not be
// created. The part taken from the name must therefore be cut.
TEST_F(StoreCreate, LongNamesGetAShortenedTemporary) {
    const std::string name(250, 'n');
    const std::string longPath = dir / name;
    storeFileHandle file = nullptr;
    ASSERT_EQ(store_openFile(longPath.c_str(), store_AccessCreate, 1024, &file), store_E_None);
    const auto names = dir.Names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_LE(names[0].size(), 255u);
    EXPECT_NE(names[0].find(".store-tmp-"), std::string::npos);
    ASSERT_EQ(store_releaseHandle(file), store_E_None);
    // Just the temporary is shortened; the finished file has all 250 characters.
    EXPECT_EQ(dir.Names(), std::vector<std::string>{name});
}

// The hook hears of each new file once, when it stands complete, and of
// nothing else: not of a file changed in place, nor once it is taken away.
TEST_F(StoreCreate, HookHearsOfEachNewFileOnceComplete) {
    // The hook is a plain function pointer and the lambda can capture nothing, so it reaches this
    // through the context pointer. Each call adds one entry to both vectors, which keeps them in
    // step.
    struct Heard {
        std::vector<std::string> names;
        std::vector<bool> complete;
    } heard;
    auto hook = [](const char* name, void* context) {
        auto* h = static_cast<Heard*>(context);
        h->names.push_back(name);
        // The library is not locked any more: the file can be read at once.
        Bytes seen;
        h->complete.push_back(storetest::readWhole(name, "/", "s", seen) == store_E_None &&
                              seen == bytesOf("x"));
    };
    ASSERT_EQ(store_setFileCreatedHook(hook, &heard), store_E_None);
    EXPECT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("x")}}), store_E_None);
    // Changed in place, not created.
    EXPECT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("y")}}), store_E_None);
    storeFileHandle file = nullptr, stream = nullptr;
    const std::string other = dir / "second.scs";
    ASSERT_EQ(store_openFile(other.c_str(), store_AccessCreate, 1024, &file), store_E_None);
    ASSERT_EQ(store_openStream(file, "/", "s", store_AccessCreate, &stream), store_E_None);
    uint32_t done = 0;
    ASSERT_EQ(store_writeStream(stream, 0, "x", 1, &done), store_E_None);
    ASSERT_EQ(store_releaseHandle(file), store_E_None);
    EXPECT_EQ(heard.names.size(), 1u) << "not before the last handle goes";
    ASSERT_EQ(store_releaseHandle(stream), store_E_None);
    // Must come before heard goes out of scope, since the hook was given its address. It also
    // means that third.scs, made next, adds nothing to the lists compared below.
    ASSERT_EQ(store_setFileCreatedHook(nullptr, nullptr), store_E_None);
    EXPECT_EQ(storetest::makeStorage(dir / "third.scs", {}), store_E_None);

    EXPECT_EQ(heard.names, (std::vector<std::string>{path, other}));
    EXPECT_EQ(heard.complete, (std::vector<bool>{true, true}));
}

// What the three hooks heard, in order: "placing", "created" or
// "not created", each with the name and what goes with it.
struct HookLog {
    // error is set for "not created" and temporary for "placing"; in the other events they stay 0
    // and empty.
    struct Event {
        std::string what;
        std::string name;
        int error = 0;
        std::string temporary;
    };
    std::vector<Event> events;
    int refuse = 0;  // what the placing hook returns
    // Seen from within the placing hook.
    bool nothingAtTheName = false;
    bool fdIsTheTemporary = false;
    Bytes temporaryStream;

    static void created(const char* name, void* context) {
        static_cast<HookLog*>(context)->events.push_back({"created", name, 0, {}});
    }
    static void notCreated(const char* name, int error, void* context) {
        static_cast<HookLog*>(context)->events.push_back({"not created", name, error, {}});
    }
    // What holds at this moment, with the temporary complete and the name still free, cannot be
    // checked later, so it is stored in the log for the test to look at. A return of 0 lets the
    // file be placed; the tests refuse it with 1.
    static int placing(const char* name, const char* temporary, int fd, void* context) {
        auto* log = static_cast<HookLog*>(context);
        log->events.push_back({"placing", name, 0, temporary});
        log->nothingAtTheName = !storetest::exists(name);
        struct stat byFd, byName;
        // The descriptor and the name must lead to the same inode, so that a host using fd works
        // on the very file about to be placed. A bad descriptor or a failed stat counts as false.
        log->fdIsTheTemporary = fd >= 0 && ::fstat(fd, &byFd) == 0 &&
                                ::stat(temporary, &byName) == 0 && byFd.st_ino == byName.st_ino;
        // The library is not locked: the temporary can be read through it.
        storetest::readWhole(temporary, "/", "s", log->temporaryStream);
        return log->refuse;
    }
};

// Sets the three hooks with this fixture's log as their context. TearDown unsets them even after a
// failed ASSERT, because the log is destroyed with the test and a hook called later would write
// into freed memory.
class StoreCreateHooks : public StoreCreate {
protected:
    void SetUp() override {
        ASSERT_EQ(store_setFileCreatedHook(&HookLog::created, &log), store_E_None);
        ASSERT_EQ(store_setFilePlacingHook(&HookLog::placing, &log), store_E_None);
        ASSERT_EQ(store_setFileNotCreatedHook(&HookLog::notCreated, &log), store_E_None);
    }
    void TearDown() override {
        store_setFileCreatedHook(nullptr, nullptr);
        store_setFilePlacingHook(nullptr, nullptr);
        store_setFileNotCreatedHook(nullptr, nullptr);
    }
    // Reduces the log to the kinds of event in order, so a test can compare the whole sequence at
    // once.
    std::vector<std::string> heard() const {
        std::vector<std::string> out;
        for (const auto& e : log.events) out.push_back(e.what);
        return out;
    }
    HookLog log;
};

TEST_F(StoreCreateHooks, PlacingComesBeforeTheNameWithTheCompleteTemporary) {
    ASSERT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("x")}}), store_E_None);
    EXPECT_EQ(heard(), (std::vector<std::string>{"placing", "created"}));
    // The check before this one does not stop the test, so the size is asserted before events[0]
    // and events[1] are used.
    ASSERT_EQ(log.events.size(), 2u);
    EXPECT_EQ(log.events[0].name, path);
    EXPECT_TRUE(isTemporaryOf(std::filesystem::path(log.events[0].temporary).filename().string(),
                              "rootstg.scs"))
        << log.events[0].temporary;
    // With no build directory set, the temporary is made in the same directory as the file.
    EXPECT_EQ(std::filesystem::path(log.events[0].temporary).parent_path(), dir.Path());
    EXPECT_TRUE(log.nothingAtTheName);
    EXPECT_TRUE(log.fdIsTheTemporary);
    EXPECT_EQ(log.temporaryStream, bytesOf("x"));
    EXPECT_EQ(log.events[1].name, path);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"rootstg.scs"});
    // Changed in place: no hook hears of it.
    ASSERT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("y")}}), store_E_None);
    EXPECT_EQ(log.events.size(), 2u);
}

TEST_F(StoreCreateHooks, RefusedPlacingDiscardsTheFile) {
    log.refuse = 1;
    EXPECT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("x")}}), store_E_Refused);
    EXPECT_EQ(heard(), (std::vector<std::string>{"placing", "not created"}));
    EXPECT_EQ(log.events.back().name, path);
    // No system call failed here, so the hook is told ECANCELED as the cause, while the caller
    // gets store_E_Refused.
    EXPECT_EQ(log.events.back().error, ECANCELED);
    EXPECT_TRUE(dir.Names().empty()) << "neither the file nor its temporary";
    // The name stays free for a later create.
    log.refuse = 0;
    EXPECT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("x")}}), store_E_None);
    EXPECT_TRUE(storetest::exists(path));
}

// Built elsewhere and refused, as a host that only asks what would be made
// does: the file's own directory is not touched, not even its times.
TEST_F(StoreCreateHooks, ABuildDirectoryKeepsTheFilesDirectoryAsItWas) {
    storetest::TempDir build;
    const std::string target = dir / "made-later";
    std::filesystem::create_directory(target);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    ASSERT_EQ(store_setBuildDirectory(build.Path().c_str()), store_E_None);
    log.refuse = 1;
    const storeError e =
        storetest::makeStorage(target + "/rootstg.scs", {{"/", "s", bytesOf("x")}});
    // Unset before the first check of the result, which is why e is kept. A failed ASSERT further
    // down would otherwise leave the setting on for later tests, pointing at a directory that is
    // gone.
    store_setBuildDirectory(nullptr);
    EXPECT_EQ(e, store_E_Refused);
    ASSERT_EQ(heard(), (std::vector<std::string>{"placing", "not created"}));
    EXPECT_EQ(std::filesystem::path(log.events[0].temporary).parent_path(), build.Path());
    EXPECT_EQ(log.temporaryStream, bytesOf("x"));
    EXPECT_TRUE(build.Names().empty());
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    // Adding or removing an entry changes a directory's modification time. Equal times therefore
    // show more than an empty directory would: no temporary stood there even for a moment.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    // Unset, files are built beside their names again.
    log.refuse = 0;
    EXPECT_EQ(storetest::makeStorage(path, {{"/", "s", bytesOf("x")}}), store_E_None);
    // The refused create left events 0 and 1, so the placing of this one is event 2.
    EXPECT_EQ(std::filesystem::path(log.events[2].temporary).parent_path(), dir.Path());
}

TEST_F(StoreCreateHooks, FailedCreatesAreToldWithTheirErrno) {
    // Nothing can be built where the directory is missing.
    const std::string nowhere = dir / "missing/f.scs";
    storeFileHandle file = nullptr;
    // The open itself fails, before anything is built, so "not created" comes without a "placing"
    // ahead of it.
    EXPECT_EQ(store_openFile(nowhere.c_str(), store_AccessCreate, 1024, &file), store_E_CantWrite);
    ASSERT_EQ(heard(), std::vector<std::string>{"not created"});
    EXPECT_EQ(log.events[0].name, nowhere);
    EXPECT_EQ(log.events[0].error, ENOENT);

    // The name taken while the file was built.
    log.events.clear();
    storeStreamHandle stream = nullptr;
    ASSERT_EQ(startFile(path, file, stream), 0);
    // The name is taken after the build began and before the last release. The placing hook is
    // still called, since the clash shows up when the finished temporary is to get its name.
    storetest::writeFile(path, bytesOf("theirs"));
    EXPECT_EQ(store_releaseHandle(file), store_E_None);
    EXPECT_EQ(store_releaseHandle(stream), store_E_AlreadyExists);
    EXPECT_EQ(heard(), (std::vector<std::string>{"placing", "not created"}));
    EXPECT_EQ(log.events.back().error, EEXIST);
    EXPECT_EQ(storetest::readFile(path), bytesOf("theirs"));
    // The name must be free again, or the next makeStorage would meet an existing file instead of
    // creating one.
    std::filesystem::remove(path);

    // A write that failed while the file was built: no placing at all.
    const int status = inChild([&] {
        // This is the child's copy of the log. What is heard here never reaches the parent, so the
        // events are checked in the child and the verdict goes back as its exit status.
        log.events.clear();
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64 * 1024, 64 * 1024};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 30;
        if (storetest::makeStorage(path, {{"/", "s", Bytes(1 << 20, 1)}}) == store_E_None)
            return 31;
        if (heard() != std::vector<std::string>{"not created"}) return 32;
        // SQLite may keep the cause (EFBIG), take it for a full disk, or
        // keep none (EIO).
        const int error = log.events[0].error;
        return error == EFBIG || error == ENOSPC || error == EIO ? 0 : 33;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(dir.Names().empty());
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// The journal first: a run whose journal can no longer be written stops
// placing at once, so that the target holds nothing the journal does not
// name, and undo then gives the target back exactly. The journal's writes
// fail at their Nth line through the system-call table, as on a full disk;
// the run is made in this process, through the same classes tammig uses.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include "cli/run/migration_run.h"
#include "cli/tests/process.h"
#include "cli/tests/tree.h"
#include "platform/run_switches.h"
#include "platform/sys_calls.h"
#include "tests/support/installation_pair.h"
#include "tests/support/temp_dir.h"

namespace {

using tammig_test::ProcessResult;
using tammig_test::RunTammig;

// pwrite, failing with ENOSPC from the nth write into a journal on.
ssize_t (*real_pwrite)(int, const void*, size_t, off_t) = nullptr;
unsigned fail_from = 0, journal_writes = 0;

ssize_t JournalFull(int fd, const void* p, size_t n, off_t at) {
    char link[64], name[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t size = readlink(link, name, sizeof name - 1);
    const std::string file = size > 0 ? std::string(name, static_cast<size_t>(size)) : "";
    if (file.size() > 6 && file.compare(file.size() - 6, 6, ".jsonl") == 0 &&
        ++journal_writes >= fail_from) {
        errno = ENOSPC;
        return -1;
    }
    return real_pwrite(fd, p, n, at);
}

TEST(JournalFirst, AJournalThatCannotBeWrittenStopsTheRunAndUndoRestores) {
    for (unsigned nth : {2u, 6u, 30u}) {
        SCOPED_TRACE("journal line " + std::to_string(nth));
        tamtest::InstallationPair pair;
        ProcessResult sample = RunTammig({"sample", pair.Old(), "--files", "20", "--views", "3"});
        ASSERT_EQ(sample.exit_code, 0) << sample.err;
        std::filesystem::create_directory(pair.New());
        const tammig_test::Tree before = tammig_test::Snapshot(pair.New());

        int error = 0;
        {
            tammig::MigrateOptions options;
            options.source = pair.Old();
            options.target = pair.New();
            tammig::MigrationRun run(options);
            ASSERT_TRUE(run.Prepare());
            real_pwrite = tam::os::aSysCalls.pwrite;
            fail_from = nth;
            journal_writes = 0;
            tam::os::aSysCalls.pwrite = &JournalFull;
            run.Execute(-1);
            run.Finish();
            tam::os::aSysCalls.pwrite = real_pwrite;
            error = run.journal_error();
        }
        ClearStopRequest();
        EXPECT_EQ(error, ENOSPC);

        ProcessResult undone = RunTammig({"undo", "--target", pair.New()});
        EXPECT_EQ(undone.exit_code, 0) << undone.out << undone.err;
        EXPECT_NE(undone.out.find("as it was before the migration"), std::string::npos)
            << undone.out;
        const tammig_test::Tree now = tammig_test::Snapshot(pair.New());
        EXPECT_EQ(now, before) << tammig_test::Differences(before, now);
    }
}

// mkdirat, finding user/work/letters made by someone else just before.
int (*real_mkdirat)(int, const char*, mode_t) = nullptr;
int MkdiratAfterAnother(int dir, const char* path, mode_t mode) {
    if (std::string_view(path).ends_with("user/work/letters") ||
        std::string_view(path) == "letters")
        real_mkdirat(dir, path, 0755);
    return real_mkdirat(dir, path, mode);
}

// A directory the run was about to make, made by someone else in between:
// the journal settles its intent as not carried out, and undo leaves it.
TEST(JournalFirst, ADirectorySomeoneElseMadeMeanwhileStaysThroughUndo) {
    tamtest::InstallationPair pair;
    ProcessResult sample = RunTammig({"sample", pair.Old(), "--files", "20", "--views", "3"});
    ASSERT_EQ(sample.exit_code, 0) << sample.err;
    std::filesystem::create_directory(pair.New());
    {
        tammig::MigrateOptions options;
        options.source = pair.Old();
        options.target = pair.New();
        tammig::MigrationRun run(options);
        ASSERT_TRUE(run.Prepare());
        real_mkdirat = tam::os::aSysCalls.mkdirat;
        tam::os::aSysCalls.mkdirat = &MkdiratAfterAnother;
        run.Execute(-1);
        run.Finish();
        tam::os::aSysCalls.mkdirat = real_mkdirat;
    }
    ClearStopRequest();
    const std::string letters = pair.New("user/work/letters");
    ASSERT_TRUE(std::filesystem::is_directory(letters));
    std::string journal;
    for (const auto& e : std::filesystem::directory_iterator(pair.New("user/.migration")))
        if (e.path().extension() == ".jsonl") journal = e.path();
    EXPECT_TRUE(std::regex_search(
        tamtest::ReadFile(journal),
        std::regex(R"(\{"change":"not-placed","n":[0-9]+,"path":"user/work/letters"\})")));

    ProcessResult undone = RunTammig({"undo", "--target", pair.New()});
    EXPECT_TRUE(std::filesystem::is_directory(letters)) << undone.out << undone.err;
    EXPECT_EQ(undone.out.find("as it was before the migration"), std::string::npos) << undone.out;
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// What is printed on stdout, checked to have arrived: into a file, onto a
// full disk, into a descriptor that is not open.
#include "cli/core/checked_stdout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using tammig::CheckedStdout;

// Prints text in a child whose stdout is where, and gives Finish()'s answer.
int FinishIn(const char* where, const std::string& text) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (where) {
            const int fd = open(where, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || dup2(fd, STDOUT_FILENO) != STDOUT_FILENO) _exit(250);
        } else {
            close(STDOUT_FILENO);
        }
        int error = 0;
        {
            CheckedStdout out;
            std::cout << text;
            error = out.Finish();
            // Nothing is written once it is finished.
            std::cout << "late" << std::flush;
        }
        _exit(error);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(CheckedStdout, SaysWhetherWhatWasPrintedArrived) {
    tamtest::TempDir dir;
    const std::string big(200 * 1024, 'x');  // more than one buffer's worth
    EXPECT_EQ(FinishIn((dir / "report").c_str(), big), 0);
    EXPECT_EQ(tamtest::ReadFile(dir / "report"), big);
    EXPECT_EQ(FinishIn("/dev/full", "a report\n"), ENOSPC);
    EXPECT_EQ(FinishIn("/dev/full", big), ENOSPC);
    EXPECT_EQ(FinishIn(nullptr, "a report\n"), EBADF);
    // Nothing printed, nothing lost, even without a stdout.
    EXPECT_EQ(FinishIn(nullptr, ""), 0);
    EXPECT_EQ(FinishIn("/dev/full", ""), 0);
}

TEST(CheckedStdout, AFailedReportFailsTheCommand) {
    EXPECT_EQ(CheckedStdout::ExitCode(6, 0), 6);
    EXPECT_EQ(CheckedStdout::ExitCode(0, ENOSPC), 1);
    EXPECT_EQ(CheckedStdout::ExitCode(6, ENOSPC), 1);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// tammig: the command-line host of the migration plug-in.
#include "cli/command/commands.h"
#include "cli/core/checked_stdout.h"

int main(int argc, char** argv) {
    // What is printed is checked to have arrived once the command's work is
    // done: a report lost to a full disk is a failure, not a success.
    tammig::CheckedStdout out;
    const int code = tammig::RunCommandLine(argc, argv);
    return tammig::CheckedStdout::ExitCode(code, out.Finish());
}

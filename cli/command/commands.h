// SPDX-License-Identifier: Apache-2.0
// tammig's command line: migrate, demo, sample and views.
#ifndef TAMMIG_CLI_COMMAND_COMMANDS_H
#define TAMMIG_CLI_COMMAND_COMMANDS_H

namespace tammig {

// Parses the arguments and runs the command. Messages go to stderr, the
// command's output to stdout. Returns the exit code (see ExitCode).
int RunCommandLine(int argc, char** argv);

}  // namespace tammig

#endif

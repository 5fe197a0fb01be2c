// SPDX-License-Identifier: Apache-2.0
// Exit codes of tammig, the status word each has in a JSON document, and
// the error that carries one up to main.
#ifndef TAMMIG_CLI_CORE_COMMAND_ERROR_H
#define TAMMIG_CLI_CORE_COMMAND_ERROR_H

#include <stdexcept>
#include <string>

namespace tammig {

enum ExitCode : int {
    kExitDone = 0,
    kExitFailed = 1,          // something went wrong that is not one of the cases below
    kExitBadArguments = 2,    // the command line, the installations or the copy script
    kExitRefused = 3,         // the plug-in refused the run
    kExitPluginUnusable = 4,  // the plug-in could not be loaded or lacks an entry point
    kExitNotUndone = 5,       // undo left changes alone: they were changed since
    kExitIncomplete = 6,      // a file, directory or profile could not be placed
    kExitBusy = 7,            // another run holds the target installation
    kExitHangup = 129,        // interrupted by SIGHUP
    kExitInterrupt = 130,     // interrupted by SIGINT
    kExitTerminate = 143,     // interrupted by SIGTERM
};

// The status word of an exit code, as JSON documents name it: "done",
// "failed", "bad-arguments", "refused", "unusable", "left-alone",
// "incomplete", "busy", "interrupted".
const char* StatusOf(int code);

// message with a second line that says what to do: its own, or, for a
// message that lacks one, a general one. Its first word in lower case
// (LowerFirst), as every message of tammig starts.
std::string WithHint(const std::string& message);

// text with its first letter in lower case when it begins a plain word
// ("A subcommand is required", as CLI11 says it); a name in capitals
// ("SIGINT", "I/O") stays as it is.
std::string LowerFirst(std::string text);

// A failure that ends the command: what() is the whole message for the
// user, what happened on its first line and what to do on the next.
class CommandError : public std::runtime_error {
public:
    CommandError(ExitCode code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    ExitCode code() const { return code_; }

private:
    ExitCode code_;
};

}  // namespace tammig

#endif

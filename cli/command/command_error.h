// Exit codes of tammig and the error that carries one up to main.
#ifndef TAMMIG_CLI_COMMAND_COMMAND_ERROR_H
#define TAMMIG_CLI_COMMAND_COMMAND_ERROR_H

#include <stdexcept>
#include <string>

namespace tammig {

enum ExitCode : int {
    kExitDone = 0,
    kExitFailed = 1,          // something went wrong that is not one of the cases below
    kExitBadArguments = 2,    // the command line or the installations named on it
    kExitRefused = 3,         // the plug-in refused the run
    kExitPluginUnusable = 4,  // the plug-in could not be loaded or lacks an entry point
    kExitNotUndone = 5,       // undo left changes alone: they were changed since
};

// A failure that ends the command: what() is the whole message for the
// user, saying what happened and what to do about it.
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

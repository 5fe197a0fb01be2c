// SPDX-License-Identifier: Apache-2.0
// Running the built tammig as a process: with pipes for its output, or in
// a pseudo-terminal as a person at a terminal would.
#ifndef TAMMIG_CLI_TESTS_PROCESS_H
#define TAMMIG_CLI_TESTS_PROCESS_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tammig_test {

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProcessResult {
    int exit_code = -1;  // 128 + the signal when it was killed by one
    std::string out;
    std::string err;
};

// The tammig of this build tree.
std::string TammigPath();

// Runs program with args (without the program name), stdin from
// /dev/null, and extra environment variables; waits for it.
ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const Environment& env = {});
// RunProgram with this build's tammig. As root, a migrate, undo or forget without
// --owner gets --owner root: the tests' installations are root's own, which
// tammig otherwise refuses to act on as root.
ProcessResult RunTammig(const std::vector<std::string>& args, const Environment& env = {});
// RunProgram with this build's tammig and the arguments as they are.
ProcessResult RunTammigExactly(const std::vector<std::string>& args, const Environment& env = {});
// The same as the user nobody when this process is root, so that file
// permissions apply. Exit code kCannotExec when it cannot be started so.
inline constexpr int kCannotExec = 127;
ProcessResult RunTammigUnprivileged(const std::vector<std::string>& args);
// RunTammigExactly after prepare ran in the child, just before the exec (to
// enter a namespace, change a mount): exit code kCannotExec when it returns
// false.
ProcessResult RunTammigPrepared(const std::function<bool()>& prepare,
                                const std::vector<std::string>& args, const Environment& env = {});

// The process whose command line names path and that a signal has
// stopped (a tammig held by the test hook's STOP); 0 while there is none.
pid_t StoppedProcessNaming(const std::string& path);

// The same in a pseudo-terminal of the given width: stdout and stderr both
// go to the terminal, so out holds all it wrote and err stays empty.
ProcessResult RunTammigInTerminal(const std::vector<std::string>& args, int columns = 100,
                                  const Environment& env = {});

// Validates a JSON document against this build's share/tammig/tammig.schema.json
// with Debian's python3-jsonschema, through a file in dir; empty when it is
// valid, the reason else.
std::string SchemaErrors(const std::string& document, const std::string& dir);

}  // namespace tammig_test

#endif

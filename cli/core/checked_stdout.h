// SPDX-License-Identifier: Apache-2.0
// CheckedStdout: what tammig prints on stdout, checked to have arrived.
//
// A report that cannot be written (a full disk behind `--json >
// report.json`, a closed descriptor) must not pass for success: a script
// that keeps the report would lose it and see exit 0. While a
// CheckedStdout lives, std::cout writes through a buffer of its own
// straight to descriptor 1 and remembers the first write that failed;
// Finish() flushes and closes stdout and says whether everything printed
// reached it. A broken pipe still ends the process with SIGPIPE, as for
// every program whose reader has gone.
#ifndef TAMMIG_CLI_CORE_CHECKED_STDOUT_H
#define TAMMIG_CLI_CORE_CHECKED_STDOUT_H

#include <memory>
#include <streambuf>

namespace tammig {

class CheckedStdout {
public:
    CheckedStdout();
    // Gives std::cout its own buffer back; flushes what is left first.
    ~CheckedStdout();
    CheckedStdout(const CheckedStdout&) = delete;
    CheckedStdout& operator=(const CheckedStdout&) = delete;

    // Flushes what was printed and closes stdout: 0 when all of it was
    // written, else the errno of the first write (or of the close) that
    // failed. Nothing printed afterwards is written.
    int Finish();

    // The exit code of a command that returned code, once its output is
    // finished: code itself, or, when its output could not be written,
    // kExitFailed after a message on stderr that says so and what the
    // command's own outcome was.
    static int ExitCode(int code, int output_error);

private:
    class Buffer;
    std::unique_ptr<Buffer> buffer_;
    std::streambuf* previous_ = nullptr;
};

}  // namespace tammig

#endif

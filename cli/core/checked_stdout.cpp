// SPDX-License-Identifier: Apache-2.0
#include "cli/core/checked_stdout.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "cli/core/command_error.h"

namespace tammig {

class CheckedStdout::Buffer : public std::streambuf {
public:
    Buffer() : data_(64 * 1024) { setp(data_.data(), data_.data() + data_.size()); }

    // Writes out what is buffered; false once a write has failed.
    bool Drain() {
        const char* from = pbase();
        const char* const end = pptr();
        while (from < end && error_ == 0) {
            const ssize_t n = write(STDOUT_FILENO, from, static_cast<size_t>(end - from));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                break;
            }
            from += n;
        }
        // What could not be written is dropped: the stream carries on, and
        // the failure is told at the end.
        setp(data_.data(), data_.data() + data_.size());
        return error_ == 0;
    }
    void Close() {
        closed_ = true;
        // A descriptor that was never open had nothing to lose unless
        // something was written, which already failed.
        if (close(STDOUT_FILENO) != 0 && errno != EBADF && errno != EINTR && error_ == 0)
            error_ = errno;
    }
    int error() const { return error_; }

protected:
    int_type overflow(int_type c) override {
        if (closed_) return traits_type::eof();
        Drain();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return error_ == 0 ? traits_type::not_eof(c) : traits_type::eof();
    }
    int sync() override {
        if (closed_) return -1;
        return Drain() ? 0 : -1;
    }

private:
    std::vector<char> data_;
    int error_ = 0;
    bool closed_ = false;
};

CheckedStdout::CheckedStdout() : buffer_(std::make_unique<Buffer>()) {
    previous_ = std::cout.rdbuf(buffer_.get());
}

CheckedStdout::~CheckedStdout() {
    std::cout.flush();
    std::cout.rdbuf(previous_);
}

int CheckedStdout::Finish() {
    std::cout.flush();
    buffer_->Drain();
    // Nothing of tammig's goes through C's stdout, but a library might have.
    if (std::fflush(stdout) != 0 && buffer_->error() == 0) return errno ? errno : EIO;
    buffer_->Close();
    return buffer_->error();
}

int CheckedStdout::ExitCode(int code, int output_error) {
    if (output_error == 0) return code;
    std::cerr << "tammig: cannot write the report: " << std::strerror(output_error) << ".\n"
              << "The command itself is done, and ended with exit code " << code << " ("
              << StatusOf(code) << "); run it again with its output where it can be written "
              << "to see what it says.\n";
    return kExitFailed;
}

}  // namespace tammig

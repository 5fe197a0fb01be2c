// SPDX-License-Identifier: Apache-2.0
// bench_time: runs one or more commands one after the other and prints the
// wall time they took together, in seconds, the largest peak resident set
// of any of them, in KiB, and the CPU time (user and system, with their
// children's) they took together, in seconds:
//
//   bench_time CMD [ARGS...] [';;' CMD [ARGS...]]...   =>   "0.081234 5120 0.079000"
//
// The commands' output goes to /dev/null. The exit status is 0 when every
// command succeeded, else 1 (and nothing is printed but a message).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

double Now() {
    struct timespec aTs {};
    clock_gettime(CLOCK_MONOTONIC, &aTs);
    return double(aTs.tv_sec) + double(aTs.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::vector<char*>> aCommands(1);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], ";;") == 0) {
            aCommands.emplace_back();
            continue;
        }
        aCommands.back().push_back(argv[i]);
    }
    for (auto& r : aCommands) {
        if (r.empty()) {
            std::fprintf(stderr, "usage: bench_time CMD [ARGS...] [';;' CMD [ARGS...]]...\n");
            return 2;
        }
        r.push_back(nullptr);
    }

    posix_spawn_file_actions_t aActions;
    posix_spawn_file_actions_init(&aActions);
    posix_spawn_file_actions_addopen(&aActions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&aActions, 2, "/dev/null", O_WRONLY, 0);

    long nMaxRss = 0;
    double fCpu = 0;
    const double fStart = Now();
    for (auto& r : aCommands) {
        pid_t nPid = 0;
        int nErr = posix_spawnp(&nPid, r[0], &aActions, nullptr, r.data(), environ);
        if (nErr != 0) {
            std::fprintf(stderr, "bench_time: %s: %s\n", r[0], std::strerror(nErr));
            return 1;
        }
        int nStatus = 0;
        struct rusage aUsage {};
        while (wait4(nPid, &nStatus, 0, &aUsage) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0) {
            std::fprintf(stderr, "bench_time: %s failed (status %d)\n", r[0], nStatus);
            return 1;
        }
        if (aUsage.ru_maxrss > nMaxRss) nMaxRss = aUsage.ru_maxrss;
        for (const struct timeval& t : {aUsage.ru_utime, aUsage.ru_stime})
            fCpu += double(t.tv_sec) + double(t.tv_usec) * 1e-6;
    }
    const double fWall = Now() - fStart;
    posix_spawn_file_actions_destroy(&aActions);
    std::printf("%.6f %ld %.6f\n", fWall, nMaxRss, fCpu);
    return 0;
}

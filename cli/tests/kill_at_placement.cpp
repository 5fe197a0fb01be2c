// Preloaded into tammig by the tests to kill it with SIGKILL at a chosen
// point of a migration: just before the nth file whose name starts with a
// given prefix gets its place (linkat for a new file, renameat for one that
// replaces another). The n-1 before it are placed; nothing after runs.
//
// TAMMIG_TEST_KILL_PREFIX  the start of the file names counted
// TAMMIG_TEST_KILL_AT      n, from 1
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

int counted = 0;

void CountAndMaybeKill(const char* path) {
    const char* prefix = getenv("TAMMIG_TEST_KILL_PREFIX");
    const char* at = getenv("TAMMIG_TEST_KILL_AT");
    if (!prefix || !at || !path) return;
    const char* name = strrchr(path, '/');
    name = name ? name + 1 : path;
    if (strncmp(name, prefix, strlen(prefix)) != 0) return;
    if (++counted == atoi(at)) kill(getpid(), SIGKILL);
}

template <typename F>
F Next(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
    static auto real = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
    CountAndMaybeKill(newpath);
    return real(olddirfd, oldpath, newdirfd, newpath, flags);
}

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
    static auto real = Next<int (*)(int, const char*, int, const char*)>("renameat");
    CountAndMaybeKill(newpath);
    return real(olddirfd, oldpath, newdirfd, newpath);
}

}  // extern "C"

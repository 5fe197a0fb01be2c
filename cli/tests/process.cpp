// SPDX-License-Identifier: Apache-2.0
#include "cli/tests/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace tammig_test {

namespace {

// Set in the parent just before a run and cleared after it. The child reads its own copy of this
// memory, made by the fork, so RunProgram needs no extra parameter.
bool drop_privileges = false;                          // for the next child only
const std::function<bool()>* prepare_child = nullptr;  // the same

// What a child runs, made whole before the fork: a child of a process with
// other threads (the tests run tammig from several at once) may allocate
// nothing between fork and exec, as another thread may have held the
// allocator's lock at the fork, and the child would wait for it for ever.
struct ExecPlan {
    // Owns the bytes that argv and part of envp point into, so it must not grow or change once
    // those pointers are taken.
    std::vector<std::string> strings;  // the program, its arguments, then NAME=VALUE
    std::vector<char*> argv;
    // Mixes pointers into strings with pointers borrowed from this process's own environ.
    std::vector<char*> envp;
};

// With args {"undo", "x"} and env A=1, strings is {program, "undo", "x", "A=1"}: argv takes
// indexes 0 to 2, envp takes index 3 after the inherited variables, and each list ends in a null
// pointer as exec requires.
ExecPlan PlanExec(const std::string& program, const std::vector<std::string>& args,
                  const Environment& env) {
    ExecPlan plan;
    plan.strings.reserve(1 + args.size() + env.size());
    plan.strings.push_back(program);
    plan.strings.insert(plan.strings.end(), args.begin(), args.end());
    for (const auto& [name, value] : env) plan.strings.push_back(name + "=" + value);
    // Pointers are taken only now that strings is full, since a reallocation would move short
    // strings, whose characters lie inside the object. The bound is inclusive because index 0 is
    // the program.
    for (size_t i = 0; i <= args.size(); ++i) plan.argv.push_back(plan.strings[i].data());
    plan.argv.push_back(nullptr);
    // The environment as it is, each variable that env names replaced.
    for (char** p = environ; *p != nullptr; ++p) {
        // An entry without '=' counts as all name, as find then returns npos.
        const std::string_view var(*p);
        const std::string_view name = var.substr(0, var.find('='));
        bool replaced = false;
        for (const auto& entry : env) replaced = replaced || entry.first == name;
        if (!replaced) plan.envp.push_back(*p);
    }
    for (size_t i = 1 + args.size(); i < plan.strings.size(); ++i)
        plan.envp.push_back(plan.strings[i].data());
    plan.envp.push_back(nullptr);
    return plan;
}

// Runs in the child only. It leaves through _exit, which skips the exit handlers and stdio buffers
// inherited from the parent; the parent sees any failure as kCannotExec.
[[noreturn]] void Exec(const ExecPlan& plan) {
    constexpr uid_t kNobody = 65534;
    // The order matters: after setuid the process may no longer change its groups, so the user
    // goes last.
    if (drop_privileges && geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0))
        _exit(kCannotExec);
    // Called after any drop of privileges, so the callback runs with the same rights as the
    // program will.
    if (prepare_child && !(*prepare_child)()) _exit(kCannotExec);
    execvpe(plan.argv[0], plan.argv.data(), plan.envp.data());
    _exit(kCannotExec);
}

// A child killed by a signal is reported as a shell would do it: signal 9 gives 137.
int Wait(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

std::string TammigPath() {
    const char* build = std::getenv("TAM_BUILD_DIR");
    return std::string(build ? build : TAM_BUILD_DIR) + "/bin/tammig";
}

// As root, {"undo", "x"} becomes {"undo", "x", "--owner", "root"}. Other commands, other users and
// arguments that already hold "--owner" pass unchanged.
static std::vector<std::string> AsOwnerRoot(const std::vector<std::string>& args) {
    std::vector<std::string> with = args;
    if (geteuid() == 0 && !args.empty() &&
        (args[0] == "migrate" || args[0] == "undo" || args[0] == "forget") &&
        std::find(args.begin(), args.end(), "--owner") == args.end()) {
        with.push_back("--owner");
        with.push_back("root");
    }
    return with;
}

// An empty result means the document is valid; otherwise it is what Python printed, its traceback
// first. The document stays behind in dir as document.json.
std::string SchemaErrors(const std::string& document, const std::string& dir) {
    const std::string file = dir + "/document.json";
    if (FILE* out = std::fopen(file.c_str(), "wb")) {
        std::fwrite(document.data(), 1, document.size(), out);
        std::fclose(out);
    }
    const char* build = std::getenv("TAM_BUILD_DIR");
    ProcessResult r = RunProgram(
        "/usr/bin/python3",
        {"-c",
         "import json, sys, jsonschema\n"
         "schema = json.load(open(sys.argv[1]))\n"
         "jsonschema.Draft202012Validator(schema).validate(json.load(open(sys.argv[2])))\n",
         std::string(build ? build : TAM_BUILD_DIR) + "/share/tammig/tammig.schema.json", file});
    return r.exit_code == 0 ? std::string() : r.err + r.out;
}

ProcessResult RunTammig(const std::vector<std::string>& args, const Environment& env) {
    return RunProgram(TammigPath(), AsOwnerRoot(args), env);
}

ProcessResult RunTammigExactly(const std::vector<std::string>& args, const Environment& env) {
    return RunProgram(TammigPath(), args, env);
}

ProcessResult RunTammigUnprivileged(const std::vector<std::string>& args) {
    drop_privileges = true;
    // Goes round AsOwnerRoot, which would see the parent's root user and add an owner.
    ProcessResult result = RunTammigExactly(args);
    drop_privileges = false;
    return result;
}

ProcessResult RunTammigPrepared(const std::function<bool()>& prepare,
                                const std::vector<std::string>& args, const Environment& env) {
    prepare_child = &prepare;
    ProcessResult result;
    try {
        result = RunTammigExactly(args, env);
    } catch (...) {
        // Cleared on this path too, or the next child would call through a pointer to a function
        // object that may be gone.
        prepare_child = nullptr;
        throw;
    }
    prepare_child = nullptr;
    return result;
}

ProcessResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                         const Environment& env) {
    int out[2], err[2];
    // Close-on-exec keeps these ends out of programs started by other threads, which would
    // otherwise hold a pipe open and delay its end of file. The dup2 copies in the child lack the
    // flag and survive exec.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const ExecPlan plan = PlanExec(program, args, env);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        Exec(plan);
    }
    // While the parent held a write end, read would never return 0 and the loop below would not
    // finish.
    close(out[1]);
    close(err[1]);
    ProcessResult result;
    // Both pipes at once, so that a full one cannot stall the child.
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_pipes = 2;
    while (open_pipes > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A pipe whose writers are gone may report POLLHUP without POLLIN; the read then
            // returns 0 and closes it.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so the slot can stay in the array.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // Waiting comes after draining, as a child blocked on a full pipe would never exit.
    result.exit_code = Wait(pid);
    return result;
}

ProcessResult RunTammigInTerminal(const std::vector<std::string>& args, int columns,
                                  const Environment& env) {
    winsize size{};
    size.ws_row = 40;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    const ExecPlan plan = PlanExec(TammigPath(), AsOwnerRoot(args), env);
    // The child's input, output and error are all the one terminal, so everything lands in
    // result.out and result.err stays empty.
    pid_t pid = forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    if (pid == 0) Exec(plan);
    ProcessResult result;
    for (;;) {
        char buffer[65536];
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            result.out.append(buffer, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO once the child has closed its side
        }
    }
    close(master);
    result.exit_code = Wait(pid);
    return result;
}

}  // namespace tammig_test

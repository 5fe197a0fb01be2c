// SPDX-License-Identifier: Apache-2.0
#include "cli/run/migration_run.h"

#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <stdexcept>
#include <thread>

#include "cli/core/command_error.h"
#include "cli/core/file_io.h"
#include "cli/core/install_paths.h"
#include "cli/core/temporary_files.h"
#include "cli/journal/file_keeper.h"
#include "cli/journal/placed_files.h"
#include "cli/run/plugin_library.h"
#include "cli/run/progress_bar.h"
#include "cli/run/read_only_target.h"
#include "cli/run/report.h"
#include "cli/run/run_listener.h"
#include "cli/text/format.h"
#include "platform/change_listener.h"
#include "platform/run_policy.h"
#include "platform/run_switches.h"

namespace tammig {

unsigned DefaultJobs() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    unsigned n = sched_getaffinity(0, sizeof cpus, &cpus) == 0
                     ? static_cast<unsigned>(CPU_COUNT(&cpus))
                     : std::thread::hardware_concurrency();
    return std::clamp(n, 1u, 8u);
}

namespace {

// The versions of old installations that tammig knows of, to tell a user
// which of them the plug-in takes when it refuses the one named.
constexpr const char* kKnownVersions[] = {"Tamberlyne 5.0", "Tamberlyne 5.1"};

// The code file that the host names when the plug-in asks; one run per
// process, so one path.
String& CodeFilePath() {
    // Shared by Prepare, which sets it, and CodeFileName, which as a plain function pointer
    // carries no context of its own.
    static String path;
    return path;
}
String CodeFileName(SetupMigrationPlugin*) {
    return CodeFilePath();
}

// Resolves symbolic links and dots so that paths can be compared as text. If realpath fails, the
// path is returned unchanged and the caller is not told.
std::string Canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Whole path components: /a/b2 does not lie inside /a/b.
bool IsInside(const std::string& path, const std::string& dir) {
    // The root already ends in a slash, so the test below, which expects one right after dir,
    // would miss /home inside it.
    if (dir == "/") return path != "/";
    // With dir /opt/new, the path /opt/new/old has its slash at index 8 and lies inside; /opt/new2
    // has a "2" there and does not. Equal paths fail the size test, so a directory does not lie
    // inside itself.
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// A field filled to its last byte has no closing NUL, so the search for one stops at the field's
// size.
std::string Field(const char* text, size_t size) {
    return std::string(text, strnlen(text, size));
}

constexpr const char* kForceHint = ", or run again with --force to migrate all the same.";

// Whether dir is the home directory of a user in the user database or of
// the one running tammig.
bool IsHomeDirectory(const std::string& dir) {
    // HOME may differ from what the user database says, so it is asked first. dir must be
    // canonical already; the homes are made so here, so that one reached through a symbolic link
    // still matches.
    if (const char* home = std::getenv("HOME"); home && *home && Canonical(home) == dir)
        return true;
    bool found = false;
    // Walks the whole user database from its start. A match leaves the loop with break, not
    // return, so that endpwent still closes the database.
    setpwent();
    while (passwd* entry = getpwent()) {
        // Accounts with / as their home are passed over; CheckWhatTheyAre refuses the root
        // directory on its own.
        if (entry->pw_dir && *entry->pw_dir && std::strcmp(entry->pw_dir, "/") != 0 &&
            Canonical(entry->pw_dir) == dir) {
            found = true;
            break;
        }
    }
    endpwent();
    return found;
}

// Stripping the carriage return lets a script with CRLF line ends pass: a tab, "[CopyFileTask]"
// and a carriage return leave just the group name in its brackets. Blanks inside the line stay.
std::string Trimmed(std::string_view line) {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
        line.remove_suffix(1);
    return std::string(line);
}

}  // namespace

MigrationRun::MigrationRun(const MigrateOptions& options) : options_(options) {
    CheckInstallations();
    CheckScript();
    library_ = std::make_unique<PluginLibrary>(options_.plugin.empty() ? DefaultPluginPath()
                                                                       : options_.plugin);
    // As the user the run acts as: root's own $TMPDIR may be none of theirs.
    ChooseTemporaryPlaces(target_, options_.dry_run);
    changes_ = std::make_unique<ChangeLog>();
}

// The runtime keeps a bare pointer to the listener, so it must be cleared before the listener is
// destroyed; a listener set by someone else stays.
MigrationRun::~MigrationRun() {
    Finish();
    if (listener_ && GetChangeListener() == listener_.get()) SetChangeListener(nullptr);
}

const std::string& MigrationRun::plugin_path() const {
    return library_->path();
}

void MigrationRun::CheckInstallations() {
    if (options_.source.empty())
        throw CommandError(kExitBadArguments,
                           "no source installation given.\nName the old installation's "
                           "directory with --source DIR.");
    if (options_.target.empty())
        throw CommandError(kExitBadArguments,
                           "no target installation given.\nName the new installation's "
                           "directory with --target DIR.");
    struct stat st {};
    const std::string& source = options_.source;
    if (stat(source.c_str(), &st) != 0) {
        if (errno == ENOENT)
            throw CommandError(kExitBadArguments,
                               "the source installation " + source +
                                   " does not exist.\nName the old installation's directory "
                                   "with --source DIR.");
        throw CommandError(kExitBadArguments, "cannot reach the source installation " + source +
                                                  ": " + std::strerror(errno) +
                                                  ".\nCheck the path and its permissions.");
    }
    if (!S_ISDIR(st.st_mode))
        throw CommandError(kExitBadArguments,
                           "the source installation " + source +
                               " is not a directory.\nName the old installation's directory "
                               "with --source DIR.");
    if (access(source.c_str(), R_OK | X_OK) != 0)
        throw CommandError(kExitBadArguments,
                           "cannot read the source installation " + source + ": " +
                               std::strerror(errno) +
                               ".\nRun tammig as a user who may read it, or fix its permissions.");

    const std::string& target = options_.target;
    if (stat(target.c_str(), &st) != 0) {
        if (errno == ENOENT)
            throw CommandError(kExitBadArguments,
                               "the target installation " + target +
                                   " does not exist.\nInstall the new version first, or name "
                                   "its directory with --target DIR.");
        throw CommandError(kExitBadArguments, "cannot reach the target installation " + target +
                                                  ": " + std::strerror(errno) +
                                                  ".\nCheck the path and its permissions.");
    }
    if (!S_ISDIR(st.st_mode))
        throw CommandError(kExitBadArguments,
                           "the target installation " + target +
                               " is not a directory.\nName the new installation's directory "
                               "with --target DIR.");

    source_ = Canonical(source);
    target_ = Canonical(target);
    if (target_ == source_)
        throw CommandError(kExitBadArguments,
                           "the target installation is the source installation (" + source_ +
                               ").\nName the new installation's directory with --target DIR.");
    if (IsInside(target_, source_))
        throw CommandError(kExitBadArguments,
                           "the target installation " + target_ +
                               " lies inside the source installation " + source_ +
                               ": the migration would copy the old installation into "
                               "itself.\nChoose a target installation outside it.");
    CheckWhatTheyAre();
    // A dry run answers as the real run would: it too refuses a target the
    // run could not write into (looking through its own read-only mount).
    const int dir = open(target_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int denied = dir < 0 ? errno : MayWriteInto(dir);
    if (dir >= 0) close(dir);
    // A file system that was read-only before the dry run's own read-only
    // mount is one the real run would meet.
    if (denied == 0 && options_.dry_run && options_.read_only_file_system) denied = EROFS;
    if (denied != 0)
        throw CommandError(kExitBadArguments, "cannot write into the target installation " +
                                                  target_ + ": " + std::strerror(denied) +
                                                  ".\nRun tammig as a user who may write there" +
                                                  (options_.dry_run ? "." : ", or try --dry-run."));
    lock_ = TargetLock(target_, options_.force);
    if (!lock_.held())
        warnings_.push_back(
            "the target installation's file system takes no locks (--force: "
            "migrating unlocked; no other tammig may work on it meanwhile)");
}

// Judges whether the two directories are plausible, where CheckInstallations judged whether they
// are usable. Needs source_ and target_ in canonical form.
void MigrationRun::CheckWhatTheyAre() {
    const bool forced = options_.force;
    // Returns only under --force, with the finding kept as a warning, so the checks after it still
    // run and one forced run can collect several warnings.
    auto refuse = [&](const std::string& what, const std::string& todo) {
        if (!forced) throw CommandError(kExitBadArguments, what + ".\n" + todo + kForceHint);
        warnings_.push_back(what + " (--force: migrating all the same)");
    };
    // Either file is enough to pass; the source is refused only when both are missing.
    if (!Exists(source_ + "/tamlynerc") && !Exists(source_ + "/config/rootstg.scs"))
        refuse("the source " + source_ +
                   " is no old installation: it holds neither a profile (tamlynerc) nor a root "
                   "storage file (config/rootstg.scs)",
               "Name the old installation's directory with --source DIR");
    // At most one of these is reported for the target. The root comes first because every source
    // lies inside it, so the second test would otherwise answer for it with a less fitting
    // message.
    if (target_ == "/")
        refuse("the target installation is the root directory /",
               "Name the new installation's own directory with --target DIR");
    else if (IsInside(source_, target_))
        refuse("the source installation " + source_ + " lies inside the target installation " +
                   target_ + ": the migration would write where it reads",
               "Choose a target installation that does not hold the source");
    else if (IsHomeDirectory(target_))
        refuse("the target installation " + target_ + " is a home directory, not an installation",
               "Name the new installation's directory with --target DIR");
}

// The script's text is read only once it is known to be a regular file; opening something else,
// such as a named pipe, could block.
void MigrationRun::CheckScript() {
    bool given = !options_.script.empty();
    std::string script = given ? options_.script : DefaultCopyScriptPath();
    struct stat st {};
    // Holds an errno, 0 for a usable script. stat succeeds on a directory and gives no error, so
    // EISDIR is put in by hand.
    int error = 0;
    if (stat(script.c_str(), &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EISDIR;
    else if (access(script.c_str(), R_OK) != 0)
        error = errno;
    if (error != 0) {
        if (given)
            throw CommandError(kExitBadArguments, "cannot read the copy script " + script + ": " +
                                                      std::strerror(error) +
                                                      ".\nName a readable copy script with "
                                                      "--script FILE.");
        throw CommandError(kExitBadArguments,
                           "the default copy script " + script +
                               " cannot be read: " + std::strerror(error) +
                               ".\nReinstall tammig, or name a copy script with --script FILE.");
    }
    script_ = Canonical(script);
    CheckScriptText(script_);
}

// Looks only for what a script needs at the least: plain text, a group line and the [CopyFileTask]
// group. The entries in the groups are not checked, so an empty group passes.
void MigrationRun::CheckScriptText(const std::string& script) {
    // A copy script is a profile: text lines and groups. What is not makes
    // the plug-in copy no folder without a word, so it is named here.
    std::string text;
    int fd = open(script.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buf[1 << 16];
        // read may return less than asked for, so it is repeated until it gives 0 at the end of
        // the file. A call interrupted by a signal is tried again; any other error ends the
        // reading.
        for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            text.append(buf, static_cast<size_t>(n));
            // 64 << 20 is 67,108,864 bytes. This bounds the memory a wrongly named huge file can
            // take; what was read up to here is still examined.
            if (text.size() > (64u << 20)) break;  // no copy script is that long
        }
        close(fd);
    }
    std::string problem;
    bool groups = false, copy_group = false;
    // This also catches ordinary text saved as UTF-16, where each ASCII character comes with a
    // zero byte.
    if (text.find('\0') != std::string::npos) {
        problem = "holds NUL bytes: it is no text profile";
    } else {
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // The last line may lack its newline. For "a" and "b" with one newline between them,
            // the size is 3: the second search from 2 finds none, end becomes 3, start becomes 4
            // and the loop ends.
            if (end == std::string::npos) end = text.size();
            const std::string line = Trimmed(std::string_view(text).substr(start, end - start));
            // The size is tested first because front() and back() must not be called on an empty
            // line.
            if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
                groups = true;
                // Case does not matter, but blanks inside the brackets do: "[ CopyFileTask ]" is a
                // group line, though not this one.
                if (Folded(line) == "[copyfiletask]") copy_group = true;
            }
            start = end + 1;
        }
        if (!groups)
            problem = "has no group line at all: it is no profile";
        else if (!copy_group)
            problem = "has no [CopyFileTask] group: it would copy no user folder";
    }
    if (problem.empty()) return;
    const std::string what = "the copy script " + script + " " + problem;
    // Without --force the problem ends the run here; with it, the same text becomes a warning.
    if (!options_.force)
        throw CommandError(kExitBadArguments,
                           what +
                               ".\nName a copy script with a [CopyFileTask] group with "
                               "--script FILE (an empty group copies no folders)" +
                               kForceHint);
    warnings_.push_back(what + " (--force: migrating all the same)");
}

// The answer comes from the loaded plug-in, asked about each known version in turn, so it needs
// library_ and holds for a plug-in named with --plugin as well.
std::string MigrationRun::KnownVersionsText() const {
    std::vector<std::string> taken;
    for (const char* known : kKnownVersions)
        if (library_->entry().SupportVersion(String(known)) == 1)
            taken.push_back(std::string("\"") + known + "\"");
    std::string list;
    // Each name brings its own separator: none for the first, " and " for the last, a comma for
    // those between. A single name is the first and the last, and gets none.
    for (size_t i = 0; i < taken.size(); ++i)
        list += (i == 0 ? "" : i + 1 == taken.size() ? " and " : ", ") + taken[i];
    if (taken.empty()) {
        std::string all;
        for (const char* known : kKnownVersions)
            all += std::string(all.empty() ? "" : ", ") + "\"" + known + "\"";
        return "It migrates none of the versions tammig knows (" + all + ").";
    }
    return "It migrates " + list + ".";
}

bool MigrationRun::Prepare() {
    const EntryPoints& entry = library_->entry();

    if (VersionInfo* info = entry.GetVersionInfo()) {
        version_.time = Field(info->aTime, sizeof info->aTime);
        version_.date = Field(info->aDate, sizeof info->aDate);
        version_.version = Field(info->aVersion, sizeof info->aVersion);
        version_.minor = info->cMinor ? std::string(1, info->cMinor) : std::string();
        version_.build = Field(info->aBuildNumber, sizeof info->aBuildNumber);
        ::operator delete(info);  // the plug-in made it with the global operator new
    }

    CodeFilePath() = String(script_);
    MigSetupFnc setup{1, nullptr, nullptr, &CodeFileName};
    MigCustomFnc table{};
    if (entry.CustomInit(&setup, &table) != 1) {
        refusal_ =
            "the plug-in " + plugin_path() +
            " refused tammig's function table (CustomInit returned 0).\nIt does not take host "
            "interface version 1; use the plug-in that came with tammig (leave out --plugin).";
        return false;
    }

    supported_ = entry.SupportVersion(String(options_.source_version)) == 1;
    if (!*supported_) {
        refusal_ = "the plug-in does not migrate \"" + options_.source_version + "\". " +
                   KnownVersionsText() +
                   "\nName the old installation's version with --source-version TEXT.";
        return false;
    }

    environment_.aSourceInstallDir = String(source_);
    environment_.aTargetInstallDir = String(target_);
    descriptor_ = library_->NewCustomEnvironment(&environment_);
    if (entry.CustomMain(descriptor_->get(), nullptr) != 1) {
        refusal_ = "the plug-in " + plugin_path() +
                   " refused the setup environment (CustomMain returned 0).\nIts plug-in object "
                   "is gone; use the plug-in that came with tammig (leave out --plugin).";
        return false;
    }

    // Set before the calculation too: a calculation must change nothing,
    // and if it did, the report says so, and undo takes it back.
    if (!options_.dry_run && options_.journal) StartJournal();
    listener_ = std::make_unique<RunListener>(*changes_, keeper_.get());
    listener_->set_placed(placed_.get());
    if (options_.dry_run && options_.journal) ForetellJournal();
    SetChangeListener(listener_.get());
    // A dry run calculates in what-if mode too: the calculation changes
    // nothing either way, and the mode looks at each file once for what
    // both passes ask of it (see run_policy.h).
    if (options_.dry_run) what_if_.emplace(RunModes::Modes{.bWhatIf = true});
    calculated_ = entry.ExecuteCalc();
    return true;
}

// No value means that no file was counted, which is not the same as files that add up to zero
// bytes.
std::optional<uint64_t> MigrationRun::total_bytes() const {
    if (!listener_ || listener_->counted_files() == 0) return std::nullopt;
    return listener_->counted_bytes();
}

// The listener's count goes before the plug-in's own calculation: with 480 bytes counted and 500
// calculated, the answer is 480. Before Prepare neither exists and it is 0.
uint64_t MigrationRun::expected_bytes() const {
    if (std::optional<uint64_t> total = total_bytes()) return *total;
    return calculated_.value_or(0);
}

// The static empty list gives the reference something to refer to while there is no listener yet,
// as after a refusal.
const std::vector<NotPlaced>& MigrationRun::not_placed() const {
    static const std::vector<NotPlaced> none;
    return listener_ ? listener_->not_placed() : none;
}

const std::vector<Skipped>& MigrationRun::skipped() const {
    static const std::vector<Skipped> none;
    return listener_ ? listener_->skipped() : none;
}

uint64_t MigrationRun::not_placed_bytes() const {
    uint64_t bytes = 0;
    for (const NotPlaced& item : not_placed()) bytes += item.bytes;
    return bytes;
}

// Empty means that there is room, or that the file system could not be asked. With --force a
// shortage comes back as text for a warning; otherwise it throws. Call it after Prepare: before
// that the expected size is 0 and always fits.
std::string MigrationRun::CheckRoom() const {
    struct statvfs fs {};
    if (statvfs(target_.c_str(), &fs) != 0) return {};  // nothing to compare with
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1,000 blocks of
    // 4,096 bytes are 4,096,000 bytes. The cast comes before the product, so that it is made in 64
    // bits.
    const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    const uint64_t need = expected_bytes();
    if (need <= free) return {};
    const std::string what = "the migration needs " + BytesWithHuman(need) + ", but the file " +
                             "system of " + target_ + " has " + BytesWithHuman(free) + " free";
    if (options_.force) return what + " (--force: migrating what fits)";
    throw CommandError(kExitBadArguments,
                       what + ".\nMake room there (files replaced in place free little), " +
                           "or run again with --force to migrate what fits.");
}

void MigrationRun::Execute(int progress_fd) {
    if (!calculated_ || killed_ || IsStopRequested()) return;
    std::unique_ptr<ProgressBar> bar;
    if (progress_fd >= 0) {
        bar = std::make_unique<ProgressBar>(progress_fd, expected_bytes());
        bar->Update(0);
        listener_->set_progress(bar.get());
    }
    // A dry run is the same Execute in the runtime's what-if mode: the
    // plug-in takes every decision a real run takes, and the runtime tells
    // what each step would do instead of doing it. Only this run's copies
    // are skipped: the modes are process-wide, and end with the scope.
    // The copies are placed by the runtime's workers, which the plug-in
    // would never start by itself; a dry run places nothing and has none.
    SetCopyWorkers(options_.jobs == 0 ? DefaultJobs() : options_.jobs);
    {
        const RunModes modes({.bWhatIf = options_.dry_run, .bSkipPlaced = placed_ != nullptr});
        library_->entry().Execute();
    }
    SetCopyWorkers(0);
    what_if_.reset();
    executed_ = true;
    listener_->set_progress(nullptr);
    if (bar) bar->Finish();
}

void MigrationRun::Finish() {
    if (killed_ || !library_) return;
    killed_ = true;
    // A dry run stopped before its Execute.
    what_if_.reset();
    library_->entry().Kill();
    EndJournal();
}

// Takes ownership. Call it before Prepare, which passes the pointer to the listener; Execute tests
// it to turn the skip mode on.
void MigrationRun::SkipStillPlaced(std::unique_ptr<PlacedFiles> placed) {
    placed_ = std::move(placed);
}

int MigrationRun::journal_error() const {
    return listener_ && listener_->journal_failed() ? changes_->journal_error() : 0;
}

uint64_t MigrationRun::not_kept() const {
    return listener_ ? listener_->not_kept() : 0;
}

int MigrationRun::JournalRefusal(std::string& dir) const {
    // user/ and its .migration, each made where it is missing: the first
    // that cannot be is what the refusal names.
    const std::string user = target_ + "/user", folder = target_ + "/user/.migration";
    struct stat top {};
    if (stat(target_.c_str(), &top) != 0) {
        dir = target_;
        return errno;
    }
    // Whether a directory takes new names, as a real run would find: through
    // a dry run's own read-only mount too, but not for a file system
    // mounted below the target, which is not under that mount and may be
    // read-only of its own.
    auto writable = [&](const std::string& at, const struct stat& st) {
        const int fd = open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return errno;
        int denied = MayWriteInto(fd);
        close(fd);
        if (denied == 0 && options_.dry_run && top.st_dev != st.st_dev && IsReadOnlyFileSystem(at))
            denied = EROFS;
        return denied;
    };
    struct stat st {};
    const std::string* parent = &target_;
    struct stat parent_st = top;
    for (const std::string* at : {&user, &folder}) {
        dir = *at;
        if (lstat(at->c_str(), &st) != 0) {
            if (errno != ENOENT) return errno;
            // To be made in its parent.
            return writable(*parent, parent_st);
        }
        if (!S_ISDIR(st.st_mode)) return ENOTDIR;
        parent = at;
        parent_st = st;
    }
    // The folder is there: the journal goes into it.
    return writable(folder, st);
}

void MigrationRun::CheckJournal() const {
    std::string dir;
    if (const int denied = JournalRefusal(dir); denied != 0)
        throw CommandError(kExitBadArguments,
                           "cannot keep a journal of the migration in " + dir + ": " +
                               std::strerror(denied) +
                               ".\nMigrate without one with --no-journal (it cannot be undone "
                               "then), or fix the target installation's permissions.");
}

void MigrationRun::StartJournal() {
    // Refused before anything is made, in the words a dry run foretells.
    CheckJournal();
    const std::time_t now = std::time(nullptr);
    journal_ = NewJournalPaths(target_, now, journal_made_);
    // The journal's folder is a place for tammig's temporaries now too.
    ChooseTemporaryPlaces(target_, false);
    nlohmann::json made = nlohmann::json::array();
    for (const std::string& dir : journal_made_) made.push_back(RelativeTo(target_, dir));
    nlohmann::json header = {{"started", LocalIsoTime(now)},
                             {"source", source_},
                             {"target", target_},
                             {"copy_script", script_},
                             {"source_version", options_.source_version},
                             {"plugin", plugin_path()},
                             {"made", made}};
    try {
        changes_ = std::make_unique<ChangeLog>(journal_.journal, journal_.secrets, target_, header);
    } catch (const std::exception& e) {
        for (auto it = journal_made_.rbegin(); it != journal_made_.rend(); ++it) rmdir(it->c_str());
        throw CommandError(kExitBadArguments,
                           std::string(e.what()) +
                               ".\nMigrate without a journal with --no-journal (it cannot be "
                               "undone then), or fix the target installation's permissions.");
    }
    keeper_ = std::make_unique<FileKeeper>(journal_.kept);
    // The journal's own folder is no change of the installation's, but a
    // user/ made to hold it is, and the report tells it.
    for (const std::string& dir : journal_made_) {
        if (dir == journal_.folder) continue;
        Change change;
        change.kind = ChangeKind::kDirectory;
        change.path = dir;
        change.for_journal = true;
        changes_->Add(change);
    }
}

void MigrationRun::ForetellJournal() {
    // A real run that could keep no journal is refused: so is its dry run.
    CheckJournal();
    // The real run makes user/ for its journal before the plug-in starts,
    // and reports it first; the dry run's list says so in the same place.
    const std::string user = target_ + "/user";
    if (Exists(user)) return;
    Change change;
    change.kind = ChangeKind::kDirectory;
    change.path = user;
    change.for_journal = true;
    changes_->Add(change);
    listener_->set_made_for_journal(user);
}

// Closes the journal, or removes it when the migration changed nothing. A dry run, a run without a
// journal and one refused in Prepare have no keeper and leave at the first test.
void MigrationRun::EndJournal() {
    if (!keeper_ || journal_.journal.empty()) return;
    // Nothing more is recorded after the closing line.
    if (listener_) {
        if (GetChangeListener() == listener_.get()) SetChangeListener(nullptr);
        listener_->DropUnclaimed();
    }
    uint64_t own = 0;
    // Each comparison adds 1 or 0, giving the number of entries StartJournal logged itself. If
    // user/ and the journal's folder were both made, own is 1, and a log of size 1 holds no change
    // by the migration.
    for (const std::string& dir : journal_made_) own += dir != journal_.folder;
    if (changes_->size() == own) {
        // Nothing to undo: the journal and what was made for it go again.
        changes_ = std::make_unique<ChangeLog>();
        // The journal and the kept folder go before the folders around them, which rmdir removes
        // only when empty; one that still holds something stays.
        unlink(journal_.journal.c_str());
        rmdir(journal_.kept.c_str());
        for (auto it = journal_made_.rbegin(); it != journal_made_.rend(); ++it) rmdir(it->c_str());
        // With the paths empty, nothing refers to the removed journal any more.
        journal_ = JournalPaths();
        return;
    }
    // A run stopped between Prepare and Execute gets its closing line too, with "executed" false.
    changes_->End({{"finished", LocalIsoTime(std::time(nullptr))},
                   {"executed", executed_},
                   {"complete", changes_->complete()}});
}

}  // namespace tammig

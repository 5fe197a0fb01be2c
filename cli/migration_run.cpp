/*
 * Drives one migration through the plug-in, from checking the paths to closing the plug-in again.
 * The constructor checks the installations and the copy script, throwing CommandError for bad
 * ones, and only then loads the plug-in. Prepare introduces host and plug-in to each other and has
 * the amount of work calculated, Execute migrates, and Finish closes the plug-in; Execute does
 * nothing without a calculation from Prepare. While the plug-in works, the runtime reports to a
 * RunListener, which fills the change log that this run owns and moves the progress bar.
 */
#include "cli/migration_run.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "cli/command_error.h"
#include "cli/install_paths.h"
#include "cli/plugin_library.h"
#include "cli/progress_bar.h"
#include "platform/change_listener.h"

namespace tammig {

// Passes the runtime's reports on to the change log and, while the
// migration runs, to the progress bar.
class RunListener : public ChangeListener {
public:
    // Keeps a reference only, so the log must outlive the listener.
    explicit RunListener(ChangeLog& log) : log_(log) {}

    // A new bar starts from zero bytes. Null takes the bar away; Execute does so while its local
    // bar still exists, so that no later report reaches a destroyed one.
    void set_progress(ProgressBar* bar) {
        bar_ = bar;
        copied_ = 0;
    }

    // done counts within the current file only, so the completed copies are added: with 300 bytes
    // in finished files and 50 of this one, the bar gets 350. The file's own total is not needed.
    void OnCopyProgress(uint64_t done, uint64_t) override {
        if (bar_) Progress(copied_ + done);
    }
    void OnFileCopied(const std::string& source, const std::string& target, uint64_t bytes,
                      bool replaced) override {
        // The copy is logged before the bar is touched. The whole file's size is then added once,
        // which replaces the partial figures OnCopyProgress showed for it.
        log_.AddFile(source, target, bytes, replaced);
        copied_ += bytes;
        if (bar_) Progress(copied_);
    }
    void OnDirectoryCreated(const std::string& path) override { log_.AddDirectory(path); }
    void OnProfileEntryWritten(const std::string& file, const std::string& group,
                               const std::string& key, const std::optional<std::string>& old_value,
                               const std::string& new_value) override {
        log_.AddProfileEntry(file, group, key, old_value, new_value);
    }

private:
    // The runtime calls in the middle of its work: nothing may escape.
    void Progress(uint64_t done) noexcept {
        // An exception leaving a noexcept function ends the process, so a failed update of the bar
        // is dropped and the copy goes on.
        try {
            bar_->Update(done);
        } catch (...) {
        }
    }

    ChangeLog& log_;
    ProgressBar* bar_ = nullptr;
    uint64_t copied_ = 0;  // bytes of the copies completed so far
};

namespace {

// The versions of old installations that tammig knows of, to tell a user
// which of them the plug-in takes when it refuses the one named.
constexpr const char* kKnownVersions[] = {"Tamberlyne 5.0", "Tamberlyne 5.1"};

// The code file that the host names when the plug-in asks; one run per
// process, so one path.
String& CodeFilePath() {
    // CodeFileName is a plain function pointer with no room for context of its own, so Prepare
    // leaves the path here for it.
    static String path;
    return path;
}
String CodeFileName(SetupMigrationPlugin*) {
    return CodeFilePath();
}

// Resolves symbolic links, "." and "..", so that two spellings of one directory compare equal.
// When realpath fails, the path comes back as it was given, with no error.
std::string Canonical(const std::string& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Whole path components: /a/b2 does not lie inside /a/b.
bool IsInside(const std::string& path, const std::string& dir) {
    // The general test below would fail for the root: with dir "/" it looks for a slash at index
    // 1, where /home has an "h".
    if (dir == "/") return path != "/";
    // For dir /a/b, the path /a/b/c has its slash at index 4 and lies inside; /a/b2 has a "2"
    // there and does not. The size test comes first, which keeps that index in range and makes a
    // directory not lie inside itself.
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

// The plug-in's fields are arrays of fixed size; one filled to its end has no closing NUL, so the
// length is bounded by the size.
std::string Field(const char* text, size_t size) {
    return std::string(text, strnlen(text, size));
}

}  // namespace

// The paths are checked first, so a mistake in them is reported before any plug-in code is loaded.
MigrationRun::MigrationRun(const MigrateOptions& options) : options_(options) {
    CheckInstallations();
    CheckScript();
    library_ = std::make_unique<PluginLibrary>(options_.plugin.empty() ? DefaultPluginPath()
                                                                       : options_.plugin);
    changes_ = std::make_unique<ChangeLog>();
}

// The runtime holds a bare pointer to the listener, so it is taken back before the listener is
// destroyed. A listener that someone else has set since is left in place.
MigrationRun::~MigrationRun() {
    Finish();
    if (listener_ && GetChangeListener() == listener_.get()) SetChangeListener(nullptr);
}

const std::string& MigrationRun::plugin_path() const {
    return library_->path();
}

// Throws at the first thing that rules the migration out; a source without a profile only earns a
// warning. source_ and target_ are set on the way, and the checks after that use them instead of
// the paths as given.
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
        // Other errors, such as a parent directory that may not be searched, do not say that the
        // directory is missing, so they get the system's own reason.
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
    // Reading lets the directory be listed; the execute permission lets its entries be reached.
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

    // Both directories are known to exist by now, so realpath can resolve them. Comparing the
    // resolved paths also catches a target that is a symbolic link to the source.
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
    // A dry run passes without write permission, as Execute returns at once for it.
    if (!options_.dry_run && access(target_.c_str(), W_OK | X_OK) != 0)
        throw CommandError(kExitBadArguments,
                           "cannot write into the target installation " + target_ + ": " +
                               std::strerror(errno) +
                               ".\nRun tammig as a user who may write there, or try --dry-run.");
    if (access((source_ + "/tamlynerc").c_str(), F_OK) != 0)
        warnings_.push_back("the source installation " + source_ +
                            " holds no profile (tamlynerc): is it an old installation?");
}

void MigrationRun::CheckScript() {
    bool given = !options_.script.empty();
    std::string script = given ? options_.script : DefaultCopyScriptPath();
    struct stat st {};
    int error = 0;
    // error is 0 for a usable script. A directory passes stat and leaves no errno, so EISDIR is
    // filled in to give the message a reason.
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
}

// Asks the plug-in itself about each known version, so the text fits whichever plug-in was loaded.
std::string MigrationRun::KnownVersionsText() const {
    std::vector<std::string> taken;
    for (const char* known : kKnownVersions)
        if (library_->entry().SupportVersion(String(known)) == 1)
            taken.push_back(std::string("\"") + known + "\"");
    std::string list;
    // The separator goes before each name but the first: two versions give "A" and "B", three
    // would give "A", "B" and "C".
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

// False means that the plug-in refused, with the reason in refusal_. Each refusal returns before
// calculated_ is set, so an Execute after it does nothing.
bool MigrationRun::Prepare() {
    const EntryPoints& entry = library_->entry();

    // Null leaves the version fields as they are; the run goes on without them.
    if (VersionInfo* info = entry.GetVersionInfo()) {
        version_.time = Field(info->aTime, sizeof info->aTime);
        version_.date = Field(info->aDate, sizeof info->aDate);
        version_.version = Field(info->aVersion, sizeof info->aVersion);
        // A NUL here means no minor version; it becomes an empty string, not a string holding one
        // NUL.
        version_.minor = info->cMinor ? std::string(1, info->cMinor) : std::string();
        version_.build = Field(info->aBuildNumber, sizeof info->aBuildNumber);
        ::operator delete(info);  // the plug-in made it with the global operator new
    }

    // Must be set before CustomInit, which gives the plug-in CodeFileName: it may ask from then
    // on.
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
    if (!supported_) {
        refusal_ = "the plug-in does not migrate \"" + options_.source_version + "\". " +
                   KnownVersionsText() +
                   "\nName the old installation's version with --source-version TEXT.";
        return false;
    }

    // The environment is a member because its address is handed on; it and the descriptor stay in
    // place after Prepare returns.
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
    // and if it did, the report says so.
    listener_ = std::make_unique<RunListener>(*changes_);
    SetChangeListener(listener_.get());
    calculated_ = entry.ExecuteCalc();
    return true;
}

void MigrationRun::Execute(int progress_fd) {
    // Nothing to do before a successful Prepare, in a dry run, or once Finish has closed the
    // plug-in.
    if (!calculated_ || options_.dry_run || killed_) return;
    std::unique_ptr<ProgressBar> bar;
    // A negative descriptor means no bar. Otherwise the calculated amount is its full length, and
    // it is shown at zero before the first copy.
    if (progress_fd >= 0) {
        bar = std::make_unique<ProgressBar>(progress_fd, *calculated_);
        bar->Update(0);
        listener_->set_progress(bar.get());
    }
    // The plug-in writes the new views list through the storage library,
    // which tells no listener. It is the one file made that way, and the
    // plug-in never replaces one, so one look before and after suffices.
    const std::string views_list = target_ + "/user/config/rootstg.scs";
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as something that was
    // there before.
    bool had_views_list = lstat(views_list.c_str(), &st) == 0;
    library_->entry().Execute();
    executed_ = true;
    // Logged only when nothing was there before and a regular file is there now. The source is
    // empty, as the file was not copied from anywhere.
    if (!had_views_list && lstat(views_list.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        changes_->AddFile(std::string(), views_list, static_cast<uint64_t>(st.st_size), false);
    listener_->set_progress(nullptr);
    if (bar) bar->Finish();
}

void MigrationRun::Finish() {
    if (killed_ || !library_) return;
    // Set before the call, so that the destructor does not close the plug-in again after an
    // explicit Finish.
    killed_ = true;
    library_->entry().Kill();
}

}  // namespace tammig

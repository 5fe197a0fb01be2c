#include "cli/command/commands.h"

#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>

#include "cli/command/command_error.h"
#include "cli/command/forget.h"
#include "cli/journal/undo.h"
#include "cli/run/migration_run.h"
#include "cli/run/report.h"
#include "cli/run/rerun.h"
#include "cli/sample/sample_installation.h"
#include "cli/sample/storage_files.h"
#include "cli/text/format.h"

#ifndef TAMMIG_VERSION
#define TAMMIG_VERSION "unknown"
#endif

namespace tammig {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProgram = "tammig";

void Warn(const std::string& message) {
    std::cerr << kProgram << ": warning: " << message << "\n";
}

// Runs a migration and prints its report: text, or one JSON document.
int Migrate(const MigrateOptions& options, bool json, bool quiet, bool again = false) {
    MigrationRun run(options);
    for (const std::string& warning : run.warnings()) Warn(warning);
    Rerun rerun(run, again);
    if (rerun.already_migrated()) {
        if (json || !quiet) PrintAlreadyMigrated(std::cout, run, *rerun.decision().previous, json);
        return kExitDone;
    }
    bool accepted = run.Prepare();
    if (!json) PrintTextHeader(std::cout, run);
    if (!accepted) {
        run.Finish();
        if (json) PrintJson(std::cout, run);
        throw CommandError(kExitRefused, *run.refusal());
    }
    rerun.Begin();
    // The bar is for a person watching; a log or a pipe gets none.
    run.Execute(!quiet && isatty(STDERR_FILENO) ? STDERR_FILENO : -1);
    run.Finish();
    if (std::optional<std::string> warning = rerun.End(kExitDone)) Warn(*warning);
    if (json)
        PrintJson(std::cout, run);
    else
        PrintTextChanges(std::cout, run);
    if (run.not_kept() > 0)
        Warn(std::to_string(run.not_kept()) +
             " replaced files could not be kept in the journal: undo cannot put them back.");
    return kExitDone;
}

int ForgetCommand(const ForgetOptions& options, bool json, bool quiet) {
    Forget forget(options);
    const bool whole = forget.Run();
    const int code = whole ? kExitDone : kExitFailed;
    if (json)
        PrintForgetJson(std::cout, forget, code);
    else if (!quiet)
        PrintForgetText(std::cout, forget);
    if (!forget.record_warning().empty()) Warn(forget.record_warning());
    if (whole) return code;
    std::string list;
    for (const ForgottenJournal& j : forget.journals())
        if (!j.error.empty()) list += "\n  " + Printable(j.error);
    throw CommandError(kExitFailed, "forget could not remove everything:" + list +
                                        "\nFix the permissions there and run tammig forget "
                                        "again.");
}

int UndoCommand(const UndoOptions& options) {
    Undo undo(options);
    if (undo.Run(std::cout)) return kExitDone;
    std::string list;
    for (const std::string& item : undo.left()) list += "\n  " + item;
    const size_t n = undo.left().size();
    throw CommandError(
        kExitNotUndone,
        std::string(options.dry_run ? "undo would leave " : "undo left ") + std::to_string(n) +
            (n == 1 ? " change of the migration alone, as it was changed since:"
                    : " changes of the migration alone, as they were changed since:") +
            list +
            (options.dry_run ? std::string()
                             : "\nThe journal stays, noting what was taken back: run tammig "
                               "undo again once these are as the migration left them, or gone; "
                               "or keep them as they are."));
}

std::string MakeDemoDirectory(const std::string& keep) {
    if (!keep.empty()) {
        std::error_code ec;
        if (fs::exists(keep, ec) && !fs::is_empty(keep, ec))
            throw CommandError(kExitBadArguments,
                               keep +
                                   " is not empty.\nName a new or empty directory with "
                                   "--keep DIR, or leave --keep out.");
        fs::create_directories(keep, ec);
        if (ec)
            throw CommandError(kExitBadArguments,
                               "cannot make " + keep + ": " + ec.message() + ".");
        return fs::canonical(keep).string();
    }
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    std::string pattern = ((ec ? fs::path("/tmp") : temp) / "tammig-demo-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw CommandError(kExitFailed, "cannot make a directory for the demo: " +
                                            std::string(std::strerror(errno)) + ".");
    return pattern;
}

// program: how the user called tammig, for the commands the demo suggests.
int Demo(const std::string& program, const std::string& keep, const std::string& plugin) {
    const fs::path dir = MakeDemoDirectory(keep);
    const fs::path old_dir = dir / "old-installation";
    const fs::path new_dir = dir / "new-installation";
    const fs::path shared = dir / "shared-views";

    SampleOptions sample;
    sample.files = 30;
    sample.views = 9;
    sample.outside_views = shared.string();
    SampleSummary summary = WriteSampleInstallation(old_dir.string(), sample);
    std::error_code ec;
    fs::create_directories(new_dir, ec);
    if (ec)
        throw CommandError(kExitFailed, "cannot make " + new_dir.string() + ": " + ec.message());

    std::cout << "A sample Tamberlyne 5.1 installation: " << summary.files << " files ("
              << HumanBytes(summary.bytes) << "), " << summary.views_inside
              << " views inside it and " << summary.views_outside
              << " outside, an address book and a profile.\n"
              << "An empty new installation beside it. The demo runs\n"
              << "  " << program << " migrate --source " << old_dir.string() << " \\\n"
              << "      --target " << new_dir.string() << "\n\n";

    MigrateOptions options;
    options.source = old_dir.string();
    options.target = new_dir.string();
    options.plugin = plugin;
    int code = Migrate(options, false, false);

    std::cout << "\nLook at them:\n"
              << "  the old installation:            " << old_dir.string() << "\n"
              << "  the new installation:            " << new_dir.string() << "\n"
              << "  views outside the installation:  " << shared.string() << "\n"
              << "  the views lists, old and new:    " << program << " views "
              << (old_dir / "config/rootstg.scs").string() << "\n"
              << "                                   " << program << " views "
              << (new_dir / "user/config/rootstg.scs").string() << "\n";
    if (keep.empty()) std::cout << "Remove the demo with: rm -r " << dir.string() << "\n";
    return code;
}

int Sample(const std::string& program, const std::string& dir, const SampleOptions& options) {
    SampleSummary s = WriteSampleInstallation(dir, options);
    std::cout << "Wrote a sample old installation into " << Printable(s.directory) << ":\n"
              << "  " << s.files << " files, " << BytesWithHuman(s.bytes) << "\n"
              << "  work tree: " << s.work_files << " files in " << s.work_directories
              << " directories\n"
              << "  views: " << s.views_inside << " inside the installation, " << s.views_outside
              << " outside\n"
              << "Migrate it with: " << program << " migrate --source " << Printable(s.directory)
              << " --target NEW\n";
    return kExitDone;
}

int Views(const std::string& file) {
    if (access(file.c_str(), F_OK) != 0)
        throw CommandError(kExitBadArguments, "the root storage file " + file +
                                                  " does not exist.\nName one, "
                                                  "for example <installation>/config/rootstg.scs.");
    ViewsList list;
    try {
        list = ReadViewsList(file);
    } catch (const StorageError& e) {
        throw CommandError(kExitFailed, std::string(e.what()) + ".");
    }
    std::cout << Printable(file) << ": " << list.entries.size()
              << (list.entries.size() == 1 ? " view" : " views") << "\n";
    if (list.entries.size() != list.count)
        std::cout << "  (the list declares " << list.count << " entries, but its stream ends after "
                  << list.entries.size() << ")\n";
    size_t number = 0;
    for (const ViewsEntry& entry : list.entries) {
        std::cout << "  " << ++number << ". " << Printable(entry.path) << "\n";
        std::cout << "     info:  " << Quoted(entry.info) << "\n";
        std::string shows;
        if (access(entry.path.c_str(), F_OK) != 0) {
            shows = "(the view file is missing)";
        } else {
            try {
                std::optional<std::string> url = ReadViewUrl(entry.path);
                shows = url ? Printable(HideUrlPassword(*url)) : "(the view file names no URL)";
            } catch (const StorageError& e) {
                shows = std::string("(") + e.what() + ")";
            }
        }
        std::cout << "     shows: " << shows << "\n";
    }
    return kExitDone;
}

// The command the arguments name, for a hint after a mistake.
std::string CommandNamed(int argc, char** argv, const std::set<std::string>& commands) {
    for (int i = 1; i < argc; ++i)
        if (commands.count(argv[i])) return argv[i];
    return {};
}

}  // namespace

int RunCommandLine(int argc, char** argv) {
    CLI::App app(
        "Carries a user's data from an old Tamberlyne installation into a new one, "
        "through the migration plug-in.",
        kProgram);
    app.set_version_flag("--version", std::string(kProgram) + " " + TAMMIG_VERSION);
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  tammig demo\n"
        "  tammig migrate --source ~/tamberlyne51 --target ~/tamberlyne6 --dry-run\n"
        "  tammig migrate --source ~/tamberlyne51 --target ~/tamberlyne6\n"
        "  tammig undo --target ~/tamberlyne6\n"
        "Run 'tammig COMMAND --help' for the options of a command.");

    MigrateOptions migrate_options;
    bool json = false, quiet = false;
    CLI::App* migrate = app.add_subcommand(
        "migrate", "Migrate the user's data of an old installation into a new one.");
    migrate->add_option("--source", migrate_options.source, "The old installation's directory")
        ->type_name("OLD")
        ->required();
    migrate->add_option("--target", migrate_options.target, "The new installation's directory")
        ->type_name("NEW")
        ->required();
    migrate
        ->add_option("--script", migrate_options.script,
                     "The copy script (a profile with a [CopyFileTask] group); default: the "
                     "copy script installed with tammig")
        ->type_name("FILE");
    migrate
        ->add_option("--source-version", migrate_options.source_version,
                     "The old installation's name and version")
        ->capture_default_str()
        ->type_name("TEXT");
    migrate->add_flag("--dry-run", migrate_options.dry_run,
                      "Only calculate what would be transferred; change nothing");
    migrate->add_flag("--json", json, "Print one JSON document instead of the text report");
    migrate->add_flag("--quiet", quiet, "No progress bar, even on a terminal");
    bool no_journal = false;
    migrate->add_flag("--no-journal", no_journal,
                      "Keep no journal in NEW/user/.migration: the migration cannot be undone");
    bool again = false;
    migrate->add_flag("--again", again,
                      "Migrate even into a target already migrated, or migrated from another "
                      "source or with another copy script");
    migrate
        ->add_option("--plugin", migrate_options.plugin,
                     "The migration plug-in; default: libtammigplugin.so beside tammig")
        ->type_name("FILE");
    migrate->footer(
        "A journal of the changes is kept in NEW/user/.migration; 'tammig undo' takes them "
        "back.\n"
        "Exit codes: 0 done; 2 bad arguments; 3 the plug-in refused; 4 the plug-in could not be "
        "loaded.\n"
        "Example:\n"
        "  tammig migrate --source ~/tamberlyne51 --target ~/tamberlyne6 --dry-run");

    UndoOptions undo_options;
    CLI::App* undo = app.add_subcommand(
        "undo", "Take back a migration (the newest, or the one named) from its journal.");
    undo->add_option("--target", undo_options.target,
                     "The installation that the migration went into")
        ->type_name("NEW")
        ->required();
    undo->add_option("--journal", undo_options.journal,
                     "The migration's journal; default: the newest in NEW/user/.migration")
        ->type_name("FILE");
    undo->add_flag("--dry-run", undo_options.dry_run,
                   "Only say what would be done; change nothing");
    undo->footer(
        "Files changed since the migration are left alone, and undo says which.\n"
        "Exit codes: 0 all taken back; 2 bad arguments or no journal; 5 something was left "
        "alone.\n"
        "Example:\n"
        "  tammig undo --target ~/tamberlyne6 --dry-run");

    ForgetOptions forget_options;
    bool forget_json = false, forget_quiet = false;
    CLI::App* forget = app.add_subcommand(
        "forget", "Remove the journals of a target's migrations and the files they kept.");
    forget
        ->add_option("--target", forget_options.target,
                     "The installation that the migrations went into")
        ->type_name("NEW")
        ->required();
    forget->add_flag("--dry-run", forget_options.dry_run,
                     "Only say what would be removed; change nothing");
    forget->add_flag("--json", forget_json, "Print one JSON document instead of the text");
    forget->add_flag("--quiet", forget_quiet, "Print nothing but warnings and errors");
    forget->footer(
        "The kept files hold what the migrations replaced, the old profile and its mail "
        "password included. Afterwards tammig undo can no longer take those migrations back; "
        "the record that the target was migrated stays.\n"
        "Exit codes: 0 removed, or nothing to remove; 1 something could not be removed; 2 bad "
        "arguments.\n"
        "Example:\n"
        "  tammig forget --target ~/tamberlyne6 --dry-run");

    std::string keep, demo_plugin;
    CLI::App* demo = app.add_subcommand(
        "demo", "Build a sample old installation and an empty new one, migrate, and show both.");
    demo->add_option("--keep", keep,
                     "Build the demo in this new or empty directory instead of a fresh "
                     "temporary one")
        ->type_name("DIR");
    demo->add_option("--plugin", demo_plugin, "The migration plug-in")->type_name("FILE");
    demo->footer("Example:\n  tammig demo --keep ~/tammig-demo");

    std::string sample_dir;
    SampleOptions sample_options;
    CLI::App* sample =
        app.add_subcommand("sample", "Write a synthetic old installation of the given size.");
    sample->add_option("DIR", sample_dir, "A new or empty directory")->required();
    sample->add_option("--files", sample_options.files, "Files in the work tree")
        ->capture_default_str()
        ->check(CLI::Range(0u, 10000000u));
    sample->add_option("--views", sample_options.views, "Views in the root storage file")
        ->capture_default_str()
        ->check(CLI::Range(0u, 1000000u));
    sample->add_option("--seed", sample_options.seed, "Makes a different installation")
        ->capture_default_str();
    sample
        ->add_option("--outside-views", sample_options.outside_views,
                     "Put every third view into this directory, outside the installation")
        ->type_name("DIR");
    sample->footer("Example:\n  tammig sample /tmp/old --files 20000 --views 50 --seed 7");

    std::string views_file;
    CLI::App* views =
        app.add_subcommand("views", "Print the views list of a root storage file, entry by entry.");
    views->add_option("FILE", views_file, "A root storage file")->required();
    views->footer("Example:\n  tammig views ~/tamberlyne51/config/rootstg.scs");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        std::string command =
            CommandNamed(argc, argv, {"migrate", "undo", "forget", "demo", "sample", "views"});
        std::cerr << kProgram << ": " << e.what() << "\nRun '" << kProgram
                  << (command.empty() ? "" : " " + command) << " --help' for the usage.\n";
        return kExitBadArguments;
    }

    try {
        if (migrate->parsed()) {
            migrate_options.journal = !no_journal;
            return Migrate(migrate_options, json, quiet, again);
        }
        if (forget->parsed()) return ForgetCommand(forget_options, forget_json, forget_quiet);
        if (undo->parsed()) return UndoCommand(undo_options);
        const std::string program = argc > 0 ? argv[0] : kProgram;
        if (demo->parsed()) return Demo(program, keep, demo_plugin);
        if (sample->parsed()) return Sample(program, sample_dir, sample_options);
        if (views->parsed()) return Views(views_file);
    } catch (const CommandError& e) {
        std::cerr << kProgram << ": " << e.what() << "\n";
        return e.code();
    } catch (const std::exception& e) {
        std::cerr << kProgram << ": " << e.what() << "\n";
        return kExitFailed;
    }
    return kExitBadArguments;
}

}  // namespace tammig

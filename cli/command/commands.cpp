// SPDX-License-Identifier: Apache-2.0
#include "cli/command/commands.h"

#include <stdlib.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "cli/command/forget.h"
#include "cli/core/command_error.h"
#include "cli/run/migration_run.h"
#include "cli/run/read_only_target.h"
#include "cli/run/report.h"
#include "cli/run/rerun.h"
#include "cli/run/run_as_owner.h"
#include "cli/run/stop_signals.h"
#include "cli/sample/sample_installation.h"
#include "cli/sample/storage_files.h"
#include "cli/text/document_head.h"
#include "cli/text/format.h"
#include "cli/undo/undo.h"
#include "platform/run_switches.h"

#ifndef TAMMIG_VERSION
// The build can define this as a string literal; without that, --version prints "tammig unknown".
#define TAMMIG_VERSION "unknown"
#endif

namespace tammig {

namespace fs = std::filesystem;

namespace {

// Stands in front of the messages on stderr and in the help and version texts. The commands that
// demo and sample suggest use argv[0] instead.
constexpr const char* kProgram = "tammig";

constexpr const char* kFollowLinksHelp =
    "As root: follow symbolic links of other users than root in the installations' paths "
    "(refused otherwise)";

// Goes to stderr even with --quiet or --json, so a warning never mixes with the document on
// stdout. The callers here also add the same text to head.warnings, which carries it into the
// document.
void Warn(const std::string& message) {
    std::cerr << kProgram << ": warning: " << message << "\n";
}

// How a command shows its outcome.
struct OutputMode {
    // Wins over quiet: with both set, the commands still write their document and leave out the
    // text.
    bool json = false;   // one JSON document on stdout, whatever the outcome
    bool quiet = false;  // only warnings and errors
    // Read by Migrate's text report alone; undo has its own list flag in UndoOptions.
    Listing listing = Listing::kSummary;
};

// How each command's messages call the installations it opens as root;
// the same words as the checks that follow the switch to the owner.
Installation MigrateSource(const std::string& path) {
    // The hint starts with the period and the line break, so each text it is joined to reads as
    // the cause on one line and the way out on the next. Error messages in this code keep to that
    // form.
    const std::string hint = ".\nName the old installation's directory with --source DIR.";
    return {path,
            {"the source installation", "--source", " does not exist" + hint,
             " is not a directory" + hint, "no source installation given" + hint}};
}

Installation MigrateTarget(const std::string& path) {
    return {path,
            {"the target installation", "--target",
             " does not exist.\nInstall the new version first, or name its directory with "
             "--target DIR.",
             " is not a directory.\nName the new installation's directory with --target DIR.",
             "no target installation given.\nName the new installation's directory with "
             "--target DIR."}};
}

// undo and forget: one message for a target that is missing or no directory.
Installation MigratedTarget(const std::string& path, const char* migrations) {
    // One text serves for both faults. The noun fits the command: forget passes "migrations" and
    // gets "Name the installation that the migrations went into with --target DIR.", while undo
    // passes "migration".
    const std::string text = std::string(" is not a directory.\nName the installation that the ") +
                             migrations + " went into with --target DIR.";
    return {path, {"the target installation", "--target", text, text, ""}};
}

// A failure below the command as the CommandError it reports.
CommandError AsCommandError(const std::exception& e) {
    // A CommandError from further down keeps its code and its own advice. Other exceptions, such
    // as those of the standard library, become kExitFailed with general advice added. The cast can
    // see the thrown type because the callers catch by reference.
    if (const auto* error = dynamic_cast<const CommandError*>(&e)) return *error;
    return CommandError(kExitFailed, std::string(e.what()) +
                                         ".\nIf this persists, run again with the same "
                                         "arguments and report the message.");
}

// A command that failed below it: the head says how, the JSON document is
// written when one was asked for, and the error goes up to be printed.
CommandError Failure(DocumentHead& head, const std::exception& e, const OutputMode& mode,
                     const char* command) {
    // Returns the error rather than throwing it, so that the throw stands in the caller's catch
    // block. Nothing goes to stderr here: RunCommandLine prints what() when the exception arrives
    // there, and printing it here as well would show it twice.
    CommandError error = AsCommandError(e);
    head.exit_code = error.code();
    head.SetMessage(error.what());
    head.finished = UtcNow();
    if (mode.json) WriteErrorDocument(std::cout, head, command);
    return error;
}

// A command that ran to its end: its message on stderr unless it succeeded.
int Finished(const DocumentHead& head) {
    // Depends on neither --quiet nor --json, so a failure is always told on stderr. The code
    // returned becomes the result of RunCommandLine.
    if (head.exit_code != kExitDone)
        std::cerr << kProgram << ": " << head.error << "\n" << head.hint << "\n";
    return head.exit_code;
}

// The two texts differ in the way out: an interrupted undo is run again, while an interrupted
// migration can be completed or taken back. The caller passes the target as the run knows it, so
// the suggested command names the directory that was worked on. A dry run of migrate has its own
// text in Migrate.
std::string InterruptedMessage(int signal, const std::string& target, bool undo) {
    const std::string name = StopSignals::Name(signal);
    if (undo)
        return "interrupted by " + name +
               ": undo stopped between two steps, and its journal notes how far it came.\nRun "
               "tammig undo --target " +
               target + " again to take back the rest.";
    return "interrupted by " + name +
           ": the migration stopped at a safe point; what it placed is in the journal.\nRun "
           "the same tammig migrate again to complete it, or take it back with tammig undo "
           "--target " +
           target + ".";
}

DocumentHead::RunAs RunAsOf(const Owner& owner) {
    return DocumentHead::RunAs{owner.name, static_cast<uint32_t>(owner.uid),
                               static_cast<uint32_t>(owner.gid), owner.switched};
}

// Runs a migration and prints its report: text, or one JSON document.
// again: migrate even where the target's record says not to (see Rerun).
int Migrate(const MigrateOptions& given, const OwnerRequest& owner, const OutputMode& mode,
            bool again) {
    // head, run, rerun and signals stand outside the try block because they must outlive it: the
    // catch block finishes the run, ends the rerun and fills the head for the document. rerun is
    // declared after run and is therefore destroyed first, while the run it was built from still
    // exists.
    DocumentHead head;
    head.kind = "migrate";
    head.started = UtcNow();
    std::unique_ptr<MigrationRun> run;
    std::optional<Rerun> rerun;
    // Received() gives the number of the signal that came, or zero while there was none, so the
    // code below uses it as a test and as a value.
    StopSignals signals;
    try {
        // As root the run works on the paths the owner was decided from.
        OwnerSwitch owner_switch(MigrateTarget(given.target), MigrateSource(given.source), owner);
        // given stays as the user typed it. From here on the copy counts, with its paths taken
        // from owner_switch; going back to given.source or given.target could reach another
        // directory than the one that was checked, if a link on the way has changed.
        MigrateOptions options = given;
        options.source = owner_switch.source();
        options.target = owner_switch.target();
        // The backstop comes before the plug-in is loaded, and as root
        // before the switch to the owner, which leaves no right to mount.
        Backstop backstop;
        // Kept in a variable so that both mount lines, one before the switch and one after it, go
        // by the same answer. A dry run thus takes exactly one of them, and a real run neither.
        const bool root = owner_switch.root();
        // What the dry run's own read-only mount hides: a file system that
        // is read-only already, which the real run would meet.
        if (options.dry_run) options.read_only_file_system = IsReadOnlyFileSystem(options.target);
        // Has to stay below the read-only test: with the order turned round, IsReadOnlyFileSystem
        // would see the mount made here, and a dry run as root would take a writable target for a
        // read-only one.
        if (options.dry_run && root) backstop = MountTargetReadOnly(options.target);
        // The line between root's work and the owner's. The mount that needs root is done; the
        // journal check, the plug-in and the placing of files all come after it, so that they go
        // by the owner's rights.
        owner_switch.Switch();
        const Owner& as = owner_switch.owner();
        head.run_as = RunAsOf(as);
        // A rerun goes on from the journals there.
        owner_switch.CheckJournals();
        if (options.dry_run && !root) backstop = MountTargetReadOnly(options.target);
        // Built only now, so whatever the run opens or loads comes after the switch to the owner
        // and, in a dry run, after the attempt to make the target read-only.
        run = std::make_unique<MigrationRun>(options);
        if (options.dry_run) run->set_backstop(backstop);
        for (const std::string& warning : run->warnings()) {
            Warn(warning);
            head.warnings.push_back(warning);
        }
        // Decides from the run and from --again whether there is anything to do. That happens
        // before Prepare(), so a target that is already migrated costs no preparation.
        rerun.emplace(*run, again);
        // This way out counts as success and returns kExitDone; a script can tell it from a fresh
        // migration by the status alone. Prepare(), Begin(), Execute() and End() are all passed
        // over.
        if (rerun->already_migrated()) {
            head.status = "already-migrated";
            head.hint = "Migrate again with --again, which runs the whole migration once more.";
            head.finished = UtcNow();
            if (mode.json || !mode.quiet)
                PrintAlreadyMigrated(std::cout, *run, *rerun->decision().previous, head, mode.json);
            return kExitDone;
        }
        // The answer is held back until the header is out, so a refused run still shows what it
        // was about before the refusal is reported.
        bool accepted = run->Prepare();
        const bool text = !mode.json && !mode.quiet;
        if (text && as.switched) std::cout << "Run as:       " << OwnerText(as) << "\n";
        if (text) PrintTextHeader(std::cout, *run);
        // refusal() is dereferenced without a test: Prepare() must leave a text there whenever it
        // returns false. The exception leads to the catch block, which finishes the run like any
        // other failed one.
        if (!accepted) throw CommandError(kExitRefused, *run->refusal());
        // Once a signal has come the room check is left out. Execute() and Finish() are still
        // called, so an interrupted run is closed the same way as a whole one, and the signal is
        // reported further down.
        if (!signals.Received()) {
            if (std::string warning = run->CheckRoom(); !warning.empty()) {
                Warn(warning);
                head.warnings.push_back(warning);
            }
        }
        // Comes after the refusal and the room check, so a refused run is never begun. From here
        // on each way out calls End() with the exit code: the normal one below, or the catch block
        // after an exception.
        rerun->Begin();
        // The bar is for a person watching; a log or a pipe gets none.
        run->Execute(!mode.quiet && isatty(STDERR_FILENO) ? STDERR_FILENO : -1);
        // Precedes the questions about how the run went. The catch block calls Finish() too, so
        // when a later step throws, for example while printing, it is called a second time and has
        // to bear that.
        run->Finish();
        // Leaves the exit code alone: this limits what undo can do later, but it does not make the
        // migration incomplete.
        if (run->not_kept() > 0) {
            std::string warning = std::to_string(run->not_kept()) +
                                  " replaced files could not be kept in the journal: undo "
                                  "cannot put them back.";
            Warn(warning);
            head.warnings.push_back(warning);
        }
        // Only the first cause that holds sets the code and the message. A broken journal or a
        // signal can also leave items unplaced, so a test of not_placed() placed first would
        // report the result and hide its cause.
        if (const int error = run->journal_error()) {
            // The journal first: the run stopped placing when it could no
            // longer say what it placed.
            head.exit_code = kExitFailed;
            head.SetMessage(
                "the journal " + RelativeTo(run->target(), run->journal()) +
                " could not be written (" + std::strerror(error) +
                "): the migration stopped at once, and placed nothing after its last line; "
                "what it placed before is in the journal.\nMake room there or mend the file "
                "system, then run the same tammig migrate again to complete it, or take it "
                "back with tammig undo --target " +
                run->target() + ".");
        } else if (int signal = signals.Received()) {
            // The help lists 129, 130 and 143 for these: 128 plus the number of the signal, so
            // SIGINT, which is 2, gives 130.
            head.exit_code = StopSignals::ExitCode(signal);
            // A dry run placed nothing, so it offers neither completing nor undoing, only another
            // dry run.
            head.SetMessage(options.dry_run
                                ? std::string("interrupted by ") + StopSignals::Name(signal) +
                                      ": the dry run stopped; nothing was "
                                      "changed.\nRun the dry run again to see "
                                      "every change."
                                : InterruptedMessage(signal, run->target(), false));
        } else if (!run->not_placed().empty()) {
            // A dry run foretells the real run's outcome: a script sees the
            // same code.
            const size_t n = run->not_placed().size();
            const bool dry = options.dry_run;
            head.exit_code = kExitIncomplete;
            // The message is put together from tense and number. One item in a dry run gives "a
            // real run would be incomplete: 1 item would not be transferred"; three in a real run
            // give "the migration is incomplete: 3 items were not transferred". The size follows
            // in brackets, and the advice on the next line.
            head.SetMessage(
                std::string(dry ? "a real run would be incomplete: "
                                : "the migration is incomplete: ") +
                std::to_string(n) +
                (dry ? (n == 1 ? " item would not be" : " items would not be")
                     : (n == 1 ? " item was not" : " items were not")) +
                " transferred (" + HumanBytes(run->not_placed_bytes()) +
                "), each listed with its reason.\n" +
                (dry ? "Remove the cause, then run the dry run again, or migrate what can be "
                       "placed."
                     : "Remove the cause and run the same tammig migrate again, or take it back "
                       "with tammig undo --target " +
                           run->target() + "."));
        }
        // Called before the report is printed, so that a warning it returns can still get into
        // head.warnings and from there into the document.
        if (std::optional<std::string> warning = rerun->End(head.exit_code)) {
            Warn(*warning);
            head.warnings.push_back(*warning);
        }
        head.finished = UtcNow();
        if (mode.json)
            PrintJson(std::cout, *run, head);
        else if (text)
            PrintTextChanges(std::cout, *run, head, mode.listing);
        // std::cerr is tied to std::cout, so the report is flushed first and the reason for the
        // failure appears below it on a terminal.
        if (head.exit_code != kExitDone)
            std::cerr << kProgram << ": " << head.error << "\n" << head.hint << "\n";
        return head.exit_code;
    } catch (const std::exception& e) {
        // The exception may come from the owner switch, when neither run nor rerun exists, or from
        // the midst of placing files, when both do. Hence the two tests below. The run is finished
        // and the rerun ended with the failing code before anything is printed.
        CommandError error = AsCommandError(e);
        if (run) run->Finish();
        if (rerun) rerun->End(error.code());
        head.exit_code = error.code();
        head.SetMessage(error.what());
        head.finished = UtcNow();
        if (mode.json) {
            // With a run at hand the full document is written, so a script also learns what had
            // happened before the failure. Without one there is only the head to write.
            if (run)
                PrintJson(std::cout, *run, head);
            else
                WriteErrorDocument(std::cout, head, "migrate");
        }
        // Sends the converted error up. A plain "throw;" would pass on the original exception,
        // without the advice that AsCommandError may have added. RunCommandLine prints the text
        // and returns the code.
        throw error;
    }
}

// Forget is built only after the switch and the check of the journals, and Run() then does the
// work. Finding nothing to forget is a success too and shows only in the status.
int ForgetCommand(const ForgetOptions& given, const OwnerRequest& owner, const OutputMode& mode) {
    DocumentHead head;
    head.kind = "forget";
    head.started = UtcNow();
    try {
        // As root, removing through a folder the user may have swapped for a
        // link would remove what the link names: the owner's rights keep it
        // to what the user may remove anyway.
        OwnerSwitch owner_switch(MigratedTarget(given.target, "migrations"), std::nullopt, owner);
        ForgetOptions options = given;
        options.target = owner_switch.target();
        owner_switch.Switch();
        head.run_as = RunAsOf(owner_switch.owner());
        owner_switch.CheckJournals();
        Forget forget(options);
        // False when something could not be removed. The failure is not thrown, so the report
        // below still shows what did go.
        const bool whole = forget.Run();
        // Independent of whole: trouble with the record is a warning and does not change the exit
        // code.
        if (!forget.record_warning().empty()) {
            Warn(forget.record_warning());
            head.warnings.push_back(forget.record_warning());
        }
        if (forget.journals().empty()) head.status = "nothing-to-forget";
        if (!whole) {
            // Only journals with an error are listed. The list goes behind the advice, so the
            // message still opens with the plain statement on its first line.
            std::string list;
            for (const ForgottenJournal& j : forget.journals())
                if (!j.error.empty()) list += "\n  " + Printable(j.error);
            head.exit_code = kExitFailed;
            head.SetMessage(
                "forget could not remove everything.\nFix the permissions there and "
                "run tammig forget again." +
                list);
        }
        head.finished = UtcNow();
        if (mode.json)
            PrintForgetJson(std::cout, forget, head);
        else if (!mode.quiet)
            PrintForgetText(std::cout, forget);
        return Finished(head);
    } catch (const std::exception& e) {
        throw Failure(head, e, mode, "forget");
    }
}

// Starts from an explicit object because a default json value is null: an undo without counts then
// shows as {} and not as null.
nlohmann::json UndoCounts(const Undo& undo) {
    nlohmann::json counts = nlohmann::json::object();
    for (const auto& [name, n] : undo.counts()) counts[name] = n;
    return counts;
}

// One undo, or with --all the chain of them, newest first: the counts,
// what was left and the steps of them all, and each journal on its own.
void PrintUndoJson(std::ostream& out, const std::vector<std::unique_ptr<Undo>>& chain,
                   const UndoOptions& options, const DocumentHead& head) {
    // The chain must hold at least one undo, as front() of an empty vector is undefined.
    // UndoCommand pushes the first one before it can get here.
    const Undo& first = *chain.front();
    nlohmann::json steps = nlohmann::json::array();
    nlohmann::json left = nlohmann::json::array();
    nlohmann::json counts = nlohmann::json::object();
    nlohmann::json journals = nlohmann::json::array();
    for (const auto& undo : chain) {
        // An undo that found nothing adds no journal of its own. When it is the only one in the
        // chain, steps, left, counts and journals all stay empty.
        if (undo->nothing_to_undo()) continue;
        for (const UndoStep& step : undo->steps())
            steps.push_back({{"action", step.action}, {"what", step.what}});
        for (const std::string& item : undo->left()) left.push_back(item);
        // Counts of the same name are added up over the chain. With 3 from the newest undo and 2
        // from the next, value() finds no entry at first and gives 0, so the sum goes from 0 to 3
        // to 5. The default is a uint64_t because value() returns the type of its default; a plain
        // 0 would make it an int.
        nlohmann::json own = UndoCounts(*undo);
        for (auto it = own.begin(); it != own.end(); ++it)
            counts[it.key()] = counts.value(it.key(), uint64_t{0}) + it.value().get<uint64_t>();
        journals.push_back({{"journal", RelativeTo(undo->target(), undo->journal())},
                            {"counts", own},
                            {"left", undo->left()},
                            {"stopped", undo->stopped()}});
    }
    // With nothing gathered in the loop, the document shows the counters as the first undo holds
    // them.
    if (counts.empty()) counts = UndoCounts(first);
    // The object is written by hand, because WriteHead() writes its members straight into the
    // stream. It must leave the object open and ready for the next member. The values go through
    // dump, which quotes and escapes them.
    out << "{\n";
    WriteHead(out, head);
    auto dump = [](const nlohmann::json& value) {
        // An indent of -1 puts each value on one line, and the false leaves non-ASCII text
        // unescaped. Paths may hold bytes that are not UTF-8: the default handler would throw on
        // them halfway through the document, while replace writes U+FFFD in their place.
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    // With --all the journals are listed below; journal names the one undo
    // took back otherwise.
    out << "  \"target\": " << dump(first.target()) << ",\n"
        << "  \"journal\": "
        << (options.all || first.journal().empty()
                ? std::string("null")
                : dump(RelativeTo(first.target(), first.journal())))
        << ",\n"
        << "  \"dry_run\": " << (options.dry_run ? "true" : "false") << ",\n";
    if (options.all) out << "  \"journals\": " << dump(journals) << ",\n";
    out << "  \"counts\": " << dump(counts) << ",\n"
        << "  \"left\": " << dump(left) << ",\n"
        << "  \"steps\": " << dump(steps) << "\n}\n";
    out.flush();
}

// Runs one undo, or with --all one for each journal from the newest back. The undos are kept until
// the end, because the exit code, the message and the JSON document are worked out from the whole
// chain and not from each undo alone.
int UndoCommand(const UndoOptions& given, const OwnerRequest& owner, const OutputMode& mode) {
    DocumentHead head;
    head.kind = "undo";
    head.started = UtcNow();
    StopSignals signals;
    if (given.all && !given.journal.empty())
        throw CommandError(kExitBadArguments,
                           "--all and --journal exclude each other.\nName one journal with "
                           "--journal FILE, or take back every one with --all.");
    // The newest first; with --all each older one in turn, under the first
    // one's lock. One that leaves something alone stays, and the next is
    // taken back all the same: each step checks the disk first, so what a
    // newer undo left alone an older one leaves alone too.
    std::vector<std::unique_ptr<Undo>> chain;
    try {
        OwnerSwitch owner_switch(MigratedTarget(given.target, "migration"), std::nullopt, owner);
        UndoOptions options = given;
        options.target = owner_switch.target();
        owner_switch.Switch();
        const Owner& as = owner_switch.owner();
        head.run_as = RunAsOf(as);
        // Every journal in the folder, the older ones --all goes on to too.
        owner_switch.CheckJournals(options.journal);
        chain.push_back(std::make_unique<Undo>(options));
        // A stream without a buffer drops what is written to it, so Run() can print its text
        // without asking whether anyone wants it.
        std::ostream none(nullptr);
        std::ostream& text = mode.json || mode.quiet ? none : std::cout;
        if (!mode.json && !mode.quiet && as.switched)
            std::cout << "Run as: " << OwnerText(as) << "\n";
        chain.back()->Run(text);
        // If the newest undo found nothing, the walk through the older journals is left out, and
        // the chain keeps its one entry for the result below.
        if (options.all && !chain.back()->nothing_to_undo()) {
            std::vector<std::string> journals = ListJournals(chain.front()->target());
            // The walk goes backwards from the journal just undone, so it counts on a list with
            // the oldest first. With journals a, b and c, and c undone, newest points to c; a
            // reverse iterator made from it starts one element earlier, and the loop takes b and
            // then a. If c is no longer listed, newest is the end, and the walk starts at the last
            // one there.
            auto newest = std::find(journals.begin(), journals.end(), chain.front()->journal());
            for (auto it = std::make_reverse_iterator(newest); it != journals.rend(); ++it) {
                // Tested before another undo is added, so a stopped undo is the last of the chain.
                // The choice of the outcome below relies on that when it asks last.stopped().
                if (chain.back()->stopped()) break;
                UndoOptions older = options;
                older.journal = *it;
                text << "\n";
                // Each older undo is built from the one before it. The chain holds pointers, so
                // the earlier Undo objects keep their addresses when the vector grows, and a
                // reference to one of them stays valid.
                chain.push_back(std::make_unique<Undo>(older, *chain.back()));
                chain.back()->Run(text);
            }
        }
        std::vector<std::string> left;
        for (const auto& undo : chain)
            for (const std::string& item : undo->left()) left.push_back(item);
        const Undo& last = *chain.back();
        // Asking the first undo is enough, since others follow only if it had something to undo. A
        // signal decides the outcome only if the last undo really stopped for it; one that arrives
        // after the last step does not turn finished work into an interrupted one.
        if (chain.front()->nothing_to_undo()) {
            head.status = "nothing-to-undo";
        } else if (int signal = signals.Received(); signal && last.stopped()) {
            head.exit_code = StopSignals::ExitCode(signal);
            head.SetMessage(InterruptedMessage(signal, last.target(), true));
        } else if (!left.empty()) {
            std::string list;
            for (const std::string& item : left) list += "\n  " + item;
            const size_t n = left.size();
            // A dry run ends with the same code as the real undo would, so a script can find out
            // beforehand whether something would be left.
            head.exit_code = kExitNotUndone;
            head.SetMessage(
                std::string(options.dry_run ? "undo would leave " : "undo left ") +
                std::to_string(n) +
                (n == 1 ? " change of the migration alone, as it was changed since."
                        : " changes of the migration alone, as they were changed since.") +
                "\n" +
                (options.dry_run ? std::string("Run it without --dry-run to take back the rest.")
                                 : std::string("The journal stays, noting what was taken back: "
                                               "run tammig undo again once these are as the "
                                               "migration left them, or gone; or keep them as "
                                               "they are.")) +
                list);
        }
        head.finished = UtcNow();
        // In text mode each Run() has already printed its part, so only the document is still to
        // be written.
        if (mode.json) PrintUndoJson(std::cout, chain, options, head);
        return Finished(head);
    } catch (const std::exception& e) {
        throw Failure(head, e, mode, "undo");
    }
}

// Returns the path of a directory that exists: the one named with --keep, made if need be, or a
// fresh temporary one. Failure is thrown as a CommandError, so the caller has nothing to test.
std::string MakeDemoDirectory(const std::string& keep) {
    if (!keep.empty()) {
        std::error_code ec;
        // exists() has to come first: for a missing path is_empty() sets ec and returns false,
        // which would turn away a directory that is still to be made as "not empty".
        if (fs::exists(keep, ec) && !fs::is_empty(keep, ec))
            throw CommandError(kExitBadArguments,
                               keep +
                                   " is not empty.\nName a new or empty directory with "
                                   "--keep DIR, or leave --keep out.");
        fs::create_directories(keep, ec);
        if (ec)
            throw CommandError(kExitBadArguments,
                               "cannot make " + keep + ": " + ec.message() + ".");
        // canonical() needs a path that exists, so it comes after create_directories(). It gives
        // an absolute path, and the commands that the demo prints then work from other directories
        // too.
        return fs::canonical(keep).string();
    }
    // temp_directory_path() goes by variables such as TMPDIR and fails when they name no
    // directory; /tmp is used then.
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    std::string pattern = ((ec ? fs::path("/tmp") : temp) / "tammig-demo-XXXXXX").string();
    // mkdtemp() writes the name it chose over the six X in the string itself. The pattern must
    // therefore be a writable string, and after success it is the path to return.
    if (!mkdtemp(pattern.data()))
        throw CommandError(kExitFailed, "cannot make a directory for the demo: " +
                                            std::string(std::strerror(errno)) + ".");
    return pattern;
}

// program: how the user called tammig, for the commands the demo suggests.
int Demo(const std::string& program, const std::string& keep, const std::string& plugin) {
    // Both installations and the directory for outside views lie side by side under this one, so a
    // single rm -r removes the whole demo.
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
    // The migration takes a missing target for an error, so the new installation has to exist,
    // even if empty.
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
    // The demo made both installations itself: they are the caller's. It is
    // there to be looked at, so it lists every change.
    OutputMode mode;
    mode.listing = Listing::kEvery;
    OwnerRequest owner;
    owner.allow_root = true;
    // Takes the same way as the migrate command, so its exit code becomes the demo's. If it
    // throws, the exception passes through, and the directory list below is not printed.
    int code = Migrate(options, owner, mode, false);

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
    // A missing file gets its own message and the code for bad arguments. F_OK asks only whether
    // the path exists; a file that is there but cannot be read as a storage fails in the try block
    // below with kExitFailed.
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
    // count is what the list says of itself, entries is what was read. A difference is told but is
    // no error: a list that declares 5 entries and ends after 3 still shows those 3.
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
            // Caught for each entry by itself, so a damaged view file shows its error in its own
            // line and the rest of the list still follows.
            try {
                std::optional<std::string> url = ReadViewUrl(entry.path);
                // The password is taken out of the URL as it was read, before Printable() changes
                // the text for display. An empty optional means that the file was read but names
                // no URL.
                shows = url ? Printable(HideUrlPassword(*url)) : "(the view file names no URL)";
            } catch (const StorageError& e) {
                shows = std::string("(") + e.what() + ")";
            }
        }
        std::cout << "     shows: " << shows << "\n";
    }
    return kExitDone;
}

// The Levenshtein distance: the fewest single characters to insert, drop or replace to turn a into
// b. One row of the usual table is enough: row[j] is the distance from the part of a taken so far
// to the first j characters of b.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    // With nothing of a taken yet, reaching the first j characters of b needs j insertions.
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // The value up and to the left in the full table. It must be saved before row[0] is
        // overwritten, just as above saves row[j] for the next column.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t above = row[j];
            // The three choices are dropping a[i - 1], inserting b[j - 1], and replacing one by
            // the other, which is free when they are equal. For "ab" and "b" the row goes from 0 1
            // over 1 1 to 2 1, so the distance is 1.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Of equally near choices the first wins, because a later one must be strictly nearer; the order
// of the list thus settles ties. "vews" gives "views", one insertion away. Without choices the
// result is empty.
std::string Nearest(const std::string& word, const std::vector<std::string>& choices) {
    std::string best;
    size_t distance = SIZE_MAX;
    for (const std::string& choice : choices)
        if (size_t d = Distance(word, choice); d < distance) {
            distance = d;
            best = choice;
        }
    return best;
}

// The first argument that names no option of command, checked before the
// parser, which would otherwise first complain of a required option
// missing. Values of options that take one are passed over.
std::optional<std::string> UnknownOption(const CLI::App& command,
                                         const std::vector<std::string>& args, size_t from,
                                         std::vector<std::string>& known) {
    // A type size of zero marks an option without a value, a flag. Names are stored with their
    // dashes, as they are typed. A positional such as DIR has neither long nor short names and
    // adds nothing. known collects them all for the suggestion.
    std::set<std::string> takes_value, flags;
    for (const CLI::Option* option : command.get_options()) {
        for (const std::string& name : option->get_lnames()) {
            (option->get_type_size() == 0 ? flags : takes_value).insert("--" + name);
            known.push_back("--" + name);
        }
        for (const std::string& name : option->get_snames()) {
            (option->get_type_size() == 0 ? flags : takes_value).insert("-" + name);
            known.push_back("-" + name);
        }
    }
    for (size_t i = from; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // After "--" the parser takes everything as a positional, so a dash there no longer marks
        // an option.
        if (arg == "--") break;
        // Plain words, empty arguments and a lone "-" are not options; whether they fit is left to
        // the parser.
        if (arg.size() < 2 || arg[0] != '-') continue;
        if (arg[1] == '-') {
            // In "--source=DIR" the "=" is at index 8, so the name is "--source" and the value is
            // in the same argument. In "--source DIR" name and argument are equally long, and the
            // next argument is passed over, even if it begins with a dash. If it is missing the
            // loop just ends, and the parser reports it.
            const std::string name = arg.substr(0, arg.find('='));
            if (takes_value.count(name)) {
                if (name.size() == arg.size()) ++i;
            } else if (!flags.count(name)) {
                return name;
            }
            continue;
        }
        // One or more short flags together; the last may take a value.
        for (size_t k = 1; k < arg.size(); ++k) {
            // For "-nj4", n is a flag and j takes a value; the 4 behind it is that value, so the
            // scan of this argument ends. For "-nj 4", j is the last letter, so the next argument
            // is passed over as well.
            const std::string name = std::string("-") + arg[k];
            if (takes_value.count(name)) {
                if (k + 1 == arg.size()) ++i;
                break;
            }
            if (!flags.count(name)) return name;
        }
    }
    return std::nullopt;
}

// An error of the command line: the message and the usage hint on stderr,
// and with --json the error document on stdout.
int CommandLineError(const std::string& given, const std::string& command, bool json) {
    // CLI11 starts its messages in capitals ("A subcommand is required").
    const std::string message = LowerFirst(given);
    // Written with or without --json. The callers return this function's result at once, so the
    // message does not reach the exception handlers and is printed only here.
    std::cerr << kProgram << ": " << message << "\n";
    if (json) {
        DocumentHead head;
        // No command has run, so one moment serves as start and end.
        head.started = head.finished = UtcNow();
        head.exit_code = kExitBadArguments;
        head.SetMessage(message);
        WriteErrorDocument(std::cout, head, command);
    }
    return kExitBadArguments;
}

}  // namespace

// Sets up the parser, looks through the raw arguments for a wrong command or option, parses, and
// hands the filled options to one command. Exceptions from the commands end here and become a
// message on stderr and an exit code.
int RunCommandLine(int argc, char** argv) {
    CLI::App app(
        "Carries a user's data from an old Tamberlyne installation into a new one, "
        "through the migration plug-in.",
        kProgram);
    app.set_version_flag("-V,--version", std::string(kProgram) + " " + TAMMIG_VERSION);
    // Exactly one command must be given; a line without one fails in parse().
    app.require_subcommand(1);
    app.footer(
        "Examples:\n"
        "  tammig demo\n"
        "  tammig migrate --source ~/tamberlyne51 --target ~/tamberlyne6 --dry-run\n"
        "  tammig migrate --source ~/tamberlyne51 --target ~/tamberlyne6\n"
        "  tammig undo --target ~/tamberlyne6\n"
        "Run 'tammig help COMMAND' for the options of a command.\n"
        "Exit codes: 0 done; 1 failed; 2 bad arguments or refused by a guard rail; 3 the "
        "plug-in refused; 4 the plug-in is unusable; 5 undo left something alone; 6 incomplete; "
        "7 busy; 129, 130, 143 interrupted by SIGHUP, SIGINT, SIGTERM.");

    // The parser keeps references to these variables and fills them during parse(), so they must
    // live until the command has run. mode and owner are bound to options of several commands,
    // which works because one line selects one command only.
    MigrateOptions migrate_options;
    OutputMode mode;
    OwnerRequest owner;
    bool list = false;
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
    migrate->add_flag("-n,--dry-run", migrate_options.dry_run,
                      "Only calculate what would be transferred; change nothing");
    migrate->add_flag("--json", mode.json,
                      "Print one JSON document on stdout instead of the text report");
    migrate->add_flag("-q,--quiet", mode.quiet,
                      "Print only warnings and errors: no report, no progress bar");
    migrate->add_flag("-v,--list,--verbose", list, "List every change, not only the summary");
    migrate->add_flag("--force", migrate_options.force,
                      "Run past the guard rails: a source that is no old installation, a "
                      "target that cannot be one, a copy script without [CopyFileTask], too "
                      "little room, a file system without locks");
    migrate
        ->add_option("--owner", owner.owner,
                     "As root: act as this user (and group) instead of the target's owner; "
                     "also the user a migration of another user's source is for")
        ->type_name("USER[:GROUP]");
    migrate->add_flag("--follow-links", owner.follow_links, kFollowLinksHelp);
    // The switch is worded the other way round from MigrateOptions::journal and is inverted after
    // parsing.
    bool no_journal = false;
    migrate->add_flag("--no-journal", no_journal,
                      "Keep no journal in NEW/user/.migration: the migration cannot be undone");
    // The range is checked during parsing, so 0 or a number above kMaxCopyWorkers ends as an error
    // of the command line before anything is opened.
    migrate
        ->add_option("-j,--jobs", migrate_options.jobs,
                     "Copies placed at once by worker threads; 1: one after the other. "
                     "Default: the number of CPUs tammig may use, at most 8")
        ->check(CLI::Range(1u, kMaxCopyWorkers))
        ->type_name("N");
    bool again = false;
    migrate->add_flag("--again", again,
                      "Migrate in full even into a target already migrated, or migrated from "
                      "another source or with another copy script");
    migrate
        ->add_option("--plugin", migrate_options.plugin,
                     "The migration plug-in; default: libtammigplugin.so beside tammig")
        ->type_name("FILE");
    migrate->footer(
        "A journal of the changes is kept in NEW/user/.migration; 'tammig undo' takes them "
        "back.\n"
        "Run again, it changes nothing once the migration is complete (already-migrated) and\n"
        "goes on with what is missing after an incomplete one; --again migrates in full.\n"
        "Exit codes (JSON status):\n"
        "  0 done, or already-migrated; 1 failed; 2 bad-arguments (also a guard rail,\n"
        "  too little room, or a target migrated from another source or script);\n"
        "  3 refused (by the plug-in); 4 unusable (the plug-in); 6 incomplete (something\n"
        "  could not be placed); 7 busy (another run holds the target);\n"
        "  129, 130, 143 interrupted (SIGHUP, SIGINT, SIGTERM).\n"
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
    undo->add_flag("-n,--dry-run", undo_options.dry_run,
                   "Only say what would be done; change nothing");
    undo->add_flag("--json", mode.json, "Print one JSON document on stdout instead of the text");
    undo->add_flag("-q,--quiet", mode.quiet, "Print only warnings and errors");
    undo->add_flag("-v,--list,--verbose", undo_options.list,
                   "List every step, not only the summary and what was left alone");
    undo->add_flag("--all", undo_options.all,
                   "Take back every migration of the target, newest first; a dry run sees what "
                   "the newer ones would have taken back");
    undo->add_flag("--force", undo_options.force, "Run on a file system that takes no locks");
    undo->add_option("--owner", owner.owner,
                     "As root: act as this user (and group) instead of the target's owner")
        ->type_name("USER[:GROUP]");
    undo->add_flag("--follow-links", owner.follow_links, kFollowLinksHelp);
    undo->footer(
        "Files changed since the migration are left alone, and undo says which.\n"
        "Exit codes (JSON status): 0 done, or nothing-to-undo when the target has no journal;\n"
        "  1 failed; 2 bad-arguments; 5 left-alone (something was left); 7 busy;\n"
        "  129, 130, 143 interrupted.\n"
        "Example:\n"
        "  tammig undo --target ~/tamberlyne6 --dry-run");

    // Shares --json, --quiet and the owner options with the other commands; only the target,
    // --dry-run and --force are its own.
    ForgetOptions forget_options;
    CLI::App* forget = app.add_subcommand(
        "forget", "Remove the journals of a target's migrations and the files they kept.");
    forget
        ->add_option("--target", forget_options.target,
                     "The installation that the migrations went into")
        ->type_name("NEW")
        ->required();
    forget->add_flag("-n,--dry-run", forget_options.dry_run,
                     "Only say what would be removed; change nothing");
    forget->add_flag("--json", mode.json, "Print one JSON document on stdout instead of the text");
    forget->add_flag("-q,--quiet", mode.quiet, "Print only warnings and errors");
    forget->add_flag("--force", forget_options.force, "Run on a file system that takes no locks");
    forget
        ->add_option("--owner", owner.owner,
                     "As root: act as this user (and group) instead of the target's owner")
        ->type_name("USER[:GROUP]");
    forget->add_flag("--follow-links", owner.follow_links, kFollowLinksHelp);
    forget->footer(
        "The kept files hold what the migrations replaced, the old profile and its mail "
        "password\nincluded. Afterwards tammig undo can no longer take those migrations back; "
        "the record\nthat the target was migrated stays, so migrating again finds it migrated.\n"
        "Exit codes (JSON status): 0 forgotten, or nothing-to-forget; 1 failed; 2 bad-arguments;\n"
        "  7 busy.\n"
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
    // The default shown in the help is read from SampleOptions at this point. A number out of
    // range is turned down before any file is written.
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

    CLI::App* help = app.add_subcommand("help", "Print the help of tammig or of a command.");
    std::string help_command;
    help->add_option("COMMAND", help_command, "The command");
    help->footer("Example:\n  tammig help migrate");

    // Must name each subcommand added above. The first word and the argument of help are checked
    // against this list, so a command missing here would be called unknown before the parser sees
    // it, and a name without a subcommand would make get_subcommand() throw.
    const std::vector<std::string> commands = {"migrate", "undo",  "forget", "demo",
                                               "sample",  "views", "help"};
    // Skips the program name; with an argc of 0 there is none to skip, and the list is empty.
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Looked up in the raw arguments because errors can arise before or during parsing, when
    // mode.json may not be set yet.
    const bool json_errors = std::find(args.begin(), args.end(), "--json") != args.end();
    // The command is the first word; the global options come before it.
    size_t at = 0;
    while (at < args.size() && !args[at].empty() && args[at][0] == '-') ++at;
    std::string command;
    // With global options alone, as in "tammig --version", there is no command word, and both
    // checks below are left to the parser.
    if (at < args.size()) {
        command = args[at];
        // Checked here to be able to suggest a name: "tammig vews" is answered with "did you mean
        // 'views'".
        if (std::find(commands.begin(), commands.end(), command) == commands.end())
            return CommandLineError("unknown command '" + command + "'; did you mean '" +
                                        Nearest(command, commands) +
                                        "'?\nRun 'tammig help' for the commands.",
                                    "", json_errors);
        std::vector<std::string> known;
        // Starts behind the command word and knows the options of that command only, so an option
        // that belongs to another command is reported here as unknown.
        if (std::optional<std::string> bad =
                UnknownOption(*app.get_subcommand(command), args, at + 1, known))
            return CommandLineError("unknown option " + *bad + " for tammig " + command +
                                        "; did you mean " + Nearest(*bad, known) +
                                        "?\nRun 'tammig help " + command + "' for its options.",
                                    command, json_errors);
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 throws for --help and --version too, with exit code 0; app.exit() prints the text
        // that was asked for.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
        // Names the help that fits: without a command the text ends in "Run 'tammig --help' for
        // the usage.", with migrate in "Run 'tammig help migrate' for the usage."
        return CommandLineError(std::string(e.what()) + "\nRun 'tammig " +
                                    (command.empty() ? "" : "help " + command) +
                                    (command.empty() ? "--help" : "") + "' for the usage.",
                                command, json_errors);
    }

    try {
        if (help->parsed()) {
            if (help_command.empty()) {
                // app.help() would describe the command selected last: "help".
                std::cout << app.get_formatter()->make_help(&app, kProgram,
                                                            CLI::AppFormatMode::Normal);
                return kExitDone;
            }
            // To the parser COMMAND is free text, so a wrong name gets this far. The last argument
            // is false because help has no --json option.
            if (std::find(commands.begin(), commands.end(), help_command) == commands.end())
                return CommandLineError("unknown command '" + help_command + "'; did you mean '" +
                                            Nearest(help_command, commands) +
                                            "'?\nRun 'tammig help' for the commands.",
                                        "help", false);
            // As COMMAND --help says it: "Usage: tammig migrate", not "Usage: migrate".
            std::cout << app.get_subcommand(help_command)->help(kProgram);
            return kExitDone;
        }
        if (list) mode.listing = Listing::kEvery;
        if (migrate->parsed()) {
            migrate_options.journal = !no_journal;
            // Root is accepted here only together with --owner, which says whom to act as. Demo
            // sets allow_root itself.
            owner.allow_root = !owner.owner.empty();
            return Migrate(migrate_options, owner, mode, again);
        }
        if (forget->parsed()) return ForgetCommand(forget_options, owner, mode);
        if (undo->parsed()) {
            owner.allow_root = !owner.owner.empty();
            return UndoCommand(undo_options, owner, mode);
        }
        // As the user typed it, so a suggested command can be copied: ./build/tammig stays
        // ./build/tammig. kProgram stands in when there is no argv[0].
        const std::string program = argc > 0 ? argv[0] : kProgram;
        if (demo->parsed()) return Demo(program, keep, demo_plugin);
        if (sample->parsed()) return Sample(program, sample_dir, sample_options);
        if (views->parsed()) return Views(views_file);
    } catch (const CommandError& e) {
        // This handler must stand before the one for std::exception: CommandError derives from it,
        // and the first handler that fits is taken, so in the other order the error's own code
        // would be lost.
        std::cerr << kProgram << ": " << WithHint(e.what()) << "\n";
        return e.code();
    } catch (const std::exception& e) {
        // Reached by exceptions that Demo, Sample or Views let through. Failures inside the try
        // blocks of migrate, undo and forget arrive as CommandError.
        std::cerr << kProgram << ": " << WithHint(e.what()) << "\n";
        return kExitFailed;
    }
    // Each command returned above, and a line without a command already failed in parse(), so this
    // only gives the function an end with a value.
    return kExitBadArguments;
}

}  // namespace tammig

// SPDX-License-Identifier: Apache-2.0
#include "cli/run/report.h"

#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/core/command_error.h"
#include "cli/run/migration_run.h"
#include "cli/text/format.h"
#include "cli/text/json_text.h"

namespace tammig {

namespace {

using nlohmann::json;

// File names need not be UTF-8; JSON must be. Bytes that are not valid
// UTF-8 become U+FFFD.
std::string Dump(const json& value) {
    // An indent of -1 keeps the value on one line, and false leaves non-ASCII characters as they
    // are. Without the replace handler, dump() throws on a stray byte, which would cut PrintJson()
    // off in the middle of its document.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* FileAction(const FileChange& change) {
    return change.replaced ? "replaced" : "added";
}

const char* EntryAction(const ProfileChange& change) {
    return change.existed ? "changed" : "set";
}

// The largest uint64_t has 20 digits, so 24 characters hold any n. to_chars() then cannot fail,
// and its end pointer needs no check. It writes no terminating zero; the pointer pair bounds the
// text.
void AppendNumber(std::string& out, uint64_t n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

// A JSON string as Dump() writes it, the common case without a json value.
void AppendDumped(std::string& out, std::string_view s) {
    // Only text that fails the check pays for a json value, whose replace handler puts U+FFFD in.
    if (IsUtf8(s))
        AppendJsonString(out, s);
    else
        out += Dump(json(std::string(s)));
}

// A name that is not UTF-8 reads with U+FFFD in place of its stray bytes,
// so two such names can read the same; its exact bytes go beside it, in hex
// as the journal keeps them.
std::string HexOf(std::string_view s) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(s.size() * 2);
    // The loop variable is unsigned: as a negative char, a byte from 0x80 up would index before
    // the table. Byte 0xe9 gives digits[14] and digits[9], so "e9".
    for (unsigned char c : s) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Adds name and, for a name that is not UTF-8, name_hex.
void AppendName(JsonObject& item, const std::string& name, std::string_view value) {
    // The bytes 61 ff under "path" come out as "a" and U+FFFD, followed by a member "path_hex"
    // with "61ff". A reader that finds no _hex member can take the name as exact.
    AppendDumped(item.Member(name), value);
    if (!IsUtf8(value)) item.String(name + "_hex", HexOf(value));
}

// The same pair of members as AppendName(), for an entry built as a json value. A name that is not
// UTF-8 is stored with its raw bytes, so the entry must be written with Dump(); a plain dump()
// would throw.
void AddName(json& entry, const std::string& name, const std::string& value) {
    entry[name] = value;
    if (!IsUtf8(value)) entry[name + "_hex"] = HexOf(value);
}

// A report's long lists are gathered in a buffer and written in blocks
// rather than item by item.
class Output {
public:
    // Keeps a reference, so the stream must outlive the object. What is written to the stream
    // directly while an Output is alive lands ahead of the lines still in the buffer; end its
    // scope before writing on.
    explicit Output(std::ostream& out) : out_(out) {}
    // The last block, usually a short one, goes out here.
    ~Output() { Write(); }
    // A copy would hold the same unwritten text and write it a second time when destroyed.
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // The buffer to append to; written out once it is long enough.
    std::string& text() {
        // The length is looked at before an item is added, not after, so a block can exceed kBlock
        // by the item that filled it. Take the reference anew for each item: appending to one kept
        // from earlier would never write a block out.
        if (text_.size() >= kBlock) Write();
        return text_;
    }

private:
    static constexpr size_t kBlock = 64 * 1024;
    void Write() {
        out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
        text_.clear();
    }
    std::ostream& out_;
    std::string text_;
};

}  // namespace

void PrintTextHeader(std::ostream& out, const MigrationRun& run) {
    const PluginVersion& v = run.version();
    out << "Plug-in:      " << Printable(run.plugin_path()) << "\n";
    out << "              version " << Printable(v.version + v.minor) << ", build "
        << Printable(v.build) << ", built " << Printable(v.date) << " " << Printable(v.time)
        << "\n";
    // Support that is not known reads like support here: value_or(true) leaves the remark for a
    // definite no. PrintJson() keeps the two apart.
    out << "Source:       " << Printable(run.source()) << " ("
        << Printable(run.options().source_version)
        << (run.supported().value_or(true) ? ")" : ", not supported)") << "\n";
    out << "Target:       " << Printable(run.target()) << "\n";
    out << "Copy script:  " << Printable(run.script()) << "\n";
    // Without a calculated size the line is left out rather than shown as zero.
    if (run.calculated_bytes()) {
        out << "To transfer:  " << BytesWithHuman(run.expected_bytes());
        // The second figure appears only where the two counts disagree, as they must past 4 GiB:
        // 5000000000 bytes do not fit in 32 bits.
        if (run.total_bytes() && *run.total_bytes() != *run.calculated_bytes())
            out << "; the plug-in's own 32-bit count: " << *run.calculated_bytes();
        out << "\n";
    }
    out.flush();
}

namespace {

// Zero means that no errno was kept; strerror(0) would give a text that reads like success.
std::string Reason(int error) {
    return error == 0 ? std::string("unknown error") : std::string(std::strerror(error));
}

// A reason in words goes before the errno, whose system text is the fallback. Both report forms
// take their wording from here.
std::string Reason(const NotPlaced& item) {
    return item.reason.empty() ? Reason(item.error) : item.reason;
}

void PrintNotTransferred(std::ostream& out, const MigrationRun& run) {
    const std::vector<NotPlaced>& failed = run.not_placed();
    if (failed.empty()) return;
    // The heading goes straight to the stream and therefore has to come before the Output below is
    // filled. That object ends with the function, so the list is complete before the caller prints
    // its closing lines.
    out << (run.options().dry_run ? "Would not be transferred (" : "Not transferred (")
        << Plural(failed.size(), "item", "items") << ", " << HumanBytes(run.not_placed_bytes())
        << "):\n";
    Output lines(out);
    for (const NotPlaced& item : failed) {
        std::string& text = lines.text();
        text += "    ";
        AppendPrintable(text, RelativeView(run.target(), item.path));
        // An item of zero bytes is listed without a size.
        if (item.bytes) {
            text += "  ";
            AppendNumber(text, item.bytes);
            text += item.bytes == 1 ? " byte" : " bytes";
        }
        text += "  ";
        AppendPrintable(text, Reason(item));
        // What could not be read, where it is not the file itself.
        if (item.from_source && !item.source.empty()) {
            text += " (from ";
            AppendPrintable(text, item.source);
            text += ')';
        }
        text += '\n';
    }
}

void PrintSkipped(std::ostream& out, const MigrationRun& run, Listing listing) {
    const std::vector<Skipped>& skipped = run.skipped();
    if (skipped.empty()) return;
    // The summary ends here with a count. The names follow only for Listing::kEvery.
    if (listing == Listing::kSummary) {
        out << "Skipped: " << Plural(skipped.size(), "file", "files")
            << " left out on purpose or without a source (--list names them).\n";
        return;
    }
    out << "  Skipped (" << skipped.size() << "):\n";
    Output lines(out);
    for (const Skipped& item : skipped) {
        std::string& text = lines.text();
        text += "    ";
        AppendPrintable(text, RelativeView(run.target(), item.path));
        text += "  ";
        AppendPrintable(text, item.reason);
        text += '\n';
    }
}

// Writes to the stream itself, unlike PrintFile(), so no Output on the same stream may hold text
// when it is called.
void PrintEntry(std::ostream& out, const std::string& target, const ProfileChange& change) {
    out << "    " << (change.existed ? "changed   " : "set       ")
        << Printable(RelativeTo(target, change.file)) << " [" << Printable(change.group) << "] "
        << Printable(change.key) << " = ";
    // This test comes before the value is used: new_value is dereferenced unchecked below, so a
    // change that is not hidden must carry one. old_value may be absent, and then no former value
    // is mentioned.
    if (change.hidden) {
        out << "(hidden)";
    } else {
        out << Quoted(*change.new_value);
        if (change.old_value) out << " (was " << Quoted(*change.old_value) << ")";
    }
    out << "\n";
}

void PrintFile(std::string& text, const std::string& target, const FileChange& change) {
    // Both labels are 14 characters wide, as are "removed" below and those in PrintEntry(), so the
    // names line up across the sections.
    text += change.replaced ? "    replaced  " : "    added     ";
    AppendPrintable(text, RelativeView(target, change.target));
    text += "  ";
    AppendNumber(text, change.bytes);
    text += change.bytes == 1 ? " byte\n" : " bytes\n";
}

}  // namespace

void PrintTextChanges(std::ostream& out, const MigrationRun& run, const DocumentHead& head,
                      Listing listing) {
    const ChangeLog& log = run.changes();
    const ChangeLog::Totals& totals = log.totals();
    const std::string& target = run.target();
    const bool every = listing == Listing::kEvery;
    // A dry run lists what the real run would list, line for line; only
    // the headings and the closing lines say that it did not happen.
    const bool dry = run.options().dry_run;
    out << "\n";
    if (dry) out << "Dry run: nothing was changed.\n";
    // Only the heading depends on this. Each section below tests its own count, and skipped or
    // failed items are listed even when nothing changed.
    if (totals.all() == 0)
        out << (dry ? "A real run would change nothing in the target installation.\n"
                    : "No changes in the target installation.\n");
    else
        out << (dry ? "A real run would make these changes in the target installation:\n"
                    : "Changes in the target installation:\n");

    if (totals.files()) {
        out << "  Files (" << totals.files_added << " added, " << totals.files_replaced
            << " replaced, " << HumanBytes(totals.bytes()) << ")" << (every ? ":" : "") << "\n";
        // The summary still names replaced files, because something that was there before gave way
        // to them; added files are only counted.
        if (!every && totals.files_replaced) out << "  Replaced:\n";
        // Lives until the end of this block, so its lines are out before the next section's
        // heading. The sections below use the same scoping.
        Output lines(out);
        log.ForEachFile([&](const FileChange& change) {
            if (every || change.replaced) PrintFile(lines.text(), target, change);
        });
    }
    if (totals.files_removed) {
        out << "  Files removed (" << totals.files_removed << "):\n";
        Output lines(out);
        log.ForEachRemoval([&](const std::string& path) {
            std::string& text = lines.text();
            text += "    removed   ";
            AppendPrintable(text, RelativeView(target, path));
            text += '\n';
        });
    }
    if (totals.directories) {
        out << "  Directories created (" << totals.directories << ")" << (every ? ":" : "") << "\n";
        if (every) {
            Output lines(out);
            log.ForEachDirectory([&](const std::string& path) {
                std::string& text = lines.text();
                text += "    ";
                AppendPrintable(text, RelativeView(target, path));
                text += '\n';
            });
        }
    }
    if (totals.entries()) {
        // The colon is printed only when lines follow: in a summary, 3 set and 0 changed gives a
        // bare count, while 3 set and 1 changed gives a colon and one line.
        out << "  Profile entries (" << totals.entries_set << " set, " << totals.entries_changed
            << " changed)" << (every || totals.entries_changed ? ":" : "") << "\n";
        log.ForEachProfileEntry([&](const ProfileChange& change) {
            if (every || change.existed) PrintEntry(out, target, change);
        });
    }
    PrintSkipped(out, run, listing);
    PrintNotTransferred(out, run);

    // Put together once for the endings below, so that they give the same figures. Removed files
    // are not part of it.
    const std::string counts = Plural(totals.files(), "file", "files") + " (" +
                               HumanBytes(totals.bytes()) + "), " +
                               Plural(totals.directories, "directory", "directories") + ", " +
                               Plural(totals.entries(), "profile entry", "profile entries");
    out << "\n";
    if (dry) {
        // The std::string makes this a comparison of the text, even if StatusOf() hands back a
        // plain C string, where == would compare addresses.
        if (StatusOf(head.exit_code) == std::string("interrupted"))
            out << "Interrupted: the dry run stopped before its end; nothing was changed.\n";
        else if (head.exit_code == kExitIncomplete)
            out << "A real run would be incomplete: it would place " << counts << "; "
                << Plural(run.not_placed().size(), "item", "items") << " ("
                << HumanBytes(run.not_placed_bytes()) << ") would not be transferred, listed "
                << "above.\n";
        else
            out << "A real run would place " << counts << ".\n";
        out << "What looking cannot foresee, such as a full disk or a failing write, a real run "
               "may still meet.\n";
    } else if (head.exit_code == kExitIncomplete)
        out << "Incomplete: " << counts << " placed; "
            << Plural(run.not_placed().size(), "item", "items") << " ("
            << HumanBytes(run.not_placed_bytes()) << ") not transferred, listed above.\n";
    else if (StatusOf(head.exit_code) == std::string("interrupted"))
        out << "Interrupted: " << counts << " placed before the stop.\n"
            << "              complete it by running the same tammig migrate again, or\n"
            << "              take it back with: tammig undo --target " << Printable(target)
            << "\n";
    else if (run.executed())
        out << "Done: " << counts << ".\n";
    else if (totals.all() != 0)
        out << "Changed: " << counts << ".\n";
    // Stands apart from the endings above, so that even "Done" is followed by this warning when
    // the log has gaps. The counts come from the same log.
    if (!log.complete())
        out << "The list above is incomplete: tammig could not keep every change it was told "
               "about (is the disk full?).\n";
    // With no journal there is nothing to undo from, so the hint is left out with the path.
    if (!run.journal().empty())
        out << "Journal:      " << Printable(RelativeTo(target, run.journal())) << "\n"
            << "              take the migration back with: tammig undo --target "
            << Printable(target) << "\n";
    out.flush();
}

void PrintJson(std::ostream& out, const MigrationRun& run, const DocumentHead& head,
               const std::string& already_migrated) {
    const PluginVersion& v = run.version();
    // A json object sorts its keys, so the members come out as build, date, file, minor, time,
    // version, whatever their order here.
    json plugin = {{"file", run.plugin_path()}, {"time", v.time},   {"date", v.date},
                   {"version", v.version},      {"minor", v.minor}, {"build", v.build}};
    const std::string& target = run.target();
    const ChangeLog& log = run.changes();

    // Written piece by piece: a migration of many files makes a long list,
    // which need not be held in memory all at once.
    out << "{\n";
    // The plug-in follows with no comma of its own, so the head's members have to end with one.
    WriteHead(out, head);
    out << "  \"plugin\": " << Dump(plugin) << ",\n";
    out << "  \"source\": " << Dump(run.source()) << ",\n";
    out << "  \"target\": " << Dump(target) << ",\n";
    out << "  \"copy_script\": " << Dump(run.script()) << ",\n";
    out << "  \"source_version\": " << Dump(run.options().source_version) << ",\n";
    // Three answers: null when support is not known, else true or false. The empty case is tested
    // first, as the others dereference the optional.
    out << "  \"supported\": "
        << (!run.supported()   ? "null"
            : *run.supported() ? "true"
                               : "false")
        << ",\n";
    out << "  \"calculated_bytes\": "
        << (run.calculated_bytes() ? std::to_string(*run.calculated_bytes()) : "null") << ",\n";
    std::optional<uint64_t> total = run.total_bytes();
    out << "  \"total_bytes\": " << (total ? std::to_string(*total) : "null") << ",\n";
    out << "  \"dry_run\": " << (run.options().dry_run ? "true" : "false") << ",\n";
    out << "  \"executed\": " << (run.executed() ? "true" : "false") << ",\n";
    // The member is present in both cases, so a script can rely on the key: an object for a dry
    // run, null for a real one.
    if (run.options().dry_run)
        out << "  \"backstop\": "
            << Dump(json{{"read_only", run.backstop().mounted}, {"how", run.backstop().how}})
            << ",\n";
    else
        out << "  \"backstop\": null,\n";
    const ChangeLog::Totals& totals = log.totals();
    // The doubled braces matter: {{"files", n}} is an object with one member, while {"files", n}
    // would become an array of two elements.
    const json summary = {
        {"added", {{"files", totals.files_added}, {"bytes", totals.bytes_added}}},
        {"replaced", {{"files", totals.files_replaced}, {"bytes", totals.bytes_replaced}}},
        {"removed", {{"files", totals.files_removed}}},
        {"skipped", {{"files", run.skipped().size()}}},
        {"not_placed", {{"items", run.not_placed().size()}, {"bytes", run.not_placed_bytes()}}},
        {"directories", totals.directories},
        {"profile_entries", {{"set", totals.entries_set}, {"changed", totals.entries_changed}}}};
    out << "  \"summary\": " << Dump(summary) << ",\n";
    out << "  \"changes\": {\n";

    // Empty until the first item is written, then a comma. It thus serves twice: it goes before
    // each item, and at the end it tells whether there was one, so an empty list closes as [] on
    // its own line.
    const char* separator = "";
    out << "    \"files\": [";
    {
        // The inner block ends this buffer before the closing bracket goes to the stream directly;
        // without it the bracket would come out ahead of the last items.
        Output items(out);
        log.ForEachFile([&](const FileChange& change) {
            std::string& text = items.text();
            text += separator;
            text += "\n      ";
            // Writes into the same buffer as the separator above. Close() has to come before the
            // next item is started.
            JsonObject item(text);
            item.String("action", FileAction(change)).Number("bytes", change.bytes);
            AppendName(item, "path", RelativeView(target, change.target));
            // A file without a known source still has the member, as null, so that the items keep
            // the same shape.
            if (change.source.empty())
                item.Null("source");
            else
                AppendName(item, "source", change.source);
            item.Close();
            separator = ",";
        });
    }
    out << (*separator ? "\n    ]" : "]") << ",\n";

    separator = "";
    out << "    \"directories\": [";
    {
        Output items(out);
        log.ForEachDirectory([&](const std::string& path) {
            std::string& text = items.text();
            text += separator;
            text += "\n      ";
            AppendDumped(text, RelativeView(target, path));
            separator = ",";
        });
    }
    out << (*separator ? "\n    ]" : "]") << ",\n";

    separator = "";
    out << "    \"profiles\": [";
    log.ForEachProfileEntry([&](const ProfileChange& change) {
        // The action comes from whether the entry existed, not from the values. A secret entry
        // that was changed therefore still reads "changed", though both of its values are null.
        json item = {{"file", RelativeTo(target, change.file)},
                     {"group", change.group},
                     {"key", change.key},
                     {"action", EntryAction(change)},
                     {"value", change.new_value ? json(*change.new_value) : json(nullptr)},
                     {"old", change.old_value ? json(*change.old_value) : json(nullptr)}};
        out << separator << "\n      " << Dump(item);
        separator = ",";
    });
    out << (*separator ? "\n    ]" : "]") << ",\n";

    separator = "";
    out << "    \"removed\": [";
    log.ForEachRemoval([&](const std::string& path) {
        out << separator << "\n      " << Dump(RelativeTo(target, path));
        separator = ",";
    });
    // No comma here: this is the last member of "changes". A list added after it has to bring one.
    out << (*separator ? "\n    ]" : "]") << "\n";
    out << "  },\n";

    separator = "";
    out << "  \"not_transferred\": [";
    for (const NotPlaced& item : run.not_placed()) {
        // The null source is a default that AddName() overwrites below when a source is known.
        // errno is the bare number, 0 if none was kept, and error the wording that the text report
        // uses too.
        json entry = {{"source", nullptr},
                      {"bytes", item.bytes},
                      {"errno", item.error},
                      {"error", Reason(item)}};
        AddName(entry, "path", RelativeTo(target, item.path));
        if (!item.source.empty()) AddName(entry, "source", item.source);
        out << separator << "\n    " << Dump(entry);
        separator = ",";
    }
    out << (*separator ? "\n  ]" : "]") << ",\n";

    separator = "";
    out << "  \"skipped\": [";
    for (const Skipped& item : run.skipped()) {
        json entry = {{"source", nullptr}, {"reason", item.reason}};
        AddName(entry, "path", RelativeTo(target, item.path));
        if (!item.source.empty()) AddName(entry, "source", item.source);
        out << separator << "\n    " << Dump(entry);
        separator = ",";
    }
    out << (*separator ? "\n  ]" : "]") << ",\n";
    // False means that the lists and the summary above may lack changes, as both are taken from
    // the log.
    out << "  \"report_complete\": " << (log.complete() ? "true" : "false") << ",\n";
    // Whether the target is other than before the run (never after a dry run).
    out << "  \"changed\": " << (!run.options().dry_run && log.size() > 0 ? "true" : "false")
        << ",\n";
    // Pasted in as it stands, without quoting or checks, so the caller must pass a complete JSON
    // value.
    out << "  \"already_migrated\": " << already_migrated << ",\n";
    // The last member, hence no comma; new members belong above it.
    out << "  \"journal\": "
        << (run.journal().empty() ? "null" : Dump(RelativeTo(target, run.journal()))) << "\n";
    out << "}\n";
    out.flush();
}

}  // namespace tammig

#include "cli/run/report.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cli/run/migration_run.h"
#include "cli/text/format.h"
#include "cli/text/json_text.h"

namespace tammig {

namespace {

using nlohmann::json;

// File names need not be UTF-8; JSON must be. Bytes that are not valid
// UTF-8 become U+FFFD.
std::string Dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

const char* FileAction(const FileChange& change) {
    return change.replaced ? "replaced" : "added";
}

const char* EntryAction(const ProfileChange& change) {
    return change.existed ? "changed" : "set";
}

std::string Plural(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void AppendNumber(std::string& out, uint64_t n) {
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
}

std::string_view RelativeView(const std::string& installation, const std::string& path) {
    std::string_view p = path;
    if (path.size() > installation.size() &&
        path.compare(0, installation.size(), installation) == 0 &&
        (installation.back() == '/' || path[installation.size()] == '/'))
        return p.substr(installation.size() + (installation.back() == '/' ? 0 : 1));
    return p;
}

// A JSON string as Dump() writes it, the common case without a json value.
void AppendDumped(std::string& out, std::string_view s) {
    if (IsUtf8(s))
        AppendJsonString(out, s);
    else
        out += Dump(json(std::string(s)));
}

// A report's long lists are gathered in a buffer and written in blocks
// rather than item by item.
class Output {
public:
    explicit Output(std::ostream& out) : out_(out) {}
    ~Output() { Write(); }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // The buffer to append to; written out once it is long enough.
    std::string& text() {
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

std::string RelativeTo(const std::string& installation, const std::string& path) {
    return std::string(RelativeView(installation, path));
}

void PrintTextHeader(std::ostream& out, const MigrationRun& run) {
    const PluginVersion& v = run.version();
    out << "Plug-in:      " << Printable(run.plugin_path()) << "\n";
    out << "              version " << Printable(v.version + v.minor) << ", build "
        << Printable(v.build) << ", built " << Printable(v.date) << " " << Printable(v.time)
        << "\n";
    out << "Source:       " << Printable(run.source()) << " ("
        << Printable(run.options().source_version) << (run.supported() ? ")" : ", not supported)")
        << "\n";
    out << "Target:       " << Printable(run.target()) << "\n";
    out << "Copy script:  " << Printable(run.script()) << "\n";
    if (run.calculated_bytes())
        out << "To transfer:  " << BytesWithHuman(*run.calculated_bytes()) << "\n";
    out.flush();
}

void PrintTextChanges(std::ostream& out, const MigrationRun& run) {
    const ChangeLog& log = run.changes();
    const ChangeLog::Totals& totals = log.totals();
    const std::string& target = run.target();
    out << "\n";
    if (!run.executed())
        out << "Dry run: the plug-in only calculated; nothing was copied or written.\n";
    if (totals.all() == 0) {
        out << "No changes in the target installation.\n";
        out.flush();
        return;
    }
    if (!run.executed())
        out << "Yet the calculation changed the target installation:\n";
    else
        out << "Changes in the target installation:\n";

    if (totals.files()) {
        out << "  Files (" << totals.files_added << " added, " << totals.files_replaced
            << " replaced, " << HumanBytes(totals.bytes()) << "):\n";
        Output lines(out);
        log.ForEachFile([&](const FileChange& change) {
            std::string& text = lines.text();
            text += change.replaced ? "    replaced  " : "    added     ";
            AppendPrintable(text, RelativeView(target, change.target));
            text += "  ";
            AppendNumber(text, change.bytes);
            text += change.bytes == 1 ? " byte\n" : " bytes\n";
        });
    }
    if (totals.directories) {
        out << "  Directories created (" << totals.directories << "):\n";
        Output lines(out);
        log.ForEachDirectory([&](const std::string& path) {
            std::string& text = lines.text();
            text += "    ";
            AppendPrintable(text, RelativeView(target, path));
            text += '\n';
        });
    }
    if (totals.entries()) {
        out << "  Profile entries (" << totals.entries_set << " set, " << totals.entries_changed
            << " changed):\n";
        log.ForEachProfileEntry([&](const ProfileChange& change) {
            out << "    " << (change.existed ? "changed   " : "set       ")
                << Printable(RelativeTo(target, change.file)) << " [" << Printable(change.group)
                << "] " << Printable(change.key) << " = ";
            if (change.hidden) {
                out << "(hidden)";
            } else {
                out << Quoted(*change.new_value);
                if (change.old_value) out << " (was " << Quoted(*change.old_value) << ")";
            }
            out << "\n";
        });
    }
    out << "\n"
        << (run.executed() ? "Done: " : "Changed: ") << Plural(totals.files(), "file", "files")
        << " (" << HumanBytes(totals.bytes()) << "), "
        << Plural(totals.directories, "directory", "directories") << ", "
        << Plural(totals.entries(), "profile entry", "profile entries") << ".\n";
    if (!log.complete())
        out << "The list above is incomplete: tammig could not keep every change it was told "
               "about (is the disk full?).\n";
    if (!run.journal().empty())
        out << "Journal:      " << Printable(RelativeTo(target, run.journal())) << "\n"
            << "              take the migration back with: tammig undo --target "
            << Printable(target) << "\n";
    out.flush();
}

void PrintJson(std::ostream& out, const MigrationRun& run) {
    const PluginVersion& v = run.version();
    json plugin = {{"file", run.plugin_path()}, {"time", v.time},   {"date", v.date},
                   {"version", v.version},      {"minor", v.minor}, {"build", v.build}};
    const std::string& target = run.target();
    const ChangeLog& log = run.changes();

    // Written piece by piece: a migration of many files makes a long list,
    // which need not be held in memory all at once.
    out << "{\n";
    out << "  \"plugin\": " << Dump(plugin) << ",\n";
    out << "  \"source\": " << Dump(run.source()) << ",\n";
    out << "  \"target\": " << Dump(target) << ",\n";
    out << "  \"copy_script\": " << Dump(run.script()) << ",\n";
    out << "  \"source_version\": " << Dump(run.options().source_version) << ",\n";
    out << "  \"supported\": " << (run.supported() ? "true" : "false") << ",\n";
    out << "  \"calculated_bytes\": "
        << (run.calculated_bytes() ? std::to_string(*run.calculated_bytes()) : "null") << ",\n";
    out << "  \"executed\": " << (run.executed() ? "true" : "false") << ",\n";
    out << "  \"changes\": {\n";

    const char* separator = "";
    out << "    \"files\": [";
    {
        Output items(out);
        log.ForEachFile([&](const FileChange& change) {
            std::string& text = items.text();
            text += separator;
            text += "\n      ";
            JsonObject item(text);
            item.String("action", FileAction(change)).Number("bytes", change.bytes);
            AppendDumped(item.Member("path"), RelativeView(target, change.target));
            if (change.source.empty())
                item.Null("source");
            else
                AppendDumped(item.Member("source"), change.source);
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
        json item = {{"file", RelativeTo(target, change.file)},
                     {"group", change.group},
                     {"key", change.key},
                     {"action", EntryAction(change)},
                     {"value", change.new_value ? json(*change.new_value) : json(nullptr)},
                     {"old", change.old_value ? json(*change.old_value) : json(nullptr)}};
        out << separator << "\n      " << Dump(item);
        separator = ",";
    });
    out << (*separator ? "\n    ]" : "]") << "\n";
    out << "  },\n";
    out << "  \"report_complete\": " << (log.complete() ? "true" : "false") << ",\n";
    out << "  \"journal\": "
        << (run.journal().empty() ? "null" : Dump(RelativeTo(target, run.journal()))) << "\n";
    out << "}\n";
    out.flush();
}

}  // namespace tammig

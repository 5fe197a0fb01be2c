#include "cli/journal/journal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "cli/core/file_io.h"
#include "cli/journal/journal_format.h"
#include "cli/text/json_text.h"

namespace tammig {

using nlohmann::json;
using namespace journal_format;

// The members go in the order of their names, as dump() of a json object
// put them when the journal was first written that way.
void AppendJournalLine(std::string& out, const Change& c, const std::string& base) {
    JsonObject j(out);
    auto text = [&](std::string_view name, std::string_view value) {
        AppendText(j.Member(name), value);
    };
    auto kept = [&] {
        if (c.kept.empty())
            j.Null("kept");
        else
            text("kept", Relative(base, c.kept));
    };
    auto identity = [&] {
        if (!c.identity.empty()) j.String("identity", c.identity);
    };
    // A digest sorts among the members by its kind's name: "sha256" before
    // "source", "xxh128" last.
    auto digest = [&](bool before_source) {
        if (c.digest.empty() || (c.digest_kind == DigestKind::kSha256) != before_source) return;
        j.String(c.digest_kind == DigestKind::kSha256 ? "sha256" : "xxh128", c.digest);
    };
    switch (c.kind) {
        case ChangeKind::kCopy:
        case ChangeKind::kProfileSave: {
            const bool copy = c.kind == ChangeKind::kCopy;
            if (copy) j.Number("bytes", c.bytes);
            j.String("change", copy ? "copy" : "profile");
            identity();
            kept();
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            j.Bool("replaced", c.replaced);
            digest(true);
            if (copy) text("source", c.source);
            if (copy && !c.source_identity.empty()) j.String("source_identity", c.source_identity);
            digest(false);
            break;
        }
        case ChangeKind::kCreate:
            j.Number("bytes", c.bytes).String("change", "create");
            identity();
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            digest(true);
            digest(false);
            break;
        case ChangeKind::kDirectory:
            j.String("change", "directory");
            if (c.for_journal) j.Bool("for_journal", true);
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            break;
        case ChangeKind::kMode:
            j.String("change", "mode").Number("n", c.number);
            j.String("new", ModeText(c.new_mode)).String("old", ModeText(c.old_mode));
            text("path", Relative(base, c.path));
            break;
        case ChangeKind::kEntry:
            j.String("change", "entry").Bool("existed", c.existed);
            text("group", c.group);
            if (c.hidden) j.Bool("hidden", true);
            text("key", c.key);
            j.Number("n", c.number);
            if (!c.hidden) {
                AppendOptionalText(j.Member("new"), c.new_value);
                AppendOptionalText(j.Member("old"), c.old_value);
            }
            text("path", Relative(base, c.path));
            j.Number("save", c.save);
            break;
        case ChangeKind::kPlacing:
            j.String("change", "placing");
            kept();
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            j.Bool("replaced", c.replaced);
            text("temporary", Relative(base, c.source));
            break;
        case ChangeKind::kNotPlaced:
            j.String("change", "not-placed").Number("n", c.number);
            text("path", Relative(base, c.path));
            break;
        case ChangeKind::kRemove:
            j.String("change", "remove");
            kept();
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            break;
    }
    j.Close();
    out += '\n';
}

JournalWriter::JournalWriter(const std::string& path, const std::string& secrets_path,
                             const std::string& base, const json& header)
    : path_(path), base_(base), secrets_(secrets_path) {
    file_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file_ < 0)
        throw std::runtime_error("cannot make the journal " + path + ": " + std::strerror(errno));
    json first = header;
    first["journal"] = kJournalMark;
    first["version"] = kJournalVersion;
    bool written = false;
    try {
        written = WriteLine(Line(first));
    } catch (...) {
    }
    if (!written) {
        close(file_);
        unlink(path.c_str());
        throw std::runtime_error("cannot write the journal " + path);
    }
}

JournalWriter::~JournalWriter() {
    close(file_);
}

bool JournalWriter::WriteLine(std::string_view line) noexcept {
    // Undo stops at a line cut short, so after a failure the next line
    // goes in its place.
    if (!WriteAt(file_, line, end_)) {
        complete_ = false;
        return false;
    }
    end_ += line.size();
    return true;
}

bool JournalWriter::Write(const Change& change) {
    if (change.hidden && secrets_.wanted() && !secrets_.Write(change)) complete_ = false;
    line_.clear();
    AppendJournalLine(line_, change, base_);
    return WriteLine(line_);
}

bool JournalWriter::End(const json& end) {
    json last = end;
    last["end"] = true;
    return WriteLine(Line(last));
}

std::string JournalWriter::UndoneLine(uint64_t number) {
    return Line(json{{"undone", number}});
}

}  // namespace tammig

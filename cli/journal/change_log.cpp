#include "cli/journal/change_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <utility>

#include "cli/journal/change_record.h"
#include "cli/text/json_text.h"

namespace tammig {

using nlohmann::json;

bool IsSecretKey(std::string_view key) {
    static constexpr std::string_view kWord = "password";
    if (key.size() < kWord.size()) return false;
    for (size_t i = 0; i + kWord.size() <= key.size(); ++i) {
        size_t j = 0;
        while (j < kWord.size() && std::tolower(static_cast<unsigned char>(key[i + j])) == kWord[j])
            ++j;
        if (j == kWord.size()) return true;
    }
    return false;
}

namespace {

void AppendHex(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : s) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
}

}  // namespace

json JournalText(std::string_view text) {
    if (IsUtf8(text)) return std::string(text);
    std::string hex;
    AppendHex(hex, text);
    return json{{"hex", hex}};
}

std::string FromJournalText(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object() || !value.contains("hex") || !value["hex"].is_string())
        throw std::runtime_error("a text of the wrong form");
    const std::string hex = value["hex"].get<std::string>();
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        throw std::runtime_error("a text of the wrong form");
    };
    if (hex.size() % 2) throw std::runtime_error("a text of the wrong form");
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2)
        out += static_cast<char>(digit(hex[i]) * 16 + digit(hex[i + 1]));
    return out;
}

namespace {

constexpr const char* kJournalMark = "tammig migration journal";
// Version 2 added the sources' identities; version 1 journals still undo.
constexpr int kJournalVersion = 2;
constexpr int kOldestJournalVersion = 1;

// File names and profile values need not be UTF-8, and undo needs them to
// the byte: text that is not UTF-8 is kept as {"hex": "..."}.
void AppendText(std::string& out, std::string_view s) {
    if (IsUtf8(s)) {
        AppendJsonString(out, s);
        return;
    }
    out += "{\"hex\":\"";
    AppendHex(out, s);
    out += "\"}";
}

void AppendOptionalText(std::string& out, const std::optional<std::string>& s) {
    if (s)
        AppendText(out, *s);
    else
        out += "null";
}

std::optional<std::string> OptionalText(const json& record, const char* field) {
    auto it = record.find(field);
    if (it == record.end() || it->is_null()) return std::nullopt;
    return FromJournalText(*it);
}

std::string_view Relative(const std::string& base, const std::string& path) {
    std::string_view p = path;
    if (base.empty() || path.empty()) return p;
    if (path == base) return ".";
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
        (base.back() == '/' || path[base.size()] == '/'))
        return p.substr(base.size() + (base.back() == '/' ? 0 : 1));
    return p;
}

std::string Resolve(const std::string& base, const std::string& path) {
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    if (path == ".") return base;
    return base + (base.back() == '/' ? "" : "/") + path;
}

std::string ModeText(uint32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
    return buf;
}

uint32_t ModeFrom(const json& value) {
    return static_cast<uint32_t>(std::stoul(value.get<std::string>(), nullptr, 8)) & 07777;
}

constexpr std::pair<ChangeKind, const char*> kKindNames[] = {
    {ChangeKind::kCopy, "copy"},           {ChangeKind::kCreate, "create"},
    {ChangeKind::kDirectory, "directory"}, {ChangeKind::kMode, "mode"},
    {ChangeKind::kProfileSave, "profile"}, {ChangeKind::kEntry, "entry"},
    {ChangeKind::kPlacing, "placing"},     {ChangeKind::kNotPlaced, "not-placed"},
    {ChangeKind::kRemove, "remove"}};

std::optional<ChangeKind> KindNamed(const std::string& name) {
    for (const auto& [k, text] : kKindNames)
        if (name == text) return k;
    return std::nullopt;
}

// A change as one journal line; the values of a hidden entry are left out.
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
    auto digest = [&] {
        if (!c.digest.empty()) j.String("sha256", c.digest);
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
            digest();
            if (copy) text("source", c.source);
            if (copy && !c.source_identity.empty()) j.String("source_identity", c.source_identity);
            break;
        }
        case ChangeKind::kCreate:
            j.Number("bytes", c.bytes).String("change", "create");
            identity();
            j.Number("n", c.number);
            text("path", Relative(base, c.path));
            digest();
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

// The change a JSON object records; nullopt for a line that is none.
std::optional<Change> FromJson(const json& j, const std::string& base) {
    if (!j.is_object() || !j.contains("change")) return std::nullopt;
    std::optional<ChangeKind> kind = KindNamed(j.at("change").get<std::string>());
    if (!kind) throw std::runtime_error("a change of an unknown kind");
    Change c;
    c.kind = *kind;
    c.number = j.at("n").get<uint64_t>();
    c.path = Resolve(base, FromJournalText(j.at("path")));
    if (j.contains("source")) c.source = FromJournalText(j["source"]);
    if (j.contains("temporary")) c.source = Resolve(base, FromJournalText(j["temporary"]));
    c.bytes = j.value("bytes", uint64_t{0});
    c.replaced = j.value("replaced", false);
    if (auto kept = OptionalText(j, "kept")) c.kept = Resolve(base, *kept);
    c.digest = j.value("sha256", std::string());
    c.identity = j.value("identity", std::string());
    c.source_identity = j.value("source_identity", std::string());
    c.for_journal = j.value("for_journal", false);
    if (c.kind == ChangeKind::kMode) {
        c.old_mode = ModeFrom(j.at("old"));
        c.new_mode = ModeFrom(j.at("new"));
    }
    if (c.kind == ChangeKind::kEntry) {
        c.group = FromJournalText(j.at("group"));
        c.key = FromJournalText(j.at("key"));
        c.existed = j.value("existed", false);
        c.save = j.value("save", uint64_t{0});
        c.hidden = j.value("hidden", false);
        if (!c.hidden) {
            c.old_value = OptionalText(j, "old");
            c.new_value = OptionalText(j, "new");
        }
    }
    return c;
}

// For the lines written once a run (its first and last) and by undo.
std::string Line(const json& j) {
    return j.dump() + "\n";
}

int OpenSpool() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // File systems without unnamed temporary files: a named one, gone at once.
        std::string name = (dir / "tammig-log-XXXXXX").string();
        fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd >= 0) unlink(name.c_str());
    }
    return fd;
}

// All of text at offset; false when it could not be written whole.
bool WriteAt(int fd, std::string_view text, uint64_t offset) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n =
            pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Calls visit with each whole line of text and whether it was the last one,
// cut short without its line break.
void ForEachLine(std::string_view text,
                 const std::function<void(std::string_view, bool cut_short)>& visit) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        if (end == std::string_view::npos) {
            visit(text, true);
            return;
        }
        visit(text.substr(0, end), false);
        text.remove_prefix(end + 1);
    }
}

}  // namespace

bool WriteWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

std::string ReadWholeFile(const std::string& path, int& error) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    if (fd < 0) return {};
    std::string text;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

ChangeLog::ChangeLog() : spool_(OpenSpool()) {
    if (spool_ < 0) throw std::runtime_error("cannot make a temporary file for the report");
}

ChangeLog::ChangeLog(const std::string& path, const std::string& secrets_path,
                     const std::string& base, const json& header)
    : ChangeLog() {
    path_ = path;
    secrets_path_ = secrets_path;
    base_ = base;
    file_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // The log is made once the delegated constructor is done: a throw from
    // here on runs the destructor, which closes what is open.
    if (file_ < 0)
        throw std::runtime_error("cannot make the journal " + path + ": " + std::strerror(errno));
    json first = header;
    first["journal"] = kJournalMark;
    first["version"] = kJournalVersion;
    bool written = false;
    try {
        written = WriteJournal(Line(first));
    } catch (...) {
    }
    if (!written) {
        unlink(path.c_str());
        throw std::runtime_error("cannot write the journal " + path);
    }
}

ChangeLog::~ChangeLog() {
    Flush();
    close(spool_);
    if (file_ >= 0) close(file_);
    if (secrets_ >= 0) close(secrets_);
}

bool ChangeLog::WriteJournal(std::string_view line) noexcept {
    // Undo stops at a line cut short, so after a failure the next line
    // goes in its place.
    if (!WriteAt(file_, line, journal_end_)) {
        complete_ = false;
        return false;
    }
    journal_end_ += line.size();
    return true;
}

void ChangeLog::Flush() const noexcept {
    // Readers stop at end_, so what was written of a block that failed is
    // as if never written, and the next records go in its place.
    if (WriteAt(spool_, pending_, end_))
        end_ += pending_.size();
    else
        complete_ = false;
    pending_.clear();
}

void ChangeLog::Count(const Change& change) {
    switch (change.kind) {
        case ChangeKind::kCopy:
        case ChangeKind::kCreate:
            if (change.replaced) {
                ++totals_.files_replaced;
                totals_.bytes_replaced += change.bytes;
            } else {
                ++totals_.files_added;
                totals_.bytes_added += change.bytes;
            }
            break;
        case ChangeKind::kDirectory:
            ++totals_.directories;
            break;
        case ChangeKind::kEntry:
            ++(change.existed ? totals_.entries_changed : totals_.entries_set);
            break;
        case ChangeKind::kRemove:
            ++totals_.files_removed;
            break;
        case ChangeKind::kMode:
        case ChangeKind::kProfileSave:
        case ChangeKind::kPlacing:
        case ChangeKind::kNotPlaced:
            break;
    }
}

uint64_t ChangeLog::Add(const Change& change) noexcept {
    try {
        // A copy into storage that is kept from change to change.
        change_ = change;
    } catch (...) {
        complete_ = false;
        return next_number_++;
    }
    return Record(change_);
}

uint64_t ChangeLog::Record(Change& change) noexcept {
    change.number = next_number_++;
    if (change.kind == ChangeKind::kCreate) change.replaced = false;
    if (change.kind == ChangeKind::kEntry) {
        change.hidden = IsSecretKey(change.key);
        if (!change.existed) change.old_value.reset();
    }
    Count(change);
    try {
        if (file_ >= 0) {
            if (change.hidden && !secrets_path_.empty()) WriteSecret(change);
            line_.clear();
            AppendJournalLine(line_, change, base_);
            // The report lists what the journal holds, no more.
            if (!WriteJournal(line_)) return change.number;
        }
        AppendRecord(pending_, change);
        if (pending_.size() >= kFlushAt) Flush();
    } catch (...) {
        complete_ = false;
    }
    return change.number;
}

void ChangeLog::WriteSecret(const Change& change) {
    if (secrets_ < 0) {
        secrets_ =
            open(secrets_path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        // The mode asked for may have been narrowed, never widened; set it
        // exactly all the same.
        if (secrets_ >= 0) fchmod(secrets_, 0600);
    }
    std::string line;
    JsonObject secret(line);
    secret.Number("n", change.number);
    AppendOptionalText(secret.Member("new"), change.new_value);
    AppendOptionalText(secret.Member("old"), change.old_value);
    secret.Close();
    line += '\n';
    if (secrets_ < 0 || !WriteWhole(secrets_, line)) complete_ = false;
}

void ChangeLog::AddFile(const std::string& source, const std::string& target, uint64_t bytes,
                        bool replaced) noexcept {
    try {
        Change change;
        change.kind = source.empty() ? ChangeKind::kCreate : ChangeKind::kCopy;
        change.source = source;
        change.path = target;
        change.bytes = bytes;
        change.replaced = replaced;
        Record(change);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::AddDirectory(const std::string& path) noexcept {
    try {
        Change change;
        change.kind = ChangeKind::kDirectory;
        change.path = path;
        Record(change);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::AddProfileEntry(const std::string& file, const std::string& group,
                                const std::string& key, const std::optional<std::string>& old_value,
                                const std::string& new_value, uint64_t save) noexcept {
    try {
        Change change;
        change.kind = ChangeKind::kEntry;
        change.path = file;
        change.group = group;
        change.key = key;
        change.existed = old_value.has_value();
        change.old_value = old_value;
        change.new_value = new_value;
        change.save = save;
        Record(change);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::End(const json& end) noexcept {
    if (file_ < 0) return;
    try {
        json last = end;
        last["end"] = true;
        WriteJournal(Line(last));
    } catch (...) {
        complete_ = false;
    }
}

std::string ChangeLog::UndoneLine(uint64_t number) {
    return Line(json{{"undone", number}});
}

void ChangeLog::ReadRecords(const std::function<void(std::string_view)>& visit) const {
    Flush();
    std::string block;
    size_t filled = 0;  // the bytes of block read and not yet visited
    for (uint64_t offset = 0; offset < end_;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kFlushAt, end_ - offset));
        if (block.size() < filled + want) block.resize(filled + want);
        ssize_t n = pread(spool_, block.data() + filled, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        offset += static_cast<uint64_t>(n);
        filled += static_cast<size_t>(n);
        std::string_view rest(block.data(), filled);
        while (std::optional<std::string_view> body = TakeRecord(rest)) visit(*body);
        // A record cut by the end of the block comes first in the next.
        std::memmove(block.data(), rest.data(), rest.size());
        filled = rest.size();
    }
}

void ChangeLog::ForEachChange(const std::function<void(const Change&)>& visit) const {
    Change change;  // one for all: its storage is reused
    ReadRecords([&](std::string_view body) {
        if (ReadRecord(body, change)) visit(change);
    });
}

void ChangeLog::ForEachOf(ChangeKind kind, ChangeKind other,
                          const std::function<void(const RecordView&)>& visit) const {
    RecordView record;
    ReadRecords([&](std::string_view body) {
        std::optional<ChangeKind> k = RecordKind(body);
        if ((k == kind || k == other) && ReadRecord(body, record)) visit(record);
    });
}

void ChangeLog::ForEachFile(const std::function<void(const FileChange&)>& visit) const {
    FileChange file;  // one for all: its storage is reused
    ForEachOf(ChangeKind::kCopy, ChangeKind::kCreate, [&](const RecordView& r) {
        file.source.assign(r.source);
        file.target.assign(r.path);
        file.bytes = r.bytes;
        file.replaced = r.replaced;
        visit(file);
    });
}

void ChangeLog::ForEachDirectory(const std::function<void(const std::string&)>& visit) const {
    std::string path;
    ForEachOf(ChangeKind::kDirectory, ChangeKind::kDirectory, [&](const RecordView& r) {
        path.assign(r.path);
        visit(path);
    });
}

void ChangeLog::ForEachRemoval(const std::function<void(const std::string&)>& visit) const {
    std::string path;
    ForEachOf(ChangeKind::kRemove, ChangeKind::kRemove, [&](const RecordView& r) {
        path.assign(r.path);
        visit(path);
    });
}

void ChangeLog::ForEachProfileEntry(const std::function<void(const ProfileChange&)>& visit) const {
    ForEachOf(ChangeKind::kEntry, ChangeKind::kEntry, [&](const RecordView& r) {
        ProfileChange entry;
        entry.file = r.path;
        entry.group = r.group;
        entry.key = r.key;
        entry.existed = r.existed;
        entry.hidden = r.hidden;
        if (r.old_value) entry.old_value.emplace(*r.old_value);
        if (r.new_value) entry.new_value.emplace(*r.new_value);
        visit(entry);
    });
}

JournalContents ChangeLog::Read(const std::string& path, const std::string& secrets_path,
                                const std::string& base) {
    int error = 0;
    const std::string text = ReadWholeFile(path, error);
    if (error != 0)
        throw std::runtime_error("cannot read the journal " + path + ": " + std::strerror(error));
    JournalContents contents;
    size_t line_number = 0;
    ForEachLine(text, [&](std::string_view line, bool cut_short) {
        ++line_number;
        json j = json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
            if (line_number == 1)
                throw std::runtime_error(path + " is no migration journal of tammig");
            if (cut_short) return;  // the run died while writing it
            throw std::runtime_error(path + " is damaged at line " + std::to_string(line_number));
        }
        if (line_number == 1) {
            if (j.value("journal", std::string()) != kJournalMark)
                throw std::runtime_error(path + " is no migration journal of tammig");
            const int version = j.value("version", 0);
            if (version < kOldestJournalVersion || version > kJournalVersion)
                throw std::runtime_error(path + " is a journal of another version of tammig");
            contents.header = std::move(j);
            return;
        }
        try {
            if (j.contains("undone")) {
                contents.undone.insert(j["undone"].get<uint64_t>());
            } else if (j.contains("end")) {
                contents.ended = true;
            } else if (std::optional<Change> change = FromJson(j, base)) {
                contents.changes.push_back(std::move(*change));
            }
        } catch (const std::exception&) {
            throw std::runtime_error(path + " is damaged at line " + std::to_string(line_number));
        }
    });
    if (line_number == 0) throw std::runtime_error(path + " is empty: no journal");

    int secrets_error = ENOENT;
    const std::string secrets =
        secrets_path.empty() ? std::string() : ReadWholeFile(secrets_path, secrets_error);
    if (secrets_error == 0) {
        contents.secrets_read = true;
        std::map<uint64_t, std::pair<std::optional<std::string>, std::optional<std::string>>>
            values;
        ForEachLine(secrets, [&](std::string_view line, bool) {
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object() || !j.contains("n")) return;
            try {
                values[j["n"].get<uint64_t>()] = {OptionalText(j, "old"), OptionalText(j, "new")};
            } catch (const std::exception&) {
            }
        });
        for (Change& change : contents.changes) {
            if (change.kind != ChangeKind::kEntry || !change.hidden) continue;
            auto it = values.find(change.number);
            if (it == values.end()) continue;
            change.old_value = it->second.first;
            change.new_value = it->second.second;
        }
    }
    return contents;
}

}  // namespace tammig

/*
 * Records what a migration changes, one JSON object to a line, and reads such records back. The
 * Add calls number a change, count it and pass its line to Write, which gathers lines in pending_
 * until Flush puts them into the file at end_. That file is either an unnamed temporary one or a
 * named journal, which gets every line at once and may have a second file for the values of secret
 * keys. The ForEach calls re-read the log's own file, while Read loads a journal by its path. Once
 * a log is open, failed writes don't throw but clear complete_.
 */
#include "cli/change_log.h"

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

namespace tammig {

using nlohmann::json;

// Looks for the word anywhere in the key and in any letter case, so ProxyPassword and PASSWORD2
// both count. Add hides the values of such keys.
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

// Read refuses a file whose first line lacks this mark or has another version, so changing either
// value makes existing journals unreadable.
constexpr const char* kJournalMark = "tammig migration journal";
constexpr int kJournalVersion = 1;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF;
// what JSON strings may hold.
bool IsUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // extra is the number of bytes that follow the first, and least the smallest code that
        // needs this length. A smaller code is an overlong form.
        size_t extra = 0;
        unsigned least = 0, code = 0;
        // 0xC0 and 0xC1 are left out, as they could only begin overlong forms.
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            least = 0x80;
            code = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            least = 0x800;
            code = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            least = 0x10000;
            code = c & 0x07u;
        } else {
            return false;
        }
        // The sequence must end inside the text: a lone 0xC3 at the end gives 0 + 1 >= 1 and is
        // refused before s[i + k] is read.
        if (i + extra >= s.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            // Each following byte adds six bits: C3 A9 starts with 3 and becomes 3 * 64 + 0x29 =
            // 0xE9.
            code = (code << 6) | (d & 0x3Fu);
        }
        // E0 80 80 comes to 0, below 0x800, and F4 90 80 80 to 0x110000, so both are refused here
        // although their bytes have the right form.
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

// File names and profile values need not be UTF-8, and undo needs them to
// the byte: text that is not UTF-8 is kept as {"hex": "..."}.
json Text(const std::string& s) {
    // The whole text turns to hex if one byte is wrong: the single byte E9 becomes {"hex": "e9"}.
    if (IsUtf8(s)) return s;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(s.size() * 2);
    for (unsigned char c : s) {
        hex += kHex[c >> 4];
        hex += kHex[c & 15];
    }
    return json{{"hex", hex}};
}

// Reverses Text. Anything but a string or an object with a hex string throws, as do an odd number
// of digits and upper-case digits, which Text doesn't write.
std::string FromText(const json& value) {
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

// A missing field and a null both mean no value, while an empty string is a value of its own.
std::optional<std::string> OptionalText(const json& record, const char* field) {
    auto it = record.find(field);
    if (it == record.end() || it->is_null()) return std::nullopt;
    return FromText(*it);
}

// Shortens a path below base: with base /a/b, /a/b/c becomes c and /a/b becomes a dot. Other paths
// stay whole.
std::string Relative(const std::string& base, const std::string& path) {
    if (base.empty() || path.empty()) return path;
    if (path == base) return ".";
    // The character after base must be a slash, or /a/bc would pass for a path below /a/b. A base
    // that ends in a slash has already matched it.
    if (path.size() > base.size() && path.compare(0, base.size(), base) == 0 &&
        (base.back() == '/' || path[base.size()] == '/'))
        return path.substr(base.size() + (base.back() == '/' ? 0 : 1));
    return path;
}

// The counterpart of Relative: c goes below base and a dot is base itself. Absolute and empty
// paths come back unchanged, so a journal read with another base moves only its relative paths.
std::string Resolve(const std::string& base, const std::string& path) {
    if (path.empty() || path[0] == '/' || base.empty()) return path;
    if (path == ".") return base;
    return base + (base.back() == '/' ? "" : "/") + path;
}

// Four octal digits of the permission bits; the mask drops the file type, so 0100644 is written as
// 0644.
std::string ModeText(uint32_t mode) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
    return buf;
}

// Throws when the value is not a string or does not begin with a number; Read turns that into its
// message about a damaged line.
uint32_t ModeFrom(const json& value) {
    return static_cast<uint32_t>(std::stoul(value.get<std::string>(), nullptr, 8)) & 07777;
}

// These names are what the journal holds, and both lookups below use this one table. A new kind
// needs a row here, or its records can't be read back.
constexpr std::pair<ChangeKind, const char*> kKindNames[] = {
    {ChangeKind::kCopy, "copy"},           {ChangeKind::kCreate, "create"},
    {ChangeKind::kDirectory, "directory"}, {ChangeKind::kMode, "mode"},
    {ChangeKind::kProfileSave, "profile"}, {ChangeKind::kEntry, "entry"}};

const char* KindName(ChangeKind kind) {
    for (const auto& [k, name] : kKindNames)
        if (k == kind) return name;
    // A kind without a row; FromJson throws when it meets this name.
    return "?";
}

std::optional<ChangeKind> KindNamed(const std::string& name) {
    for (const auto& [k, text] : kKindNames)
        if (name == text) return k;
    return std::nullopt;
}

// A change as one JSON object; the values of a hidden entry are left out.
json ToJson(const Change& c, const std::string& base) {
    json j = {
        {"n", c.number}, {"change", KindName(c.kind)}, {"path", Text(Relative(base, c.path))}};
    // The first three kinds share code: a copy has source, bytes, replaced and kept, a create only
    // bytes, and a profile save only replaced and kept. All three add digest and identity when
    // these are not empty.
    switch (c.kind) {
        case ChangeKind::kCopy:
            j["source"] = Text(c.source);
            [[fallthrough]];
        case ChangeKind::kCreate:
        case ChangeKind::kProfileSave:
            if (c.kind != ChangeKind::kProfileSave) j["bytes"] = c.bytes;
            if (c.kind != ChangeKind::kCreate) {
                j["replaced"] = c.replaced;
                // A null says that no earlier content was kept, which OptionalText reads back as
                // no value.
                j["kept"] = c.kept.empty() ? json(nullptr) : Text(Relative(base, c.kept));
            }
            if (!c.digest.empty()) j["sha256"] = c.digest;
            if (!c.identity.empty()) j["identity"] = c.identity;
            break;
        case ChangeKind::kDirectory:
            if (c.for_journal) j["for_journal"] = true;
            break;
        case ChangeKind::kMode:
            j["old"] = ModeText(c.old_mode);
            j["new"] = ModeText(c.new_mode);
            break;
        case ChangeKind::kEntry:
            j["group"] = Text(c.group);
            j["key"] = Text(c.key);
            j["existed"] = c.existed;
            j["save"] = c.save;
            if (c.hidden) {
                j["hidden"] = true;
            } else {
                j["old"] = c.old_value ? Text(*c.old_value) : json(nullptr);
                j["new"] = c.new_value ? Text(*c.new_value) : json(nullptr);
            }
            break;
    }
    return j;
}

// The change a JSON object records; nullopt for a line that is none.
std::optional<Change> FromJson(const json& j, const std::string& base) {
    // The header, end and undone lines have no change field and are passed over. A line that has
    // one but lacks a required field, or has one of the wrong type, throws instead.
    if (!j.is_object() || !j.contains("change")) return std::nullopt;
    std::optional<ChangeKind> kind = KindNamed(j.at("change").get<std::string>());
    if (!kind) throw std::runtime_error("a change of an unknown kind");
    Change c;
    c.kind = *kind;
    c.number = j.at("n").get<uint64_t>();
    c.path = Resolve(base, FromText(j.at("path")));
    // The source is taken as written, without Resolve, since ToJson doesn't make it relative to
    // base.
    if (j.contains("source")) c.source = FromText(j["source"]);
    // Fields that ToJson writes only for some kinds fall back to a default here, so their absence
    // is no error.
    c.bytes = j.value("bytes", uint64_t{0});
    c.replaced = j.value("replaced", false);
    if (auto kept = OptionalText(j, "kept")) c.kept = Resolve(base, *kept);
    c.digest = j.value("sha256", std::string());
    c.identity = j.value("identity", std::string());
    c.for_journal = j.value("for_journal", false);
    if (c.kind == ChangeKind::kMode) {
        c.old_mode = ModeFrom(j.at("old"));
        c.new_mode = ModeFrom(j.at("new"));
    }
    if (c.kind == ChangeKind::kEntry) {
        c.group = FromText(j.at("group"));
        c.key = FromText(j.at("key"));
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

// Strict dumping is safe: every text went through Text().
std::string Line(const json& j) {
    // Without an indent, dump puts no line breaks in its output and escapes those inside texts, so
    // a line break always ends a record. ReadLines and ForEachLine depend on that.
    return j.dump() + "\n";
}

// Returns a descriptor for a file without a name, which vanishes when it is closed, or a negative
// number on failure.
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

// Carries on after a short write or a signal. A result of 0 counts as failure, as the loop might
// otherwise never end.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// The whole file; error is 0, or the errno of opening it.
std::string ReadWhole(const std::string& path, int& error) {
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

// Calls visit with each whole line of text and whether it was the last one,
// cut short without its line break.
void ForEachLine(std::string_view text,
                 const std::function<void(std::string_view, bool cut_short)>& visit) {
    // Text that ends in a line break gives no empty last line, and empty text gives no call at
    // all: "a\nb" visits a as whole and b as cut short.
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

// No journal paths are set here, so the values of hidden entries are not stored anywhere by this
// log.
ChangeLog::ChangeLog() : file_(OpenSpool()) {
    if (file_ < 0) throw std::runtime_error("cannot make a temporary file for the report");
}

// With flush_at_ at 0, Write flushes after every line, so the records made before the process dies
// are already in the file.
ChangeLog::ChangeLog(const std::string& path, const std::string& secrets_path,
                     const std::string& base, const json& header)
    : path_(path), secrets_path_(secrets_path), base_(base), flush_at_(0) {
    // O_EXCL makes this fail if the path exists, so an earlier journal is never overwritten.
    file_ = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (file_ < 0)
        throw std::runtime_error("cannot make the journal " + path + ": " + std::strerror(errno));
    json first = header;
    // Set after the header is copied, so that fields of the same names in it can't replace the
    // mark and the version.
    first["journal"] = kJournalMark;
    first["version"] = kJournalVersion;
    Write(Line(first));
    // Write doesn't throw, so complete_ is the only sign of failure. The destructor doesn't run
    // for a constructor that throws, hence the close here; the unlink leaves no journal without a
    // header behind.
    if (!complete_) {
        close(file_);
        unlink(path.c_str());
        throw std::runtime_error("cannot write the journal " + path);
    }
}

ChangeLog::~ChangeLog() {
    // Lines still in pending_ must go out while the descriptor is open.
    Flush();
    close(file_);
    if (secrets_ >= 0) close(secrets_);
}

// Called while a migration runs, so running out of memory marks the log incomplete rather than
// stopping the work.
void ChangeLog::Write(const std::string& line) noexcept {
    try {
        pending_ += line;
        if (pending_.size() >= flush_at_) Flush();
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::Flush() const noexcept {
    for (size_t done = 0; done < pending_.size();) {
        // Writes at an explicit position, so the result doesn't depend on the descriptor's own
        // offset. A short write continues at end_ + done.
        ssize_t n = pwrite(file_, pending_.data() + done, pending_.size() - done,
                           static_cast<off_t>(end_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Readers stop at end_, so what was written is as if never
            // written, and the next records go in its place.
            complete_ = false;
            // Dropping the lines keeps pending_ from growing without limit while writes go on
            // failing. They are lost, which complete_ records.
            pending_.clear();
            return;
        }
        done += static_cast<size_t>(n);
    }
    // Moved only after the whole batch is written, so readers never see part of it.
    end_ += pending_.size();
    pending_.clear();
}

// Mode changes and profile saves are not counted. A created file always counts as added, because
// Add has cleared its replaced flag by then.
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
            // A key that had a value before counts as changed, a new one as set.
            ++(change.existed ? totals_.entries_changed : totals_.entries_set);
            break;
        case ChangeKind::kMode:
        case ChangeKind::kProfileSave:
            break;
    }
}

uint64_t ChangeLog::Add(Change change) noexcept {
    // The number is used up even if the record can't be written, so numbers only rise and none is
    // given twice.
    change.number = next_number_++;
    if (change.kind == ChangeKind::kCreate) change.replaced = false;
    if (change.kind == ChangeKind::kEntry) {
        // Decided here from the key alone, overriding whatever the caller put in the field.
        change.hidden = IsSecretKey(change.key);
        if (!change.existed) change.old_value.reset();
    }
    // Outside the try block, so the totals include a change whose record fails.
    Count(change);
    try {
        // The values are written before the journal line that refers to them. If the process dies
        // in between, there is a secret without a change, not a hidden change without its values.
        if (change.hidden && !secrets_path_.empty()) {
            if (secrets_ < 0) {
                // Opened at the first hidden entry, so a run without one leaves no such file. If
                // the open fails, secrets_ stays negative and the next hidden entry tries again.
                secrets_ = open(secrets_path_.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
                // The mode asked for may have been narrowed, never widened;
                // set it exactly all the same.
                if (secrets_ >= 0) fchmod(secrets_, 0600);
            }
            json secret = {{"n", change.number},
                           {"old", change.old_value ? Text(*change.old_value) : json(nullptr)},
                           {"new", change.new_value ? Text(*change.new_value) : json(nullptr)}};
            if (secrets_ < 0 || !WriteAll(secrets_, Line(secret))) complete_ = false;
        }
        // Written even if the secret could not be stored; the line then shows the change without
        // its values.
        Write(Line(ToJson(change, base_)));
    } catch (...) {
        complete_ = false;
    }
    return change.number;
}

void ChangeLog::AddFile(const std::string& source, const std::string& target, uint64_t bytes,
                        bool replaced) noexcept {
    try {
        Change change;
        // An empty source means the file was made rather than copied, and Add then ignores the
        // replaced argument.
        change.kind = source.empty() ? ChangeKind::kCreate : ChangeKind::kCopy;
        change.source = source;
        change.path = target;
        change.bytes = bytes;
        change.replaced = replaced;
        Add(std::move(change));
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::AddDirectory(const std::string& path) noexcept {
    // Copying the path can throw, which would end the program if it left a noexcept function.
    try {
        Change change;
        change.kind = ChangeKind::kDirectory;
        change.path = path;
        Add(std::move(change));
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
        // An old value that is an empty string still counts as existing; only nullopt means that
        // the key was not there.
        change.existed = old_value.has_value();
        change.old_value = old_value;
        change.new_value = new_value;
        change.save = save;
        Add(std::move(change));
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::End(const json& end) noexcept {
    try {
        json last = end;
        // The caller's fields are kept, but end is always set, as Read tells this line by that
        // field's presence.
        last["end"] = true;
        Write(Line(last));
        // Needed for a log that gathers lines, where Write alone may leave this one in pending_.
        Flush();
    } catch (...) {
        complete_ = false;
    }
}

// Only makes the text, such as {"undone":7} and a line break, and writes nothing. Read gathers
// these numbers in undone.
std::string ChangeLog::UndoneLine(uint64_t number) {
    return Line(json{{"undone", number}});
}

void ChangeLog::ReadLines(const std::function<void(const json&)>& visit) const {
    // Brings lines still in pending_ into the file, as the loop reads nothing else.
    Flush();
    std::string carry;
    std::string block(size_t(1) << 16, '\0');
    for (uint64_t offset = 0; offset < end_;) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), end_ - offset));
        ssize_t n = pread(file_, block.data(), want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        offset += static_cast<uint64_t>(n);
        carry.append(block.data(), static_cast<size_t>(n));
        size_t start = 0;
        // Handles each whole line in carry. A record that crosses the end of a 64 KiB block stays
        // there after the erase and is completed by the next block.
        for (size_t nl; (nl = carry.find('\n', start)) != std::string::npos; start = nl + 1) {
            json j = json::parse(carry.begin() + static_cast<std::ptrdiff_t>(start),
                                 carry.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
            // A line that doesn't parse is skipped here, whereas Read would throw.
            if (!j.is_discarded()) visit(j);
        }
        carry.erase(0, start);
    }
}

void ChangeLog::ForEachChange(const std::function<void(const Change&)>& visit) const {
    ReadLines([&](const json& j) {
        std::optional<Change> change;
        try {
            change = FromJson(j, base_);
        } catch (...) {
            return;  // not one of ours: it was written by this very log
        }
        // Outside the try block, so an exception from visit reaches the caller instead of being
        // taken for a bad line.
        if (change) visit(*change);
    });
}

// Like the two calls below, this parses the whole log again each time and picks out its kinds, in
// the order they were added.
void ChangeLog::ForEachFile(const std::function<void(const FileChange&)>& visit) const {
    ForEachChange([&](const Change& c) {
        if (c.kind == ChangeKind::kCopy || c.kind == ChangeKind::kCreate)
            visit(FileChange{c.source, c.path, c.bytes, c.replaced});
    });
}

void ChangeLog::ForEachDirectory(const std::function<void(const std::string&)>& visit) const {
    ForEachChange([&](const Change& c) {
        if (c.kind == ChangeKind::kDirectory) visit(c.path);
    });
}

void ChangeLog::ForEachProfileEntry(const std::function<void(const ProfileChange&)>& visit) const {
    ForEachChange([&](const Change& c) {
        if (c.kind != ChangeKind::kEntry) return;
        ProfileChange change;
        change.file = c.path;
        change.group = c.group;
        change.key = c.key;
        change.existed = c.existed;
        change.hidden = c.hidden;
        // The values of a hidden entry are left empty, so hidden must be checked before taking a
        // missing old value for a new key.
        if (!c.hidden) {
            change.old_value = c.old_value;
            change.new_value = c.new_value;
        }
        visit(change);
    });
}

// Strict with the journal, where damage throws, but lenient with the secrets file, whose absence
// or bad lines only leave values unset.
JournalContents ChangeLog::Read(const std::string& path, const std::string& secrets_path,
                                const std::string& base) {
    int error = 0;
    const std::string text = ReadWhole(path, error);
    if (error != 0)
        throw std::runtime_error("cannot read the journal " + path + ": " + std::strerror(error));
    JournalContents contents;
    size_t line_number = 0;
    ForEachLine(text, [&](std::string_view line, bool cut_short) {
        ++line_number;
        json j = json::parse(line, nullptr, false);
        // The first line must be whole JSON in any case. Later on, only a last line without its
        // line break may be broken; if that line does parse, it counts like the others.
        if (j.is_discarded() || !j.is_object()) {
            if (line_number == 1)
                throw std::runtime_error(path + " is no migration journal of tammig");
            if (cut_short) return;  // the run died while writing it
            throw std::runtime_error(path + " is damaged at line " + std::to_string(line_number));
        }
        if (line_number == 1) {
            if (j.value("journal", std::string()) != kJournalMark)
                throw std::runtime_error(path + " is no migration journal of tammig");
            if (j.value("version", 0) != kJournalVersion)
                throw std::runtime_error(path + " is a journal of another version of tammig");
            contents.header = std::move(j);
            return;
        }
        try {
            // Lines with none of the known fields are passed over, as FromJson returns nullopt for
            // them.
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
    // ForEachLine makes no call for empty text, so the header check above never ran.
    if (line_number == 0) throw std::runtime_error(path + " is empty: no journal");

    // Starts as an error, so that an empty secrets_path leaves secrets_read untouched, just like a
    // file that can't be opened.
    int secrets_error = ENOENT;
    const std::string secrets =
        secrets_path.empty() ? std::string() : ReadWhole(secrets_path, secrets_error);
    if (secrets_error == 0) {
        contents.secrets_read = true;
        std::map<uint64_t, std::pair<std::optional<std::string>, std::optional<std::string>>>
            values;
        ForEachLine(secrets, [&](std::string_view line, bool) {
            json j = json::parse(line, nullptr, false);
            if (j.is_discarded() || !j.is_object() || !j.contains("n")) return;
            try {
                // Keyed by the change's number, which Add writes to both files. If a number comes
                // twice, the later line wins.
                values[j["n"].get<uint64_t>()] = {OptionalText(j, "old"), OptionalText(j, "new")};
            } catch (const std::exception&) {
            }
        });
        for (Change& change : contents.changes) {
            // Only hidden entries take values from here, and they stay marked as hidden. One
            // without a line in the secrets file keeps both values empty.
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

// SPDX-License-Identifier: Apache-2.0
// A target installation's own files of tammig, as anyone who can write
// user/.migration may have written them: the journal, its secrets file and
// the migration record. An input is the three texts one after another,
// each ended by a line "#--" (what is missing is an empty file).
//
// Every line of the journal is read alike by the fast line reader and by
// nlohmann::json: a line the fast reader takes, nlohmann reads as the same
// members, and the journal read with every line kept from the fast reader
// gives the same changes, or the same damage, as read the usual way. Then
// undo runs over a fixture target with the three files, and nothing outside
// the target (a sibling folder that links inside the target point to) is
// changed, whatever the journal names.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "cli/core/command_error.h"
#include "cli/journal/change.h"
#include "cli/journal/journal.h"
#include "cli/journal/journal_format.h"
#include "cli/journal/journal_reader.h"
#include "cli/journal/migration_record.h"
#include "cli/journal/secrets_file.h"
#include "cli/text/flat_json_line.h"
#include "cli/undo/undo.h"
#include "fuzz/fuzz_util.h"

namespace {

namespace fs = std::filesystem;
using fuzzutil::Check;
using nlohmann::json;

constexpr std::string_view kJournalName = "2025-01-01_120000";

struct Parts {
    std::string journal, secrets, record;
};

Parts Split(std::string_view input) {
    Parts parts;
    std::string* to[] = {&parts.journal, &parts.secrets, &parts.record};
    size_t part = 0;
    for (size_t start = 0; start < input.size();) {
        size_t end = input.find('\n', start);
        end = end == std::string_view::npos ? input.size() : end + 1;
        const std::string_view line = input.substr(start, end - start);
        if (line == "#--\n" && part < 2)
            ++part;
        else
            to[part]->append(line);
        start = end;
    }
    return parts;
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A line the fast reader takes is one nlohmann reads too, as the same
// members of the same values.
void CheckLineAlike(std::string_view line) {
    tammig::FlatJsonLine flat;
    if (!flat.Parse(line)) return;
    const json j = json::parse(line, nullptr, false);
    Check(!j.is_discarded() && j.is_object(), "the fast reader took a line nlohmann refuses");
    try {
        for (const auto& [name, value] : j.items()) {
            Check(flat.Has(name), "a member nlohmann reads that the fast reader lacks");
            switch (value.type()) {
                case json::value_t::string:
                    Check(flat.String(name) == value.get_ref<const std::string&>(),
                          "a string read otherwise");
                    break;
                case json::value_t::number_unsigned:
                    Check(flat.Number(name) == value.get<uint64_t>(), "a number read otherwise");
                    break;
                case json::value_t::boolean:
                    Check(flat.BoolOr(name, !value.get<bool>()) == value.get<bool>(),
                          "a truth value read otherwise");
                    break;
                case json::value_t::null:
                    Check(!flat.OptionalText(name), "a null read as a text");
                    break;
                case json::value_t::object:
                    Check(flat.Text(name) == tammig::FromJournalText(value),
                          "bytes in hex read otherwise");
                    break;
                default:
                    fuzzutil::Fail("the fast reader took a value of another form");
            }
        }
    } catch (const std::exception&) {
        fuzzutil::Fail("the fast reader took a member it cannot give back");
    }
}

auto Fields(const tammig::Change& c) {
    return std::tie(c.kind, c.number, c.path, c.source, c.bytes, c.replaced, c.kept, c.stood,
                    c.refused, c.digest, c.digest_kind, c.identity, c.source_identity, c.old_mode,
                    c.new_mode, c.group, c.key, c.existed, c.hidden, c.old_value, c.new_value,
                    c.save, c.for_journal);
}

bool Alike(const tammig::JournalContents& a, const tammig::JournalContents& b) {
    if (a.header != b.header || a.description != b.description || a.made != b.made ||
        a.undone != b.undone || a.ended != b.ended || a.unended != b.unended ||
        a.secrets_read != b.secrets_read || a.changes.size() != b.changes.size())
        return false;
    for (size_t i = 0; i < a.changes.size(); ++i)
        if (Fields(a.changes[i]) != Fields(b.changes[i])) return false;
    return true;
}

// The journal read as it is, or the message that refuses it.
struct Reading {
    std::optional<tammig::JournalContents> contents;
    std::string error;
};

Reading Read(const tammig::JournalPaths& paths, const std::string& base) {
    Reading r;
    try {
        r.contents = tammig::ReadJournal(paths.journal, paths.secrets, base);
    } catch (const json::exception&) {
        fuzzutil::Fail("the JSON library's own exception out of ReadJournal");
    } catch (const std::exception& e) {
        r.error = e.what();
    }
    return r;
}

// A space before each line: nlohmann reads it as before, the fast reader
// refuses every one.
std::string Spaced(std::string_view journal) {
    std::string out;
    out.reserve(journal.size() + journal.size() / 16 + 1);
    bool start = true;
    for (char c : journal) {
        if (start) out += ' ';
        out += c;
        start = c == '\n';
    }
    return out;
}

struct Fixture {
    std::string root, target, outside, folder;
    tammig::JournalPaths paths;
};

const Fixture& TheFixture() {
    static Fixture f = [] {
        Fixture x;
        x.root = fuzzutil::ScratchDir("journal");
        x.target = x.root + "/target";
        x.outside = x.root + "/outside";
        x.folder = x.target + "/user/.migration";
        x.paths = tammig::PathsOfJournal(x.folder + "/" + std::string(kJournalName) + ".jsonl");
        fuzzutil::WriteFile(x.root + "/beside.txt", "beside the target");
        return x;
    }();
    return f;
}

// True when path, inside root, is reached without a link on the way.
bool NoLinkOnTheWay(const std::string& root, const std::string& path) {
    if (path.size() <= root.size() + 1 || path.compare(0, root.size() + 1, root + "/") != 0)
        return false;
    std::error_code ec;
    fs::path at(root);
    for (const fs::path& part : fs::path(path.substr(root.size() + 1))) {
        at /= part;
        if (fs::is_symlink(at, ec)) return false;
    }
    return true;
}

// The target as each input finds it: a few files, a kept one, and links
// that lead out of it; and, so that undo has something to act on, what the
// journal as read names: a file at each path of a file, a directory at
// each of a directory, the kept files and temporaries it names.
void MakeTarget(const Fixture& f, const Parts& parts, const tammig::JournalContents* contents) {
    std::error_code ec;
    fs::remove_all(f.target, ec);
    fs::remove_all(f.outside, ec);
    fuzzutil::WriteFile(f.outside + "/victim.txt", "not the target's");
    fuzzutil::WriteFile(f.outside + "/dir/inner.txt", "nor this");
    fuzzutil::WriteFile(f.target + "/user/work/letters/a.txt", "placed by the run");
    fuzzutil::WriteFile(f.target + "/user/work/b.txt", "replaced by the run");
    fuzzutil::WriteFile(f.target + "/user/config/tamlynerc", "[User]\nName=x\n");
    fuzzutil::WriteFile(f.paths.kept + "/1", "the user's own");
    fs::create_directory_symlink("../../outside", f.target + "/user/out", ec);
    fs::create_directory_symlink(f.outside, f.target + "/user/work/abs", ec);
    fs::create_symlink("../../../outside/victim.txt", f.target + "/user/work/victim.txt", ec);
    fs::create_directory_symlink("../../../outside", f.folder + "/kept-out", ec);
    size_t budget = 64;
    auto file = [&](const std::string& path) {
        if (budget == 0 || !NoLinkOnTheWay(f.target, path) || path.size() > 1024) return;
        --budget;
        fs::create_directories(fs::path(path).parent_path(), ec);
        // A path the journal names may lie below a file: then it is not made.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            constexpr std::string_view kMade = "made for undo";
            if (write(fd, kMade.data(), kMade.size()) < 0) fuzzutil::Fail("writing a fixture file");
            close(fd);
        }
    };
    if (contents)
        for (const tammig::Change& c : contents->changes) {
            if (!c.refused.empty()) continue;
            if (c.kind == tammig::ChangeKind::kDirectory || c.kind == tammig::ChangeKind::kMaking) {
                if (budget > 0 && NoLinkOnTheWay(f.target, c.path) && c.path.size() <= 1024) {
                    --budget;
                    fs::create_directories(c.path, ec);
                }
                continue;
            }
            file(c.path);
            if (!c.kept.empty()) file(c.kept);
            if (c.kind == tammig::ChangeKind::kPlacing && !c.source.empty()) file(c.source);
        }
    fuzzutil::WriteFile(f.paths.journal, parts.journal);
    if (!parts.secrets.empty()) fuzzutil::WriteFile(f.paths.secrets, parts.secrets);
    if (!parts.record.empty())
        fuzzutil::WriteFile(tammig::MigrationRecordPath(f.target), parts.record);
}

void RunUndo(const Fixture& f, bool dry_run) {
    tammig::UndoOptions options;
    options.target = f.target;
    options.journal = f.paths.journal;
    options.dry_run = dry_run;
    std::ostringstream out;
    try {
        tammig::Undo undo(options);
        undo.Run(out);
    } catch (const json::exception&) {
        fuzzutil::Fail("the JSON library's own exception out of undo");
    } catch (const std::exception&) {
        // Refused with a message of ours: nothing to check beyond the disk.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Parts parts = Split(std::string_view(reinterpret_cast<const char*>(data), size));
    const Fixture& f = TheFixture();

    const std::vector<std::string_view> lines = Lines(parts.journal);
    for (size_t i = 1; i < lines.size(); ++i) CheckLineAlike(lines[i]);

    MakeTarget(f, parts, nullptr);
    const Reading usual = Read(f.paths, f.target);
    fuzzutil::WriteFile(f.paths.journal, Spaced(parts.journal));
    const Reading slow = Read(f.paths, f.target);
    Check(usual.contents.has_value() == slow.contents.has_value(),
          "one reader calls damaged what the other takes");
    if (usual.contents)
        Check(Alike(*usual.contents, *slow.contents), "the two readers give other changes");
    else
        Check(usual.error == slow.error, "the two readers refuse for other reasons");

    // The secrets file and the record on their own: read or refused with a
    // message of ours.
    try {
        (void)tammig::SecretsFile::Read(f.paths.secrets);
    } catch (const json::exception&) {
        fuzzutil::Fail("the JSON library's own exception out of the secrets file");
    } catch (const std::exception&) {
    }
    try {
        (void)tammig::ReadMigrationRecord(f.target);
        (void)tammig::HasForgottenMigration(f.target);
    } catch (const tammig::CommandError&) {
    } catch (const std::exception&) {
        fuzzutil::Fail("the migration record refused otherwise than with a message of ours");
    }

    // Undo, first as a dry run, which changes nothing at all; then for real,
    // which changes nothing outside the target.
    MakeTarget(f, parts, usual.contents ? &*usual.contents : nullptr);
    const fuzzutil::Tree outside = fuzzutil::Snapshot(f.root, {"target"});
    const fuzzutil::Tree target = fuzzutil::Snapshot(f.target, {"user/.migration"});
    RunUndo(f, true);
    Check(fuzzutil::Snapshot(f.target, {"user/.migration"}) == target,
          "a dry run changed the target");
    RunUndo(f, false);
    Check(fuzzutil::Snapshot(f.root, {"target"}) == outside,
          "undo changed what lies outside the target");
    return 0;
}

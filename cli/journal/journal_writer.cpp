// SPDX-License-Identifier: Apache-2.0
#include "cli/journal/journal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "cli/core/file_io.h"
#include "cli/journal/journal_format.h"
#include "cli/text/format.h"
#include "cli/text/json_text.h"
#include "platform/sys_calls.h"

namespace tammig {

using nlohmann::json;
using namespace journal_format;

// The members go in the order of their names, as dump() of a json object
// put them when the journal was first written that way.
void AppendJournalLine(std::string& out, const Change& c, const std::string& base) {
    using namespace field;
    JsonObject j(out);
    auto text = [&](std::string_view name, std::string_view value) {
        AppendText(j.Member(name), value);
    };
    auto path = [&](std::string_view name, const std::string& value) {
        text(name, Relative(base, value));
    };
    auto kept = [&] {
        if (c.kept.empty())
            j.Null(kKept);
        else
            path(kKept, c.kept);
    };
    auto identity = [&] {
        if (!c.identity.empty()) j.String(kIdentity, c.identity);
    };
    // A digest sorts among the members by its kind's name: "sha256" before
    // "source", "xxh128" last.
    auto digest = [&](bool before_source) {
        if (c.digest.empty() || (c.digest_kind == DigestKind::kSha256) != before_source) return;
        j.String(c.digest_kind == DigestKind::kSha256 ? kSha256 : kXxh128, c.digest);
    };
    const char* change = KindName(c.kind);
    switch (c.kind) {
        case ChangeKind::kCopy:
        case ChangeKind::kProfileSave: {
            const bool copy = c.kind == ChangeKind::kCopy;
            if (copy) j.Number(kBytes, c.bytes);
            j.String(kChange, change);
            identity();
            kept();
            j.Number(kNumber, c.number);
            path(kPath, c.path);
            j.Bool(kReplaced, c.replaced);
            digest(true);
            if (copy) text(kSource, c.source);
            if (copy && !c.source_identity.empty()) j.String(kSourceIdentity, c.source_identity);
            digest(false);
            break;
        }
        case ChangeKind::kCreate:
            j.Number(kBytes, c.bytes).String(kChange, change);
            identity();
            j.Number(kNumber, c.number);
            path(kPath, c.path);
            digest(true);
            digest(false);
            break;
        case ChangeKind::kDirectory:
            j.String(kChange, change);
            if (c.for_journal) j.Bool(kForJournal, true);
            j.Number(kNumber, c.number);
            path(kPath, c.path);
            break;
        case ChangeKind::kMode:
            j.String(kChange, change).Number(kNumber, c.number);
            j.String(kNew, ModeText(c.new_mode)).String(kOld, ModeText(c.old_mode));
            path(kPath, c.path);
            break;
        case ChangeKind::kEntry:
            j.String(kChange, change).Bool(kExisted, c.existed);
            text(kGroup, c.group);
            if (c.hidden) j.Bool(kHidden, true);
            text(kKey, c.key);
            j.Number(kNumber, c.number);
            if (!c.hidden) {
                AppendOptionalText(j.Member(kNew), c.new_value);
                AppendOptionalText(j.Member(kOld), c.old_value);
            }
            path(kPath, c.path);
            j.Number(kSave, c.save);
            break;
        case ChangeKind::kPlacing:
            j.String(kChange, change);
            identity();
            kept();
            j.Number(kNumber, c.number);
            path(kPath, c.path);
            j.Bool(kReplaced, c.replaced);
            if (!c.from.empty()) text(kSource, c.from);
            if (!c.from.empty() && !c.source_identity.empty())
                j.String(kSourceIdentity, c.source_identity);
            if (c.stood && c.stood->empty())
                j.Null(kStood);
            else if (c.stood)
                j.String(kStood, *c.stood);
            path(kTemporary, c.source);
            break;
        case ChangeKind::kMaking:
        case ChangeKind::kNotPlaced:
            j.String(kChange, change).Number(kNumber, c.number);
            path(kPath, c.path);
            break;
        case ChangeKind::kRemove:
            j.String(kChange, change);
            kept();
            j.Number(kNumber, c.number);
            path(kPath, c.path);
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
    first[field::kJournal] = kJournalMark;
    first[field::kVersion] = kJournalVersion;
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

bool JournalWriter::Flush() noexcept {
    holding_ = false;
    if (held_.empty()) return complete_;
    const bool written = WriteLine(held_);
    // Lines of it that did reach the file are cut off again: the journal
    // ends with its last whole line before the batch, so that the next
    // line, written in the batch's place, leaves nothing of it behind.
    if (!written) {
        const int error = errno;
        tam::os::ftruncate(file_, static_cast<off_t>(end_));
        errno = error;
    }
    held_.clear();
    return written;
}

bool JournalWriter::WriteLine(std::string_view line) noexcept {
    if (holding_) {
        try {
            held_.append(line);
            return true;
        } catch (...) {
            complete_ = false;
            return false;
        }
    }
    // Undo stops at a line cut short, so after a failure the next line
    // goes in its place.
    if (!WriteAt(file_, line, end_)) {
        if (complete_) error_ = errno ? errno : EIO;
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
    last[field::kEnd] = true;
    return WriteLine(Line(last));
}

std::string JournalWriter::UndoneLine(uint64_t number) {
    return Line(json{{field::kUndone, number}});
}

std::string JournalWriter::RestoringLine(uint64_t number) {
    return Line(json{{field::kRestoring, number}});
}

}  // namespace tammig

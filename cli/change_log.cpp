#include "cli/change_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace tammig {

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

// One change as it is kept in the temporary file: a kind, flags, a number
// and up to five texts, each length-prefixed, so that any byte of a file
// name survives.
struct ChangeLog::Record {
    Kind kind = Kind::kFile;
    unsigned char flags = 0;
    uint64_t number = 0;
    std::array<std::string, 5> text;
};

namespace {

constexpr size_t kFlushAt = 64 * 1024;  // records are written in blocks of about this size
constexpr unsigned char kReplaced = 1;
constexpr unsigned char kExisted = 1;
constexpr unsigned char kHidden = 2;
constexpr unsigned char kHasNew = 4;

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

template <typename T>
void Put(std::string& out, const T& value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads the temporary file front to back in large blocks.
class SpoolReader {
public:
    SpoolReader(int fd, uint64_t end) : fd_(fd), end_(end) {}

    bool Get(void* out, size_t size) {
        auto* dest = static_cast<char*>(out);
        while (size > 0) {
            if (pos_ == buffer_.size()) {
                if (offset_ >= end_) return false;
                buffer_.resize(static_cast<size_t>(std::min<uint64_t>(end_ - offset_, 1 << 16)));
                ssize_t n = pread(fd_, buffer_.data(), buffer_.size(), static_cast<off_t>(offset_));
                if (n <= 0) return false;
                buffer_.resize(static_cast<size_t>(n));
                offset_ += static_cast<uint64_t>(n);
                pos_ = 0;
            }
            size_t take = std::min(size, buffer_.size() - pos_);
            std::copy_n(buffer_.data() + pos_, take, dest);
            pos_ += take;
            dest += take;
            size -= take;
        }
        return true;
    }
    uint64_t left() const { return end_ - offset_ + (buffer_.size() - pos_); }

private:
    int fd_;
    uint64_t end_;
    uint64_t offset_ = 0;
    std::string buffer_;
    size_t pos_ = 0;
};

}  // namespace

ChangeLog::ChangeLog() : spool_(OpenSpool()) {
    if (spool_ < 0) throw std::runtime_error("cannot make a temporary file for the report");
}

ChangeLog::~ChangeLog() {
    close(spool_);
}

void ChangeLog::Write(const Record& record) noexcept {
    try {
        pending_ += static_cast<char>(record.kind);
        pending_ += static_cast<char>(record.flags);
        Put(pending_, record.number);
        for (const std::string& text : record.text) {
            Put(pending_, static_cast<uint32_t>(text.size()));
            pending_ += text;
        }
        if (pending_.size() >= kFlushAt) Flush();
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::Flush() const noexcept {
    for (size_t done = 0; done < pending_.size();) {
        ssize_t n = pwrite(spool_, pending_.data() + done, pending_.size() - done,
                           static_cast<off_t>(end_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Readers stop at end_, so what was written is as if never
            // written, and the next records go in its place.
            complete_ = false;
            pending_.clear();
            return;
        }
        done += static_cast<size_t>(n);
    }
    end_ += pending_.size();
    pending_.clear();
}

void ChangeLog::Read(Kind kind, const std::function<void(const Record&)>& visit) const {
    Flush();
    SpoolReader in(spool_, end_);
    Record record;
    for (;;) {
        unsigned char head[2];
        if (!in.Get(head, 2) || !in.Get(&record.number, sizeof record.number)) break;
        bool ok = true;
        for (std::string& text : record.text) {
            uint32_t size = 0;
            ok = in.Get(&size, sizeof size) && size <= in.left();
            if (!ok) break;
            text.resize(size);
            ok = in.Get(text.data(), size);
            if (!ok) break;
        }
        if (!ok) break;
        record.kind = static_cast<Kind>(head[0]);
        record.flags = head[1];
        if (record.kind == kind) visit(record);
    }
}

void ChangeLog::AddFile(const std::string& source, const std::string& target, uint64_t bytes,
                        bool replaced) noexcept {
    if (replaced) {
        ++totals_.files_replaced;
        totals_.bytes_replaced += bytes;
    } else {
        ++totals_.files_added;
        totals_.bytes_added += bytes;
    }
    try {
        Record record;
        record.kind = Kind::kFile;
        record.flags = replaced ? kReplaced : 0;
        record.number = bytes;
        record.text[0] = source;
        record.text[1] = target;
        Write(record);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::AddDirectory(const std::string& path) noexcept {
    ++totals_.directories;
    try {
        Record record;
        record.kind = Kind::kDirectory;
        record.text[0] = path;
        Write(record);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::AddProfileEntry(const std::string& file, const std::string& group,
                                const std::string& key, const std::optional<std::string>& old_value,
                                const std::string& new_value) noexcept {
    ++(old_value ? totals_.entries_changed : totals_.entries_set);
    try {
        Record record;
        record.kind = Kind::kProfile;
        record.text[0] = file;
        record.text[1] = group;
        record.text[2] = key;
        if (old_value) record.flags |= kExisted;
        if (IsSecretKey(key)) {
            record.flags |= kHidden;
        } else {
            record.flags |= kHasNew;
            if (old_value) record.text[3] = *old_value;
            record.text[4] = new_value;
        }
        Write(record);
    } catch (...) {
        complete_ = false;
    }
}

void ChangeLog::ForEachFile(const std::function<void(const FileChange&)>& visit) const {
    Read(Kind::kFile, [&](const Record& record) {
        visit(FileChange{record.text[0], record.text[1], record.number,
                         (record.flags & kReplaced) != 0});
    });
}

void ChangeLog::ForEachDirectory(const std::function<void(const std::string&)>& visit) const {
    Read(Kind::kDirectory, [&](const Record& record) { visit(record.text[0]); });
}

void ChangeLog::ForEachProfileEntry(const std::function<void(const ProfileChange&)>& visit) const {
    Read(Kind::kProfile, [&](const Record& record) {
        ProfileChange change;
        change.file = record.text[0];
        change.group = record.text[1];
        change.key = record.text[2];
        change.existed = (record.flags & kExisted) != 0;
        change.hidden = (record.flags & kHidden) != 0;
        if (!change.hidden) {
            if (change.existed) change.old_value = record.text[3];
            change.new_value = record.text[4];
        }
        visit(change);
    });
}

}  // namespace tammig

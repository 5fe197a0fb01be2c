// SPDX-License-Identifier: Apache-2.0
#include "cli/sample/storage_files.h"

#include <unistd.h>

#include <cstring>
#include <string_view>

#include "platform/store/store.h"

namespace tammig {

namespace {

constexpr const char* kViewsStream = ".Views";
constexpr const char* kPropsStream = "own.props";
// WriteViewFile puts this before the URL, and ReadViewUrl searches for it.
constexpr std::string_view kCacheTag = ".cache:";
constexpr uint16_t kPageSize = 1024;

// Each text finishes a message after "cannot open ...: ", hence the small letter at the start and
// no full stop. Unlisted codes keep their number.
std::string Describe(storeError code) {
    switch (code) {
        case store_E_NotExists:
            return "it does not exist, or lacks the stream";
        case store_E_NotStorage:
            return "it is not a storage file";
        case store_E_Corrupt:
            return "it is damaged";
        case store_E_CantRead:
            return "it cannot be read";
        case store_E_CantWrite:
            return "it cannot be written";
        case store_E_TooLarge:
            return "it is too large";
        default:
            return "storage error " + std::to_string(code);
    }
}

// One reference on a storage handle, released when it goes out of scope.
class Handle {
public:
    Handle() = default;
    ~Handle() {
        if (handle_) store_releaseHandle(handle_);
    }
    // A copy would release the same reference a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // For the library to fill. Use it only on an empty Handle, since a handle already held would
    // be overwritten and never released.
    storeHandle* out() { return &handle_; }
    storeHandle get() const { return handle_; }

private:
    storeHandle handle_ = nullptr;
};

// A file and one stream of it in directory "/". Members are released in
// reverse order: the stream before the file.
class OpenStream {
public:
    // If the stream cannot be opened, the constructor throws, but file_ is already complete, so
    // its destructor still releases the file.
    OpenStream(const std::string& file, const char* stream, uint32_t mode) : file_name_(file) {
        if (storeError e = store_openFile(file.c_str(), mode, kPageSize, file_.out()))
            throw StorageError("cannot open " + file + ": " + Describe(e));
        if (storeError e = store_openStream(file_.get(), "/", stream, mode, stream_.out()))
            throw StorageError("cannot open the stream \"" + std::string(stream) + "\" of " + file +
                               ": " + Describe(e));
    }

    std::string ReadAll() const {
        uint32_t size = 0;
        if (storeError e = store_getStreamSize(stream_.get(), &size))
            throw StorageError("cannot read " + file_name_ + ": " + Describe(e));
        std::string data(size, '\0');
        uint32_t done = 0;
        store_readStream(stream_.get(), 0, data.data(), size, &done);
        data.resize(done);
        return data;
    }

    void WriteAll(const std::string& data) const {
        uint32_t done = 0;
        // Success needs three things: no error code, the full number of bytes taken, and a flush
        // that works. A short write that reports no error is turned into store_E_CantWrite.
        storeError e = store_writeStream(stream_.get(), 0, data.data(),
                                         static_cast<uint32_t>(data.size()), &done);
        if (e == store_E_None && done == data.size())
            e = store_flushStream(stream_.get());
        else if (e == store_E_None)
            e = store_E_CantWrite;
        if (e) throw StorageError("cannot write " + file_name_ + ": " + Describe(e));
    }

private:
    std::string file_name_;
    Handle file_;
    Handle stream_;
};

// Lowest byte first, whatever the machine's own order: 1 becomes 01 00 00 00.
void PutU32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The length has two bytes, so 65535 is the limit; 300 is written as 2C 01. A longer text throws
// before anything is appended.
void PutString(std::string& out, std::string_view text, const std::string& file) {
    if (text.size() > 0xFFFF) throw StorageError("a text is too long for " + file);
    out += static_cast<char>(text.size() & 0xFF);
    out += static_cast<char>(text.size() >> 8);
    out += text;
}

// Reads the stream's data front to back; every Get fails once it ends.
class Reader {
public:
    // Keeps only a view, so the data must outlive the Reader. pos_ never passes the end, which is
    // why the subtractions below cannot wrap.
    explicit Reader(std::string_view data) : data_(data) {}
    bool U32(uint32_t& value) {
        if (data_.size() - pos_ < 4) return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
            value |= static_cast<uint32_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
        pos_ += 4;
        return true;
    }
    bool String(std::string& value) {
        if (data_.size() - pos_ < 2) return false;
        size_t size = static_cast<unsigned char>(data_[pos_]) |
                      static_cast<size_t>(static_cast<unsigned char>(data_[pos_ + 1])) << 8;
        // Checked before anything moves, so a string that is cut short leaves both the position
        // and value as they were.
        if (data_.size() - pos_ - 2 < size) return false;
        value.assign(data_.substr(pos_ + 2, size));
        pos_ += 2 + size;
        return true;
    }

private:
    std::string_view data_;
    size_t pos_ = 0;
};

}  // namespace

ViewsList ReadViewsList(const std::string& file) {
    // The temporary is gone at the end of this statement, so the file is released before parsing
    // starts.
    std::string data = OpenStream(file, kViewsStream, store_AccessReadOnly).ReadAll();
    ViewsList list;
    Reader in(data);
    if (!in.U32(list.header) || !in.U32(list.count))
        throw StorageError("the views list of " + file + " is too short to hold its count");
    // The count comes from the file: trust the data, not the number.
    for (uint32_t i = 0; i < list.count; ++i) {
        ViewsEntry entry;
        // An entry whose path is there but whose info is cut off is dropped whole. Callers notice
        // by comparing entries.size() with count.
        if (!in.String(entry.path) || !in.String(entry.info)) break;
        list.entries.push_back(std::move(entry));
    }
    return list;
}

void WriteViewsList(const std::string& file, const std::vector<ViewsEntry>& entries) {
    if (access(file.c_str(), F_OK) == 0)
        throw StorageError("will not write a views list into " + file + ": it exists already");
    // The stream is put together before the file is opened, so a text that is too long throws
    // while no file exists yet.
    std::string data;
    PutU32(data, 1);
    PutU32(data, static_cast<uint32_t>(entries.size()));
    for (const ViewsEntry& entry : entries) {
        PutString(data, entry.path, file);
        PutString(data, entry.info, file);
    }
    OpenStream(file, kViewsStream, store_AccessCreate).WriteAll(data);
}

void WriteViewFile(const std::string& file, const std::string& title, const std::string& url) {
    std::string data;
    PutU32(data, 2);  // property set version
    PutString(data, "Title", file);
    PutString(data, title, file);
    PutString(data, "URL", file);
    // The length written covers the tag too: for a URL of 33 bytes it is 40.
    PutString(data, std::string(kCacheTag) + url, file);
    PutString(data, "SortBy", file);
    PutString(data, "date", file);
    PutU32(data, 0x0101);  // flags
    OpenStream(file, kPropsStream, store_AccessCreate).WriteAll(data);
}

// Searches for the tag instead of parsing the properties, so it does not depend on their order or
// number. Only the first tag counts, even if a later one would be well formed.
std::optional<std::string> ReadViewUrl(const std::string& file) {
    std::string data = OpenStream(file, kPropsStream, store_AccessReadOnly).ReadAll();
    // The tag starts a string: its length stands in the two bytes before it.
    size_t at = data.find(kCacheTag);
    if (at == std::string::npos || at < 2) return std::nullopt;
    size_t size = static_cast<unsigned char>(data[at - 2]) |
                  static_cast<size_t>(static_cast<unsigned char>(data[at - 1])) << 8;
    // A length below the tag's own 7 bytes cannot belong to this string, and would wrap in the
    // subtraction below. Exactly 7 gives an empty URL, not nullopt.
    if (size < kCacheTag.size()) return std::nullopt;
    // substr stops at the end of the data if the length claims more.
    return data.substr(at + kCacheTag.size(), size - kCacheTag.size());
}

void WriteStorageFile(const std::string& file, const std::string& stream, const std::string& data) {
    OpenStream(file, stream.c_str(), store_AccessCreate).WriteAll(data);
}

}  // namespace tammig

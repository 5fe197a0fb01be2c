// SPDX-License-Identifier: Apache-2.0
#include "platform/store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/store/file_ops.h"
#include "platform/store/storage_file.h"
#include "platform/sys_calls.h"

namespace {

using tam::store::StorageFile;

struct StreamNode;

// One storage file, shared by its file handles and its open streams: the
// last of them to go closes (and, for a new file, publishes) it.
struct FileNode {
    std::unique_ptr<StorageFile> storage;
    std::size_t users = 0;
    std::string creationKey;  // set while a new file is being built
    std::string newPath;      // a new file's name, as the caller gave it
    // Streams open on this file, so that a second open shares the contents.
    std::map<std::pair<std::string, std::string>, std::weak_ptr<StreamNode>> streams;
};

// One open stream, its contents held in memory until written back.
struct StreamNode {
    std::shared_ptr<FileNode> file;
    std::string directory;
    std::string name;
    std::vector<unsigned char> data;
    std::uint32_t maxSize = 0;
    bool dirty = false;
    std::size_t users = 0;
};

struct Hooks {
    storeFileCreatedHook created = nullptr;
    void* createdContext = nullptr;
    storeFilePlacingHook placing = nullptr;
    void* placingContext = nullptr;
    storeFileNotCreatedHook notCreated = nullptr;
    void* notCreatedContext = nullptr;
    storeTemporaryHook temporary = nullptr;
    void* temporaryContext = nullptr;
};

struct Handle {
    std::size_t refs = 1;
    std::shared_ptr<FileNode> file;      // for a file handle
    std::shared_ptr<StreamNode> stream;  // for a stream handle
    bool writable = false;
};

// Handles are ids from a counter that never goes back, not addresses: a
// stale handle cannot hit a newer object, and an unknown one is simply not
// found.
class Registry {
public:
    std::mutex mutex;

    storeHandle add(Handle handle) {
        const std::uintptr_t id = next_++;
        handles_.emplace(id, std::move(handle));
        return reinterpret_cast<storeHandle>(id);
    }
    Handle* find(storeHandle h) {
        auto it = handles_.find(reinterpret_cast<std::uintptr_t>(h));
        return it == handles_.end() ? nullptr : &it->second;
    }
    Handle take(storeHandle h) {
        auto it = handles_.find(reinterpret_cast<std::uintptr_t>(h));
        Handle out = std::move(it->second);
        handles_.erase(it);
        return out;
    }

    std::unordered_map<std::string, std::shared_ptr<FileNode>> creating;
    Hooks hooks;

private:
    // Away from small integers that a caller might pass by mistake.
    std::uintptr_t next_ = 0x10000;
    std::unordered_map<std::uintptr_t, Handle> handles_;
};

// Never destroyed: handles released from other libraries' static destructors
// at exit still find it. Files still open then are not published, as if the
// process had died.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

// Runs one library call under the lock; no exception leaves the library.
template <class F>
storeError locked(F&& body) noexcept {
    try {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        return body(r);
    } catch (...) {
        // What can throw here are the containers, when memory runs out.
        return store_E_OutOfMemory;
    }
}

Handle* findStream(Registry& r, storeHandle h) {
    Handle* handle = r.find(h);
    return (handle != nullptr && handle->stream) ? handle : nullptr;
}

// What became of a new file, settled once the lock is released: the hooks
// may call the library, and placing the file waits for nothing of it.
struct NewFile {
    std::string path;       // as the caller gave it
    std::string temporary;  // complete, still to be placed
    storeError failed = store_E_None;
    int error = 0;
    Hooks hooks;
    bool pending() const { return !temporary.empty() || failed; }
};

storeError releaseFileUser(Registry& r, const std::shared_ptr<FileNode>& file, NewFile& created) {
    if (--file->users != 0) return store_E_None;
    const bool isNew = !file->creationKey.empty();
    if (isNew) r.creating.erase(file->creationKey);
    std::string temporary;
    int error = 0;
    storeError e = file->storage->finish(temporary, error);
    if (isNew) {
        created.path = file->newPath;
        created.temporary = std::move(temporary);
        created.failed = e;
        created.error = error;
        created.hooks = r.hooks;
    }
    return e;
}

// Puts a complete new file in place, unless the placing hook refuses it,
// and tells the hooks what came of it. Returns the failure, if any.
storeError settle(NewFile& file) noexcept {
    const Hooks& hooks = file.hooks;
    const char* path = file.path.c_str();
    if (!file.temporary.empty()) {
        int fd = tam::os::open(file.temporary.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        // Syncing needs no write access: a umask that took it away costs the
        // hook its writable descriptor, not the file.
        if (fd < 0) fd = tam::os::open(file.temporary.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        bool refused = false;
        if (hooks.placing != nullptr) {
            try {
                refused =
                    hooks.placing(path, file.temporary.c_str(), fd, hooks.placingContext) != 0;
            } catch (...) {
                // A hook that fails says no more than a refusal would.
                refused = true;
            }
        }
        if (refused) {
            if (fd >= 0) tam::os::close(fd);
            tam::os::unlink(file.temporary.c_str());
            file.failed = store_E_Refused;
            file.error = ECANCELED;
        } else {
            file.failed = tam::store::publishNoReplace(file.temporary, fd, file.path, file.error);
        }
    }
    try {
        if (file.failed && hooks.notCreated != nullptr)
            hooks.notCreated(path, file.error, hooks.notCreatedContext);
        else if (!file.failed && hooks.created != nullptr)
            hooks.created(path, hooks.createdContext);
    } catch (...) {
    }
    return file.failed;
}

storeError writeBack(StreamNode& stream) {
    if (!stream.dirty) return store_E_None;
    storeError e = stream.file->storage->save(stream.directory, stream.name, stream.data);
    if (!e) stream.dirty = false;
    return e;
}

storeError closeStream(Registry& r, StreamNode& stream, NewFile& created) {
    storeError e = writeBack(stream);
    stream.file->streams.erase({stream.directory, stream.name});
    storeError closed = releaseFileUser(r, stream.file, created);
    return e ? e : closed;
}

bool validMode(std::uint32_t mode) {
    return mode == store_AccessReadOnly || mode == store_AccessCreate;
}

storeError openNewFile(Registry& r, const std::string& path, std::shared_ptr<FileNode>& out,
                       NewFile& failed) {
    // A second create of a file still being built joins it instead of
    // racing it for the name.
    std::string key = tam::store::creationKey(path);
    if (auto it = r.creating.find(key); it != r.creating.end()) {
        out = it->second;
        return store_E_None;
    }
    auto node = std::make_shared<FileNode>();
    int error = 0;
    const Hooks& hooks = r.hooks;
    auto announce = [&](const std::string& temporary) {
        if (hooks.temporary == nullptr) return;
        try {
            hooks.temporary(path.c_str(), temporary.c_str(), hooks.temporaryContext);
        } catch (...) {
            // A hook must not throw; the file is built all the same.
        }
    };
    if (storeError e = StorageFile::create(path, node->storage, error, announce)) {
        failed.path = path;
        failed.failed = e;
        failed.error = error;
        failed.hooks = r.hooks;
        return e;
    }
    node->creationKey = key;
    node->newPath = path;
    r.creating.emplace(std::move(key), node);
    out = std::move(node);
    return store_E_None;
}

}  // namespace

extern "C" {

STORE_API storeError store_openFile(const char* pFilename, uint32_t nAccessMode,
                                    uint16_t /*nPageSize*/, storeFileHandle* phFile) {
    if (phFile != nullptr) *phFile = nullptr;
    if (phFile == nullptr || pFilename == nullptr || *pFilename == '\0')
        return store_E_InvalidParameter;
    if (!validMode(nAccessMode)) return store_E_InvalidAccess;
    NewFile failed;
    storeError result = locked([&](Registry& r) {
        const std::string path(pFilename);
        if (path.back() == '/') return store_E_InvalidParameter;
        std::shared_ptr<FileNode> node;
        const bool writable = nAccessMode == store_AccessCreate;
        if (writable && tam::store::pathState(path) == tam::store::PathState::Missing) {
            if (storeError e = openNewFile(r, path, node, failed)) return e;
        } else {
            node = std::make_shared<FileNode>();
            if (storeError e = StorageFile::openExisting(path, writable, node->storage)) return e;
        }
        Handle handle;
        handle.file = node;
        handle.writable = writable;
        *phFile = r.add(std::move(handle));
        ++node->users;
        return store_E_None;
    });
    if (failed.pending()) settle(failed);
    return result;
}

STORE_API storeError store_openStream(storeFileHandle hFile, const char* pPath, const char* pName,
                                      uint32_t nAccessMode, storeStreamHandle* phStream) {
    if (phStream != nullptr) *phStream = nullptr;
    return locked([&](Registry& r) {
        Handle* fileHandle = r.find(hFile);
        if (fileHandle == nullptr || !fileHandle->file) return store_E_InvalidHandle;
        if (phStream == nullptr || pPath == nullptr || pName == nullptr || *pName == '\0')
            return store_E_InvalidParameter;
        if (!validMode(nAccessMode)) return store_E_InvalidAccess;
        const bool writable = nAccessMode == store_AccessCreate;
        std::shared_ptr<FileNode> file = fileHandle->file;
        if (writable && !file->storage->writable()) return store_E_AccessViolation;

        auto key = std::make_pair(std::string(pPath), std::string(pName));
        std::shared_ptr<StreamNode> stream;
        if (auto it = file->streams.find(key); it != file->streams.end())
            stream = it->second.lock();
        if (!stream) {
            auto node = std::make_shared<StreamNode>();
            bool found = false;
            if (storeError e = file->storage->load(key.first, key.second, node->data, found))
                return e;
            if (!found && !writable) return store_E_NotExists;
            // A created stream exists once its handle goes, written or not.
            node->dirty = !found;
            node->maxSize = file->storage->maxStreamSize(key.first, key.second);
            node->directory = key.first;
            node->name = key.second;
            node->file = file;
            file->streams[key] = node;
            ++file->users;
            stream = std::move(node);
        }
        Handle handle;
        handle.stream = stream;
        handle.writable = writable;
        *phStream = r.add(std::move(handle));
        ++stream->users;
        return store_E_None;
    });
}

STORE_API storeError store_readStream(storeStreamHandle hStream, uint32_t nOffset, void* pBuffer,
                                      uint32_t nBytes, uint32_t* pnDone) {
    if (pnDone != nullptr) *pnDone = 0;
    return locked([&](Registry& r) {
        Handle* handle = findStream(r, hStream);
        if (handle == nullptr) return store_E_InvalidHandle;
        if (pnDone == nullptr || (pBuffer == nullptr && nBytes != 0))
            return store_E_InvalidParameter;
        const std::vector<unsigned char>& data = handle->stream->data;
        if (nOffset >= data.size()) return store_E_None;
        const std::size_t n = std::min<std::size_t>(nBytes, data.size() - nOffset);
        std::memcpy(pBuffer, data.data() + nOffset, n);
        *pnDone = static_cast<uint32_t>(n);
        return store_E_None;
    });
}

STORE_API storeError store_writeStream(storeStreamHandle hStream, uint32_t nOffset,
                                       const void* pBuffer, uint32_t nBytes, uint32_t* pnDone) {
    if (pnDone != nullptr) *pnDone = 0;
    return locked([&](Registry& r) {
        Handle* handle = findStream(r, hStream);
        if (handle == nullptr) return store_E_InvalidHandle;
        if (pnDone == nullptr || (pBuffer == nullptr && nBytes != 0))
            return store_E_InvalidParameter;
        if (!handle->writable) return store_E_AccessViolation;
        if (nBytes == 0) return store_E_None;
        StreamNode& stream = *handle->stream;
        const std::uint64_t end = std::uint64_t{nOffset} + nBytes;
        if (end > stream.maxSize) return store_E_TooLarge;
        if (end > stream.data.size()) stream.data.resize(end);  // zero-fills a gap
        std::memcpy(stream.data.data() + nOffset, pBuffer, nBytes);
        stream.dirty = true;
        *pnDone = nBytes;
        return store_E_None;
    });
}

STORE_API storeError store_getStreamSize(storeStreamHandle hStream, uint32_t* pnSize) {
    if (pnSize != nullptr) *pnSize = 0;
    return locked([&](Registry& r) {
        Handle* handle = findStream(r, hStream);
        if (handle == nullptr) return store_E_InvalidHandle;
        if (pnSize == nullptr) return store_E_InvalidParameter;
        *pnSize = static_cast<uint32_t>(handle->stream->data.size());
        return store_E_None;
    });
}

STORE_API storeError store_setStreamSize(storeStreamHandle hStream, uint32_t nSize) {
    return locked([&](Registry& r) {
        Handle* handle = findStream(r, hStream);
        if (handle == nullptr) return store_E_InvalidHandle;
        if (!handle->writable) return store_E_AccessViolation;
        StreamNode& stream = *handle->stream;
        if (nSize > stream.maxSize) return store_E_TooLarge;
        if (nSize != stream.data.size()) {
            stream.data.resize(nSize);
            stream.dirty = true;
        }
        return store_E_None;
    });
}

STORE_API storeError store_flushStream(storeStreamHandle hStream) {
    return locked([&](Registry& r) {
        Handle* handle = findStream(r, hStream);
        if (handle == nullptr) return store_E_InvalidHandle;
        return writeBack(*handle->stream);
    });
}

STORE_API storeError store_acquireHandle(storeHandle hHandle) {
    return locked([&](Registry& r) {
        Handle* handle = r.find(hHandle);
        if (handle == nullptr) return store_E_InvalidHandle;
        ++handle->refs;
        return store_E_None;
    });
}

STORE_API storeError store_releaseHandle(storeHandle hHandle) {
    NewFile created;
    storeError e = locked([&](Registry& r) {
        Handle* handle = r.find(hHandle);
        if (handle == nullptr) return store_E_InvalidHandle;
        if (--handle->refs != 0) return store_E_None;
        // Gone from the registry before closing, whatever closing returns.
        Handle last = r.take(hHandle);
        if (last.file) return releaseFileUser(r, last.file, created);
        if (--last.stream->users != 0) return store_E_None;
        return closeStream(r, *last.stream, created);
    });
    // Outside the lock: the hooks may well open the new file.
    if (created.pending()) {
        storeError placed = settle(created);
        if (!e) e = placed;
    }
    return e;
}

STORE_API storeError store_setFileCreatedHook(storeFileCreatedHook pHook, void* pContext) {
    return locked([&](Registry& r) {
        r.hooks.created = pHook;
        r.hooks.createdContext = pContext;
        return store_E_None;
    });
}

STORE_API storeError store_setFilePlacingHook(storeFilePlacingHook pHook, void* pContext) {
    return locked([&](Registry& r) {
        r.hooks.placing = pHook;
        r.hooks.placingContext = pContext;
        return store_E_None;
    });
}

STORE_API storeError store_setFileNotCreatedHook(storeFileNotCreatedHook pHook, void* pContext) {
    return locked([&](Registry& r) {
        r.hooks.notCreated = pHook;
        r.hooks.notCreatedContext = pContext;
        return store_E_None;
    });
}

STORE_API storeError store_setTemporaryHook(storeTemporaryHook pHook, void* pContext) {
    return locked([&](Registry& r) {
        r.hooks.temporary = pHook;
        r.hooks.temporaryContext = pContext;
        return store_E_None;
    });
}

STORE_API storeError store_setBuildDirectory(const char* pDir) {
    tam::store::setBuildDirectory(pDir ? std::string(pDir) : std::string());
    return store_E_None;
}

}  // extern "C"

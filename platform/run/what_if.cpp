// SPDX-License-Identifier: Apache-2.0
#include "platform/run/what_if.h"

#include <string.h>  // memrchr
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/run_policy.h"
#include "platform/sys_calls.h"

namespace tam_platform {

namespace {

// Paths are split into their directory, numbered once, and their name, kept
// in an arena; the table holds entry numbers, open addressing.
struct Entry {
    uint32_t nDir;
    uint32_t nName;                // where in the arena
    uint32_t nSizeLow, nSizeHigh;  // 20 bytes an entry, not 24 with a 64-bit member
    uint16_t nMode;
    uint8_t nNameLen;  // a name has NAME_MAX bytes at most
    Seen eKind : 7;
    bool bMade : 1;
    uint64_t Size() const { return uint64_t(nSizeHigh) << 32 | nSizeLow; }
    void SetSize(uint64_t n) {
        nSizeLow = uint32_t(n);
        nSizeHigh = uint32_t(n >> 32);
    }
};
static_assert(sizeof(Entry) == 20);

// Directory texts hashed as views, so that a look-up makes no string.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view a) const { return std::hash<std::string_view>()(a); }
};

// Entries and names are kept in blocks that never move: a run of a hundred
// thousand files grows them block by block, without the moment at which a
// vector that doubles holds its old and its new storage at once.
constexpr uint32_t kEntryBits = 12;  // 4096 entries a block
constexpr uint32_t kNameBlock = uint32_t(1) << 18;

struct Overlay {
    std::unordered_map<std::string, uint32_t, TextHash, std::equal_to<>> aDirs;
    std::vector<std::unique_ptr<char[]>> aNameBlocks;
    uint32_t nNameUsed = kNameBlock;  // in the last block
    std::vector<std::unique_ptr<Entry[]>> aEntryBlocks;
    uint32_t nEntries = 0;
    std::vector<uint32_t> aSlots;  // entry number + 1; 0 is free

    // The directories looked in last, as a copy looks in its source's
    // directory, its target's and the one above that, file after file:
    // each one's number (-1: none) and whether the run would have made it.
    // Kept up by every change.
    struct Recent {
        bool bKnown = false;
        std::string aDir;
        int64_t nDir = -1;
        bool bMade = false;
    };
    Recent aRecent[4];
    unsigned nNextRecent = 0;

    Entry& At(uint32_t n) { return aEntryBlocks[n >> kEntryBits][n & ((1u << kEntryBits) - 1)]; }
    const Entry& At(uint32_t n) const {
        return aEntryBlocks[n >> kEntryBits][n & ((1u << kEntryBits) - 1)];
    }
    std::string_view NameOf(const Entry& r) const {
        return {aNameBlocks[r.nName / kNameBlock].get() + r.nName % kNameBlock, r.nNameLen};
    }
    uint32_t StoreName(std::string_view aName) {
        if (nNameUsed + aName.size() > kNameBlock) {
            aNameBlocks.emplace_back(new char[kNameBlock]);
            nNameUsed = 0;
        }
        const uint32_t nAt = uint32_t(aNameBlocks.size() - 1) * kNameBlock + nNameUsed;
        std::memcpy(aNameBlocks.back().get() + nNameUsed, aName.data(), aName.size());
        nNameUsed += uint32_t(aName.size());
        return nAt;
    }
    uint32_t AddEntry(const Entry& r) {
        if ((nEntries & ((1u << kEntryBits) - 1)) == 0)
            aEntryBlocks.emplace_back(new Entry[size_t(1) << kEntryBits]);
        At(nEntries) = r;
        return nEntries++;
    }

    static uint64_t Hash(uint32_t nDir, std::string_view aName) {
        uint64_t h = 1469598103934665603ull ^ nDir;
        for (char c : aName) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return h;
    }

    // The slot for (nDir, aName): where it is, or the free one it would take.
    size_t Slot(uint32_t nDir, std::string_view aName) const {
        const size_t nMask = aSlots.size() - 1;
        for (size_t i = Hash(nDir, aName) & nMask;; i = (i + 1) & nMask) {
            const uint32_t n = aSlots[i];
            if (n == 0) return i;
            const Entry& r = At(n - 1);
            if (r.nDir == nDir && NameOf(r) == aName) return i;
        }
    }
    void Grow() {
        std::vector<uint32_t> aOld(aSlots.empty() ? 1024 : aSlots.size() * 2, 0);
        aOld.swap(aSlots);
        aOld.clear();
        aOld.shrink_to_fit();
        for (uint32_t n = 0; n < nEntries; ++n) aSlots[Slot(At(n).nDir, NameOf(At(n)))] = n + 1;
    }
    // The entry of aName in the directory numbered nDir, or null.
    const Entry* Find(uint32_t nDir, std::string_view aName) const {
        const uint32_t n = aSlots[Slot(nDir, aName)];
        return n == 0 ? nullptr : &At(n - 1);
    }
};

Overlay* pOverlay = nullptr;

void Split(std::string_view aPath, std::string_view& rDir, std::string_view& rName) {
    const void* p = aPath.empty() ? nullptr : memrchr(aPath.data(), '/', aPath.size());
    if (!p) {
        rDir = ".";
        rName = aPath;
        return;
    }
    const size_t n = size_t(static_cast<const char*>(p) - aPath.data());
    rDir = n == 0 ? std::string_view("/") : aPath.substr(0, n);
    rName = aPath.substr(n + 1);
}

// The entry of aPath, or null.
const Entry* FindEntry(const Overlay& r, std::string_view aPath) {
    std::string_view aDir, aName;
    Split(aPath, aDir, aName);
    const auto it = r.aDirs.find(aDir);
    return it == r.aDirs.end() ? nullptr : r.Find(it->second, aName);
}

// What the overlay knows of the directory aDir, from the recent ones when
// it is one of them.
const Overlay::Recent& LookAtDir(Overlay& r, std::string_view aDir) {
    for (const Overlay::Recent& rRecent : r.aRecent)
        if (rRecent.bKnown && rRecent.aDir == aDir) return rRecent;
    Overlay::Recent& rNew = r.aRecent[r.nNextRecent];
    r.nNextRecent = (r.nNextRecent + 1) % (sizeof r.aRecent / sizeof r.aRecent[0]);
    const auto it = r.aDirs.find(aDir);
    rNew.nDir = it == r.aDirs.end() ? -1 : int64_t(it->second);
    const Entry* pDir = FindEntry(r, aDir);
    rNew.bMade = pDir && pDir->eKind == Seen::kDir && pDir->bMade;
    rNew.aDir.assign(aDir);
    rNew.bKnown = true;
    return rNew;
}

}  // namespace

bool OverlayFind(std::string_view aPath, OverlayView& rView) {
    if (!pOverlay || !IsWhatIfMode() || pOverlay->nEntries == 0) return false;
    Overlay& r = *pOverlay;
    std::string_view aDir, aName;
    Split(aPath, aDir, aName);
    if (aName.empty() || aName == "." || aName == "..") {
        const Entry* p = FindEntry(r, aPath);
        if (!p) return false;
        rView = OverlayView{p->eKind, p->Size(), p->nMode, p->bMade};
        return true;
    }
    const Overlay::Recent& rDir = LookAtDir(r, aDir);
    if (rDir.nDir >= 0) {
        if (const Entry* p = r.Find(uint32_t(rDir.nDir), aName)) {
            rView = OverlayView{p->eKind, p->Size(), p->nMode, p->bMade};
            return true;
        }
    }
    // In a directory the run would have made, only what it put there is.
    if (!rDir.bMade) return false;
    rView = OverlayView{Seen::kGone, 0, 0, false};
    return true;
}

bool OverlayExists(std::string_view aPath) {
    OverlayView aView;
    if (OverlayFind(aPath, aView)) return aView.eKind != Seen::kGone;
    struct stat aSt {};
    return tam::os::stat(std::string(aPath).c_str(), &aSt) == 0;
}

namespace {

// The last look of what-if mode (see LastLook).
struct Look {
    bool bValid = false;
    std::string aPath;
    struct stat aSt {};
    int nError = 0;
};
Look aLastLook;

}  // namespace

bool LastLook(std::string_view aPath, struct stat& rSt, int& rError) {
    if (!aLastLook.bValid || !IsWhatIfMode() || aLastLook.aPath != aPath) return false;
    rSt = aLastLook.aSt;
    rError = aLastLook.nError;
    return true;
}

void NoteLook(std::string_view aPath, const struct stat& rSt, int nError) {
    if (!IsWhatIfMode()) return;
    try {
        aLastLook.aPath.assign(aPath);
    } catch (...) {
        aLastLook.bValid = false;
        return;
    }
    aLastLook.aSt = rSt;
    aLastLook.nError = nError;
    aLastLook.bValid = true;
}

void OverlayPut(std::string_view aPath, Seen eKind, uint64_t nSize, uint32_t nMode, bool bMade) {
    aLastLook.bValid = false;
    std::string_view aDir, aName;
    Split(aPath, aDir, aName);
    // No file system takes a longer name: a real run could not make it.
    if (aName.size() > UINT8_MAX) return;
    if (!pOverlay) pOverlay = new Overlay();
    Overlay& r = *pOverlay;
    auto it = r.aDirs.find(aDir);
    if (it == r.aDirs.end())
        it = r.aDirs.emplace(std::string(aDir), static_cast<uint32_t>(r.aDirs.size())).first;
    // The directory the entry is in now has a number; a directory that is
    // the entry itself may be made or not now.
    for (Overlay::Recent& rRecent : r.aRecent) {
        if (!rRecent.bKnown) continue;
        if (rRecent.aDir == aDir) rRecent.nDir = it->second;
        if (rRecent.aDir == aPath) rRecent.bKnown = false;
    }
    if ((size_t(r.nEntries) + 1) * 2 > r.aSlots.size()) r.Grow();
    const size_t nSlot = r.Slot(it->second, aName);
    if (r.aSlots[nSlot] == 0) {
        const uint32_t nName = r.StoreName(aName);
        Entry aNew{};
        aNew.nDir = it->second;
        aNew.nName = nName;
        aNew.nNameLen = static_cast<uint8_t>(aName.size());
        r.aSlots[nSlot] = r.AddEntry(aNew) + 1;
    }
    Entry& rEntry = r.At(r.aSlots[nSlot] - 1);
    rEntry.eKind = eKind;
    rEntry.SetSize(nSize);
    rEntry.nMode = static_cast<uint16_t>(nMode & 07777);
    rEntry.bMade = eKind == Seen::kDir && bMade;
}

namespace {
void (*pfAlsoClear)() = nullptr;
}  // namespace

void OnOverlayClear(void (*pfDrop)()) {
    pfAlsoClear = pfDrop;
}

void OverlayClear() {
    delete pOverlay;
    pOverlay = nullptr;
    aLastLook = Look();
    if (pfAlsoClear) pfAlsoClear();
}

}  // namespace tam_platform

/*
 * Keeps an in-memory record of what a what-if run did to each path and answers lookups from it
 * before the disk is asked. OverlayPut creates the one shared Overlay on first use, and
 * OverlayClear frees it. Storing and finding split a path the same way and compare plain text, so
 * both need the same spelling of it. Entries are added or overwritten, not erased one by one; a
 * removal is stored as kGone.
 */
#include "platform/what_if.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/run_policy.h"

namespace tam_platform {

namespace {

// Paths are split into their directory, numbered once, and their name, kept
// in one arena; the table holds entry numbers, open addressing.
struct Entry {
    uint32_t nDir;
    uint32_t nName;  // offset in aNames
    uint64_t nSize;
    uint16_t nNameLen;
    uint16_t nMode;
    Seen eKind;
};

struct Overlay {
    std::unordered_map<std::string, uint32_t> aDirs;
    std::string aNames;
    std::vector<Entry> aEntries;
    std::vector<uint32_t> aSlots;  // entry number + 1; 0 is free

    static uint64_t Hash(uint32_t nDir, std::string_view aName) {
        uint64_t h = 1469598103934665603ull ^ nDir;
        for (char c : aName) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        return h;
    }
    std::string_view NameOf(const Entry& r) const { return {aNames.data() + r.nName, r.nNameLen}; }

    // The slot for (nDir, aName): where it is, or the free one it would take.
    size_t Slot(uint32_t nDir, std::string_view aName) const {
        // The mask works because the table size is a power of two: 1024, then doubled. The probe
        // ends because OverlayPut keeps at least half the slots free.
        const size_t nMask = aSlots.size() - 1;
        for (size_t i = Hash(nDir, aName) & nMask;; i = (i + 1) & nMask) {
            const uint32_t n = aSlots[i];
            if (n == 0) return i;
            const Entry& r = aEntries[n - 1];
            if (r.nDir == nDir && NameOf(r) == aName) return i;
        }
    }
    void Grow() {
        std::vector<uint32_t> aOld(aSlots.empty() ? 1024 : aSlots.size() * 2, 0);
        // After the swap aSlots is the larger, zeroed table; it is refilled from aEntries, so the
        // old slots are not read.
        aOld.swap(aSlots);
        for (uint32_t n = 0; n < aEntries.size(); ++n)
            aSlots[Slot(aEntries[n].nDir, NameOf(aEntries[n]))] = n + 1;
    }
};

Overlay* pOverlay = nullptr;

void Split(std::string_view aPath, std::string_view& rDir, std::string_view& rName) {
    const size_t n = aPath.rfind('/');
    if (n == std::string_view::npos) {
        rDir = ".";
        rName = aPath;
    } else {
        // "/etc" gives "/" and "etc"; "a/b" gives "a" and "b".
        rDir = n == 0 ? std::string_view("/") : aPath.substr(0, n);
        rName = aPath.substr(n + 1);
    }
}

}  // namespace

bool OverlayFind(std::string_view aPath, OverlayView& rView) {
    // With an entry present aSlots has been allocated, which Slot needs for its mask.
    if (!pOverlay || !IsWhatIfMode() || pOverlay->aEntries.empty()) return false;
    std::string_view aDir, aName;
    Split(aPath, aDir, aName);
    const auto it = pOverlay->aDirs.find(std::string(aDir));
    if (it == pOverlay->aDirs.end()) return false;
    const uint32_t n = pOverlay->aSlots[pOverlay->Slot(it->second, aName)];
    if (n == 0) return false;
    const Entry& r = pOverlay->aEntries[n - 1];
    rView.eKind = r.eKind;
    rView.nSize = r.nSize;
    rView.nMode = r.nMode;
    return true;
}

bool OverlayExists(std::string_view aPath) {
    OverlayView aView;
    // kGone answers false even while the file still stands on the disk.
    if (OverlayFind(aPath, aView)) return aView.eKind != Seen::kGone;
    struct stat aSt {};
    return stat(std::string(aPath).c_str(), &aSt) == 0;
}

void OverlayPut(std::string_view aPath, Seen eKind, uint64_t nSize, uint32_t nMode) {
    // Without a slash, npos + 1 wraps to 0 and the whole path counts as the name. A longer name
    // would not fit nNameLen and is not recorded.
    if (aPath.size() - std::min(aPath.size(), aPath.rfind('/') + 1) > UINT16_MAX) return;
    if (!pOverlay) pOverlay = new Overlay();
    Overlay& r = *pOverlay;
    std::string_view aDir, aName;
    Split(aPath, aDir, aName);
    const auto [it, bNew] =
        r.aDirs.try_emplace(std::string(aDir), static_cast<uint32_t>(r.aDirs.size()));
    (void)bNew;
    // Must precede Slot, as growing moves every slot. With 1024 slots, the 513th entry triggers
    // it: 513 * 2 > 1024.
    if ((r.aEntries.size() + 1) * 2 > r.aSlots.size()) r.Grow();
    const size_t nSlot = r.Slot(it->second, aName);
    if (r.aSlots[nSlot] == 0) {
        // The name's offset is the arena's size before the append below.
        r.aEntries.push_back({it->second, static_cast<uint32_t>(r.aNames.size()), 0,
                              static_cast<uint16_t>(aName.size()), 0, eKind});
        r.aNames.append(aName);
        r.aSlots[nSlot] = static_cast<uint32_t>(r.aEntries.size());
    }
    Entry& rEntry = r.aEntries[r.aSlots[nSlot] - 1];
    rEntry.eKind = eKind;
    rEntry.nSize = nSize;
    rEntry.nMode = static_cast<uint16_t>(nMode & 07777);
}

void OverlayClear() {
    delete pOverlay;
    pOverlay = nullptr;
}

}  // namespace tam_platform

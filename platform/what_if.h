// The what-if overlay: what a run in what-if mode (see run_policy.h) would
// have made, so that the run's later checks see it as a real run would see
// the disk. Internal to the runtime library; used only while the mode is on.
//
// Compact by design: one entry per path (the name once, its directory as a
// number), about 50 bytes for a file of a typical name, so 100,000 files
// cost some 5 MiB.
#ifndef TAM_PLATFORM_WHAT_IF_H
#define TAM_PLATFORM_WHAT_IF_H

#include <cstdint>
#include <string_view>

namespace tam_platform {

enum class Seen : uint8_t { kFile, kDir, kGone };

struct OverlayView {
    Seen eKind = Seen::kFile;
    uint64_t nSize = 0;
    uint32_t nMode = 0;  // permission bits
};

// What the overlay holds for aPath (a DirEntry's text); false when it holds
// nothing and the disk answers. Always false outside what-if mode.
bool OverlayFind(std::string_view aPath, OverlayView& rView);
// Whether something stands at aPath for the run: the overlay's answer, or
// the disk's (links followed).
bool OverlayExists(std::string_view aPath);
// Records what the run would have made, changed or removed at aPath.
void OverlayPut(std::string_view aPath, Seen eKind, uint64_t nSize, uint32_t nMode);
// Forgets everything.
void OverlayClear();

}  // namespace tam_platform

#endif

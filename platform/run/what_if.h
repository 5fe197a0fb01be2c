// SPDX-License-Identifier: Apache-2.0
// The what-if overlay: what a run in what-if mode (see run_policy.h) would
// have made, so that the run's later checks see it as a real run would see
// the disk. Internal to the runtime library; used only while the mode is on.
//
// Compact by design: one entry per path (the name once, its directory as a
// number), about 50 bytes for a file of a typical name, so 100,000 files
// cost some 5 MiB.
#ifndef TAM_PLATFORM_RUN_WHAT_IF_H
#define TAM_PLATFORM_RUN_WHAT_IF_H

#include <sys/stat.h>

#include <cstdint>
#include <string_view>

namespace tam_platform {

enum class Seen : uint8_t { kFile, kDir, kGone };

struct OverlayView {
    Seen eKind = Seen::kFile;
    uint64_t nSize = 0;
    uint32_t nMode = 0;  // permission bits
    // A directory the run would have made where none was: it holds what
    // the run would have put there, nothing else.
    bool bMade = false;
};

// What the overlay holds for aPath (a DirEntry's text); false when it holds
// nothing and the disk answers. Always false outside what-if mode. Inside
// a directory the run would have made, what the overlay does not hold is
// not there (kGone): the disk is not asked.
bool OverlayFind(std::string_view aPath, OverlayView& rView);
// Whether something stands at aPath for the run: the overlay's answer, or
// the disk's (links followed).
bool OverlayExists(std::string_view aPath);
// Records what the run would have made, changed or removed at aPath;
// bMade for a directory made where none was.
void OverlayPut(std::string_view aPath, Seen eKind, uint64_t nSize, uint32_t nMode,
                bool bMade = false);
// Forgets everything, and what OnOverlayClear named with it.
void OverlayClear();
// What else is kept for one what-if run goes with the overlay: pfDrop is
// called by every OverlayClear from now on (one such function; the room
// that keeps it registers it).
void OnOverlayClear(void (*pfDrop)());

// What-if mode looks at a file once for the questions asked of it in a row:
// the walk asks for an entry's status, then for its size and date, and the
// copier whether it could be read, one right after the other. The status
// of the path last looked up by the disk (links followed) is remembered,
// with the errno of a look that failed, until another path is looked up,
// the overlay changes or the mode is switched; outside what-if mode nothing
// is. LastLook is true, with the status or nError, when aPath is that path.
bool LastLook(std::string_view aPath, struct stat& rSt, int& rError);
void NoteLook(std::string_view aPath, const struct stat& rSt, int nError);

}  // namespace tam_platform

#endif

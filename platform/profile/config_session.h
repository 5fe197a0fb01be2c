// SPDX-License-Identifier: Apache-2.0
// The documents that Config objects share while a Config::Session lives on
// the thread (see config.h), and the hook by which the runtime's other
// writers save a profile's pending changes before they replace or delete
// the file. Internal to the runtime library.
#ifndef TAM_PLATFORM_PROFILE_CONFIG_SESSION_H
#define TAM_PLATFORM_PROFILE_CONFIG_SESSION_H

#include <memory>
#include <string>
#include <string_view>

#include "platform/config.h"
#include "platform/profile/config_doc.h"

namespace tam_platform {

// One file of the session: its shared document and who works on the file.
struct ConfigSessionEntry {
    std::string aKey;                 // the file's resolved path
    std::shared_ptr<ConfigDoc> pDoc;  // null when it must be read again
    int nHolders = 0;                 // living Configs that work on pDoc
    int nOthers = 0;                  // living Configs on the file with a document of their own
    bool bActive = true;              // false once the session has ended
};

struct ConfigOpening {
    std::shared_ptr<ConfigDoc> pDoc;
    std::shared_ptr<ConfigSessionEntry> pEntry;  // null outside a session
    bool bShared = false;                        // pDoc is the session's
};

// The document for a new Config on rFileName: the session's one when the
// file has no other living Config, otherwise (and outside a session) one of
// its own, read after the session's pending changes of the file were saved.
ConfigOpening OpenConfigDoc(const String& rFileName);
// A Config that worked on the session's document is gone.
void ReleaseConfigDoc(ConfigSessionEntry& rEntry);
// Saves the session's document of rEntry when no living Config works on it:
// its changes are those a Config without a session would have saved by now.
void SaveIdleConfigDoc(ConfigSessionEntry& rEntry);
// The file at rPath is about to be replaced or deleted: pending changes of
// a profile of that name that no living Config holds are saved first, so
// that what replaces it wins, as it would without a session.
void SaveProfileBeforeReplacing(std::string_view aPath);

}  // namespace tam_platform

#endif

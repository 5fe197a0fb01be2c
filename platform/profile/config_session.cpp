// SPDX-License-Identifier: Apache-2.0
#include "platform/profile/config_session.h"

#include <cstdlib>
#include <vector>

#include "platform/dir_entry.h"
#include "platform/sys_calls.h"

namespace tam_platform {

namespace {

struct SessionState {
    int nDepth = 0;
    std::vector<std::shared_ptr<ConfigSessionEntry>> aEntries;  // in the order first opened
    // The documents the last session only read, kept for the next session,
    // which takes one while its file is still what was read: a host calls
    // the plug-in's entry points one after the other, and each opens the
    // same source profile afresh.
    std::vector<std::pair<std::string, std::shared_ptr<ConfigDoc>>> aKept;
};

thread_local SessionState aSession;

// The path of the file with links and "." and ".." resolved, so that two
// spellings of one file find one document; for a file that does not exist
// yet, its resolved directory and its name.
std::string KeyOf(const std::string& rPath, int nDepth = 0) {
    if (char* pReal = tam::os::realpath(rPath.c_str(), nullptr)) {
        std::string aReal(pReal);
        std::free(pReal);
        return aReal;
    }
    const DirEntry aEntry{std::string_view(rPath)};
    const DirEntry aDir = aEntry.GetPath();
    // The working directory may be gone: its ".." climbs for ever.
    if (aDir.Text() == aEntry.Text() || nDepth > 255) return aEntry.Text();
    std::string aKey = KeyOf(aDir.Text(), nDepth + 1);
    if (aKey.empty() || aKey.back() != '/') aKey += '/';
    aKey.append(aEntry.Name());
    return aKey;
}

std::string_view BaseName(std::string_view a) {
    while (a.size() > 1 && a.back() == '/') a.remove_suffix(1);
    const size_t n = a.rfind('/');
    return n == std::string_view::npos ? a : a.substr(n + 1);
}

}  // namespace

ConfigOpening OpenConfigDoc(const String& rFileName) {
    SessionState& rSession = aSession;
    if (rSession.nDepth == 0) return {std::make_shared<ConfigDoc>(rFileName), nullptr, false};

    std::string aKey = KeyOf(rFileName.ToStd());
    std::shared_ptr<ConfigSessionEntry> pEntry;
    for (const auto& p : rSession.aEntries)
        if (p->aKey == aKey) pEntry = p;
    if (!pEntry) {
        pEntry = std::make_shared<ConfigSessionEntry>();
        pEntry->aKey = std::move(aKey);
        for (auto it = rSession.aKept.begin(); it != rSession.aKept.end(); ++it) {
            if (it->first != pEntry->aKey) continue;
            // Taken as it was read, unless the file changed since.
            if (FileIdentity::Of(pEntry->aKey) == it->second->Identity())
                pEntry->pDoc = std::move(it->second);
            rSession.aKept.erase(it);
            break;
        }
        rSession.aEntries.push_back(pEntry);
    } else if (pEntry->nHolders > 0 || pEntry->nOthers > 0) {
        // Another Config is open on the file: this one reads the file as it
        // would be without a session, and saves on its own.
        if (pEntry->pDoc) pEntry->pDoc->Save();
        ++pEntry->nOthers;
        return {std::make_shared<ConfigDoc>(rFileName), pEntry, false};
    } else if (pEntry->pDoc && !pEntry->pDoc->IsModified() &&
               !(FileIdentity::Of(pEntry->aKey) == pEntry->pDoc->Identity())) {
        pEntry->pDoc.reset();  // changed on disk since: read again
    }
    if (pEntry->pDoc)
        pEntry->pDoc->Reread();
    else
        pEntry->pDoc = std::make_shared<ConfigDoc>(rFileName);
    ++pEntry->nHolders;
    return {pEntry->pDoc, pEntry, true};
}

void ReleaseConfigDoc(ConfigSessionEntry& rEntry) {
    // What was written to a file that cannot be read is lost, as it would
    // be without a session, and told as a save that failed (the save
    // refuses it); the next Config reads the file again.
    if (--rEntry.nHolders == 0 && rEntry.pDoc && rEntry.pDoc->IsUnreadable()) {
        try {
            rEntry.pDoc->Save();
        } catch (...) {
        }
        rEntry.pDoc.reset();
    }
}

void SaveIdleConfigDoc(ConfigSessionEntry& rEntry) {
    if (rEntry.bActive && rEntry.nHolders == 0 && rEntry.pDoc) rEntry.pDoc->Save();
}

void SaveProfileBeforeReplacing(std::string_view aPath) {
    SessionState& rSession = aSession;
    if (rSession.nDepth == 0) return;
    // By name only: saving a document early costs a write, never a change,
    // and saves the comparison of resolved paths for every copied file.
    const std::string_view aName = BaseName(aPath);
    for (const auto& p : rSession.aEntries) {
        if (!p->pDoc || !p->pDoc->IsModified()) continue;
        if (BaseName(p->aKey) == aName || BaseName(p->pDoc->FileName().View()) == aName)
            SaveIdleConfigDoc(*p);
    }
}

}  // namespace tam_platform

Config::Session::Session() {
    ++tam_platform::aSession.nDepth;
}

Config::Session::~Session() {
    tam_platform::SessionState& rSession = tam_platform::aSession;
    if (--rSession.nDepth > 0) return;
    // The session is over before its saves start, so that what a listener
    // does meanwhile finds none.
    auto aEntries = std::move(rSession.aEntries);
    rSession.aEntries.clear();
    rSession.aKept.clear();
    for (const auto& p : aEntries) {
        // A Config still open on the document saves it itself, as it would
        // without a session. A save that throws (out of memory) fails like
        // any other: the old file stays, and the other documents are saved.
        try {
            if (p->nHolders == 0 && p->pDoc && !p->pDoc->IsModified()) {
                // A file read and never written: kept for the next session.
                if (p->pDoc->IsPlainRead()) rSession.aKept.emplace_back(p->aKey, p->pDoc);
            } else if (p->nHolders == 0 && p->pDoc) {
                p->pDoc->Save();
            }
        } catch (...) {
        }
        p->bActive = false;
    }
}

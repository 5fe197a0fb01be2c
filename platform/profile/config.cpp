// SPDX-License-Identifier: Apache-2.0
#include "platform/config.h"

#include <algorithm>
#include <string_view>

#include "platform/change_listener.h"
#include "platform/dir_entry.h"
#include "platform/profile/config_doc.h"
#include "platform/profile/config_session.h"
#include "platform/run_policy.h"

namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Parsing trims names, so " key" would be read back as "key" and no longer be found as written.
bool HasBlankEnds(std::string_view a) {
    return !a.empty() && (IsBlank(a.front()) || IsBlank(a.back()));
}

// An entry is one line: a value "a\n[x]" would end it early and open a group x.
bool HasLineBreak(std::string_view a) {
    return a.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// aSel holds line numbers of the document for the group aGroup, so the two must change together.
struct Config::Impl {
    String aFileName;
    String aGroup;
    tam_platform::ConfigOpening aOpening;
    tam_platform::ConfigDoc::Selection aSel;

    tam_platform::ConfigDoc& Doc() { return *aOpening.pDoc; }
    // The document is the session's, which saves it.
    bool InSession() const { return aOpening.bShared && aOpening.pEntry->bActive; }
    bool Save();
};

bool Config::Impl::Save() {
    tam_platform::ConfigDoc& rDoc = Doc();
    if (!InSession() && rDoc.IsModified()) {
        // Changes that a Config closed before this one left in the session
        // were on disk by now without one, and this save replaces them.
        if (aOpening.pEntry)
            tam_platform::SaveIdleConfigDoc(*aOpening.pEntry);
        else
            tam_platform::SaveProfileBeforeReplacing(aFileName.View());
    }
    return rDoc.Save();
}

Config::Config(const String& rFileName) : pImpl(std::make_unique<Impl>()) {
    pImpl->aFileName = rFileName;
    pImpl->aOpening = tam_platform::OpenConfigDoc(rFileName);
    // Starts with the keys before the first group line; they can be read, but WriteKey refuses
    // until SetGroup names a group.
    pImpl->Doc().Select(std::string_view(), pImpl->aSel);
}

Config::~Config() {
    Impl& r = *pImpl;
    if (r.InSession()) {
        tam_platform::ReleaseConfigDoc(*r.aOpening.pEntry);
        return;
    }
    // A save that fails, for want of memory as much as of disk, loses the
    // changes and leaves the old file; a destructor must not throw.
    try {
        r.Save();
    } catch (...) {
    }
    // Done after the save, which still uses the entry.
    if (r.aOpening.pEntry && !r.aOpening.bShared) --r.aOpening.pEntry->nOthers;
}

const String& Config::GetFileName() const {
    return pImpl->aFileName;
}

void Config::SetGroup(const String& rGroup) {
    pImpl->aGroup = rGroup;
    // A group the file lacks selects no keys and is no error; the first WriteKey then adds its
    // group line at the end.
    pImpl->Doc().Select(rGroup.View(), pImpl->aSel);
}

const String& Config::GetGroup() const {
    return pImpl->aGroup;
}

bool Config::HasGroup(const String& rGroup) const {
    return pImpl->Doc().HasGroup(rGroup.View());
}

uint16_t Config::GetKeyCount() const {
    // Held at 65535: a bare cast would turn 70000 keys into 4464.
    return static_cast<uint16_t>(std::min<size_t>(pImpl->aSel.aKeys.size(), 0xFFFF));
}

String Config::GetKeyName(uint16_t nKey) const {
    if (nKey >= pImpl->aSel.aKeys.size()) return String();
    return String(pImpl->Doc().Name(pImpl->aSel.aKeys[nKey]));
}

String Config::ReadKey(uint16_t nKey) const {
    if (nKey >= pImpl->aSel.aKeys.size()) return String();
    return String(pImpl->Doc().Value(pImpl->aSel.aKeys[nKey]));
}

String Config::ReadKey(const String& rKey) const {
    return ReadKey(rKey, String());
}

String Config::ReadKey(const String& rKey, const String& rDefault) const {
    // Letter case is ignored and the first of several equal keys wins. The search may fill the
    // index in aSel, even from this const method.
    const uint32_t n = pImpl->Doc().Find(pImpl->aSel, rKey.View());
    if (n == tam_platform::ConfigDoc::kNone) return rDefault;
    return String(pImpl->Doc().Value(n));
}

bool Config::WriteKey(const String& rKey, const String& rValue) {
    Impl& r = *pImpl;
    std::string_view aKey = rKey.View(), aValue = rValue.View(), aGroup = r.aGroup.View();
    // Refuses what would read back as something else: key "a=b" with value "c" becomes key "a"
    // with value "b=c", and a leading '[', ';' or '#' makes a group line or a comment.
    if (aKey.empty() || HasBlankEnds(aKey) || aKey.find('=') != std::string_view::npos ||
        HasLineBreak(aKey) || aKey[0] == '[' || aKey[0] == ';' || aKey[0] == '#' ||
        HasLineBreak(aValue))
        return false;
    // A group "a]b" would read back as "a", and the group "" has no group line to write a key
    // under.
    if (aGroup.empty() || aGroup.find(']') != std::string_view::npos || HasLineBreak(aGroup) ||
        HasBlankEnds(aGroup))
        return false;
    if (IsSkipPlacedMode()) {
        // An entry an earlier run of this migration wrote, untouched since,
        // stays: merged again, a path list would hold its paths twice.
        const uint32_t n = r.Doc().Find(r.aSel, aKey);
        ChangeListener* pListener = GetChangeListener();
        if (n != tam_platform::ConfigDoc::kNone && pListener) {
            try {
                if (pListener->IsAlreadyWritten(DirEntry(r.Doc().FileName()).Text(),
                                                std::string(aGroup), std::string(aKey),
                                                std::string(r.Doc().Value(n))))
                    return true;
            } catch (...) {
                // In doubt, write.
            }
        }
    }
    // A value equal to the present one leaves the document unmodified, so it causes no save.
    r.Doc().WriteKey(r.aSel, aGroup, aKey, aValue);
    return true;
}

bool Config::DeleteKey(const String& rKey) {
    // Selects the group again, so the numbers of later keys move down by one; a second key of the
    // same name then comes to light.
    return pImpl->Doc().DeleteKey(pImpl->aSel, pImpl->aGroup.View(), rKey.View());
}

const ReadFailure& Config::GetReadFailure() const {
    return pImpl->Doc().GetReadFailure();
}

bool Config::Flush() {
    try {
        // When the document's save returns false, the changes stay pending, and a later Flush or
        // the destructor tries again.
        return pImpl->Save();
    } catch (...) {
        return false;
    }
}

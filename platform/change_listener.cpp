#include "platform/change_listener.h"

namespace {
ChangeListener* pCurrent = nullptr;
}

ChangeListener::~ChangeListener() = default;
void ChangeListener::OnCopyProgress(uint64_t, uint64_t) {}
void ChangeListener::OnFileCopied(const std::string&, const std::string&, uint64_t, bool) {}
void ChangeListener::OnDirectoryCreated(const std::string&) {}
void ChangeListener::OnProfileEntryWritten(const std::string&, const std::string&,
                                           const std::string&, const std::optional<std::string>&,
                                           const std::string&) {}

void SetChangeListener(ChangeListener* pListener) {
    pCurrent = pListener;
}
ChangeListener* GetChangeListener() {
    return pCurrent;
}

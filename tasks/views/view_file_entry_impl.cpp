// SPDX-License-Identifier: Apache-2.0
#include "tasks/views/view_file_entry_impl.h"

ViewFileEntry_Impl::ViewFileEntry_Impl(const String& rViewPath, const String& rViewInfo)
    : aViewPath(rViewPath), aViewInfo(rViewInfo) {}

// Entries with the same path but different info are unequal.
bool operator==(const ViewFileEntry_Impl& rA, const ViewFileEntry_Impl& rB) {
    return rA.aViewPath == rB.aViewPath && rA.aViewInfo == rB.aViewInfo;
}

// SPDX-License-Identifier: Apache-2.0
// ViewFileEntry_Impl: one entry of a views list, the view file's path and a
// second string that is kept and written back unchanged.
#ifndef TAM_TASKS_VIEWS_VIEW_FILE_ENTRY_IMPL_H
#define TAM_TASKS_VIEWS_VIEW_FILE_ENTRY_IMPL_H

#include "platform/string.h"

class ViewFileEntry_Impl {
public:
    explicit ViewFileEntry_Impl(const String& rViewPath, const String& rViewInfo = String());

    String aViewPath;  // full path, in the stored path style
    String aViewInfo;
};

bool operator==(const ViewFileEntry_Impl& rA, const ViewFileEntry_Impl& rB);

#endif

// SPDX-License-Identifier: Apache-2.0
// KelvaneConfigFile_Impl: the views list in the ".Views" stream of a root
// storage file (layout: docs/storage-format.md). A local object for one
// read or one write.
#ifndef TAM_TASKS_VIEWS_KELVANE_CONFIG_FILE_IMPL_H
#define TAM_TASKS_VIEWS_KELVANE_CONFIG_FILE_IMPL_H

#include <list>

#include "platform/string.h"
#include "tasks/views/view_file_entry_impl.h"

class KelvaneConfigFile_Impl {
public:
    // rFilePath: the storage file's full path.
    explicit KelvaneConfigFile_Impl(const String& rFilePath);

    // The entries whose view file exists, in stream order. Read from the file
    // while the list is empty; a missing or unreadable file, or a damaged
    // stream, gives what could be read (reading stops at the stream's end
    // whatever count the stream promises).
    const std::list<ViewFileEntry_Impl>& getViews();
    void setViews(const std::list<ViewFileEntry_Impl>& rViews) { aViews = rViews; }

    // Writes the list into a new storage file. False for an empty path, a
    // file that exists (never written into) or a failed open; true, creating
    // nothing, for an empty list. The file appears complete or not at all.
    bool flush();

private:
    std::list<ViewFileEntry_Impl> aViews;
    String aFilePath;
};

#endif

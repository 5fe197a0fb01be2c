// FileCopier: copies the content of one file onto another.
//
// The copy is written into a temporary file beside the target and renamed
// over the target only when it is complete, so a failed copy leaves the old
// target as it was and no partial file. The copy keeps the source's
// modification time and permission bits. A target that is a symbolic link is
// replaced by the copy, never written through.
#ifndef TAM_PLATFORM_FILE_COPIER_H
#define TAM_PLATFORM_FILE_COPIER_H

#include "platform/dir_entry.h"
#include "platform/export.h"

class TAM_PLATFORM_API FileCopier {
public:
    FileCopier(const DirEntry& rSource, const DirEntry& rTarget);

    // Copies; 0 on success, otherwise the errno of the step that failed.
    // The source must be a regular file (or a link to one); the target's
    // directory must exist.
    FSysError Execute(FSysAction nActions = 0);

private:
    DirEntry aSource;
    DirEntry aTarget;
};

#endif

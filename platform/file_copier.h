// FileCopier: copies the content of one file onto another.
//
// The copy is written into a temporary file beside the target and renamed
// over the target only when it is complete, so a failed copy (unreadable
// source, full disk, missing directory) leaves the old target as it was and
// no partial file; a read-only target is replaced like any other. The copy
// keeps the source's modification time and permission bits, not its owner.
// A target that is a symbolic link is replaced by the copy, never written
// through. The data moves by copy_file_range, or by read and write where the
// kernel cannot copy between the two files. Progress and the finished copy
// are told to the ChangeListener, and a file about to be replaced is offered
// to it first, so that it may keep the old one.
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

// FileCopier: copies the content of one file onto another.
//
// The copy is written into a file without a name in the target's directory
// (or, where the file system cannot make one, a named temporary file beside
// the target) and put in place only when it is complete, replacing the old
// target in one step; so a failed copy (unreadable source, full disk,
// missing directory) leaves the old target as it was and no partial file; a
// read-only target is replaced like any other. The copy keeps the source's
// modification time and permission bits, whatever the umask, not its owner;
// a source is copied as long as it was when it was opened. A target that is
// a symbolic link is replaced by the copy, never written through. The data
// moves by copy_file_range, or by read and write where the kernel cannot
// copy between the two files. Progress and the finished copy are told to
// the ChangeListener, and a file about to be replaced is offered to it
// first, so that it may keep the old one. Entries of a directory held open
// by a listing are
// opened relative to it (see Dir); a path whose text holds a NUL names nothing.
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

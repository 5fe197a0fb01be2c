// SPDX-License-Identifier: Apache-2.0
// Whether two files hold the same bytes: for a task that decides by a
// file's content whether an earlier copy is one of its own, read under the
// run's rules as the runtime reads every file.
#ifndef TAM_PLATFORM_FILE_COMPARE_H
#define TAM_PLATFORM_FILE_COMPARE_H

#include "platform/dir_entry.h"
#include "platform/export.h"

// True when rA and rB are both regular files of the same size and the same
// bytes. Each is opened as the run's policy allows a read (see
// run_policy.h): in a privileged run through no link in the target, and in
// the source only where a link leads to a file inside it; a file that may
// not be read so, or cannot be read at all, is the same as nothing. A file
// that a what-if run would have written or removed is not known byte for
// byte: never the same. Never blocks on a FIFO: only regular files are
// read.
TAM_PLATFORM_API bool HaveSameBytes(const DirEntry& rA, const DirEntry& rB);

#endif

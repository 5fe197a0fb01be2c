// SPDX-License-Identifier: Apache-2.0
// ReadFailure: why something that exists could not be read, in the form a
// task tells it to the listener (ChangeListener::OnNotTransferred).
//
// A file that is not there is no failure: what it would have given is
// simply not transferred, without a word. A file that is there and cannot
// be read, or is not of the kind that is read (a FIFO where a profile
// should stand), is one: the user's data is in it, and it is left out.
#ifndef TAM_PLATFORM_READ_FAILURE_H
#define TAM_PLATFORM_READ_FAILURE_H

#include <sys/types.h>

#include <cerrno>
#include <string>

#include "platform/dir_entry.h"
#include "platform/export.h"

struct TAM_PLATFORM_API ReadFailure {
    // The errno of the step that failed; 0 when no system call failed (an
    // entry of another kind than the one read).
    int nError = 0;
    // In words: the errno's text ("Permission denied"), or the kind
    // ("a FIFO, not a regular file").
    std::string aReason;

    // Whether something failed: false for a file that was read, and for
    // one that does not exist.
    bool Failed() const { return nError != 0 || !aReason.empty(); }
    // Whether the failure is that there is nothing there (ENOENT, a link
    // that leads nowhere).
    bool IsMissing() const { return nError == ENOENT; }

    // The failure of a system call: its errno and the errno's text. ENOENT
    // gives a failure that IsMissing.
    static ReadFailure OfError(int nError);
    // An entry of the kind nMode (st_mode) where a regular file was to be
    // read: no errno, the kind in words.
    static ReadFailure OfKind(mode_t nMode);
    // Anything else, told in words.
    static ReadFailure Because(std::string aReason);
};

// Whether the regular file at rFile (links followed) can be opened for
// reading, without reading it: looked at first, so that a device or a FIFO
// is never opened, then opened and closed again. No failure for a file that
// can be read; IsMissing for one that does not exist.
TAM_PLATFORM_API ReadFailure CheckReadableFile(const DirEntry& rFile);

#endif

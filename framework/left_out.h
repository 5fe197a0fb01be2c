// SPDX-License-Identifier: Apache-2.0
// What a task leaves out, told to the run's change listener (when there is
// one), so that a host can say what was not transferred and why.
//
// A file that is not there stays silent: less is transferred, as the old
// installation had less. A file that is there and cannot be read, or is of
// another kind than the one read, is told: what it holds is the user's and
// does not arrive.
#ifndef TAM_FRAMEWORK_LEFT_OUT_H
#define TAM_FRAMEWORK_LEFT_OUT_H

#include <string>

#include "platform/dir_entry.h"
#include "platform/read_failure.h"

class Config;

// rWhat, which exists, is not transferred to rTarget, for rWhy.
void TellNotTransferred(const DirEntry& rWhat, const DirEntry& rTarget, const ReadFailure& rWhy);
// rSource is left out on purpose (a FIFO a walk met, say); no failure.
void TellSkipped(const DirEntry& rSource, const DirEntry& rTarget, const std::string& rReason);

// Whether rProfile, a Config made on rFile, read its file or found none.
// When it could not read one that is there, that is told (what the profile
// would have given to rTarget, or rTarget itself, is not transferred) and
// the answer is false: the task then neither reads nor writes the profile.
bool ProfileWasRead(const Config& rProfile, const DirEntry& rFile, const DirEntry& rTarget);

#endif

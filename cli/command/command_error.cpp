/*
 * Maps a tammig exit code to a fixed status word. The three signal codes share "interrupted", and
 * a code without a case of its own, such as kExitFailed, comes out as "failed".
 */
#include "cli/command/command_error.h"

namespace tammig {

const char* StatusOf(int code) {
    switch (code) {
        case kExitDone:
            return "done";
        case kExitBadArguments:
            return "bad-arguments";
        case kExitRefused:
            return "refused";
        case kExitPluginUnusable:
            return "unusable";
        case kExitNotUndone:
            return "left-alone";
        case kExitIncomplete:
            return "incomplete";
        case kExitBusy:
            return "busy";
        case kExitHangup:
        case kExitInterrupt:
        case kExitTerminate:
            return "interrupted";
        default:
            return "failed";
    }
}

}  // namespace tammig

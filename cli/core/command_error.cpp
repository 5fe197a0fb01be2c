#include "cli/core/command_error.h"

namespace tammig {

std::string WithHint(const std::string& message) {
    if (message.find('\n') != std::string::npos) return message;
    return message +
           "\nCheck the files and permissions the message names, then run the command again.";
}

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

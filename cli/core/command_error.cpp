// SPDX-License-Identifier: Apache-2.0
#include "cli/core/command_error.h"

namespace tammig {

std::string LowerFirst(std::string text) {
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    auto lower = [](char c) { return (c >= 'a' && c <= 'z') || c == ' '; };
    if (text.size() > 1 && upper(text[0]) && lower(text[1]))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string WithHint(const std::string& given) {
    const std::string message = LowerFirst(given);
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

// SPDX-License-Identifier: Apache-2.0
#include "cli/text/document_head.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "cli/core/command_error.h"

#ifndef TAMMIG_VERSION
#define TAMMIG_VERSION "unknown"
#endif

namespace tammig {

namespace {

std::string Dump(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json TextOrNull(const std::string& text) {
    return text.empty() ? nlohmann::json(nullptr) : nlohmann::json(text);
}

}  // namespace

void DocumentHead::SetMessage(const std::string& given) {
    const std::string message = WithHint(given);
    const size_t line = message.find('\n');
    error = message.substr(0, line);
    hint = line == std::string::npos ? std::string() : message.substr(line + 1);
}

std::string UtcNow() {
    std::time_t now = std::time(nullptr);
    struct tm utc {};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

const char* TammigVersion() {
    return TAMMIG_VERSION;
}

void WriteHead(std::ostream& out, const DocumentHead& head) {
    out << "  \"schema_version\": " << kSchemaVersion << ",\n"
        << "  \"tammig_version\": " << Dump(TammigVersion()) << ",\n"
        << "  \"kind\": " << Dump(head.kind) << ",\n"
        << "  \"status\": "
        << Dump(head.status.empty() ? std::string(StatusOf(head.exit_code)) : head.status) << ",\n"
        << "  \"exit_code\": " << head.exit_code << ",\n"
        << "  \"error\": " << Dump(TextOrNull(head.error)) << ",\n"
        << "  \"hint\": " << Dump(TextOrNull(head.hint)) << ",\n"
        << "  \"started\": " << Dump(head.started) << ",\n"
        << "  \"finished\": " << Dump(head.finished) << ",\n"
        << "  \"warnings\": " << Dump(nlohmann::json(head.warnings)) << ",\n"
        << "  \"run_as\": "
        << (head.run_as ? Dump(nlohmann::json{{"user", head.run_as->user},
                                              {"uid", head.run_as->uid},
                                              {"gid", head.run_as->gid},
                                              {"switched", head.run_as->switched}})
                        : std::string("null"))
        << ",\n";
}

void WriteErrorDocument(std::ostream& out, DocumentHead head, const std::string& command) {
    head.kind = "error";
    out << "{\n";
    WriteHead(out, head);
    out << "  \"command\": " << Dump(TextOrNull(command)) << "\n}\n";
    out.flush();
}

}  // namespace tammig

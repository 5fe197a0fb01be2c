// SPDX-License-Identifier: Apache-2.0
// JSON text written straight into a string, for output that is written a
// great many times (a journal line per change, a report item per file):
// the same bytes as nlohmann::json's dump() of the same values, without
// building a json value first.
#ifndef TAMMIG_CLI_TEXT_JSON_TEXT_H
#define TAMMIG_CLI_TEXT_JSON_TEXT_H

#include <cstdint>
#include <string>
#include <string_view>

namespace tammig {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF;
// what JSON strings may hold.
bool IsUtf8(std::string_view s);

// Appends s as a JSON string. s must be UTF-8 (IsUtf8); control
// characters, '"' and '\' are escaped as dump() escapes them.
void AppendJsonString(std::string& out, std::string_view s);

// One JSON object, appended to out member by member. dump() writes an
// object's members sorted by name, so the caller adds them in that order;
// names are plain ASCII needing no escape.
class JsonObject {
public:
    explicit JsonObject(std::string& out) : out_(out) { out_ += '{'; }
    JsonObject(const JsonObject&) = delete;
    JsonObject& operator=(const JsonObject&) = delete;

    JsonObject& Number(std::string_view name, uint64_t value);
    JsonObject& Bool(std::string_view name, bool value);
    JsonObject& Null(std::string_view name);
    // A string that must be UTF-8, as for AppendJsonString().
    JsonObject& String(std::string_view name, std::string_view value);
    // The name, for a value the caller appends to out itself.
    std::string& Member(std::string_view name);
    // Closes the object.
    void Close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

}  // namespace tammig

#endif

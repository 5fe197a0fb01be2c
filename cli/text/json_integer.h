// SPDX-License-Identifier: Apache-2.0
// The one reader of integers in tammig's own JSON files (the journal, its
// secrets file, the migration record): a member is an integer only where it
// is written as one and lies in the range its field allows. A fraction or
// an exponent (1.5, 1e300), a text ("3"), or a number out of range is no
// integer, so the file that holds it is damaged; nothing is converted
// that does not fit.
#ifndef TAMMIG_CLI_TEXT_JSON_INTEGER_H
#define TAMMIG_CLI_TEXT_JSON_INTEGER_H

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace tammig {

// value as an unsigned integer of at most max; nullopt for anything else.
std::optional<uint64_t> JsonUnsigned(const nlohmann::json& value,
                                     uint64_t max = std::numeric_limits<uint64_t>::max());
// value as an integer of [min, max]; nullopt for anything else.
std::optional<int64_t> JsonInteger(const nlohmann::json& value, int64_t min, int64_t max);

// The member name of object as JsonUnsigned() reads it; fallback when the
// member is absent. Throws std::runtime_error for a member of another form
// or out of range, and for an object that is none.
uint64_t UnsignedMember(const nlohmann::json& object, std::string_view name,
                        std::optional<uint64_t> fallback = std::nullopt,
                        uint64_t max = std::numeric_limits<uint64_t>::max());

// The text of the member name, a JSON string; fallback when it is absent
// or null. Throws std::runtime_error for a member of another form.
std::string StringMember(const nlohmann::json& object, std::string_view name,
                         std::optional<std::string> fallback = std::nullopt);
// The truth value of the member name; fallback when it is absent. Throws
// std::runtime_error for a member of another form.
bool BoolMember(const nlohmann::json& object, std::string_view name,
                std::optional<bool> fallback = std::nullopt);

}  // namespace tammig

#endif

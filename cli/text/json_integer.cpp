// SPDX-License-Identifier: Apache-2.0
#include "cli/text/json_integer.h"

#include <stdexcept>
#include <string>

namespace tammig {

using nlohmann::json;

std::optional<uint64_t> JsonUnsigned(const json& value, uint64_t max) {
    // nlohmann keeps a number written without fraction or exponent as an
    // integer, and one that does not fit 64 bits as a double: only the
    // integers are taken, and read exactly.
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (n <= max) return n;
    }
    return std::nullopt;
}

std::optional<int64_t> JsonInteger(const json& value, int64_t min, int64_t max) {
    if (value.is_number_unsigned()) {
        const uint64_t n = value.get<uint64_t>();
        if (max >= 0 && n <= static_cast<uint64_t>(max) && static_cast<int64_t>(n) >= min)
            return static_cast<int64_t>(n);
    } else if (value.is_number_integer()) {
        const int64_t n = value.get<int64_t>();
        if (n >= min && n <= max) return n;
    }
    return std::nullopt;
}

namespace {

const json* Find(const json& object, std::string_view name) {
    if (!object.is_object()) throw std::runtime_error("no object");
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

[[noreturn]] void Wrong(std::string_view name) {
    throw std::runtime_error("the member \"" + std::string(name) + "\" is of the wrong form");
}

}  // namespace

uint64_t UnsignedMember(const json& object, std::string_view name, std::optional<uint64_t> fallback,
                        uint64_t max) {
    const json* value = Find(object, name);
    if (!value) {
        if (fallback) return *fallback;
        throw std::runtime_error("the member \"" + std::string(name) + "\" is missing");
    }
    if (std::optional<uint64_t> n = JsonUnsigned(*value, max)) return *n;
    Wrong(name);
}

std::string StringMember(const json& object, std::string_view name,
                         std::optional<std::string> fallback) {
    const json* value = Find(object, name);
    if ((!value || value->is_null()) && fallback) return *fallback;
    if (!value) throw std::runtime_error("the member \"" + std::string(name) + "\" is missing");
    if (!value->is_string()) Wrong(name);
    return value->get<std::string>();
}

bool BoolMember(const json& object, std::string_view name, std::optional<bool> fallback) {
    const json* value = Find(object, name);
    if (!value && fallback) return *fallback;
    if (!value) throw std::runtime_error("the member \"" + std::string(name) + "\" is missing");
    if (!value->is_boolean()) Wrong(name);
    return value->get<bool>();
}

}  // namespace tammig

#pragma once

// JSON through nlohmann/json. Answers keep their members in the order they are
// added; request bodies are read without exceptions.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

using Json = nlohmann::ordered_json;

// Compact UTF-8 text of value. Bytes that are not valid UTF-8 inside a string come
// out as U+FFFD instead of throwing.
std::string jsonText(const Json& value);

// The JSON object in text (nesting up to 32 deep), or nothing for malformed text or
// a value of another type.
std::optional<Json> parseJsonObject(std::string_view text);

// Members of a parsed object: a string member, or fallback when it is missing or not
// a string; an integer from a number or a string of digits, or nothing.
std::string jsonString(const Json& object, std::string_view key, std::string fallback = {});
std::optional<int64_t> jsonInt(const Json& object, std::string_view key);

} // namespace vesk

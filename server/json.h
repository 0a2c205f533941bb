#pragma once

// A small JSON writer for the answers and a small reader for the control interface's
// request bodies.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

std::string jsonQuote(std::string_view text);

// Builds one JSON object member by member.
class JsonObject {
public:
    JsonObject& add(std::string_view key, std::string_view value);
    JsonObject& add(std::string_view key, const char* value)
    {
        return add(key, std::string_view(value));
    }
    JsonObject& add(std::string_view key, const std::string& value)
    {
        return add(key, std::string_view(value));
    }
    JsonObject& add(std::string_view key, int64_t value);
    JsonObject& add(std::string_view key, int value)
    {
        return add(key, static_cast<int64_t>(value));
    }
    JsonObject& add(std::string_view key, bool value);
    JsonObject& addRaw(std::string_view key, std::string_view json);
    std::string str() const { return text_ + "}"; }

private:
    void key(std::string_view k);
    std::string text_ = "{";
};

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<JsonValue> array;
    std::vector<std::pair<std::string, JsonValue>> object;

    const JsonValue* get(std::string_view key) const;
    std::string getString(std::string_view key, std::string fallback = {}) const;
    std::optional<int64_t> getInt(std::string_view key) const;
};

// Parses one JSON value (nesting up to 32 deep); nothing for malformed text.
std::optional<JsonValue> parseJson(std::string_view text);

} // namespace vesk

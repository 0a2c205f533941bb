/*
 * Converts between nlohmann ordered JSON and text for requests and answers: it serialises without
 * throwing, parses only objects up to a fixed nesting depth, and reads string and integer members
 * leniently.
 */
#include "json.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace vesk {

namespace {
    constexpr int maxDepth = 32;
}

std::string jsonText(const Json& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Json> parseJsonObject(std::string_view text)
{
    bool tooDeep = false;
    // Values below the depth limit are dropped while parsing, so a hostile body
    // never builds a deep tree.
    Json::parser_callback_t limit = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
        // Returning false discards the container being opened; tooDeep turns that silent drop into
        // a refusal of the whole body.
        if (depth >= maxDepth
            && (event == Json::parse_event_t::object_start
                || event == Json::parse_event_t::array_start)) {
            tooDeep = true;
            return false;
        }
        return true;
    };
    // With exceptions off, malformed text yields a discarded value instead of throwing.
    Json value = Json::parse(text.begin(), text.end(), limit, false);
    if (tooDeep || value.is_discarded() || !value.is_object())
        return std::nullopt;
    return value;
}

std::string jsonString(const Json& object, std::string_view key, std::string fallback)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

std::optional<int64_t> jsonInt(const Json& object, std::string_view key)
{
    const auto it = object.find(key);
    if (it == object.end())
        return std::nullopt;
    if (it->is_number_integer())
        return it->get<int64_t>();
    if (it->is_number_unsigned()) {
        const auto n = it->get<uint64_t>();
        return n <= uint64_t(INT64_MAX) ? std::optional<int64_t>(int64_t(n)) : std::nullopt;
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // 9.0e18 stays below INT64_MAX (about 9.22e18), so the cast is defined; the fraction is
        // truncated toward zero, so 3.9 gives 3 and -2.5 gives -2.
        if (std::isfinite(d) && std::fabs(d) < 9.0e18)
            return static_cast<int64_t>(d);
        return std::nullopt;
    }
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        if (s.empty())
            return std::nullopt;
        char* end = nullptr;
        errno = 0;
        const long long n = std::strtoll(s.c_str(), &end, 10);
        // end must reach the terminator and errno must stay clear, so "12x" and out-of-range
        // digits give nothing; strtoll still accepts leading blanks and a sign, so " -7" gives -7.
        if (end && *end == '\0' && errno == 0)
            return n;
    }
    return std::nullopt;
}

} // namespace vesk

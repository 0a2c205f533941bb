/*
 * Decodes and encodes percent-escapes and splits query strings into name/value pairs. parseQuery
 * runs percentDecode on each piece, and the OAuth code uses percentEncode for its base strings.
 * Failures come back as an empty optional, not as exceptions.
 */
#include "query.h"

namespace vesk {

namespace {
    int hexValue(char c)
    {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    }

    // Only non-empty pieces count toward this limit; the 257th makes parseQuery give up.
    constexpr size_t maxQueryPieces = 256;
} // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // An escape needs two more bytes after the %: for a trailing "%4", i + 2 equals the
            // size, so decoding fails.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hexValue(text[i + 1]);
            const int lo = hexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // For example "%2F" gives hi 2 and lo 15, which is byte 47, "/". Any byte can come out
            // of an escape, NUL included.
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string percentEncode(std::string_view text)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // The reserve covers the worst case, where every byte is escaped. The cast to unsigned char
    // makes bytes from 0x80 up index the digit table correctly: 0xC3 gives "%C3" and a blank gives
    // "%20".
    out.reserve(text.size() * 3);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-'
            || b == '.' || b == '_' || b == '~') {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(digits[b >> 4]);
            out.push_back(digits[b & 15]);
        }
    }
    return out;
}

std::optional<std::vector<QueryParam>> parseQuery(std::string_view rawQuery)
{
    std::vector<QueryParam> params;
    size_t start = 0;
    // The <= lets the text after the last "&" be read. An empty query yields an empty list, not a
    // failure.
    while (start <= rawQuery.size()) {
        size_t end = rawQuery.find('&', start);
        if (end == std::string_view::npos)
            end = rawQuery.size();
        const std::string_view piece = rawQuery.substr(start, end - start);
        if (!piece.empty()) {
            if (params.size() >= maxQueryPieces)
                return std::nullopt;
            // The query is split at "&" before decoding, so %26 stays inside a value. Only the
            // first "=" splits, so "a=b=c" gives name a and value "b=c".
            const size_t eq = piece.find('=');
            auto name = percentDecode(piece.substr(0, eq), true);
            auto value = eq == std::string_view::npos ? std::optional<std::string>(std::string())
                                                      : percentDecode(piece.substr(eq + 1), true);
            if (!name || !value)
                return std::nullopt;
            params.push_back({ std::move(*name), std::move(*value) });
        }
        start = end + 1;
    }
    return params;
}

// The pointer points into params and stays valid only while that vector is unchanged.
const std::string* findParam(const std::vector<QueryParam>& params, std::string_view name)
{
    for (const QueryParam& p : params)
        if (p.name == name)
            return &p.value;
    return nullptr;
}

// Both parts are views into target. "/x" and "/x?" both give an empty query.
Target splitTarget(std::string_view target)
{
    const size_t q = target.find('?');
    if (q == std::string_view::npos)
        return { target, {} };
    return { target.substr(0, q), target.substr(q + 1) };
}

} // namespace vesk

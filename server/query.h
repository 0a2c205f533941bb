#pragma once

// Query strings and percent-encoding, as the interface uses them. Pure functions:
// no I/O, no state, safe on any input (the fuzz targets call them directly).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct QueryParam {
    std::string name; // decoded
    std::string value; // decoded
};

// Decodes %XY escapes. With plusIsSpace, "+" becomes a blank (form encoding, as in
// a query). Returns nothing for a broken escape ("%", "%4", "%zz").
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// Percent-encodes every byte outside A-Z a-z 0-9 - . _ ~ with upper-case hex
// (RFC 3986 unreserved set; the OAuth 1.0 rule).
std::string percentEncode(std::string_view text);

// Splits a raw query ("a=1&b=%2F") into decoded name/value pairs in their order.
// Empty pieces ("a=1&&b=2") are skipped; a piece without "=" has an empty value.
// Returns nothing when an escape is broken or the query has too many pieces.
std::optional<std::vector<QueryParam>> parseQuery(std::string_view rawQuery);

// The first value of name, or nothing.
const std::string* findParam(const std::vector<QueryParam>& params, std::string_view name);

// Splits a raw request target at its first "?".
struct Target {
    std::string_view path;
    std::string_view query;
};
Target splitTarget(std::string_view target);

} // namespace vesk

// Fuzz target: the query-string parser and percent-encoding, as every request's
// target meets them before anything else.

#include "fuzzcheck.h"
#include "query.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // Encoding is the inverse of decoding, with and without form blanks.
    const std::string encoded = vesk::percentEncode(input);
    for (const bool plus : { false, true }) {
        const auto back = vesk::percentDecode(encoded, plus);
        FUZZ_CHECK(back && *back == input);
    }
    for (const char c : encoded)
        FUZZ_CHECK(c == '%' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')
            || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' || c == '~');

    // Decoding never grows the text; a refusal is the only other answer.
    if (const auto decoded = vesk::percentDecode(input, true))
        FUZZ_CHECK(decoded->size() <= input.size());

    // A target splits into path and query and back without loss.
    const vesk::Target target = vesk::splitTarget(input);
    if (input.find('?') == std::string_view::npos)
        FUZZ_CHECK(target.path == input && target.query.empty());
    else
        FUZZ_CHECK(std::string(target.path) + "?" + std::string(target.query) == input);
    FUZZ_CHECK(target.path.find('?') == std::string_view::npos);

    // A parsed query, written out again with the strict encoding, parses to the
    // same names and values in the same order.
    const auto params = vesk::parseQuery(input);
    if (!params)
        return 0;
    std::string rebuilt;
    for (const vesk::QueryParam& p : *params) {
        if (!rebuilt.empty())
            rebuilt += '&';
        rebuilt += vesk::percentEncode(p.name) + "=" + vesk::percentEncode(p.value);
    }
    const auto again = vesk::parseQuery(rebuilt);
    FUZZ_CHECK(again && again->size() == params->size());
    for (size_t i = 0; i < params->size(); ++i) {
        FUZZ_CHECK((*again)[i].name == (*params)[i].name);
        FUZZ_CHECK((*again)[i].value == (*params)[i].value);
    }
    for (const vesk::QueryParam& p : *params) {
        const std::string* first = vesk::findParam(*params, p.name);
        FUZZ_CHECK(first != nullptr);
    }
    return 0;
}

/*
 * Turns a percent-encoded remote path into a checked RemotePath. decodeRemotePath caps the encoded
 * length and decodes it, then validateRemotePath checks the decoded bytes and splits them into
 * names. A valid result holds the decoded path unchanged together with its segments; an invalid
 * one carries an error text and no path.
 */
#include "remotepath.h"

#include "query.h"

#include <cstdint>

namespace vesk {

// Reads each lead byte to learn the sequence length and its payload bits, then folds in six bits
// from each continuation byte: C3 A9 gives (3 << 6) | 0x29 = 0xE9. A stray continuation byte, or a
// lead byte from F8 up, fails at once.
bool isValidUtf8(std::string_view text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text fails.
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(text[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)
            || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// "/a/b" gives "/a", while "/a", "/" and text with no slash all give "/".
std::string parentPath(std::string_view canonical)
{
    const size_t slash = canonical.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return "/";
    return std::string(canonical.substr(0, slash));
}

std::string RemotePath::parent() const { return parentPath(path); }

RemotePath validateRemotePath(std::string_view decoded)
{
    RemotePath result;
    if (decoded.empty() || decoded.front() != '/') {
        result.error = "path must begin with /";
        return result;
    }
    if (decoded.size() > maxPathBytes) {
        result.error = "path too long";
        return result;
    }
    if (decoded.find('\0') != std::string_view::npos) {
        result.error = "path contains NUL";
        return result;
    }
    if (!isValidUtf8(decoded)) {
        result.error = "path is not valid UTF-8";
        return result;
    }
    // The root is handled first because the loop below would read it as a single empty name.
    if (decoded == "/") {
        result.path = "/";
        return result;
    }
    // Names are split on "/", so a trailing slash or "//" produces an empty name and fails. When
    // validation fails, segments may already hold the names that came before the bad one.
    size_t start = 1;
    while (true) {
        size_t end = decoded.find('/', start);
        if (end == std::string_view::npos)
            end = decoded.size();
        const std::string_view segment = decoded.substr(start, end - start);
        if (segment.empty()) {
            result.error = "path has an empty name";
            return result;
        }
        if (segment == "." || segment == "..") {
            result.error = "path has a . or .. name";
            return result;
        }
        if (segment.size() > maxNameBytes) {
            result.error = "name longer than 255 bytes";
            return result;
        }
        result.segments.emplace_back(segment);
        if (end == decoded.size())
            break;
        start = end + 1;
    }
    // The path is set only on success, to the input unchanged.
    result.path = std::string(decoded);
    return result;
}

RemotePath decodeRemotePath(std::string_view encoded)
{
    // An empty encoded path means the root.
    if (encoded.empty())
        return validateRemotePath("/");
    // Each decoded byte takes one or three encoded characters, so text longer than three times the
    // limit could never decode short enough. It is refused before any decoding.
    if (encoded.size() > maxPathBytes * 3) {
        RemotePath r;
        r.error = "path too long";
        return r;
    }
    // A "+" stays literal in paths. "%2F" becomes "/" before validation, so it splits names just
    // like a real slash.
    auto decoded = percentDecode(encoded, false);
    if (!decoded) {
        RemotePath r;
        r.error = "bad percent-encoding in path";
        return r;
    }
    return validateRemotePath(*decoded);
}

} // namespace vesk

#pragma once

// Remote paths: what a user's storage calls its files and folders. A remote path is
// never a file-system path: it is checked here once, then used only as text in the
// store. Pure functions, safe on any input.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

constexpr size_t maxNameBytes = 255;
constexpr size_t maxPathBytes = 4096;

struct RemotePath {
    std::string path; // canonical: "/" or "/a/b", no trailing slash
    std::vector<std::string> segments; // empty for the root
    std::string error; // set when the path was refused (the "msg" of the 400)
    bool ok() const { return error.empty(); }
    bool isRoot() const { return segments.empty(); }
    std::string name() const { return segments.empty() ? std::string() : segments.back(); }
    std::string parent() const; // "/" for a top-level entry and for the root
};

// Checks an already decoded path: it starts with "/"; "/" alone is the root; no
// empty, "." or ".." segment; no NUL; valid UTF-8; names up to 255 bytes.
RemotePath validateRemotePath(std::string_view decoded);

// Decodes a percent-encoded path (as it stands in a URL path, "+" is literal) once,
// then validates it. An empty text is the root.
RemotePath decodeRemotePath(std::string_view encoded);

bool isValidUtf8(std::string_view text);

// The parent of a canonical path ("/a/b" -> "/a", "/a" -> "/").
std::string parentPath(std::string_view canonical);

} // namespace vesk

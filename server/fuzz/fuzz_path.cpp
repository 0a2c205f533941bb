// Fuzz target: the remote-path decoder and validator. Whatever the input, a
// path that is accepted is canonical and safe to use as a name in the store.

#include "fuzzcheck.h"
#include "query.h"
#include "remotepath.h"

#include <string>

namespace {

void checkAccepted(const vesk::RemotePath& p)
{
    if (!p.ok())
        return; // refused: only the message counts
    FUZZ_CHECK(!p.path.empty() && p.path.front() == '/');
    FUZZ_CHECK(p.path.size() <= vesk::maxPathBytes);
    FUZZ_CHECK(p.path.find('\0') == std::string::npos);
    FUZZ_CHECK(vesk::isValidUtf8(p.path));
    FUZZ_CHECK(p.isRoot() == (p.path == "/"));
    std::string joined;
    for (const std::string& s : p.segments) {
        FUZZ_CHECK(!s.empty() && s != "." && s != "..");
        FUZZ_CHECK(s.size() <= vesk::maxNameBytes);
        FUZZ_CHECK(s.find('/') == std::string::npos);
        joined += "/" + s;
    }
    FUZZ_CHECK((p.isRoot() ? std::string("/") : joined) == p.path);
    FUZZ_CHECK(p.parent().size() <= p.path.size());
    FUZZ_CHECK(p.path.compare(0, p.parent().size(), p.parent()) == 0);

    // The canonical form is a fixed point: encoded as the client encodes it, it
    // decodes to itself.
    const vesk::RemotePath again = vesk::decodeRemotePath(vesk::percentEncode(p.path));
    FUZZ_CHECK(again.ok() && again.path == p.path && again.segments == p.segments);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    checkAccepted(vesk::decodeRemotePath(input));
    checkAccepted(vesk::validateRemotePath(input));

    // "+" in a URL path is a plus, not a blank.
    const vesk::RemotePath p = vesk::decodeRemotePath(input);
    if (p.ok() && input.find('+') != std::string_view::npos)
        FUZZ_CHECK(p.path.find('+') != std::string::npos);
    return 0;
}

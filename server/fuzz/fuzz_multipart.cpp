// Fuzz target: the streaming multipart reader that every upload body goes
// through.
//
// The first input bytes choose a boundary and how the body is cut into pieces;
// the rest is used twice: as a raw body (anything may happen but a crash, and
// the result must not depend on how the bytes were cut), and as the content of
// one well-formed file part, which must come out unchanged unless a line of it
// starts with the delimiter followed by what could end a delimiter line.

#include "fuzzcheck.h"
#include "multipart.h"

#include <string>
#include <vector>

namespace {

struct Outcome {
    bool fedOk = true;
    bool finished = false;
    std::vector<std::string> events; // "B:name|filename|type", data, "E"
    std::string error;
};

Outcome parse(const std::string& boundary, std::string_view body, vesk::fuzz::Bytes* cuts)
{
    Outcome out;
    std::string current;
    vesk::MultipartParser parser(
        boundary,
        [&](const vesk::MultipartPart& part) {
            out.events.push_back("B:" + part.name + "|" + part.filename + "|" + part.contentType);
            current.clear();
            return true;
        },
        [&](const char* data, size_t size) {
            current.append(data, size);
            return true;
        },
        [&] {
            out.events.push_back("D:" + current);
            out.events.push_back("E");
            current.clear();
            return true;
        });
    size_t at = 0;
    while (at < body.size() && out.fedOk) {
        size_t n = body.size() - at;
        if (cuts)
            n = std::min<size_t>(n, 1 + cuts->take() % 97);
        out.fedOk = parser.feed(body.data() + at, n);
        at += n;
    }
    out.finished = out.fedOk && parser.finish();
    if (!current.empty())
        out.events.push_back("D:" + current); // data of a part that never ended
    out.error = parser.error();
    return out;
}

// Could the delimiter stand inside the content? Only a line start followed by
// the delimiter and then a blank, a line break, "-" or the end of the content
// can be one; "--boundary" followed by any other byte is content.
bool delimiterLike(std::string_view content, const std::string& boundary)
{
    const std::string text = "\r\n" + std::string(content);
    const std::string delimiter = "\r\n--" + boundary;
    for (size_t at = text.find(delimiter); at != std::string::npos;
         at = text.find(delimiter, at + 1)) {
        const size_t next = at + delimiter.size();
        if (next >= text.size())
            return true;
        const char c = text[next];
        if (c == ' ' || c == '\t' || c == '\r' || c == '-')
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    vesk::fuzz::Bytes bytes(data, size);
    static constexpr char alphabet[] = "-_Xalvoru0123456789'()+,./:=? ";
    std::string boundary;
    const size_t length = 1 + bytes.take() % 70;
    for (size_t i = 0; i < length; ++i)
        boundary += alphabet[bytes.take() % (sizeof alphabet - 1)];
    const std::string cutSeed(bytes.rest().substr(0, std::min<size_t>(bytes.rest().size(), 32)));
    for (size_t i = 0; i < cutSeed.size(); ++i)
        bytes.take();
    const std::string_view rest = bytes.rest();

    // The Content-Type reader takes anything.
    (void)vesk::multipartBoundary(rest.substr(0, 200));
    const auto parsed
        = vesk::multipartBoundary("multipart/form-data; boundary=\"" + boundary + "\"");
    FUZZ_CHECK(parsed && *parsed == boundary);

    // 1. The raw body: whole or in pieces, the same parts, data and verdict.
    const Outcome whole = parse(boundary, rest, nullptr);
    vesk::fuzz::Bytes cuts(reinterpret_cast<const uint8_t*>(cutSeed.data()), cutSeed.size());
    const Outcome pieces = parse(boundary, rest, cutSeed.empty() ? nullptr : &cuts);
    FUZZ_CHECK(whole.finished == pieces.finished);
    if (whole.fedOk && pieces.fedOk)
        FUZZ_CHECK(whole.events == pieces.events);
    else if (whole.finished)
        FUZZ_CHECK(whole.events == pieces.events);

    // 2. The rest as the content of one file part, as the desktop client sends
    // it.
    std::string body = "--" + boundary + "\r\n"
        + "Content-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n"
        + "Content-Type: application/octet-stream\r\n\r\n";
    body.append(rest);
    body += "\r\n--" + boundary + "--\r\n\r\n";
    vesk::fuzz::Bytes cuts2(reinterpret_cast<const uint8_t*>(cutSeed.data()), cutSeed.size());
    const Outcome part = parse(boundary, body, cutSeed.empty() ? nullptr : &cuts2);
    if (!delimiterLike(rest, boundary)) {
        FUZZ_CHECK(part.finished);
        FUZZ_CHECK(part.events.size() == 3);
        FUZZ_CHECK(part.events[0] == "B:file|f.bin|application/octet-stream");
        FUZZ_CHECK(part.events[1] == "D:" + std::string(rest));
    }
    return 0;
}

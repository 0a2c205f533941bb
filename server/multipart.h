#pragma once

// A streaming multipart/form-data reader (RFC 7578 over RFC 2046). Bytes go in by
// feed() in pieces of any size; part headers and part data come out through the
// callbacks as soon as they are certain, so memory stays bounded whatever the body.
//
// A delimiter is CRLF "--" boundary followed by optional blanks and CRLF (next part)
// or by "--" (the close). The close counts only when nothing but blanks and line
// breaks follow it up to the end of the body; text that merely looks like the
// boundary (inside a line, followed by other bytes, or a close with more content
// after it) stays part of the content.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

struct MultipartPart {
    std::string name; // the form field name of Content-Disposition
    std::string filename; // as sent (no unescaping; may be empty)
    std::string contentType;
};

class MultipartParser {
public:
    using PartBegin = std::function<bool(const MultipartPart&)>;
    using PartData = std::function<bool(const char* data, size_t size)>;
    using PartEnd = std::function<bool()>;

    MultipartParser(std::string boundary, PartBegin begin, PartData data, PartEnd end);

    // Takes the next piece of the body. False once the body is malformed or a
    // callback refused (error() says why); later calls keep returning false.
    bool feed(const char* data, size_t size);
    bool feed(std::string_view piece) { return feed(piece.data(), piece.size()); }
    // The body has ended: true when it closed properly (the last part has then been
    // ended through the callback), false for a body cut short.
    bool finish();

    const std::string& error() const { return error_; }
    int partCount() const { return parts_; }

private:
    enum class State { Preamble, Headers, Body, Closing, Done, Failed };
    bool fail(std::string why);
    bool process();
    bool parseHeaders(std::string_view block);
    bool emit(size_t count);
    size_t undecidedTail(std::string_view avail) const;

    std::string delimiter_; // "\r\n--" + boundary
    PartBegin begin_;
    PartData data_;
    PartEnd end_;
    std::string buf_; // bytes held back between pieces
    std::string_view view_; // what feed() works on: buf_ or the piece itself
    size_t pos_ = 0; // processed prefix of view_
    State state_ = State::Preamble;
    std::string error_;
    int parts_ = 0;
    size_t closingBlank_ = 0;
};

// The boundary parameter of a multipart/form-data Content-Type, or nothing.
std::optional<std::string> multipartBoundary(std::string_view contentType);

} // namespace vesk

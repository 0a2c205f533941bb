#include "multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace vesk {

namespace {
    constexpr size_t maxHeaderBlock = 8192;
    constexpr size_t maxClosingBlank = 65536;
    constexpr int maxParts = 64;

    bool isBlank(char c) { return c == ' ' || c == '\t'; }

    std::string lower(std::string_view s)
    {
        std::string out(s);
        std::transform(
            out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
        return out;
    }

    std::string_view trim(std::string_view s)
    {
        while (!s.empty() && isBlank(s.front()))
            s.remove_prefix(1);
        while (!s.empty() && isBlank(s.back()))
            s.remove_suffix(1);
        return s;
    }

    // The value of key="..." or key=token in a header value's parameters.
    std::string headerParam(std::string_view value, std::string_view key)
    {
        size_t i = 0;
        while (i < value.size()) {
            size_t semi = value.find(';', i);
            if (semi == std::string_view::npos)
                semi = value.size();
            std::string_view piece = trim(value.substr(i, semi - i));
            const size_t eq = piece.find('=');
            if (eq != std::string_view::npos && lower(trim(piece.substr(0, eq))) == key) {
                std::string_view v = trim(piece.substr(eq + 1));
                if (!v.empty() && v.front() == '"') {
                    // Quoted. Senders that do not escape a quote inside a file name leave
                    // it in the value, which we keep as it is.
                    v.remove_prefix(1);
                    if (!v.empty() && v.back() == '"')
                        v.remove_suffix(1);
                    return std::string(v);
                }
                return std::string(v);
            }
            i = semi + 1;
        }
        return {};
    }
} // namespace

MultipartParser::MultipartParser(std::string boundary, PartBegin begin, PartData data, PartEnd end)
    : delimiter_("\r\n--" + boundary)
    , begin_(std::move(begin))
    , data_(std::move(data))
    , end_(std::move(end))
    , buf_("\r\n") // the first delimiter has no line break before it
{
    if (boundary.empty() || boundary.size() > 70)
        fail("bad boundary");
}

bool MultipartParser::fail(std::string why)
{
    if (state_ != State::Failed)
        error_ = std::move(why);
    state_ = State::Failed;
    return false;
}

bool MultipartParser::emit(size_t count)
{
    if (count == 0)
        return true;
    if (state_ == State::Body && data_ && !data_(view_.data() + pos_, count))
        return fail("part data refused");
    pos_ += count;
    return true;
}

bool MultipartParser::feed(const char* data, size_t size)
{
    if (state_ == State::Failed)
        return false;
    if (state_ == State::Done)
        return true; // the epilogue is ignored
    // With nothing held back the piece is read where it lies and content goes out
    // straight from it; only an undecided tail is copied.
    const bool direct = buf_.empty();
    if (direct) {
        view_ = std::string_view(data, size);
    } else {
        buf_.append(data, size);
        view_ = buf_;
    }
    pos_ = 0;
    const bool ok = process();
    if (direct)
        buf_.assign(view_.substr(pos_));
    else
        buf_.erase(0, pos_);
    view_ = {};
    pos_ = 0;
    return ok;
}

size_t MultipartParser::undecidedTail(std::string_view avail) const
{
    // The longest end of avail that is a start of the delimiter: it may continue in the
    // next piece. Every byte before it is certain content.
    const size_t window = std::min(avail.size(), delimiter_.size() - 1);
    for (size_t i = avail.size() - window; i < avail.size(); ++i) {
        const void* cr = std::memchr(avail.data() + i, '\r', avail.size() - i);
        if (!cr)
            return 0;
        i = static_cast<size_t>(static_cast<const char*>(cr) - avail.data());
        const std::string_view tail = avail.substr(i);
        if (std::string_view(delimiter_).substr(0, tail.size()) == tail)
            return tail.size();
    }
    return 0;
}

bool MultipartParser::parseHeaders(std::string_view block)
{
    MultipartPart part;
    size_t i = 0;
    while (i < block.size()) {
        size_t eol = block.find("\r\n", i);
        if (eol == std::string_view::npos)
            eol = block.size();
        const std::string_view line = block.substr(i, eol - i);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return fail("bad part header");
        const std::string key = lower(trim(line.substr(0, colon)));
        const std::string_view value = trim(line.substr(colon + 1));
        if (key == "content-disposition") {
            part.name = headerParam(value, "name");
            part.filename = headerParam(value, "filename");
        } else if (key == "content-type") {
            part.contentType = std::string(value);
        }
        i = eol + 2;
    }
    if (++parts_ > maxParts)
        return fail("too many parts");
    if (begin_ && !begin_(part))
        return fail("part refused");
    return true;
}

bool MultipartParser::process()
{
    while (state_ != State::Failed && state_ != State::Done) {
        const std::string_view avail = view_.substr(pos_);
        if (state_ == State::Headers) {
            // Part headers end at an empty line; no headers at all is an empty line at once.
            size_t end;
            size_t skip;
            if (avail.substr(0, 2) == "\r\n") {
                end = 0;
                skip = 2;
            } else {
                end = avail.find("\r\n\r\n");
                skip = 4;
            }
            if (end == std::string_view::npos) {
                if (avail.size() > maxHeaderBlock)
                    return fail("part headers too long");
                return true;
            }
            if (end > maxHeaderBlock)
                return fail("part headers too long");
            if (!parseHeaders(avail.substr(0, end)))
                return false;
            pos_ += end + skip;
            state_ = State::Body;
            continue;
        }
        if (state_ == State::Closing) {
            // After a close candidate: only blanks and line breaks may follow.
            size_t i = pos_ + delimiter_.size() + 2 + closingBlank_;
            while (i < view_.size()
                && (view_[i] == '\r' || view_[i] == '\n' || view_[i] == ' ' || view_[i] == '\t')) {
                ++i;
                ++closingBlank_;
            }
            if (closingBlank_ > maxClosingBlank)
                return fail("too many blank bytes after the close");
            if (i == view_.size())
                return true; // undecided until more bytes or the end
            // Something else follows: the candidate was content. Give back one byte.
            state_ = State::Body;
            closingBlank_ = 0;
            if (!emit(1))
                return false;
            continue;
        }
        // Preamble or Body: look for the next delimiter.
        const size_t at = avail.find(delimiter_);
        if (at == std::string_view::npos) {
            // Everything but a possible delimiter start is certain content.
            return emit(avail.size() - undecidedTail(avail));
        }
        if (!emit(at))
            return false;
        const std::string_view rest = view_.substr(pos_ + delimiter_.size());
        if (rest.size() < 2)
            return true; // need more bytes to tell
        if (rest.substr(0, 2) == "--") {
            if (state_ == State::Preamble)
                return fail("no parts");
            state_ = State::Closing;
            closingBlank_ = 0;
            continue;
        }
        size_t k = 0;
        while (k < rest.size() && isBlank(rest[k]))
            ++k;
        if (k > 64)
            return fail("bad delimiter line");
        if (k + 2 > rest.size())
            return true;
        if (rest.substr(k, 2) == "\r\n") {
            if (state_ == State::Body && end_ && !end_())
                return fail("part end refused");
            pos_ += delimiter_.size() + k + 2;
            state_ = State::Headers;
            continue;
        }
        // Boundary text inside the content: not a delimiter.
        if (!emit(1))
            return false;
    }
    return state_ != State::Failed;
}

bool MultipartParser::finish()
{
    if (state_ == State::Failed)
        return false;
    if (state_ == State::Closing) {
        state_ = State::Done;
        if (end_ && !end_())
            return fail("part end refused");
        return true;
    }
    if (state_ == State::Done)
        return true;
    return fail("body ended before the closing delimiter");
}

std::optional<std::string> multipartBoundary(std::string_view contentType)
{
    const size_t semi = contentType.find(';');
    if (lower(trim(contentType.substr(0, semi))) != "multipart/form-data"
        || semi == std::string_view::npos)
        return std::nullopt;
    std::string b = headerParam(contentType.substr(semi + 1), "boundary");
    if (b.empty() || b.size() > 70)
        return std::nullopt;
    return b;
}

} // namespace vesk

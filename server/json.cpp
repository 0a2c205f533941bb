#include "json.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vesk {

std::string jsonQuote(std::string_view text)
{
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (b < 0x20) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", b);
                out += esc;
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
    return out;
}

void JsonObject::key(std::string_view k)
{
    if (text_.size() > 1)
        text_.push_back(',');
    text_ += jsonQuote(k);
    text_.push_back(':');
}

JsonObject& JsonObject::add(std::string_view k, std::string_view value)
{
    key(k);
    text_ += jsonQuote(value);
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, int64_t value)
{
    key(k);
    text_ += std::to_string(value);
    return *this;
}

JsonObject& JsonObject::add(std::string_view k, bool value)
{
    key(k);
    text_ += value ? "true" : "false";
    return *this;
}

JsonObject& JsonObject::addRaw(std::string_view k, std::string_view json)
{
    key(k);
    text_ += json;
    return *this;
}

const JsonValue* JsonValue::get(std::string_view key) const
{
    if (type != Type::Object)
        return nullptr;
    for (const auto& [k, v] : object)
        if (k == key)
            return &v;
    return nullptr;
}

std::string JsonValue::getString(std::string_view key, std::string fallback) const
{
    const JsonValue* v = get(key);
    return v && v->type == Type::String ? v->string : fallback;
}

std::optional<int64_t> JsonValue::getInt(std::string_view key) const
{
    const JsonValue* v = get(key);
    if (!v)
        return std::nullopt;
    if (v->type == Type::Number && std::isfinite(v->number) && std::fabs(v->number) < 9.0e18)
        return static_cast<int64_t>(v->number);
    if (v->type == Type::String && !v->string.empty()) {
        char* end = nullptr;
        const long long n = std::strtoll(v->string.c_str(), &end, 10);
        if (end && *end == '\0')
            return n;
    }
    return std::nullopt;
}

namespace {
    class Reader {
    public:
        explicit Reader(std::string_view t)
            : s(t)
        {
        }
        std::string_view s;
        size_t i = 0;

        void blank()
        {
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r'))
                ++i;
        }
        bool literal(std::string_view word)
        {
            if (s.substr(i, word.size()) != word)
                return false;
            i += word.size();
            return true;
        }
        static void appendUtf8(std::string& out, uint32_t cp)
        {
            if (cp < 0x80) {
                out.push_back(static_cast<char>(cp));
            } else if (cp < 0x800) {
                out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else if (cp < 0x10000) {
                out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            } else {
                out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
                out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
            }
        }
        bool hex4(uint32_t& v)
        {
            if (i + 4 > s.size())
                return false;
            v = 0;
            for (int k = 0; k < 4; ++k) {
                const char c = s[i++];
                v <<= 4;
                if (c >= '0' && c <= '9')
                    v |= c - '0';
                else if (c >= 'a' && c <= 'f')
                    v |= c - 'a' + 10;
                else if (c >= 'A' && c <= 'F')
                    v |= c - 'A' + 10;
                else
                    return false;
            }
            return true;
        }
        bool string(std::string& out)
        {
            if (i >= s.size() || s[i] != '"')
                return false;
            ++i;
            while (i < s.size()) {
                const char c = s[i++];
                if (c == '"')
                    return true;
                if (static_cast<unsigned char>(c) < 0x20)
                    return false;
                if (c != '\\') {
                    out.push_back(c);
                    continue;
                }
                if (i >= s.size())
                    return false;
                const char e = s[i++];
                switch (e) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(e);
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    uint32_t cp;
                    if (!hex4(cp))
                        return false;
                    if (cp >= 0xD800 && cp < 0xDC00 && s.substr(i, 2) == "\\u") {
                        i += 2;
                        uint32_t low;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                            return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    appendUtf8(out, cp);
                    break;
                }
                default:
                    return false;
                }
            }
            return false;
        }
        bool value(JsonValue& v, int depth)
        {
            if (depth > 32)
                return false;
            blank();
            if (i >= s.size())
                return false;
            const char c = s[i];
            if (c == '{') {
                ++i;
                v.type = JsonValue::Type::Object;
                blank();
                if (i < s.size() && s[i] == '}') {
                    ++i;
                    return true;
                }
                while (true) {
                    blank();
                    std::string k;
                    if (!string(k))
                        return false;
                    blank();
                    if (i >= s.size() || s[i] != ':')
                        return false;
                    ++i;
                    JsonValue member;
                    if (!value(member, depth + 1))
                        return false;
                    v.object.emplace_back(std::move(k), std::move(member));
                    blank();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == '}') {
                        ++i;
                        return true;
                    }
                    return false;
                }
            }
            if (c == '[') {
                ++i;
                v.type = JsonValue::Type::Array;
                blank();
                if (i < s.size() && s[i] == ']') {
                    ++i;
                    return true;
                }
                while (true) {
                    JsonValue item;
                    if (!value(item, depth + 1))
                        return false;
                    v.array.push_back(std::move(item));
                    blank();
                    if (i < s.size() && s[i] == ',') {
                        ++i;
                        continue;
                    }
                    if (i < s.size() && s[i] == ']') {
                        ++i;
                        return true;
                    }
                    return false;
                }
            }
            if (c == '"') {
                v.type = JsonValue::Type::String;
                return string(v.string);
            }
            if (literal("true")) {
                v.type = JsonValue::Type::Bool;
                v.boolean = true;
                return true;
            }
            if (literal("false")) {
                v.type = JsonValue::Type::Bool;
                return true;
            }
            if (literal("null"))
                return true;
            const size_t start = i;
            while (i < s.size()
                && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '+'
                    || s[i] == '.' || s[i] == 'e' || s[i] == 'E'))
                ++i;
            if (start == i || i - start > 64)
                return false;
            const std::string number(s.substr(start, i - start));
            char* end = nullptr;
            v.type = JsonValue::Type::Number;
            v.number = std::strtod(number.c_str(), &end);
            return end && *end == '\0';
        }
    };
} // namespace

std::optional<JsonValue> parseJson(std::string_view text)
{
    Reader reader(text);
    JsonValue v;
    if (!reader.value(v, 0))
        return std::nullopt;
    reader.blank();
    if (reader.i != text.size())
        return std::nullopt;
    return v;
}

} // namespace vesk

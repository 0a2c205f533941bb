/*
 * Checks OAuth 1.0 HMAC-SHA1 signed requests. The parameters are normalised and built into a
 * signature base string, which is signed with the consumer and token secrets and compared with the
 * sent signature for each candidate base URI. verify runs the cheap syntax checks first, then the
 * store lookups, the signature, the time window, and the token kind and state. It records the
 * nonce last, so a refused request never uses up its nonce. The nonce set and its expiry queue are
 * the only shared mutable state; one mutex guards them, and clearNonces empties both.
 */
#include "oauth.h"

#include "crypto.h"

#include <algorithm>
#include <cctype>

namespace vesk {

namespace {
    // Ceiling on remembered nonces; once the set grows past it, rememberNonce drops the
    // earliest-queued entries even before they expire.
    constexpr size_t maxNonces = 1u << 20;
}

std::string normalizedParameters(const std::vector<QueryParam>& params)
{
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(params.size());
    for (const QueryParam& p : params)
        if (p.name != "oauth_signature")
            encoded.emplace_back(percentEncode(p.name), percentEncode(p.value));
    // Encoding comes before sorting, so the order is by encoded bytes, with pairs compared by name
    // and then value: b=2, a=1, a=0 gives a=0&a=1&b=2.
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty())
            out.push_back('&');
        out += name;
        out.push_back('=');
        out += value;
    }
    return out;
}

std::string signatureBaseString(
    std::string_view method, std::string_view baseUri, const std::vector<QueryParam>& params)
{
    // The method is upper-cased, so "get" becomes "GET".
    std::string out(method);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back('&');
    out += percentEncode(baseUri);
    out.push_back('&');
    // The joined parameters are encoded a second time, so a=1&b=2 enters the base string as
    // a%3D1%26b%3D2.
    out += percentEncode(normalizedParameters(params));
    return out;
}

std::string baseUri(std::string_view scheme, std::string_view host, std::string_view rawPath)
{
    std::string out;
    for (const char c : scheme)
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    out += "://";
    std::string h;
    for (const char c : host)
        h.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    // The default port is left out (RFC 5849 3.4.1.2).
    if ((out == "http://" && h.size() > 3 && h.ends_with(":80"))
        || (out == "https://" && h.ends_with(":443")))
        h.erase(h.rfind(':'));
    out += h;
    out += rawPath.empty() ? std::string_view("/") : rawPath;
    return out;
}

OAuthVerifier::OAuthVerifier(Store& store, int64_t windowSeconds)
    : store_(store)
    , window_(windowSeconds)
{
}

void OAuthVerifier::clearNonces()
{
    std::lock_guard lock(nonceMutex_);
    nonces_.clear();
    nonceOrder_.clear();
}

// Entries leave only from the front of the queue, while the front has expired or the set is over
// maxNonces; an expired entry queued behind a later expiry waits until that one goes.
bool OAuthVerifier::rememberNonce(const std::string& key, int64_t timestamp, int64_t now)
{
    std::lock_guard lock(nonceMutex_);
    while (
        !nonceOrder_.empty() && (nonceOrder_.front().first < now || nonces_.size() > maxNonces)) {
        nonces_.erase(nonceOrder_.front().second);
        nonceOrder_.pop_front();
    }
    // A duplicate key is refused before it is queued, so each key sits in the queue at most once.
    // With a 300 s window, now 1000 and timestamp 990 give expiry 1301, while that timestamp stays
    // in the window until now reaches 1290.
    if (!nonces_.insert(key).second)
        return false;
    // A request is acceptable until its timestamp leaves the window; remember it as long.
    nonceOrder_.emplace_back(std::max(timestamp, now) + window_ + 1, key);
    return true;
}

AuthResult OAuthVerifier::verify(std::string_view method, const std::vector<std::string>& baseUris,
    const std::vector<QueryParam>& params, TokenNeed need, int64_t now)
{
    AuthResult r;
    auto refuse = [&r](std::string msg) {
        r.status = 401;
        r.msg = std::move(msg);
        return r;
    };
    // findParam reads only the first occurrence, so a repeated OAuth parameter is refused outright
    // rather than one copy being ignored.
    static const char* const single[]
        = { "oauth_consumer_key", "oauth_token", "oauth_signature_method", "oauth_signature",
              "oauth_timestamp", "oauth_nonce", "oauth_version" };
    for (const char* name : single)
        if (std::count_if(params.begin(), params.end(),
                [name](const QueryParam& p) { return p.name == name; })
            > 1)
            return refuse(std::string("duplicate ") + name);
    const std::string* consumerKey = findParam(params, "oauth_consumer_key");
    const std::string* signature = findParam(params, "oauth_signature");
    const std::string* method_ = findParam(params, "oauth_signature_method");
    const std::string* timestamp = findParam(params, "oauth_timestamp");
    const std::string* nonce = findParam(params, "oauth_nonce");
    const std::string* version = findParam(params, "oauth_version");
    const std::string* tokenValue = findParam(params, "oauth_token");
    // oauth_token and oauth_version may be absent here; the token is checked below according to
    // need.
    if (!consumerKey || !signature || !method_ || !timestamp || !nonce)
        return refuse("missing oauth parameter");
    if (*method_ != "HMAC-SHA1")
        return refuse("unsupported signature method");
    if (version && *version != "1.0")
        return refuse("unsupported oauth version");
    if (nonce->empty() || nonce->size() > 128)
        return refuse("bad nonce");
    // The timestamp is limited to at most 12 digits, so std::stoll cannot overflow here:
    // 999999999999 is far below the int64 limit.
    int64_t ts = 0;
    if (timestamp->empty() || timestamp->size() > 12
        || !std::all_of(
            timestamp->begin(), timestamp->end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refuse("bad timestamp");
    ts = std::stoll(*timestamp);

    auto app = store_.appByKey(*consumerKey);
    if (!app)
        return refuse("unknown consumer");
    r.app = *app;
    std::string tokenSecret;
    // With None the token secret stays empty, so the signing key is the encoded consumer secret
    // followed by "&".
    if (need == TokenNeed::None) {
        if (tokenValue && !tokenValue->empty())
            return refuse("no token expected");
    } else {
        if (!tokenValue || tokenValue->empty())
            return refuse("missing oauth_token");
        auto token = store_.token(*tokenValue);
        if (!token)
            return refuse("unknown token");
        if (token->appId != app->id)
            return refuse("token belongs to another consumer");
        r.token = *token;
        tokenSecret = token->secret;
    }

    const std::string key = percentEncode(app->consumerSecret) + "&" + percentEncode(tokenSecret);
    bool matched = false;
    // Every base URI is tried with no early exit, and the flag is only ever set, so one match
    // among them is enough.
    for (const std::string& uri : baseUris) {
        const std::string expected = hmacSha1Base64(key, signatureBaseString(method, uri, params));
        if (constantTimeEquals(expected, *signature))
            matched = true;
    }
    if (!matched)
        return refuse("bad signature");
    // The window is inclusive: with 300 s and now 1000, timestamps from 700 to 1300 pass.
    if (ts < now - window_ || ts > now + window_)
        return refuse("timestamp out of window");

    if (need == TokenNeed::Access && r.token.kind != TokenKind::Access)
        return refuse("token is not an access token");
    // An exchange needs a request token that has been authorised, is not denied or used, and has
    // not expired; expires 0 means no expiry.
    if (need == TokenNeed::Request) {
        if (r.token.kind != TokenKind::Request)
            return refuse("token is not a request token");
        switch (r.token.state) {
        case TokenState::Pending:
            return refuse("request token not authorised");
        case TokenState::Denied:
            return refuse("request token denied");
        case TokenState::Used:
            return refuse("request token already used");
        default:
            break;
        }
        if (r.token.expires != 0 && r.token.expires < now)
            return refuse("request token expired");
    }
    // Newlines separate the fields, so consumer "ab" with token "c" and consumer "a" with token
    // "bc" give different keys; a missing token and an empty one give the same key.
    std::string nonceKey = *consumerKey;
    nonceKey.push_back('\n');
    nonceKey += tokenValue ? *tokenValue : std::string();
    nonceKey.push_back('\n');
    nonceKey += *nonce;
    nonceKey.push_back('\n');
    nonceKey += *timestamp;
    // This comes after every other check, so only requests that are otherwise accepted take up
    // room in the nonce store.
    if (!rememberNonce(nonceKey, ts, now))
        return refuse("nonce already used");
    r.status = 200;
    return r;
}

} // namespace vesk

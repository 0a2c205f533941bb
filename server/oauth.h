#pragma once

// OAuth 1.0 verification (RFC 5849 section 3.2) with HMAC-SHA1. The signature base
// string is rebuilt from the request as it arrived: the raw path of the target (an
// encoded remote path stays exactly as sent) and the query parameters, normalised as
// RFC 5849 3.4.1.3.2 says. A request body is never part of it.

#include "query.h"
#include "store.h"

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

namespace vesk {

// The normalised parameter text: every parameter but oauth_signature, names and
// values percent-encoded, sorted by name then value, joined with "&".
std::string normalizedParameters(const std::vector<QueryParam>& params);

// METHOD "&" encode(baseUri) "&" encode(normalised parameters).
std::string signatureBaseString(
    std::string_view method, std::string_view baseUri, const std::vector<QueryParam>& params);

// "scheme://host[:port]" + raw path, scheme and host in lower case.
std::string baseUri(std::string_view scheme, std::string_view host, std::string_view rawPath);

// What a request must hold.
enum class TokenNeed {
    None, // the request-token call: consumer only
    Request, // the access-token exchange: an approved, unused request token
    Access, // every data call
};

struct AuthResult {
    int status = 401; // 200 when accepted
    std::string msg; // which check failed
    App app;
    Token token;
    bool ok() const { return status == 200; }
};

class OAuthVerifier {
public:
    explicit OAuthVerifier(Store& store, int64_t windowSeconds = 300);

    // baseUris: the URIs this request may have been signed for (the Host it came to,
    // and the public address); the signature must match one of them.
    AuthResult verify(std::string_view method, const std::vector<std::string>& baseUris,
        const std::vector<QueryParam>& params, TokenNeed need, int64_t now);

    void clearNonces();

private:
    // False when (consumer, token, nonce, timestamp) was seen within the window.
    bool rememberNonce(const std::string& key, int64_t timestamp, int64_t now);

    Store& store_;
    int64_t window_;
    std::mutex nonceMutex_;
    std::unordered_set<std::string> nonces_;
    std::deque<std::pair<int64_t, std::string>> nonceOrder_; // (expiry, key)
};

} // namespace vesk

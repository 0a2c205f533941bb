#pragma once

// Secrets, digests and signatures (OpenSSL and libsodium).

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// Initialises libsodium; call once before anything else here.
bool cryptoInit();

// count letters and digits from randombytes (uniform): tokens, secrets, keys.
std::string randomAlnum(size_t count);

// Standard Base64 (with "=") of HMAC-SHA1(key, text).
std::string hmacSha1Base64(std::string_view key, std::string_view text);

// Constant-time comparison (CRYPTO_memcmp); false for different lengths.
bool constantTimeEquals(std::string_view a, std::string_view b);

std::string toHex(const unsigned char* data, size_t size);

// argon2id (crypto_pwhash_str) hash and check of a password.
std::string hashPassword(std::string_view password);
bool checkPassword(const std::string& hash, std::string_view password);

// Incremental SHA-1 of a file body.
class Sha1 {
public:
    Sha1();
    ~Sha1();
    Sha1(const Sha1&) = delete;
    Sha1& operator=(const Sha1&) = delete;
    void update(const char* data, size_t size);
    std::string hex(); // ends the digest
private:
    void* ctx_;
};

} // namespace vesk

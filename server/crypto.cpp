/*
 * Wraps libsodium and OpenSSL for the server's secrets: random alphanumeric strings, Base64
 * HMAC-SHA1 signatures, constant-time comparison, hex output and password hashes. cryptoInit must
 * succeed before the libsodium calls are used. Password hashing and checking each hold one of two
 * mutexes, handed out in turn, while they run. A Sha1 owns an OpenSSL digest context for its whole
 * lifetime; update feeds it and hex finishes it.
 */
#include "crypto.h"

#include <atomic>
#include <mutex>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sodium.h>

namespace vesk {

// sodium_init returns 1 when already initialised, so a repeated call also counts as success; only
// -1 fails.
bool cryptoInit() { return sodium_init() >= 0; }

std::string randomAlnum(size_t count)
{
    static constexpr char alphabet[]
        = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    out.reserve(count);
    for (size_t i = 0; i < count; ++i)
        out.push_back(alphabet[randombytes_uniform(62)]);
    return out;
}

std::string hmacSha1Base64(std::string_view key, std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
        reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
    // A 20-byte SHA-1 digest gives 28 Base64 characters plus the NUL that EVP_EncodeBlock writes;
    // n counts only the characters.
    unsigned char encoded[64];
    const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
}

bool constantTimeEquals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string toHex(const unsigned char* data, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High nibble first, so the byte 0xa7 becomes "a7".
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

namespace {
    // Password checks hold 32 MiB each: let only two run at once.
    std::mutex& pwhashGate()
    {
        static std::mutex gate[2];
        static std::atomic<unsigned> next { 0 };
        // Successive calls alternate: calls 0, 2, 4 take gate[0] and calls 1, 3, 5 take gate[1].
        return gate[next++ % 2];
    }
    constexpr unsigned long long opsLimit = 3;
    constexpr size_t memLimit = 32u * 1024 * 1024;
} // namespace

std::string hashPassword(std::string_view password)
{
    char out[crypto_pwhash_STRBYTES];
    std::lock_guard lock(pwhashGate());
    // Failure yields an empty string.
    if (crypto_pwhash_str(out, password.data(), password.size(), opsLimit, memLimit) != 0)
        return {};
    return out;
}

bool checkPassword(const std::string& hash, std::string_view password)
{
    std::lock_guard lock(pwhashGate());
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

Sha1::Sha1()
    : ctx_(EVP_MD_CTX_new())
{
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha1(), nullptr);
}

Sha1::~Sha1() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha1::update(const char* data, size_t size)
{
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size);
}

std::string Sha1::hex()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &length);
    return toHex(digest, length);
}

} // namespace vesk

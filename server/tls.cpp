/*
 * Creates, on first use, a private CA and a server certificate signed by it, and writes four PEM
 * files under dataDir/tls. Later calls find the three files callers use and return at once.
 * ensureGeneratedTls drives the work: makeCert fills in serial, validity, public key and names,
 * and addExt attaches X.509v3 extensions. X509_sign then seals each certificate with the CA key,
 * and writePem stores each object through a temporary file and a rename. Every run that gets past
 * the existence check makes new keys, so a partial set of files is replaced as a whole.
 */
#include "tls.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk {

namespace {
    // Deleters that let unique_ptr release OpenSSL keys and certificates on every return path of
    // ensureGeneratedTls.
    struct KeyFree {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    struct CertFree {
        void operator()(X509* c) const { X509_free(c); }
    };
    using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
    using Cert = std::unique_ptr<X509, CertFree>;

    bool exists(const std::string& path)
    {
        struct stat st { };
        return ::stat(path.c_str(), &st) == 0;
    }

    // Builds one extension from its OpenSSL config text and appends it. The context names both
    // issuer and subject, so "hash" can compute the subject key identifier and "keyid:always" can
    // copy the issuer's one. The extension is freed after X509_add_ext, which keeps its own copy.
    bool addExt(X509* cert, X509* issuer, int nid, const std::string& value)
    {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
        if (!ext)
            return false;
        const bool ok = X509_add_ext(cert, ext, -1) == 1;
        X509_EXTENSION_free(ext);
        return ok;
    }

    // Fills in an unsigned certificate; callers add extensions and sign it. A null issuer makes
    // the issuer name equal the subject name, as for the CA. The version value 2 means X.509 v3.
    Cert makeCert(EVP_PKEY* key, const std::string& commonName, X509* issuer, long days)
    {
        Cert cert(X509_new());
        if (!cert)
            return nullptr;
        X509_set_version(cert.get(), 2);
        unsigned char serial[16];
        RAND_bytes(serial, sizeof serial);
        // Clearing the top bit keeps the 128-bit serial positive when it is read as a DER INTEGER.
        serial[0] &= 0x7F;
        BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
        BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
        BN_free(bn);
        // Starting an hour back lets a client whose clock runs slightly behind accept the
        // certificate at once. With days 3650 the validity is 315,360,000 seconds.
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * days);
        X509_set_pubkey(cert.get(), key);
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>("vesk-server"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
            reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
        return cert;
    }

    // Writes the certificate when cert is non-null, otherwise the private key. Umask 077 makes the
    // new file owner-only, which key files keep; certificates are widened to 0644 afterwards.
    // Flush and fsync come before the rename, so the final path never holds a half-written file.
    bool writePem(const std::string& path, X509* cert, EVP_PKEY* key)
    {
        const std::string tmp = path + ".tmp";
        const mode_t old = ::umask(077);
        FILE* f = std::fopen(tmp.c_str(), "w");
        ::umask(old);
        if (!f)
            return false;
        bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        ok = std::fflush(f) == 0 && ::fsync(fileno(f)) == 0 && ok;
        ok = std::fclose(f) == 0 && ok;
        if (cert)
            ::chmod(tmp.c_str(), 0644);
        return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
    }

    bool isIp(const std::string& host)
    {
        return host.find_first_not_of("0123456789.") == std::string::npos
            || host.find(':') != std::string::npos;
    }
} // namespace

bool ensureGeneratedTls(const std::string& dataDir, const std::vector<std::string>& extraHosts,
    TlsFiles& files, std::string& error)
{
    const std::string dir = dataDir + "/tls";
    files.ca = dir + "/ca.pem";
    files.cert = dir + "/server.pem";
    files.key = dir + "/server-key.pem";
    const std::string caKeyPath = dir + "/ca-key.pem";
    // Only the three files handed back are checked; ca-key.pem does not count.
    if (exists(files.ca) && exists(files.cert) && exists(files.key))
        return true;
    // A mkdir that fails because the directory already exists is accepted.
    if (::mkdir(dir.c_str(), 0700) != 0 && !exists(dir)) {
        error = "cannot make " + dir;
        return false;
    }
    Key caKey(EVP_EC_gen("P-256"));
    Key serverKey(EVP_EC_gen("P-256"));
    if (!caKey || !serverKey) {
        error = "cannot make keys";
        return false;
    }
    Cert ca = makeCert(caKey.get(), "vesk-server local CA", nullptr, 3650);
    if (!ca || !addExt(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0")
        || !addExt(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign")
        || !addExt(ca.get(), ca.get(), NID_subject_key_identifier, "hash")
        || X509_sign(ca.get(), caKey.get(), EVP_sha256()) == 0) {
        error = "cannot make the CA certificate";
        return false;
    }
    std::string names = "DNS:localhost,IP:127.0.0.1,IP:::1";
    for (const std::string& host : extraHosts) {
        if (host.empty() || host == "localhost" || host == "127.0.0.1")
            continue;
        if (host.find_first_of(",\r\n") != std::string::npos)
            continue;
        names += (isIp(host) ? ",IP:" : ",DNS:") + host;
    }
    // The server certificate names the CA as issuer. Its authority key identifier is copied from
    // the subject key identifier the CA got above.
    Cert server = makeCert(serverKey.get(), "localhost", ca.get(), 825);
    if (!server || !addExt(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE")
        || !addExt(
            server.get(), ca.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment")
        || !addExt(server.get(), ca.get(), NID_ext_key_usage, "serverAuth")
        || !addExt(server.get(), ca.get(), NID_subject_alt_name, names)
        || !addExt(server.get(), ca.get(), NID_subject_key_identifier, "hash")
        || !addExt(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always")
        || X509_sign(server.get(), caKey.get(), EVP_sha256()) == 0) {
        error = "cannot make the server certificate";
        return false;
    }
    // Keys are written first and certificates last, so the existence check finds a complete set
    // only once the server certificate is on disk.
    if (!writePem(caKeyPath, nullptr, caKey.get()) || !writePem(files.key, nullptr, serverKey.get())
        || !writePem(files.ca, ca.get(), nullptr) || !writePem(files.cert, server.get(), nullptr)) {
        error = "cannot write the certificate files in " + dir;
        return false;
    }
    return true;
}

} // namespace vesk

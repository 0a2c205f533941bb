#pragma once

// The HTTPS certificate: either the operator's own pair, or a CA and a server
// certificate for 127.0.0.1 and localhost that vesk-server makes on its first start
// (DATA/tls) and keeps using. Clients trust the CA file (ca.pem).

#include <string>
#include <vector>

namespace vesk {

struct TlsFiles {
    std::string cert; // server certificate (PEM)
    std::string key; // its private key (PEM)
    std::string ca; // the CA that signs cert (PEM); the cert itself for an own pair
};

// Makes DATA/tls/{ca.pem,ca-key.pem,server.pem,server-key.pem} unless they exist.
// extraHosts are added to the server certificate's names (DNS names or IP addresses).
bool ensureGeneratedTls(const std::string& dataDir, const std::vector<std::string>& extraHosts,
    TlsFiles& files, std::string& error);

} // namespace vesk

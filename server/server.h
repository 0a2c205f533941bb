#pragma once

// vesk-server's listeners: plain HTTP and HTTPS serving the interface, and, only when
// started for tests, the control interface on loopback.

#include <cstdint>
#include <memory>
#include <string>

namespace vesk {

struct ServerOptions {
    std::string dataDir;
    std::string http = "127.0.0.1:8780";
    std::string https = "127.0.0.1:8743";
    std::string publicUrl; // empty: the HTTP listener's own address
    std::string tlsCert; // empty: generated pair in DATA/tls
    std::string tlsKey;
    std::string control; // empty: no control interface
    std::string readyFile;
    int workers = 32;
    int readTimeoutSeconds = 30;
    int writeTimeoutSeconds = 60;
    int64_t contentLinkSeconds = 300;
    int64_t requestTokenSeconds = 600;
};

// Default limits of a new user (change with set-quota).
constexpr int64_t defaultQuotaTotal = 20LL * 1024 * 1024 * 1024;
constexpr int64_t defaultMaxFileSize = 2LL * 1024 * 1024 * 1024;

class Server {
public:
    explicit Server(ServerOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the store, makes or loads the certificate, binds every listener and
    // starts serving. False with error when anything fails (nothing is left running).
    bool start(std::string& error);
    // Blocks until every listener accepts, then writes the ready file.
    bool waitReady(std::string& error);
    void stop();

    int httpPort() const;
    int httpsPort() const;
    int controlPort() const;
    std::string caFile() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// "host:port" -> host (brackets of an IPv6 address removed) and port; false if malformed.
bool splitHostPort(const std::string& text, std::string& host, int& port);
bool isLoopbackHost(const std::string& host);

} // namespace vesk

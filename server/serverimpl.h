/*
 * Gathers the state that vesk-server's route handlers share into Server::Impl. That state is the
 * SQLite store, the blob storage, the OAuth verifier and the TLS files. It also holds the HTTP,
 * HTTPS and control listeners with their threads and bound ports. Beside these sit in-memory
 * tables of injected faults, logged requests, content links, form sessions and backoff counters,
 * each group declared next to its own mutex. The member functions are defined in server.cpp and
 * control.cpp, as the grouping below marks.
 */
#pragma once

// Inside vesk-server: the state the routes share. Not a public header.

#include "blobs.h"
#include "json.h"
#include "oauth.h"
#include "query.h"
#include "remotepath.h"
#include "server.h"
#include "sqlitestore.h"
#include "tls.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vesk {

// One entry of the fault table, matched against a request's path by prefix and, when set, its
// method. takeFault hands out a copy of an entry.
struct Fault {
    int id = 0;
    std::string pathPrefix;
    std::string method; // empty: any
    int status = 0; // 0: the real answer
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int64_t dropAfter = -1;
    int64_t delayMs = 0;
    int64_t times = -1; // -1: every matching request
};

struct LoggedRequest {
    int64_t seq = 0;
    std::string method;
    std::string path;
    int status = 0;
    std::string user;
};

// What a content link serves: a blob of a known size, on behalf of userId, with the file name and
// content type to send.
struct ContentLink {
    int64_t userId = 0;
    std::string blob;
    int64_t size = 0;
    std::string name;
    std::string contentType;
    int64_t expires = 0;
};

struct FormSession {
    std::string csrf;
    std::string oauthToken;
    int64_t expires = 0;
};

// Failure count and time of the last failure for one key of the backoff map.
struct Backoff {
    int failures = 0;
    int64_t last = 0;
};

// Filled by checkUpload from the request, for upload to act on.
struct UploadCheck {
    User user;
    RemotePath path;
    bool overwrite = true;
    int64_t contentLength = 0;
    std::string boundary;
};

struct Server::Impl {
    explicit Impl(ServerOptions o);

    ServerOptions opts;
    std::unique_ptr<SqliteStore> store;
    std::unique_ptr<Blobs> blobs;
    std::unique_ptr<OAuthVerifier> oauth;
    TlsFiles tls;

    std::unique_ptr<httplib::Server> http;
    std::unique_ptr<httplib::SSLServer> https;
    std::unique_ptr<httplib::Server> control;
    std::vector<std::thread> threads;
    std::string httpHost;
    // Ports stay 0 until set.
    int httpPort = 0;
    int httpsPort = 0;
    int controlPort = 0;

    std::mutex faultMutex;
    std::vector<Fault> faults;
    // Starts at 1, above the default id 0 that a Fault carries.
    int nextFaultId = 1;

    std::mutex logMutex;
    std::vector<LoggedRequest> requestLog; // sorted by seq

    std::mutex linkMutex;
    std::map<std::string, ContentLink> links;

    // Both forms and backoff are declared under this one mutex.
    std::mutex formMutex;
    std::map<std::string, FormSession> forms;
    std::map<std::string, Backoff> backoff;

    // Listeners and routes (server.cpp).
    void configure(httplib::Server& server, bool tls);
    // The result follows httplib's pre-routing contract: Handled ends the request there, and
    // Unhandled lets normal routing run.
    httplib::Server::HandlerResponse preRouting(
        const httplib::Request& req, httplib::Response& res, bool tls);
    void route(const httplib::Request& req, httplib::Response& res, bool tls);
    // The body is not buffered into req here; it arrives through reader.
    void upload(const httplib::Request& req, httplib::Response& res,
        const httplib::ContentReader& reader, bool tls);
    bool checkUpload(
        const httplib::Request& req, httplib::Response& res, bool tls, UploadCheck& plan);
    // Returns the HTTP status httplib sends in answer to an Expect: 100-continue header.
    int expectContinue(const httplib::Request& req, httplib::Response& res, bool tls);
    void authorisePost(const httplib::Request& req, httplib::Response& res, bool tls);
    // logged: record in the request log (before the answer); else the access line.
    void logRequest(const httplib::Request& req, const httplib::Response& res, bool logged);
    std::optional<Fault> takeFault(const std::string& method, std::string_view path);
    std::string publicBase(const httplib::Request& req) const;
    std::string newContentLink(const ContentLink& link, const httplib::Request& req);

    // The control interface (control.cpp).
    void configureControl(httplib::Server& server);
    void reset();
};

// Helpers shared by the route files.
int64_t nowSeconds();
void sendJson(httplib::Response& res, int status, const Json& json);
void sendError(httplib::Response& res, int status, const std::string& msg);
Json entryJson(const Entry& e);
std::string formatTime(int64_t seconds);

} // namespace vesk

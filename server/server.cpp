/*
 * Serves a file-storage HTTP API on a plain HTTP listener and an HTTPS listener, plus an optional
 * loopback control listener, all sharing one Impl with its store, blob storage and OAuth verifier.
 * Each request starts in preRouting, which resets the per-thread call record, applies any matching
 * injected fault and decides what happens to the body, then hands most requests to route, which
 * dispatches by path. Uploads take their own path: expectContinue may check them before the body
 * is sent, and upload streams the multipart body into a blob writer and commits it to the store.
 * Post-routing adds headers and records the request in the in-memory log; the httplib logger then
 * prints a line and resets the thread-local state. start must succeed before waitReady, and stop
 * joins the listener threads.
 */
#include "server.h"

#include "crypto.h"
#include "multipart.h"
#include "pages.h"
#include "serverimpl.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace vesk {

using httplib::Request;
using httplib::Response;
using HandlerResponse = httplib::Server::HandlerResponse;

namespace {

    // What the current worker thread is answering. httplib runs one request from routing
    // to logging on one thread, so a thread-local record ties the pieces together.
    struct CallContext {
        // Set by beginCall; the logger subtracts it from the current time to print the request's
        // duration in milliseconds.
        std::chrono::steady_clock::time_point start;
        // Tells logRequest whether beginCall ran for this request. The logger clears it, so a
        // later request on the same thread that never reaches beginCall neither reuses this start
        // time nor this seq.
        bool started = false;
        // Filled once the caller is known, by a signed call, an upload check or a login, and shown
        // in the request log; stays empty for pages and anonymous links.
        std::string user;
        // Taken once per request by preRouting. Post-routing reads its dropAfter to cut the body,
        // and upload reads its status to answer with the fault after draining.
        std::optional<Fault> fault;
        int64_t seq = 0; // order of arrival, for the request log
    };
    thread_local CallContext call;
    // Shared by every worker thread of every listener and only ever incremented, so no two
    // requests get the same seq, whether they come through beginCall or through logRequest's
    // fallback.
    std::atomic<int64_t> arrivals { 0 };

    // An upload whose checks passed in its Expect: 100-continue step, kept for its
    // handler; cleared once any answer has been written.
    struct PendingUpload : UploadCheck {
        // Address of the request this plan was checked for. upload compares it with its own
        // request, so a plan left from another request on the same thread is never used by
        // mistake.
        const Request* request = nullptr;
        // Copies only the UploadCheck part and leaves request as it was; expectContinue sets
        // request itself right after assigning a plan.
        PendingUpload& operator=(const UploadCheck& c)
        {
            UploadCheck::operator=(c);
            return *this;
        }
    };
    // Written by expectContinue, read and cleared by upload, and cleared again by the logger once
    // any answer has gone out.
    thread_local PendingUpload pendingPlan;

    // Subtracted from Content-Length to get the least file size the body can hold. It also caps
    // the bytes of non-file parts in upload.
    constexpr int64_t framingAllowance = 64 * 1024; // multipart framing a file part may carry
    // A refusal reads and drops at most this many body bytes (16 MiB) so the connection stays
    // usable; past that the connection is closed instead.
    constexpr int64_t drainLimit = 16 * 1024 * 1024; // body bytes read and dropped before a refusal
    // Checked in preRouting against Content-Length before the form handler reads the body, so the
    // form body is never read when larger than 64 KiB.
    constexpr size_t maxFormBody = 64 * 1024;
    // Once reached after expired links are purged, the entry at links.begin() is dropped to make
    // room for the new one.
    constexpr size_t maxLinks = 100000;
    // When reached, the older half of the log is dropped in one erase, so trimming happens once
    // every 100000 entries rather than on each insert.
    constexpr size_t maxLoggedRequests = 200000;

    // Called from preRouting and from expectContinue; everything in call is reset, so nothing from
    // a previous request on this thread survives.
    void beginCall()
    {
        call.start = std::chrono::steady_clock::now();
        call.started = true;
        call.user.clear();
        call.fault.reset();
        call.seq = ++arrivals;
    }

    // True for a Content-Length other than empty or "0"; otherwise only a Transfer-Encoding header
    // counts. For example "Content-Length: 0" without Transfer-Encoding gives false.
    bool hasBody(const Request& req)
    {
        return req.get_header_value("Content-Length") != ""
                && req.get_header_value("Content-Length") != "0"
            ? true
            : req.has_header("Transfer-Encoding");
    }

    // Ends the connection after this answer: the client is told so and closes its side,
    // so bytes of a body we did not read are never taken for a next request.
    void closeAfter(const Request& req)
    {
        // httplib hands out the request as const, but it reads the request's Connection header
        // when deciding whether to keep the connection open, so the header is changed in place.
        auto& headers = const_cast<Request&>(req).headers;
        // headers is a multimap: without the erase an earlier "keep-alive" value could still be
        // the one found first.
        headers.erase("Connection");
        headers.emplace("Connection", "close");
    }

    // Reads the request body as raw bytes. httplib would run its own multipart reader on
    // a multipart/form-data body; the type is hidden while we read so our reader sees
    // the bytes as they came.
    bool readRaw(const Request& req, const httplib::ContentReader& reader,
        const httplib::ContentReceiver& receiver)
    {
        // Same const_cast as in closeAfter: the header must change in the request httplib itself
        // reads while running the reader.
        auto& headers = const_cast<Request&>(req).headers;
        const std::string type = req.get_header_value("Content-Type");
        headers.erase("Content-Type");
        headers.emplace("Content-Type", "application/octet-stream");
        const bool ok = reader(receiver);
        // Restored whatever the reader returned, so later code and the log see the type the client
        // sent; an absent type stays absent.
        headers.erase("Content-Type");
        if (!type.empty())
            headers.emplace("Content-Type", type);
        return ok;
    }

    // Reads and drops up to drainLimit body bytes so a refusal reaches the client on a
    // healthy connection; a bigger body ends the connection instead.
    void drainOrClose(const Request& req, const httplib::ContentReader& reader)
    {
        // Counts bytes across all chunks. The receiver returns false once the total passes
        // drainLimit, which stops the reader and makes it report failure.
        int64_t seen = 0;
        const bool drained = readRaw(req, reader, [&seen](const char*, size_t n) {
            seen += static_cast<int64_t>(n);
            return seen <= drainLimit;
        });
        // For example a 20 MiB body stops after the chunk that crosses 16 MiB; the rest stays
        // unread, so the connection has to end with this answer.
        if (!drained)
            closeAfter(req);
    }

    // Keeps at most the first 512 bytes and writes each control byte and DEL as \xNN, so a path
    // holding "a\nb" is logged as a\x0ab and cannot start a fake log line. Bytes of 0x80 and above
    // pass unchanged, keeping UTF-8 names readable.
    std::string sanitizeForLog(std::string_view text)
    {
        std::string out;
        for (const char c : text.substr(0, 512)) {
            const auto b = static_cast<unsigned char>(c);
            if (b < 0x20 || b == 0x7F) {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\x%02x", b);
                out += esc;
            } else {
                out.push_back(c);
            }
        }
        return out;
    }

    // The mutex keeps lines from concurrent workers from interleaving; the flush makes each line
    // visible at once.
    void logLine(const std::string& line)
    {
        static std::mutex m;
        std::lock_guard lock(m);
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }

    // Recognises PNG, JPEG and GIF by their leading signature bytes. A head shorter than a
    // signature never matches it, and type is only written on a match.
    bool isImage(const std::string& head, std::string& type)
    {
        if (head.size() >= 8 && head.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0) {
            type = "image/png";
            return true;
        }
        if (head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0xFF
            && static_cast<unsigned char>(head[1]) == 0xD8
            && static_cast<unsigned char>(head[2]) == 0xFF) {
            type = "image/jpeg";
            return true;
        }
        if (head.size() >= 6
            && (head.compare(0, 6, "GIF87a") == 0 || head.compare(0, 6, "GIF89a") == 0)) {
            type = "image/gif";
            return true;
        }
        return false;
    }

    // Splits the Cookie header on ';', drops leading spaces and returns the value of the first
    // piece that starts with name followed by '='. For "a=1; vesk_form=xyz" and name vesk_form it
    // gives "xyz"; a missing cookie or "vesk_form=" gives an empty string.
    std::string cookieValue(const Request& req, std::string_view name)
    {
        const std::string header = req.get_header_value("Cookie");
        size_t i = 0;
        while (i < header.size()) {
            size_t end = header.find(';', i);
            if (end == std::string::npos)
                end = header.size();
            std::string_view piece = std::string_view(header).substr(i, end - i);
            while (!piece.empty() && piece.front() == ' ')
                piece.remove_prefix(1);
            if (piece.size() > name.size() && piece.substr(0, name.size()) == name
                && piece[name.size()] == '=')
                return std::string(piece.substr(name.size() + 1));
            i = end + 1;
        }
        return {};
    }

    void sendHtml(Response& res, int status, const std::string& html)
    {
        res.status = status;
        res.set_content(html, "text/html; charset=utf-8");
    }

    // Streams a stored body from its open descriptor (closed when the answer is done), as
    // a private, uncached download under the given file name.
    void sendBody(Response& res, int fd, int64_t size, const std::string& name,
        const std::string& contentType)
    {
        // Sent from an open descriptor through a content provider, so the body is never held in
        // memory whole.
        res.status = 200;
        res.set_header("Cache-Control", "private, no-store");
        // The RFC 5987 form with a percent-encoded name carries any UTF-8 file name without
        // quoting problems in the header.
        res.set_header(
            "Content-Disposition", "attachment; filename*=UTF-8''" + percentEncode(name));
        res.set_content_provider(
            static_cast<size_t>(size), contentType,
            [fd](size_t offset, size_t length, httplib::DataSink& sink) {
                // Each provider call reads at most 256 KiB at the offset httplib asks for; pread
                // leaves the shared file position alone.
                static constexpr size_t chunk = 256 * 1024;
                // One buffer per worker thread, reused by every download that thread serves.
                thread_local std::vector<char> buffer(chunk);
                const ssize_t n = ::pread(
                    fd, buffer.data(), std::min(length, chunk), static_cast<off_t>(offset));
                // A short file, a read error or a failed write returns false, which makes httplib
                // abandon the answer.
                return n > 0 && sink.write(buffer.data(), static_cast<size_t>(n));
            },
            [fd](bool) { ::close(fd); });
    }

} // namespace

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Always UTC, in the form "YYYY-MM-DD HH:MM:SS"; for example 0 becomes "1970-01-01 00:00:00".
// gmtime_r keeps it usable from many worker threads at once.
std::string formatTime(int64_t seconds)
{
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

void sendJson(Response& res, int status, const Json& json)
{
    res.status = status;
    res.set_content(jsonText(json), "application/json; charset=utf-8");
}

// Every JSON error has the same shape, an object with a single "msg" member.
void sendError(Response& res, int status, const std::string& msg)
{
    sendJson(res, status, Json { { "msg", msg } });
}

// Folders report size 0 and carry no sha1; is_deleted is always false because only live entries
// are listed here.
Json entryJson(const Entry& e)
{
    // A listing holds thousands of these: members go in with room made once and
    // without a lookup each.
    Json o(Json::value_t::object);
    auto& m = o.get_ref<Json::object_t&>();
    // Nine members at most are added here; the two extra slots cover the ones outcome and the
    // metadata listing add afterwards.
    m.reserve(11); // and "path", "root" for a listing's own entry
    m.emplace_back("name", e.name);
    m.emplace_back("type", e.folder ? "folder" : "file");
    m.emplace_back("is_deleted", false);
    m.emplace_back("rev", e.rev);
    m.emplace_back("file_id", e.id);
    m.emplace_back("create_time", formatTime(e.created));
    m.emplace_back("modify_time", formatTime(e.modified));
    m.emplace_back("size", e.folder ? int64_t(0) : e.size);
    if (!e.folder)
        m.emplace_back("sha1", e.sha1);
    return o;
}

// Splits at the last colon, so "[::1]:8080" gives host "::1" and port 8080. Refuses a missing or
// leading colon, an empty or non-numeric port, more than five digits or a value above 65535. Port
// 0 is accepted; start then binds to any free port.
bool splitHostPort(const std::string& text, std::string& host, int& port)
{
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    host = text.substr(0, colon);
    const std::string digits = text.substr(colon + 1);
    if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Safe from stoi errors: at most five decimal digits have already been checked.
    port = std::stoi(digits);
    if (port > 65535)
        return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !host.empty();
}

// A plain text test: "localhost", "::1" or any "127." address. No name is resolved.
bool isLoopbackHost(const std::string& host)
{
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

Server::Impl::Impl(ServerOptions o)
    : opts(std::move(o))
{
}

Server::Server(ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options)))
{
}

// Stopping here joins the listener threads before Impl, which their handlers use, is destroyed.
Server::~Server() { stop(); }

int Server::httpPort() const { return impl_->httpPort; }

int Server::httpsPort() const { return impl_->httpsPort; }

int Server::controlPort() const { return impl_->controlPort; }

std::string Server::caFile() const { return impl_->tls.ca; }

// The configured public URL wins, and start has already given it a trailing slash. Otherwise the
// HTTP listener's own address and port are used.
std::string Server::Impl::publicBase(const Request& req) const
{
    if (!opts.publicUrl.empty())
        return opts.publicUrl;
    std::string host = httpHost;
    if (host == "0.0.0.0" || host == "::" || host.empty()) {
        // Listening on every address: name the host the client reached us by.
        std::string h = req.get_header_value("Host");
        const size_t colon = h.rfind(':');
        if (colon != std::string::npos && h.find(']', colon) == std::string::npos)
            h.erase(colon);
        if (!h.empty()
            && h.find_first_not_of(
                   "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-[]:")
                == std::string::npos)
            host = h;
        else
            host = "127.0.0.1";
    } else if (host.find(':') != std::string::npos) {
        // An IPv6 listen address needs brackets before a port can be appended.
        host = "[" + host + "]";
    }
    return "http://" + host + ":" + std::to_string(httpPort) + "/";
}

std::string Server::Impl::newContentLink(const ContentLink& link, const Request& req)
{
    // Made before taking the lock, so the lock is held only for the map update.
    const std::string token = randomAlnum(32);
    {
        std::lock_guard lock(linkMutex);
        const int64_t now = nowSeconds();
        // Expired links are swept on every new link, which keeps the map bounded without a
        // background thread; the cost grows with the number of live links.
        for (auto it = links.begin(); it != links.end();)
            it = it->second.expires < now ? links.erase(it) : std::next(it);
        if (links.size() >= maxLinks)
            links.erase(links.begin());
        links[token] = link;
    }
    return publicBase(req) + "c/" + token;
}

// Returns the first fault whose path prefix matches and whose method matches, an empty method
// matching any. A positive times counts down and removes the fault on reaching zero; zero or less
// keeps it for every matching request.
std::optional<Fault> Server::Impl::takeFault(const std::string& method, std::string_view path)
{
    std::lock_guard lock(faultMutex);
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (path.substr(0, it->pathPrefix.size()) != it->pathPrefix)
            continue;
        if (!it->method.empty() && it->method != method)
            continue;
        // Copied before the possible erase, since erase would invalidate it.
        Fault f = *it;
        if (it->times > 0 && --it->times == 0)
            faults.erase(it);
        return f;
    }
    return std::nullopt;
}

// Runs twice per request: with logged true from post-routing, before the answer is written, to
// record it in the in-memory log; with logged false from httplib's logger, after it is written, to
// print the line and reset the thread state.
void Server::Impl::logRequest(const Request& req, const Response& res, bool logged)
{
    const std::string_view path = splitTarget(req.target).path;
    if (logged) {
        // Recorded before the answer leaves, so a client that has its answer finds
        // the request in the log. Answers may finish out of order; the log keeps the
        // order of arrival.
        const int64_t seq = call.started ? call.seq : ++arrivals;
        LoggedRequest entry { seq, req.method, std::string(path), res.status, call.user };
        std::lock_guard lock(logMutex);
        if (requestLog.size() >= maxLoggedRequests)
            requestLog.erase(requestLog.begin(), requestLog.begin() + maxLoggedRequests / 2);
        // Workers can finish out of order, so the entry is inserted after every entry with a lower
        // or equal seq, keeping the log sorted by arrival.
        auto at = std::upper_bound(requestLog.begin(), requestLog.end(), seq,
            [](int64_t s, const LoggedRequest& r) { return s < r.seq; });
        requestLog.insert(at, std::move(entry));
        return;
    }
    int64_t ms = 0;
    if (call.started)
        ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - call.start)
                 .count();
    call.started = false;
    // Cleared after every answer so a plan checked for this request cannot be matched by a later
    // one on the same thread.
    pendingPlan = PendingUpload {};
    logLine(sanitizeForLog(req.method) + " " + sanitizeForLog(path) + " "
        + std::to_string(res.status) + " " + std::to_string(ms) + " ms");
}

// Called once for each listener; the handlers differ only in the tls flag, which changes the
// scheme used for signatures and which token endpoints are allowed.
void Server::Impl::configure(httplib::Server& server, bool tls)
{
    const int workers = opts.workers;
    server.new_task_queue
        = [workers] { return new httplib::ThreadPool(static_cast<size_t>(workers)); };
    server.set_read_timeout(opts.readTimeoutSeconds, 0);
    server.set_write_timeout(opts.writeTimeoutSeconds, 0);
    server.set_keep_alive_max_count(1000);
    server.set_keep_alive_timeout(15);
    server.set_tcp_nodelay(true);
    // Uploads are limited per user before their bodies are read; this is the ceiling.
    server.set_payload_max_length(static_cast<size_t>(1) << 44);
    server.set_pre_routing_handler(
        [this, tls](const Request& req, Response& res) { return preRouting(req, res, tls); });
    server.set_expect_100_continue_handler(
        [this, tls](const Request& req, Response& res) { return expectContinue(req, res, tls); });
    // Registered with a ContentReader so httplib does not buffer the body; upload streams it
    // itself.
    server.Post("/1/fileops/upload_file",
        [this, tls](const Request& req, Response& res, const httplib::ContentReader& reader) {
            upload(req, res, reader, tls);
        });
    server.Post("/api.php",
        [this, tls](const Request& req, Response& res) { authorisePost(req, res, tls); });
    // Only answers that have no body yet get one: an httplib-made 404 with no content becomes
    // {"msg":"HTTP 404"}. Answers with a body or a provider stay as they are.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const Request&, Response& res) -> HandlerResponse {
            if (res.body.empty() && !res.content_provider_) {
                sendError(res, res.status, "HTTP " + std::to_string(res.status));
                return HandlerResponse::Handled;
            }
            return HandlerResponse::Unhandled;
        }));
    server.set_post_routing_handler([this](const Request& req, Response& res) {
        logRequest(req, res, true);
        res.set_header("X-Content-Type-Options", "nosniff");
        // The framing and content policies guard what a browser could render: pages and
        // file bodies. A JSON answer is never rendered; there they would only add some
        // 150 bytes that the client reads with every call.
        if (res.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
            res.set_header("X-Frame-Options", "DENY");
            res.set_header("Referrer-Policy", "no-referrer");
            if (!res.has_header("Content-Security-Policy"))
                res.set_header("Content-Security-Policy",
                    "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; "
                    "frame-ancestors 'none'");
        }
        // Routes that set their own Cache-Control, such as the private downloads and share page,
        // keep it.
        if (!res.has_header("Cache-Control"))
            res.set_header("Cache-Control", "no-store");
        // A fault that cuts the answer after some bytes of its body.
        if (!call.fault || call.fault->dropAfter < 0)
            return;
        // Below here the answer is truncated: the headers still give the full length, but no more
        // than dropAfter body bytes are sent before the connection is abandoned.
        const auto limit = static_cast<size_t>(call.fault->dropAfter);
        if (res.content_provider_) {
            auto inner = res.content_provider_;
            // The real provider's sink is wrapped so it can never write past the limit. For a
            // limit of 100 and one write of 250 bytes at offset 0, cut.write passes 100 bytes and
            // returns false, so the provider stops.
            res.content_provider_ = [inner, limit](
                                        size_t offset, size_t length, httplib::DataSink& sink) {
                if (offset >= limit)
                    return false;
                httplib::DataSink cut;
                size_t written = offset;
                cut.write = [&](const char* d, size_t n) {
                    const size_t room = written < limit ? limit - written : 0;
                    const size_t take = std::min(n, room);
                    written += take;
                    // False as soon as part of a chunk had to be dropped, which ends the inner
                    // provider's loop.
                    return take > 0 && sink.write(d, take) && take == n;
                };
                cut.done = [&] { sink.done(); };
                cut.is_writable = [&] { return sink.is_writable(); };
                // The inner provider is asked for no more than what fits under the limit, and the
                // call reports failure once the limit is reached.
                return inner(offset, std::min(length, limit - offset), cut) && written < limit;
            };
        } else {
            // The body moves into a shared pointer because httplib may copy the provider; each
            // copy then shares one body.
            auto body = std::make_shared<std::string>(std::move(res.body));
            res.body.clear();
            const std::string type = res.get_header_value("Content-Type");
            res.set_content_provider(body->size(), type,
                [body, limit](size_t offset, size_t length, httplib::DataSink& sink) {
                    if (offset >= limit)
                        return false;
                    const size_t n = std::min(length, limit - offset);
                    // Once offset + n reaches the limit the provider returns false, so httplib
                    // stops after exactly the first limit bytes.
                    return sink.write(body->data() + offset, n) && offset + n < limit;
                });
        }
    });
    server.set_logger(
        [this](const Request& req, const Response& res) { logRequest(req, res, false); });
}

// Order matters: the call record and fault come first so every later step sees them. Uploads and
// forms then leave their bodies to their handlers, other bodies end the connection, a fault answer
// replaces routing, and everything else goes to route.
HandlerResponse Server::Impl::preRouting(const Request& req, Response& res, bool tls)
{
    beginCall();
    const std::string_view path = splitTarget(req.target).path;
    call.fault = takeFault(req.method, path);
    // The delay is capped at two minutes; it blocks this worker thread meanwhile.
    if (call.fault && call.fault->delayMs > 0)
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min<int64_t>(call.fault->delayMs, 120000)));
    const bool isUpload = req.method == "POST" && path == "/1/fileops/upload_file";
    const bool isForm = req.method == "POST" && path == "/api.php";
    // Faults on uploads are answered by upload itself, after it has dealt with the body.
    if (isUpload)
        return HandlerResponse::Unhandled; // the upload handler reads the body itself
    if (isForm) {
        const std::string length = req.get_header_value("Content-Length");
        // More than seven digits is over the limit in any case and is refused before stoul. For
        // example Content-Length 70000 gives 413, a missing one 411; both close the connection
        // since the body stays unread.
        if (length.empty() || length.size() > 7 || std::stoul(length) > maxFormBody) {
            closeAfter(req);
            sendError(res, length.empty() ? 411 : 413, "form too large or without Content-Length");
            return HandlerResponse::Handled;
        }
        // A form with a fault status falls through: its body is never read, so it is closed just
        // below and the fault answer goes out.
        if (!call.fault || call.fault->status == 0)
            return HandlerResponse::Unhandled; // read by the form handler
    }
    // Every route from here on ignores the body, so closing after the answer keeps its bytes from
    // being read as the next request.
    if (hasBody(req))
        closeAfter(req); // no other route takes a body
    if (call.fault && call.fault->status > 0) {
        res.status = call.fault->status;
        res.body = call.fault->body;
        for (const auto& [k, v] : call.fault->headers)
            res.set_header(k, v);
        if (!res.has_header("Content-Type"))
            res.set_header("Content-Type", "application/json; charset=utf-8");
        return HandlerResponse::Handled;
    }
    // Always Handled: only the two POST routes are registered with httplib, and route answers
    // everything else, its own 404 included.
    route(req, res, tls);
    return HandlerResponse::Handled;
}

namespace {

    // The user a data call acts for, and the application that signed it.
    struct Caller {
        User user;
        App app;
    };

    // Shared checks of every signed call.
    class Calls {
    public:
        Calls(Server::Impl& s, const Request& req, Response& res, bool tls)
            : s_(s)
            , req_(req)
            , res_(res)
            , tls_(tls)
        {
        }

        std::optional<std::vector<QueryParam>> params()
        {
            auto p = parseQuery(splitTarget(req_.target).query);
            if (!p)
                sendError(res_, 400, "bad query string");
            return p;
        }

        std::vector<std::string> baseUris() const
        {
            const std::string_view raw = splitTarget(req_.target).path;
            std::vector<std::string> uris;
            const std::string host = req_.get_header_value("Host");
            if (!host.empty())
                uris.push_back(baseUri(tls_ ? "https" : "http", host, raw));
            if (!s_.opts.publicUrl.empty()) {
                std::string base = s_.opts.publicUrl;
                // start guarantees the trailing slash, so pop_back always removes it.
                base.pop_back(); // the trailing "/"
                const size_t scheme = base.find("://");
                if (scheme != std::string::npos) {
                    const size_t slash = base.find('/', scheme + 3);
                    const std::string prefix
                        = slash == std::string::npos ? std::string() : base.substr(slash);
                    uris.push_back(baseUri(base.substr(0, scheme),
                        base.substr(scheme + 3, slash - scheme - 3), prefix + std::string(raw)));
                }
            }
            return uris;
        }

        AuthResult verify(
            const std::vector<QueryParam>& params, TokenNeed need, std::string_view method = "GET")
        {
            AuthResult r = s_.oauth->verify(method, baseUris(), params, need, nowSeconds());
            if (!r.ok()) {
                // Refusals are logged with the sanitised method and path, and the application name
                // when the signature named a known one, before the 401 goes out.
                logLine("oauth: refused " + sanitizeForLog(req_.method) + " "
                    + sanitizeForLog(splitTarget(req_.target).path) + ": " + r.msg
                    + (r.app.id ? " (application " + sanitizeForLog(r.app.name) + ")" : ""));
                sendError(res_, 401, r.msg);
            }
            return r;
        }

        // A data call: GET, signed with an access token.
        std::optional<Caller> caller(const std::vector<QueryParam>& params)
        {
            if (req_.method != "GET") {
                sendError(res_, 405, "use GET");
                return std::nullopt;
            }
            AuthResult r = verify(params, TokenNeed::Access);
            if (!r.ok())
                return std::nullopt;
            auto user = s_.store->userById(r.token.userId);
            if (!user) {
                sendError(res_, 401, "unknown user");
                return std::nullopt;
            }
            call.user = user->name;
            return Caller { *user, r.app };
        }

        // The path parameter named key, with root = kuaipan.
        std::optional<RemotePath> pathParam(
            const std::vector<QueryParam>& params, std::string_view key = "path")
        {
            const std::string* root = findParam(params, "root");
            if (!root || *root != "kuaipan") {
                sendError(res_, 400, "root must be kuaipan");
                return std::nullopt;
            }
            const std::string* value = findParam(params, key);
            if (!value) {
                sendError(res_, 400, "missing " + std::string(key));
                return std::nullopt;
            }
            RemotePath p = validateRemotePath(*value);
            if (!p.ok()) {
                sendError(res_, 400, p.error);
                return std::nullopt;
            }
            return p;
        }

        // On success the stored entry gets the path the client asked for and the fixed root added,
        // the same shape as a metadata answer.
        void outcome(const Outcome& o, const std::string& path)
        {
            if (!o.ok()) {
                sendError(res_, o.status, o.msg);
                return;
            }
            Json json = entryJson(o.entry);
            json["path"] = path;
            json["root"] = "kuaipan";
            sendJson(res_, 200, json);
        }

    private:
        Server::Impl& s_;
        const Request& req_;
        Response& res_;
        bool tls_;
    };

    bool tokenEndpointAllowed(const Server::Impl& s, bool tls)
    {
        return tls || s.opts.publicUrl.rfind("https://", 0) == 0;
    }

} // namespace

void Server::Impl::route(const Request& req, Response& res, bool tls)
{
    const std::string_view path = splitTarget(req.target).path;
    // HEAD is served like GET for the pages and downloads below.
    const bool get = req.method == "GET" || req.method == "HEAD";
    Calls c(*this, req, res, tls);

    if (path == "/" && get) {
        sendHtml(res, 200, helpPage());
        return;
    }
    if (path == "/welcome.htm" && get) {
        // A bad query string is not an error here; the page is shown without a channel.
        auto params = parseQuery(splitTarget(req.target).query);
        const std::string* channel = params ? findParam(*params, "channel") : nullptr;
        sendHtml(res, 200, welcomePage(channel ? *channel : std::string()));
        return;
    }
    if (path == "/api.php" && get) {
        auto params = parseQuery(splitTarget(req.target).query);
        const std::string* ac = params ? findParam(*params, "ac") : nullptr;
        const std::string* op = params ? findParam(*params, "op") : nullptr;
        if (!ac || *ac != "open" || !op || *op != "authorise") {
            sendHtml(res, 404, messagePage("Not found", "There is no such page."));
            return;
        }
        if (!tokenEndpointAllowed(*this, tls)) {
            sendHtml(res, 403,
                messagePage("Use HTTPS", "The authorisation page is served over HTTPS only."));
            return;
        }
        // params is set here, since ac was found in it.
        const std::string* tokenValue = findParam(*params, "oauth_token");
        auto token = tokenValue ? store->token(*tokenValue) : std::nullopt;
        // An expires of 0 means no expiry.
        if (!token || token->kind != TokenKind::Request || token->state != TokenState::Pending
            || (token->expires && token->expires < nowSeconds())) {
            sendHtml(res, 400,
                messagePage("Link not valid",
                    "This authorisation link is unknown, expired or already used. "
                    "Start the linking again from the application."));
            return;
        }
        auto app = store->appById(token->appId);
        const std::string sid = randomAlnum(32);
        // The session id goes to the browser only as a cookie and the CSRF value only inside the
        // page. The two must come back together, within 900 s to match the cookie's Max-Age.
        FormSession form { randomAlnum(32), token->token, nowSeconds() + 900 };
        {
            std::lock_guard lock(formMutex);
            const int64_t now = nowSeconds();
            // Expired sessions are swept on each new one; above 10000 the entry at forms.begin()
            // is dropped.
            for (auto it = forms.begin(); it != forms.end();)
                it = it->second.expires < now ? forms.erase(it) : std::next(it);
            if (forms.size() > 10000)
                forms.erase(forms.begin());
            forms[sid] = form;
        }
        res.set_header("Set-Cookie",
            "vesk_form=" + sid + "; Path=/api.php; Max-Age=900; HttpOnly; Secure; SameSite=Strict");
        sendHtml(res, 200,
            authorisePage(app ? app->name : "an application", token->token, form.csrf, "", ""));
        return;
    }
    // requestToken is signed without a token and issues a pending request token; accessToken is
    // signed with an approved request token and swaps it for an access token tied to the approving
    // user.
    if (path == "/open/requestToken" || path == "/open/accessToken") {
        if (!tokenEndpointAllowed(*this, tls)) {
            sendError(res, 403, "use HTTPS");
            return;
        }
        auto params = c.params();
        if (!params)
            return;
        const bool exchange = path == "/open/accessToken";
        AuthResult r
            = c.verify(*params, exchange ? TokenNeed::Request : TokenNeed::None, req.method);
        if (!r.ok())
            return;
        const int64_t now = nowSeconds();
        Token t;
        t.token = randomAlnum(32);
        t.secret = randomAlnum(32);
        t.appId = r.app.id;
        t.created = now;
        if (!exchange) {
            // Expired tokens are purged on every new request token, keeping the table bounded.
            store->purgeExpiredTokens(now);
            t.kind = TokenKind::Request;
            t.state = TokenState::Pending;
            t.expires = now + opts.requestTokenSeconds;
            if (!store->addToken(t)) {
                sendError(res, 500, "cannot store the token");
                return;
            }
            sendJson(
                res, 200, Json { { "oauth_token", t.token }, { "oauth_token_secret", t.secret } });
            return;
        }
        // Single use: only the first exchange of an approved token wins.
        if (!store->consumeRequestToken(r.token.token)) {
            sendError(res, 401, "request token already used");
            return;
        }
        t.kind = TokenKind::Access;
        t.state = TokenState::Active;
        t.userId = r.token.userId;
        if (!store->addToken(t)) {
            sendError(res, 500, "cannot store the token");
            return;
        }
        auto user = store->userById(t.userId);
        call.user = user ? user->name : std::string();
        sendJson(res, 200,
            Json { { "oauth_token", t.token }, { "oauth_token_secret", t.secret },
                { "user_id", t.userId }, { "charged_dir", "kuaipan" } });
        return;
    }
    // Content links need no signature: the random token in the path is the whole credential. The
    // link is copied out under the lock and checked afterwards; an expired link stays in the map
    // until the next newContentLink sweeps it.
    if (path.rfind("/c/", 0) == 0 && get) {
        const std::string token(path.substr(3));
        ContentLink link;
        {
            std::lock_guard lock(linkMutex);
            auto it = links.find(token);
            if (it == links.end()) {
                sendError(res, 404, "no such content");
                return;
            }
            link = it->second;
        }
        if (link.expires < nowSeconds()) {
            sendError(res, 410, "content link expired");
            return;
        }
        const int fd = blobs->open(link.blob);
        if (fd < 0) {
            sendError(res, 404, "no such content");
            return;
        }
        sendBody(res, fd, link.size, link.name, link.contentType);
        return;
    }
    if (path.rfind("/s/", 0) == 0 && get) {
        std::string rest(path.substr(3));
        // rest must be longer than "/download": "abc/download" downloads share abc, while
        // "/download" alone is taken as a token.
        const bool download = rest.size() > 9 && rest.ends_with("/download");
        if (download)
            rest.erase(rest.size() - 9);
        auto target = rest.empty() ? std::nullopt : store->shareTarget(rest);
        // Folder shares and targets that are gone get the same 404 page.
        auto entry = target ? store->entryById(target->first, target->second) : std::nullopt;
        if (!entry || entry->folder) {
            sendHtml(res, 404,
                messagePage(
                    "Not found", "This share link does not exist or its file was removed."));
            return;
        }
        if (!download) {
            sendHtml(res, 200, sharePage(entry->name, entry->size, "/s/" + rest + "/download"));
            // Set after the page so post-routing sees it and leaves it in place.
            res.set_header("Cache-Control", "private, no-store");
            return;
        }
        const int fd = blobs->open(entry->blob);
        if (fd < 0) {
            sendError(res, 404, "file not exist");
            return;
        }
        sendBody(res, fd, entry->size, entry->name, "application/octet-stream");
        return;
    }

    // The data calls: all signed with an access token.
    static const std::string metadataPrefix = "/1/metadata/";
    // Unknown paths get 404 before any signature check. upload_file is listed so that a signed GET
    // of it is told to use POST.
    const bool known = path.rfind(metadataPrefix, 0) == 0 || path == "/1/account_info"
        || path == "/1/fileops/create_folder" || path == "/1/fileops/delete"
        || path == "/1/fileops/move" || path == "/1/fileops/copy"
        || path == "/1/fileops/upload_locate" || path == "/1/fileops/download_file"
        || path == "/1/fileops/thumbnail" || path == "/1/shares/" || path == "/1/shares"
        || path == "/1/history/" || path == "/1/history" || path == "/1/fileops/upload_file";
    if (!known) {
        sendError(res, 404, "no such endpoint");
        return;
    }
    auto params = c.params();
    if (!params)
        return;
    auto who = c.caller(*params);
    if (!who)
        return;
    const int64_t uid = who->user.id;
    const int64_t now = nowSeconds();

    if (path == "/1/account_info") {
        sendJson(res, 200,
            Json { { "user_id", uid }, { "user_name", who->user.name },
                { "quota_total", who->user.quotaTotal }, { "quota_used", store->quotaUsed(uid) },
                { "max_file_size", who->user.maxFileSize } });
        return;
    }
    if (path.rfind(metadataPrefix, 0) == 0) {
        const std::string_view rest = path.substr(metadataPrefix.size());
        // The path must continue with the seven-letter root name; what follows is percent-decoded
        // once, so "<root>/a%20b" lists "/a b" and "<root>" alone lists the root.
        if (rest.rfind("kuaipan", 0) != 0) {
            sendError(res, 400, "root must be kuaipan");
            return;
        }
        RemotePath folder = decodeRemotePath(rest.substr(7));
        if (!folder.ok()) {
            sendError(res, 400, folder.error);
            return;
        }
        int64_t page = 1;
        int64_t pageSize = 10000;
        for (auto [key, target] :
            { std::pair { "page", &page }, std::pair { "page_size", &pageSize } }) {
            const std::string* v = findParam(*params, key);
            if (!v)
                continue;
            // Only 1 to 9 decimal digits with a value of at least 1, so stoll cannot throw or
            // overflow. For page 3 and page_size 50 the children from offset 100, 50 of them, are
            // listed.
            if (v->empty() || v->size() > 9
                || v->find_first_not_of("0123456789") != std::string::npos || std::stoll(*v) < 1) {
                sendError(res, 400, std::string("bad ") + key);
                return;
            }
            *target = std::stoll(*v);
        }
        pageSize = std::min<int64_t>(pageSize, 10000);
        Entry self;
        // The root has no stored entry, so a folder entry is made up for it.
        if (!folder.isRoot()) {
            auto e = store->entry(uid, folder.path);
            if (!e) {
                sendError(res, 404, "file not exist");
                return;
            }
            self = *e;
        } else {
            self.folder = true;
        }
        Json json = entryJson(self);
        json["path"] = folder.path;
        json["root"] = "kuaipan";
        if (self.folder) {
            // The count of all children, not only those on this page.
            json["files_total"] = store->childCount(uid, folder.path);
            json["page"] = page;
            json["page_size"] = pageSize;
            const std::vector<Entry> children
                = store->children(uid, folder.path, (page - 1) * pageSize, pageSize);
            Json files = Json::array();
            files.get_ref<Json::array_t&>().reserve(children.size());
            for (const Entry& e : children)
                files.push_back(entryJson(e));
            json["files"] = std::move(files);
        }
        sendJson(res, 200, json);
        return;
    }
    if (path == "/1/fileops/upload_locate") {
        sendJson(res, 200, Json { { "url", publicBase(req) } });
        return;
    }
    // Only non-POST methods get here, since httplib sends POST to the upload handler.
    if (path == "/1/fileops/upload_file") {
        sendError(res, 405, "use POST");
        return;
    }
    if (path == "/1/fileops/move" || path == "/1/fileops/copy") {
        auto from = c.pathParam(*params, "from_path");
        if (!from)
            return;
        auto to = c.pathParam(*params, "to_path");
        if (!to)
            return;
        const Outcome o = path == "/1/fileops/move" ? store->move(uid, from->path, to->path, now)
                                                    : store->copy(uid, from->path, to->path, now);
        c.outcome(o, to->path);
        return;
    }
    auto target = c.pathParam(*params);
    if (!target)
        return;
    if (path == "/1/fileops/create_folder") {
        // Creating the root succeeds without touching the store.
        if (target->isRoot()) {
            Entry root;
            root.folder = true;
            c.outcome(Outcome { 200, {}, root }, "/");
            return;
        }
        c.outcome(store->makeFolders(uid, target->path, now), target->path);
        return;
    }
    if (path == "/1/fileops/delete") {
        // Deletion always goes to the recycle bin, whatever to_recycle says.
        c.outcome(store->recycle(uid, target->path, now), target->path);
        return;
    }
    // Folders are treated as not found from here on, since history, shares and downloads apply to
    // files only.
    auto file = target->isRoot() ? std::nullopt : store->entry(uid, target->path);
    if (file && file->folder)
        file.reset();
    if (path == "/1/history/" || path == "/1/history") {
        if (!file) {
            sendError(res, 404, "file not exist");
            return;
        }
        auto versionJson
            = [](int64_t id, int64_t rev, int64_t size, const std::string& sha1, int64_t created) {
                  return Json { { "file_id", id }, { "rev", rev }, { "size", size },
                      { "sha1", sha1 }, { "create_time", formatTime(created) } };
              };
        Json list = Json::array();
        // Stored versions come first, then the current one, whose time is its modify time.
        for (const Version& v : store->versions(uid, file->id))
            list.push_back(versionJson(v.fileId, v.rev, v.size, v.sha1, v.created));
        list.push_back(versionJson(file->id, file->rev, file->size, file->sha1, file->modified));
        sendJson(res, 200, Json { { "path", target->path }, { "files", std::move(list) } });
        return;
    }
    if (path == "/1/shares/" || path == "/1/shares") {
        if (!file) {
            // Tells a folder or the root apart from a path that does not exist.
            sendError(res, 404,
                target->isRoot() || store->entry(uid, target->path) ? "only files can be shared"
                                                                    : "file not exist");
            return;
        }
        // An empty token means the store could not keep the share.
        const std::string token = store->shareToken(uid, file->id, randomAlnum(32), now);
        if (token.empty()) {
            sendError(res, 500, "cannot store the share");
            return;
        }
        sendJson(
            res, 200, Json { { "url", publicBase(req) + "s/" + token }, { "path", target->path } });
        return;
    }
    // download_file and thumbnail: a 302 to a short-lived content link.
    if (!file) {
        sendError(res, 404, "file not exist");
        return;
    }
    ContentLink link { uid, file->blob, file->size, file->name, "application/octet-stream",
        now + opts.contentLinkSeconds };
    // rev only applies to download_file. It matches the current revision or any stored version; a
    // matching version points the link at that version's blob and size. For rev "3" with current
    // rev 5 and a stored version 3, the older body is served.
    if (const std::string* rev = findParam(*params, "rev");
        rev && path == "/1/fileops/download_file") {
        bool found = *rev == std::to_string(file->rev);
        for (const Version& v : store->versions(uid, file->id))
            if (std::to_string(v.rev) == *rev) {
                link.blob = v.blob;
                link.size = v.size;
                found = true;
            }
        if (!found) {
            sendError(res, 404, "no such version");
            return;
        }
    }
    if (path == "/1/fileops/thumbnail") {
        // Pictures are served as they are (clients scale them); anything else is refused.
        std::string head(8, '\0');
        const int fd = blobs->open(file->blob);
        const ssize_t n = fd >= 0 ? ::pread(fd, head.data(), head.size(), 0) : -1;
        if (fd >= 0)
            ::close(fd);
        head.resize(n > 0 ? static_cast<size_t>(n) : 0);
        if (!isImage(head, link.contentType)) {
            sendError(res, 415, "not an image");
            return;
        }
    } else if (path != "/1/fileops/download_file") {
        sendError(res, 404, "no such endpoint");
        return;
    }
    res.status = 302;
    // The Location is absolute, built from publicBase, so it always points at the plain HTTP
    // listener or the public URL.
    res.set_header("Location", newContentLink(link, req));
    res.set_header("Cache-Control", "private, no-store");
}

namespace {
    // Same answer as the fault branch of preRouting, used by upload once the body has been dealt
    // with.
    void replaceWithFault(Response& res, const Fault& fault)
    {
        res.status = fault.status;
        res.body = fault.body;
        for (const auto& [k, v] : fault.headers)
            res.set_header(k, v);
        if (!res.has_header("Content-Type"))
            res.set_header("Content-Type", "application/json; charset=utf-8");
    }
} // namespace

// Everything an upload can be refused for before its body is read: signature, path,
// Content-Length, multipart type, size and quota. False with the refusal in res.
bool Server::Impl::checkUpload(const Request& req, Response& res, bool tls, UploadCheck& plan)
{
    Calls c(*this, req, res, tls);
    // A compressed body could inflate past the size checks below, so only identity or no encoding
    // is taken.
    if (!req.get_header_value("Content-Encoding").empty()
        && req.get_header_value("Content-Encoding") != "identity") {
        sendError(res, 415, "compressed bodies are not accepted");
        return false;
    }
    auto params = c.params();
    if (!params)
        return false;
    AuthResult r = c.verify(*params, TokenNeed::Access, "POST");
    if (!r.ok())
        return false;
    auto user = store->userById(r.token.userId);
    if (!user) {
        sendError(res, 401, "unknown user");
        return false;
    }
    call.user = user->name;
    plan.user = *user;
    auto target = c.pathParam(*params);
    if (!target)
        return false;
    if (target->isRoot()) {
        sendError(res, 400, "cannot upload to the root");
        return false;
    }
    plan.path = *target;
    const std::string* overwrite = findParam(*params, "overwrite");
    // Overwrite is on unless the parameter is present and is neither "True" nor "true"; "False",
    // "1" and "" all turn it off.
    plan.overwrite = !overwrite || *overwrite == "True" || *overwrite == "true";
    const std::string length = req.get_header_value("Content-Length");
    // At most 18 digits keeps stoll within int64_t. A chunked body without Content-Length is
    // refused with 411.
    if (length.empty() || length.size() > 18
        || length.find_first_not_of("0123456789") != std::string::npos) {
        sendError(res, 411, "Content-Length required");
        return false;
    }
    plan.contentLength = std::stoll(length);
    auto boundary = multipartBoundary(req.get_header_value("Content-Type"));
    if (!boundary) {
        sendError(res, 400, "multipart/form-data with a boundary expected");
        return false;
    }
    plan.boundary = *boundary;
    // What cannot fit is refused before a byte of it is read.
    const int64_t fileAtLeast = plan.contentLength - framingAllowance;
    if (fileAtLeast > plan.user.maxFileSize) {
        sendError(res, 413, "file larger than max_file_size");
        return false;
    }
    auto existing = store->entry(plan.user.id, plan.path.path);
    if (existing && existing->folder) {
        sendError(res, 409, "a folder with this name exists");
        return false;
    }
    // An overwrite frees the old file's size, so that is added back. With a 10 MB quota, 9 MB used
    // and a 2 MB file being replaced, 3 MB fit.
    const int64_t room
        = plan.user.quotaTotal - store->quotaUsed(plan.user.id) + (existing ? existing->size : 0);
    if (fileAtLeast > room) {
        sendError(res, 413, "quota exceeded");
        return false;
    }
    return true;
}

// Other routes always get 100. For an upload a refusal returns its status, so httplib answers with
// it instead of 100 and the body is never sent.
int Server::Impl::expectContinue(const Request& req, Response& res, bool tls)
{
    const std::string_view path = splitTarget(req.target).path;
    if (!(req.method == "POST" && path == "/1/fileops/upload_file"))
        return 100;
    // Checked before the client sends the body: a refusal costs it nothing.
    beginCall();
    // Cleared before checking so a refused check leaves no plan behind.
    pendingPlan = PendingUpload {};
    UploadCheck plan;
    if (!checkUpload(req, res, tls, plan))
        return res.status;
    pendingPlan = plan;
    pendingPlan.request = &req;
    return 100;
}

void Server::Impl::upload(
    const Request& req, Response& res, const httplib::ContentReader& reader, bool tls)
{
    UploadCheck plan;
    // The plan from the Expect step is used only when it was checked for this very request;
    // otherwise every check runs again below.
    const bool checked = pendingPlan.request == &req;
    if (checked)
        plan = pendingPlan;
    pendingPlan = PendingUpload {};
    // The body is read or the connection closed before the fault answer, so unread bytes never
    // reach the next request.
    if (call.fault && call.fault->status > 0) {
        drainOrClose(req, reader);
        replaceWithFault(res, *call.fault);
        return;
    }
    if (!checked && !checkUpload(req, res, tls, plan)) {
        // A client that already asked to close gains nothing from draining.
        if (req.get_header_value("Connection") != "close")
            drainOrClose(req, reader);
        return;
    }
    // beginCall in preRouting may have cleared call.user after the Expect step set it, so it is
    // set again here.
    call.user = plan.user.name;
    Calls c(*this, req, res, tls);

    auto writer = blobs->create();
    if (!writer) {
        sendError(res, 500, "cannot store the file");
        drainOrClose(req, reader);
        return;
    }
    bool inFile = false;
    bool gotFile = false;
    bool tooBig = false;
    int64_t otherBytes = 0;
    MultipartParser parser(
        plan.boundary,
        [&](const MultipartPart& part) {
            // The first part named "file" or carrying a filename is the file; any later one is
            // handled like a plain field.
            inFile = !gotFile && (part.name == "file" || !part.filename.empty());
            gotFile = gotFile || inFile;
            return true;
        },
        [&](const char* data, size_t n) {
            if (!inFile) {
                otherBytes += static_cast<int64_t>(n);
                // Non-file part bytes share the framing allowance; exceeding it stops the parse.
                return otherBytes <= framingAllowance;
            }
            // The real limit is checked here, while streaming, since Content-Length gave only a
            // lower bound.
            if (writer->size() + static_cast<int64_t>(n) > plan.user.maxFileSize) {
                tooBig = true;
                return false;
            }
            return writer->write(data, n);
        },
        [&] {
            inFile = false;
            return true;
        });
    // The receiver's result decides whether reading goes on, so any false from the parser or the
    // writer ends the read early.
    const bool complete
        = readRaw(req, reader, [&](const char* data, size_t n) { return parser.feed(data, n); });
    if (!complete) {
        closeAfter(req);
        if (tooBig)
            sendError(res, 413, "file larger than max_file_size");
        else if (!parser.error().empty())
            sendError(res, 400, "broken multipart body: " + parser.error());
        else
            sendError(res, 400, "body ended early");
        return; // the temp file goes with the writer; the stored file is untouched
    }
    // finish reports a body that ended without its closing boundary even though all bytes arrived.
    if (!parser.finish()) {
        sendError(res, 400, "broken multipart body: " + parser.error());
        return;
    }
    if (!gotFile) {
        sendError(res, 400, "no file part");
        return;
    }
    const int64_t size = writer->size();
    std::string blob;
    std::string sha1;
    // commit gives back the blob name and SHA-1 of the written body.
    if (!writer->commit(blob, sha1)) {
        sendError(res, 500, "cannot store the file");
        return;
    }
    const Outcome o = store->commitFile(
        plan.user.id, plan.path.path, blob, size, sha1, plan.overwrite, nowSeconds());
    if (!o.ok()) {
        // The store refused the file, so the new blob is removed and nothing refers to it.
        blobs->remove(blob);
        sendError(res, o.status, o.msg);
        return;
    }
    c.outcome(o, plan.path.path);
}

// The login form's POST: checks the session, the CSRF value and the request token, then denies it,
// or checks the password and approves it under a per-user and per-address backoff.
void Server::Impl::authorisePost(const Request& req, Response& res, bool tls)
{
    if (!tokenEndpointAllowed(*this, tls)) {
        sendHtml(res, 403,
            messagePage("Use HTTPS", "The authorisation page is served over HTTPS only."));
        return;
    }
    // The form body is parsed like a query string; preRouting has already capped it at 64 KiB.
    auto fields = parseQuery(req.body);
    if (!fields) {
        sendHtml(res, 400, messagePage("Bad form", "The form could not be read."));
        return;
    }
    auto field = [&](std::string_view name) {
        const std::string* v = findParam(*fields, name);
        return v ? *v : std::string();
    };
    const std::string sid = cookieValue(req, "vesk_form");
    const std::string tokenValue = field("oauth_token");
    FormSession form;
    {
        std::lock_guard lock(formMutex);
        auto it = forms.find(sid);
        if (it != forms.end())
            form = it->second;
    }
    // The cookie's session must exist and be unexpired, its CSRF value must equal the posted one
    // in constant time, and it must belong to the posted token.
    if (sid.empty() || form.csrf.empty() || form.expires < nowSeconds()
        || !constantTimeEquals(form.csrf, field("csrf")) || form.oauthToken != tokenValue) {
        sendHtml(res, 403,
            messagePage("Form expired",
                "This form has expired or did not come from this server. "
                "Open the authorisation link again."));
        return;
    }
    auto token = store->token(tokenValue);
    auto app = token ? store->appById(token->appId) : std::nullopt;
    const std::string appName = app ? app->name : "an application";
    if (!token || token->kind != TokenKind::Request || token->state != TokenState::Pending
        || (token->expires && token->expires < nowSeconds())) {
        sendHtml(res, 400,
            messagePage(
                "Link not valid", "This authorisation request is expired or already decided."));
        return;
    }
    const std::string action = field("action");
    if (action == "deny") {
        // A denial records user 0, then drops the session so the form cannot be posted again.
        store->decideRequestToken(tokenValue, 0, false);
        std::lock_guard lock(formMutex);
        forms.erase(sid);
        sendHtml(res, 200, decidedPage(false));
        return;
    }
    if (action != "approve") {
        sendHtml(res, 400,
            authorisePage(
                appName, tokenValue, form.csrf, field("user"), "Choose Approve or Deny."));
        return;
    }
    const std::string userName = field("user");
    const std::string userKey = "u:" + userName;
    const std::string ipKey = "ip:" + req.remote_addr;
    const int64_t now = nowSeconds();
    {
        // Failed logins slow further tries down, per user and per address: three are
        // free, then the wait starts at 2 s and doubles up to a minute.
        std::lock_guard lock(formMutex);
        int64_t waitUntil = 0;
        for (const std::string& key : { userKey, ipKey }) {
            auto it = backoff.find(key);
            if (it == backoff.end() || it->second.failures < 3)
                continue;
            // failures is at least 3 here; the shift is capped at 5. Three failures wait 2 s, four
            // 4 s, five 8 s, and from eight on 2 << 5 = 64 s, held to 60. The wait counts from the
            // last failure, and the longer of the user and address waits applies.
            const int64_t delay
                = std::min<int64_t>(int64_t(2) << std::min(it->second.failures - 3, 5), 60);
            waitUntil = std::max(waitUntil, it->second.last + delay);
        }
        if (waitUntil > now) {
            res.set_header("Retry-After", std::to_string(waitUntil - now));
            sendHtml(res, 429,
                authorisePage(appName, tokenValue, form.csrf, userName,
                    "Too many failed logins; try again in " + std::to_string(waitUntil - now)
                        + " seconds."));
            return;
        }
    }
    auto user = store->userByName(userName);
    // Built once. An unknown user name still goes through a full password check against it, so
    // answers take about as long as for a real user.
    static const std::string dummyHash = hashPassword(randomAlnum(24));
    const bool good
        = checkPassword(user ? user->passwordHash : dummyHash, field("password")) && user;
    if (!good) {
        {
            std::lock_guard lock(formMutex);
            const int64_t failedAt = nowSeconds(); // after the slow password check
            for (const std::string& key : { userKey, ipKey }) {
                Backoff& b = backoff[key];
                // A failure more than 900 s after the previous one starts the count afresh.
                if (failedAt - b.last > 900)
                    b.failures = 0;
                ++b.failures;
                b.last = failedAt;
            }
            // The whole table is dropped once it grows past 100000 keys, keeping memory bounded.
            if (backoff.size() > 100000)
                backoff.clear();
        }
        logLine("authorise: failed login for " + sanitizeForLog(userName.substr(0, 64)) + " from "
            + sanitizeForLog(req.remote_addr));
        sendHtml(res, 401,
            authorisePage(
                appName, tokenValue, form.csrf, userName, "Wrong user name or password."));
        return;
    }
    {
        std::lock_guard lock(formMutex);
        backoff.erase(userKey);
        backoff.erase(ipKey);
        forms.erase(sid);
    }
    // False when the token was decided in the meantime, for example by another tab's approval.
    if (!store->decideRequestToken(tokenValue, user->id, true)) {
        sendHtml(res, 400,
            messagePage("Link not valid", "This authorisation request was already decided."));
        return;
    }
    call.user = user->name;
    sendHtml(res, 200, decidedPage(true));
}

// Order matters: crypto, then storage and store, a sweep of bodies left unreferenced, the
// verifier, addresses, TLS material, both servers, their routes, then binding. Port 0 picks a free
// port. The listener threads start last, after everything they use is set.
bool Server::start(std::string& error)
{
    Impl& s = *impl_;
    if (!cryptoInit()) {
        error = "cannot initialise libsodium";
        return false;
    }
    if (s.opts.dataDir.empty()) {
        error = "--data is required";
        return false;
    }
    s.blobs = std::make_unique<Blobs>(s.opts.dataDir);
    if (!s.blobs->init(error))
        return false;
    s.store = std::make_unique<SqliteStore>(s.opts.dataDir + "/vesk.db");
    if (!s.store->isOpen()) {
        error = "cannot open the store: " + s.store->error();
        return false;
    }
    const int swept = s.blobs->sweep(*s.store);
    if (swept > 0)
        logLine(
            "vesk-server: removed " + std::to_string(swept) + " unfinished or unreferenced bodies");
    s.oauth = std::make_unique<OAuthVerifier>(*s.store);

    // publicBase, baseUris and the share and link URLs all append to the public URL, so it must
    // end in "/".
    if (!s.opts.publicUrl.empty() && s.opts.publicUrl.back() != '/')
        s.opts.publicUrl.push_back('/');

    std::string httpsHost;
    int httpPortWanted = 0;
    int httpsPortWanted = 0;
    if (!splitHostPort(s.opts.http, s.httpHost, httpPortWanted)) {
        error = "bad --http address: " + s.opts.http;
        return false;
    }
    if (!splitHostPort(s.opts.https, httpsHost, httpsPortWanted)) {
        error = "bad --https address: " + s.opts.https;
        return false;
    }
    if (!s.opts.tlsCert.empty() || !s.opts.tlsKey.empty()) {
        if (s.opts.tlsCert.empty() || s.opts.tlsKey.empty()) {
            error = "--tls-cert and --tls-key go together";
            return false;
        }
        // A given certificate is also reported as the CA file.
        s.tls = { s.opts.tlsCert, s.opts.tlsKey, s.opts.tlsCert };
    } else {
        // Without a given certificate one is made for the listen hosts, plus the public URL's host
        // with any port cut off.
        std::vector<std::string> hosts { s.httpHost, httpsHost };
        if (!s.opts.publicUrl.empty()) {
            std::string host, scheme;
            const size_t p = s.opts.publicUrl.find("://");
            if (p != std::string::npos) {
                host = s.opts.publicUrl.substr(p + 3);
                host = host.substr(0, host.find('/'));
                int ignored;
                std::string h;
                hosts.push_back(splitHostPort(host, h, ignored) ? h : host);
            }
        }
        if (!ensureGeneratedTls(s.opts.dataDir, hosts, s.tls, error))
            return false;
    }

    s.http = std::make_unique<httplib::Server>();
    s.https = std::make_unique<httplib::SSLServer>(s.tls.cert.c_str(), s.tls.key.c_str());
    if (!s.https->is_valid()) {
        error = "cannot load the TLS certificate " + s.tls.cert + " and key " + s.tls.key;
        return false;
    }
    s.configure(*s.http, false);
    s.configure(*s.https, true);

    auto bind = [&error](httplib::Server& server, const std::string& host, int port,
                    const std::string& what) {
        // bind_to_any_port returns the port chosen; a fixed port is returned as given when the
        // bind succeeds.
        const int bound = port == 0 ? server.bind_to_any_port(host)
                                    : (server.bind_to_port(host, port) ? port : -1);
        if (bound <= 0)
            error = "cannot listen on " + what + " " + host + ":" + std::to_string(port);
        return bound;
    };
    s.httpPort = bind(*s.http, s.httpHost, httpPortWanted, "--http");
    if (s.httpPort <= 0)
        return false;
    s.httpsPort = bind(*s.https, httpsHost, httpsPortWanted, "--https");
    if (s.httpsPort <= 0)
        return false;
    if (!s.opts.control.empty()) {
        std::string host;
        int port = 0;
        // The control listener may only bind to a loopback address.
        if (!splitHostPort(s.opts.control, host, port) || !isLoopbackHost(host)) {
            error = "--test-control must be a loopback address";
            return false;
        }
        s.control = std::make_unique<httplib::Server>();
        s.configureControl(*s.control);
        s.controlPort = bind(*s.control, host, port, "--test-control");
        if (s.controlPort <= 0)
            return false;
    }
    for (httplib::Server* server :
        { s.http.get(), static_cast<httplib::Server*>(s.https.get()), s.control.get() })
        if (server)
            s.threads.emplace_back([server] { server->listen_after_bind(); });
    return true;
}

bool Server::waitReady(std::string& error)
{
    Impl& s = *impl_;
    // One deadline covers all listeners together, polled every 2 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (httplib::Server* server :
        { s.http.get(), static_cast<httplib::Server*>(s.https.get()), s.control.get() }) {
        if (!server)
            continue;
        while (!server->is_running()) {
            if (std::chrono::steady_clock::now() > deadline) {
                error = "a listener did not start";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (s.opts.readyFile.empty())
        return true;
    std::string text = "VESK_HTTP_PORT=" + std::to_string(s.httpPort)
        + "\nVESK_HTTPS_PORT=" + std::to_string(s.httpsPort) + "\n";
    if (s.control)
        text += "VESK_CONTROL_PORT=" + std::to_string(s.controlPort) + "\n";
    char resolved[PATH_MAX];
    // realpath makes the CA path absolute when it can; otherwise the configured text is used.
    const std::string ca = realpath(s.tls.ca.c_str(), resolved) ? std::string(resolved) : s.tls.ca;
    text += "VESK_CA_FILE='" + ca + "'\n";
    // Written to a temporary name and renamed, so a reader sees either no file or the whole file.
    const std::string tmp = s.opts.readyFile + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0
        || std::rename(tmp.c_str(), s.opts.readyFile.c_str()) != 0) {
        error = "cannot write the ready file " + s.opts.readyFile;
        return false;
    }
    return true;
}

// Safe to call when start failed part-way or more than once: listeners never made are skipped, and
// threads are joined only when joinable.
void Server::stop()
{
    Impl& s = *impl_;
    for (httplib::Server* server :
        { s.http.get(), static_cast<httplib::Server*>(s.https.get()), s.control.get() }) {
        if (!server)
            continue;
        // stop() only takes effect once the listener runs.
        for (int i = 0; i < 2000 && !server->is_running(); ++i) {
            bool anyThread = false;
            for (auto& t : s.threads)
                anyThread = anyThread || t.joinable();
            if (!anyThread)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        server->stop();
    }
    for (auto& t : s.threads)
        if (t.joinable())
            t.join();
    s.threads.clear();
}

} // namespace vesk

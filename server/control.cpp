// The test control interface: seeding, inspection and fault injection for the
// integration tests. Opened only with --test-control, on loopback only; its own
// requests are neither logged nor faulted.

#include "crypto.h"
#include "serverimpl.h"

#include <unistd.h>

namespace vesk {

using httplib::Request;
using httplib::Response;

namespace {

    // Parses the body as a JSON object. When it is not one, the 400 reply is already written, and
    // nullopt tells the handler to return at once.
    std::optional<Json> jsonBody(const Request& req, Response& res)
    {
        auto v = parseJsonObject(req.body);
        if (!v)
            sendError(res, 400, "a JSON object expected");
        return v;
    }

    // Lists entries in the order given as {"entries": [...]}, each with path and type. Files also
    // carry size and sha1; folders do not.
    Json treeJson(const std::vector<Entry>& entries)
    {
        Json list = Json::array();
        for (const Entry& e : entries) {
            Json o { { "path", e.path }, { "type", e.folder ? "folder" : "file" } };
            if (!e.folder) {
                o["size"] = e.size;
                o["sha1"] = e.sha1;
            }
            list.push_back(std::move(o));
        }
        return Json { { "entries", std::move(list) } };
    }

} // namespace

// Returns the server to an empty state between tests: trees, unreferenced blobs, nonces, request
// log, faults, links and form state. resetTrees runs first, so the sweep sees the store after the
// reset. Temp files are kept (temps false), because uploads may still be running. Each container
// is cleared under its own mutex, one at a time, so no two of these locks are held together here.
void Server::Impl::reset()
{
    store->resetTrees();
    blobs->sweep(*store, false);
    oauth->clearNonces();
    {
        std::lock_guard lock(logMutex);
        requestLog.clear();
    }
    {
        std::lock_guard lock(faultMutex);
        faults.clear();
    }
    {
        std::lock_guard lock(linkMutex);
        links.clear();
    }
    {
        std::lock_guard lock(formMutex);
        forms.clear();
        backoff.clear();
    }
}

void Server::Impl::configureControl(httplib::Server& server)
{
    // The control side gets its own pool of 8 threads, the configured read timeout and a 4 GiB
    // body limit (1 << 32 bytes), so large seeded files fit in one PUT.
    server.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server.set_read_timeout(opts.readTimeoutSeconds, 0);
    server.set_payload_max_length(static_cast<size_t>(1) << 32);

    // The user named by ?user= (or by the JSON member "user"), or a 404.
    auto userFrom = [this](const std::string& name, Response& res) -> std::optional<User> {
        // On a miss, the 404 is already sent, and nullopt tells the caller to return.
        auto user = store->userByName(name);
        if (!user)
            sendError(res, 404, "unknown user");
        return user;
    };
    // A query that does not parse yields an empty list, so every parameter reads as an empty
    // string instead of failing the request.
    auto queryOf = [](const Request& req) {
        auto q = parseQuery(splitTarget(req.target).query);
        return q ? *q : std::vector<QueryParam>();
    };
    auto param = [](const std::vector<QueryParam>& q, std::string_view name) {
        const std::string* v = findParam(q, name);
        return v ? *v : std::string();
    };
    // An invalid path is answered with 400 and the validator's message.
    auto pathFrom = [](const std::string& text, Response& res) -> std::optional<RemotePath> {
        RemotePath p = validateRemotePath(text);
        if (!p.ok()) {
            sendError(res, 400, p.error);
            return std::nullopt;
        }
        return p;
    };

    server.Post("/control/users", [this](const Request& req, Response& res) {
        auto body = jsonBody(req, res);
        if (!body)
            return;
        // The name must be non-empty valid UTF-8. An empty result from addUser means the name is
        // taken and gives 409.
        const std::string name = jsonString(*body, "name");
        if (name.empty() || !isValidUtf8(name)) {
            sendError(res, 400, "name required");
            return;
        }
        auto id = store->addUser(name, hashPassword(jsonString(*body, "password")),
            defaultQuotaTotal, defaultMaxFileSize);
        if (!id) {
            sendError(res, 409, "user exists");
            return;
        }
        sendJson(res, 200, Json { { "user_id", *id } });
    });
    server.Post("/control/quota", [this, userFrom](const Request& req, Response& res) {
        auto body = jsonBody(req, res);
        if (!body)
            return;
        auto user = userFrom(jsonString(*body, "user"), res);
        if (!user)
            return;
        // quota_total falls back to the user's current total; max_file_size is passed on exactly
        // as jsonInt returns it.
        const auto total = jsonInt(*body, "quota_total");
        store->setQuota(
            user->name, total ? *total : user->quotaTotal, jsonInt(*body, "max_file_size"));
        sendJson(res, 200, Json::object());
    });
    server.Post("/control/tokens", [this, userFrom](const Request& req, Response& res) {
        auto body = jsonBody(req, res);
        if (!body)
            return;
        auto user = userFrom(jsonString(*body, "user"), res);
        if (!user)
            return;
        auto app = store->appByKey(jsonString(*body, "consumer_key"));
        if (!app) {
            sendError(res, 404, "unknown consumer");
            return;
        }
        // Makes an active access token directly for the named user and application, with token and
        // secret of 32 characters each from randomAlnum, without any OAuth exchange.
        Token t;
        t.token = randomAlnum(32);
        t.secret = randomAlnum(32);
        t.kind = TokenKind::Access;
        t.state = TokenState::Active;
        t.appId = app->id;
        t.userId = user->id;
        t.created = nowSeconds();
        if (!store->addToken(t)) {
            sendError(res, 500, "cannot store the token");
            return;
        }
        sendJson(res, 200,
            Json { { "oauth_token", t.token }, { "oauth_token_secret", t.secret },
                { "user_id", user->id }, { "charged_dir", "kuaipan" } });
    });
    server.Put("/control/files",
        [this, userFrom, queryOf, param, pathFrom](const Request& req, Response& res) {
            const auto q = queryOf(req);
            auto user = userFrom(param(q, "user"), res);
            if (!user)
                return;
            auto path = pathFrom(param(q, "path"), res);
            if (!path)
                return;
            if (path->isRoot()) {
                sendError(res, 400, "cannot store a file as the root");
                return;
            }
            std::string blob;
            std::string sha1;
            // The body is stored before the entry is committed. If commitFile fails, the new blob
            // is removed so it is not left unreferenced.
            if (!blobs->put(req.body, blob, sha1)) {
                sendError(res, 500, "cannot store the body");
                return;
            }
            const Outcome o = store->commitFile(user->id, path->path, blob,
                static_cast<int64_t>(req.body.size()), sha1, true, nowSeconds());
            if (!o.ok()) {
                blobs->remove(blob);
                sendError(res, o.status, o.msg);
                return;
            }
            sendJson(res, 200, entryJson(o.entry));
        });
    server.Post("/control/folders",
        [this, userFrom, queryOf, param, pathFrom](const Request& req, Response& res) {
            const auto q = queryOf(req);
            auto user = userFrom(param(q, "user"), res);
            if (!user)
                return;
            auto path = pathFrom(param(q, "path"), res);
            if (!path)
                return;
            const Outcome o = store->makeFolders(user->id, path->path, nowSeconds());
            if (!o.ok()) {
                sendError(res, o.status, o.msg);
                return;
            }
            sendJson(res, 200, entryJson(o.entry));
        });
    server.Get(
        "/control/tree", [this, userFrom, queryOf, param](const Request& req, Response& res) {
            // tree and recycle differ only in the flag passed to store->tree.
            auto user = userFrom(param(queryOf(req), "user"), res);
            if (user)
                sendJson(res, 200, treeJson(store->tree(user->id, false)));
        });
    server.Get(
        "/control/recycle", [this, userFrom, queryOf, param](const Request& req, Response& res) {
            auto user = userFrom(param(queryOf(req), "user"), res);
            if (user)
                sendJson(res, 200, treeJson(store->tree(user->id, true)));
        });
    // A folder or missing entry gives 404; an entry whose body file cannot be opened gives 500.
    server.Get("/control/file",
        [this, userFrom, queryOf, param, pathFrom](const Request& req, Response& res) {
            const auto q = queryOf(req);
            auto user = userFrom(param(q, "user"), res);
            if (!user)
                return;
            auto path = pathFrom(param(q, "path"), res);
            if (!path)
                return;
            auto e = store->entry(user->id, path->path);
            if (!e || e->folder) {
                sendError(res, 404, "file not exist");
                return;
            }
            const int fd = blobs->open(e->blob);
            if (fd < 0) {
                sendError(res, 500, "body missing");
                return;
            }
            // Reads e->size bytes with pread from offset 0. On an error or an early end of file it
            // stops, and the reply is cut to what was read.
            std::string content(static_cast<size_t>(e->size), '\0');
            size_t got = 0;
            while (got < content.size()) {
                const ssize_t n = ::pread(
                    fd, content.data() + got, content.size() - got, static_cast<off_t>(got));
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            ::close(fd);
            content.resize(got);
            res.status = 200;
            res.set_content(content, "application/octet-stream");
        });
    server.Get("/control/requests", [this](const Request&, Response& res) {
        Json list = Json::array();
        {
            // The log is copied into JSON under the lock and sent after the lock is released.
            std::lock_guard lock(logMutex);
            for (const LoggedRequest& r : requestLog)
                list.push_back(Json { { "seq", r.seq }, { "method", r.method }, { "path", r.path },
                    { "status", r.status }, { "user", r.user } });
        }
        sendJson(res, 200, Json { { "requests", std::move(list) } });
    });
    server.Delete("/control/requests", [this](const Request&, Response& res) {
        std::lock_guard lock(logMutex);
        requestLog.clear();
        sendJson(res, 200, Json::object());
    });
    // Registers a fault matched by path_prefix and an optional method. Status, body and headers
    // are stored as given.
    server.Post("/control/faults", [this](const Request& req, Response& res) {
        auto body = jsonBody(req, res);
        if (!body)
            return;
        Fault f;
        f.pathPrefix = jsonString(*body, "path_prefix");
        if (f.pathPrefix.empty()) {
            sendError(res, 400, "path_prefix required");
            return;
        }
        f.method = jsonString(*body, "method");
        f.status = static_cast<int>(jsonInt(*body, "status").value_or(0));
        f.body = jsonString(*body, "body");
        // Only string-valued headers are kept, and only when the name has no CR, LF or colon and
        // the value no CR or LF, so a fault cannot add extra header lines.
        if (const auto headers = body->find("headers");
            headers != body->end() && headers->is_object())
            for (const auto& [k, v] : headers->items())
                if (v.is_string() && k.find_first_of("\r\n:") == std::string::npos
                    && v.get_ref<const std::string&>().find_first_of("\r\n") == std::string::npos)
                    f.headers.emplace_back(k, v.get<std::string>());
        // Absent members default to drop_after -1, delay_ms 0 and times -1. Only an explicit times
        // of 0 is rejected; for example, 3 and -1 both pass.
        f.dropAfter = jsonInt(*body, "drop_after").value_or(-1);
        f.delayMs = jsonInt(*body, "delay_ms").value_or(0);
        f.times = jsonInt(*body, "times").value_or(-1);
        if (f.times == 0) {
            sendError(res, 400, "times must be positive");
            return;
        }
        std::lock_guard lock(faultMutex);
        // Ids are handed out under faultMutex, so concurrent POSTs get distinct ids.
        f.id = nextFaultId++;
        faults.push_back(f);
        sendJson(res, 200, Json { { "id", f.id } });
    });
    server.Delete("/control/faults", [this](const Request&, Response& res) {
        std::lock_guard lock(faultMutex);
        faults.clear();
        sendJson(res, 200, Json::object());
    });
    server.Post("/control/reset", [this](const Request&, Response& res) {
        reset();
        sendJson(res, 200, Json::object());
    });
    // Replies that already carry a body, such as those from sendError or sendJson, are left alone.
    // Any other error, for example a route with no handler, gets a JSON error with the status
    // httplib set.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const Request&, Response& res) -> httplib::Server::HandlerResponse {
            if (!res.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            sendError(res, res.status, "no such control call");
            return httplib::Server::HandlerResponse::Handled;
        }));
}

} // namespace vesk

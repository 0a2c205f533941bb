// The whole interface of vesk-server over loopback, as the desktop client and a
// browser use it. Runs under tests/support/with-server.

#include "signer.h"
#include "testserver.h"

#include <httplib.h>

#include <QCryptographicHash>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// What one HTTP exchange returned; status stays 0 when no answer came.
struct Reply {
    int status = 0;
    QByteArray body;
    httplib::Headers headers;
    QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
    // Error text sits in the "msg" field of a JSON object. An empty string means there was no such
    // field or no JSON.
    QString msg() const { return json().value("msg").toString(); }
    std::string header(const char* name) const
    {
        // When a header repeats, only the first value is returned.
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

QByteArray env(const char* name) { return qgetenv(name); }

// host:port -> host and port.
std::pair<std::string, int> hostPort(const QByteArray& text)
{
    const int colon = text.lastIndexOf(':');
    return { text.left(colon).toStdString(), text.mid(colon + 1).toInt() };
}

Reply toReply(const httplib::Result& r)
{
    Reply out;
    // A failed connection or a timeout yields the empty Reply.
    if (!r)
        return out;
    out.status = r->status;
    out.body = QByteArray::fromStdString(r->body);
    out.headers = r->headers;
    return out;
}

// One request over a plain socket, for bodies that httplib would not send (cut short,
// headers only). Returns what the server answered within the time limit.
QByteArray rawExchange(const QByteArray& request, bool shutdownWrite, int timeoutMs = 5000)
{
    // The host must be an IPv4 literal, since inet_pton parses it for AF_INET.
    const auto [host, port] = hostPort(env("VESK_API_SERVER"));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(quint16(port));
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    // Splits the limit into seconds and microseconds: 2000 ms gives {2, 0} and 1500 ms gives {1,
    // 500000}. Each recv then waits at most that long.
    timeval tv { timeoutMs / 1000, (timeoutMs % 1000) * 1000 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL);
    // Half-closing tells the server that no more request bytes will come, as when a client dies
    // mid-upload.
    if (shutdownWrite)
        ::shutdown(fd, SHUT_WR);
    QByteArray answer;
    char buf[4096];
    // Reads until the peer closes, a recv times out, or the header block is complete and as many
    // body bytes as Content-Length names have arrived.
    while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        answer.append(buf, n);
        const int end = answer.indexOf("\r\n\r\n");
        if (end >= 0) {
            const QRegularExpression len(
                "Content-Length: (\\d+)", QRegularExpression::CaseInsensitiveOption);
            const auto m = len.match(answer);
            // The body starts at end + 4. An answer without Content-Length keeps the loop reading
            // until close or timeout.
            if (m.hasMatch() && answer.size() >= end + 4 + m.captured(1).toInt())
                break;
        }
    }
    ::close(fd);
    return answer;
}

// Builds one form part named "file", followed by the closing delimiter "--boundary--"; the content
// goes in unchanged.
QByteArray multipartBody(const QByteArray& boundary, const QByteArray& content)
{
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f\"\r\n"
        + "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary
        + "--\r\n\r\n";
}

// Shared by multipartBody, upload and uploadRequest. uploadStoresExactBytesAndKeepsVersions also
// places it inside file content.
const QByteArray boundary = "--------Xalvoru4711";

} // namespace

// Each slot runs after init resets the server, so every test starts from the same state.
class TestServerApi final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void tokenFlowThroughTheAuthorisePage();
    void deniedAndClosedAuthorisation();
    void authorisePageGuards();
    void accountInfo();
    void listingPagesInByteOrder();
    void listingRefusals_data();
    void listingRefusals();
    void uploadStoresExactBytesAndKeepsVersions();
    void uploadIntoMissingFoldersAndConflicts();
    void uploadRefusedBeforeTheBody();
    void interruptedUploadLeavesTheOldFile();
    void deleteMovesToTheRecycleBin();
    void moveAndCopy();
    void downloadThroughContentLinks();
    void thumbnails();
    void historyAndShares();
    void usersAreIsolated();
    void faultsOnBothListeners();
    void requestLogAndAccessLines();
    void controlBodiesAreChecked_data();
    void controlBodiesAreChecked();
    void textInAnswersIsValidUtf8();

private:
    // Signed GET on the plain API listener. It uses the default signer unless another one is
    // given.
    Reply get(const QByteArray& path, QMap<QByteArray, QByteArray> params = {},
        const TestSigner* signer = nullptr);
    Reply upload(const QByteArray& remotePath, const QByteArray& content,
        const TestSigner* signer = nullptr);
    // Request on the TLS listener, verified against the CA file. Only "POST" sends a body; any
    // other method string becomes a GET.
    Reply tls(const QByteArray& target, const std::string& method = "GET",
        const std::string& body = {}, const httplib::Headers& headers = {});
    // Unsigned GET on the plain listener, used for content links, share pages and refusals.
    Reply plain(const QByteArray& target);
    // Builds raw upload request text for rawExchange. extraHeaders supplies the length headers,
    // and each one must end with CRLF.
    QByteArray uploadRequest(
        const QByteArray& remotePath, const QByteArray& body, const QByteArray& extraHeaders);

    TestServer server;
    // Scheme and authority that enter the signature base string together with the path.
    QByteArray origin;
    QByteArray tlsOrigin;
    // Signs as the test user with the token issued in initTestCase.
    std::unique_ptr<TestSigner> signer;
};

void TestServerApi::initTestCase()
{
    if (!TestServer::available())
        QSKIP("runs under tests/support/with-server");
    origin = "http://" + env("VESK_API_SERVER");
    tlsOrigin = "https://" + env("VESK_API_SERVER_TLS");
    // The token is issued through the control interface, so the API tests need not go through the
    // browser flow.
    const TestServer::Token t = server.issueToken();
    QVERIFY(!t.token.isEmpty());
    signer = std::make_unique<TestSigner>(env("VESK_CONSUMER_KEY"), env("VESK_CONSUMER_SECRET"),
        t.token.toLatin1(), t.secret.toLatin1());
}

void TestServerApi::init()
{
    server.reset();
    // setQuota takes the total and then the largest file size (see accountInfo). 20LL << 30 is 20
    // GiB and 2LL << 30 is 2 GiB, so ordinary tests never reach a limit.
    server.setQuota(server.user(), 20LL << 30, 2LL << 30);
}

Reply TestServerApi::plain(const QByteArray& target)
{
    const auto [host, port] = hostPort(env("VESK_API_SERVER"));
    httplib::Client client(host, port);
    client.set_read_timeout(30, 0);
    return toReply(client.Get(target.toStdString()));
}

Reply TestServerApi::get(
    const QByteArray& path, QMap<QByteArray, QByteArray> params, const TestSigner* s)
{
    // target returns the path plus the signed query, and plain sends it unchanged.
    return plain((s ? *s : *signer).target("GET", origin, path, std::move(params)));
}

Reply TestServerApi::tls(const QByteArray& target, const std::string& method,
    const std::string& body, const httplib::Headers& headers)
{
    const auto [host, port] = hostPort(env("VESK_API_SERVER_TLS"));
    httplib::SSLClient client(host, port);
    client.set_ca_cert_path(env("VESK_CA_FILE").constData());
    // The served certificate must chain to the CA in VESK_CA_FILE and match the host, or the
    // request fails with status 0.
    client.enable_server_certificate_verification(true);
    client.set_read_timeout(30, 0);
    if (method == "POST")
        return toReply(
            client.Post(target.toStdString(), headers, body, "application/x-www-form-urlencoded"));
    return toReply(client.Get(target.toStdString(), headers));
}

Reply TestServerApi::upload(
    const QByteArray& remotePath, const QByteArray& content, const TestSigner* s)
{
    // The path is percent-encoded here because the signer puts values into the query as given.
    // QMap keeps the parameters in key order, as the OAuth base string requires.
    const QByteArray target
        = (s ? *s : *signer)
              .target("POST", origin, "/1/fileops/upload_file",
                  { { "overwrite", "True" }, { "path", TestSigner::encode(remotePath) },
                      { "root", "kuaipan" } });
    const auto [host, port] = hostPort(env("VESK_API_SERVER"));
    httplib::Client client(host, port);
    client.set_read_timeout(30, 0);
    const QByteArray body = multipartBody(boundary, content);
    const QByteArray type = "multipart/form-data; boundary=" + boundary;
    return toReply(client.Post(target.toStdString(), body.toStdString(), type.toStdString()));
}

QByteArray TestServerApi::uploadRequest(
    const QByteArray& remotePath, const QByteArray& body, const QByteArray& extraHeaders)
{
    const QByteArray target = signer->target("POST", origin, "/1/fileops/upload_file",
        { { "overwrite", "True" }, { "path", TestSigner::encode(remotePath) },
            { "root", "kuaipan" } });
    // The header block ends with the extra headers and an empty line, and the body follows
    // directly. No Content-Length is added, so each test decides what length the server sees.
    return "POST " + target + " HTTP/1.1\r\nHost: " + env("VESK_API_SERVER")
        + "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n" + extraHeaders
        + "\r\n" + body;
}

// Walks the whole flow over TLS: request token, authorise page, access token. It then uses the
// access token on the plain API.
void TestServerApi::tokenFlowThroughTheAuthorisePage()
{
    TestSigner consumer(env("VESK_CONSUMER_KEY"), env("VESK_CONSUMER_SECRET"));
    // Signed with the consumer pair only, as a client holds no token yet.
    const Reply requestToken = tls(consumer.target("GET", tlsOrigin, "/open/requestToken"));
    QCOMPARE(requestToken.status, 200);
    const QByteArray token = requestToken.json().value("oauth_token").toString().toLatin1();
    const QByteArray secret = requestToken.json().value("oauth_token_secret").toString().toLatin1();
    QVERIFY(QRegularExpression("^[A-Za-z0-9]{20,}$").match(QString::fromLatin1(token)).hasMatch());
    QVERIFY(QRegularExpression("^[A-Za-z0-9]{20,}$").match(QString::fromLatin1(secret)).hasMatch());
    // Over plain HTTP the token endpoints refuse.
    QCOMPARE(plain(consumer.target("GET", origin, "/open/requestToken")).status, 403);

    TestSigner exchange(env("VESK_CONSUMER_KEY"), env("VESK_CONSUMER_SECRET"), token, secret);
    // The exchange is refused before anyone approves the page.
    Reply early = tls(exchange.target("GET", tlsOrigin, "/open/accessToken"));
    QCOMPARE(early.status, 401);
    QCOMPARE(early.msg(), "request token not authorised");

    QProcess browser;
    const QByteArray page = "https://" + env("VESK_WEB_SITE_TLS")
        + "/api.php?ac=open&op=authorise&oauth_token=" + token;
    // The firefox run here is expected to open the authorise page, approve it and exit with 0. The
    // approval itself is checked through the access token that follows.
    browser.start("firefox", { QString::fromLatin1(page) });
    QVERIFY(browser.waitForFinished(30000));
    QCOMPARE(browser.exitCode(), 0);

    const Reply access = tls(exchange.target("GET", tlsOrigin, "/open/accessToken"));
    QCOMPARE(access.status, 200);
    const QJsonObject a = access.json();
    // keys() is sorted, so this demands exactly these four fields and no others.
    QCOMPARE(
        a.keys(), QStringList({ "charged_dir", "oauth_token", "oauth_token_secret", "user_id" }));
    // A request token can be exchanged only once.
    const Reply again = tls(exchange.target("GET", tlsOrigin, "/open/accessToken"));
    QCOMPARE(again.status, 401);
    QCOMPARE(again.msg(), "request token already used");

    TestSigner user(env("VESK_CONSUMER_KEY"), env("VESK_CONSUMER_SECRET"),
        a.value("oauth_token").toString().toLatin1(),
        a.value("oauth_token_secret").toString().toLatin1());
    const Reply info = get("/1/account_info", {}, &user);
    QCOMPARE(info.status, 200);
    QCOMPARE(info.json().value("user_name").toString(), server.user());
    // The access token cannot start another exchange.
    QCOMPARE(tls(user.target("GET", tlsOrigin, "/open/accessToken")).msg(),
        "token is not a request token");
}

void TestServerApi::deniedAndClosedAuthorisation()
{
    // VESK_FAKE_BROWSER tells the browser run what to do. Denying marks the token denied, while
    // closing the page leaves it unauthorised.
    for (const QByteArray mode : { "deny", "close" }) {
        TestSigner consumer(env("VESK_CONSUMER_KEY"), env("VESK_CONSUMER_SECRET"));
        const QJsonObject rt = tls(consumer.target("GET", tlsOrigin, "/open/requestToken")).json();
        QProcess browser;
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("VESK_FAKE_BROWSER", QString::fromLatin1(mode));
        browser.setProcessEnvironment(e);
        browser.start("firefox",
            { "https://" + env("VESK_WEB_SITE_TLS") + "/api.php?ac=open&op=authorise&oauth_token="
                + rt.value("oauth_token").toString() });
        QVERIFY(browser.waitForFinished(30000));
        TestSigner exchange(env("VESK_CONSUMER_KEY"), env("VESK_CONSUMER_SECRET"),
            rt.value("oauth_token").toString().toLatin1(),
            rt.value("oauth_token_secret").toString().toLatin1());
        const Reply r = tls(exchange.target("GET", tlsOrigin, "/open/accessToken"));
        QCOMPARE(r.status, 401);
        QCOMPARE(r.msg(), mode == "deny" ? "request token denied" : "request token not authorised");
    }
}

void TestServerApi::authorisePageGuards()
{
    TestSigner consumer(env("VESK_CONSUMER_KEY"), env("VESK_CONSUMER_SECRET"));
    const QByteArray token = tls(consumer.target("GET", tlsOrigin, "/open/requestToken"))
                                 .json()
                                 .value("oauth_token")
                                 .toString()
                                 .toLatin1();
    // The page is fetched unsigned; the request token in the query is all it needs.
    const Reply page = tls("/api.php?ac=open&op=authorise&oauth_token=" + token);
    QCOMPARE(page.status, 200);
    QCOMPARE(page.header("X-Frame-Options"), std::string("DENY"));
    QVERIFY(
        page.header("Content-Security-Policy").find("frame-ancestors 'none'") != std::string::npos);
    const std::string cookie = page.header("Set-Cookie");
    for (const char* flag : { "HttpOnly", "Secure", "SameSite=Strict" })
        QVERIFY2(cookie.find(flag) != std::string::npos, cookie.c_str());
    const QString html = QString::fromUtf8(page.body);
    const QString csrf
        = QRegularExpression("name=\"csrf\" value=\"([^\"]+)\"").match(html).captured(1);
    QVERIFY(!csrf.isEmpty());
    // Takes the "name=value" pair before the first attribute, which is what a Cookie header sends
    // back.
    const std::string sid = cookie.substr(0, cookie.find(';'));

    // Posts the login form. The token and CSRF value go in unencoded, while user and password are
    // percent-encoded so the markup in the test name reaches the server intact.
    auto post = [&](const QString& csrfValue, const std::string& cookieValue, const QString& user,
                    const QString& password) {
        const std::string form = "oauth_token=" + token.toStdString() + "&csrf="
            + csrfValue.toStdString() + "&user=" + QUrl::toPercentEncoding(user).toStdString()
            + "&password=" + QUrl::toPercentEncoding(password).toStdString() + "&action=approve";
        httplib::Headers h;
        if (!cookieValue.empty())
            h.emplace("Cookie", cookieValue);
        return tls("/api.php?ac=open&op=authorise", "POST", form, h);
    };
    QCOMPARE(post(csrf, "", server.user(), server.password()).status, 403); // no form cookie
    QCOMPARE(post("forged", sid, server.user(), server.password()).status, 403); // wrong CSRF token
    // A refused login reflects the user name escaped; the fourth failure in a row waits.
    const Reply wrong = post(csrf, sid, "<b>x\"", "nope");
    QCOMPARE(wrong.status, 401);
    QVERIFY(wrong.body.contains("&lt;b&gt;x&quot;"));
    QVERIFY(!wrong.body.contains("<b>x"));
    QCOMPARE(post(csrf, sid, "<b>x\"", "nope").status, 401);
    QCOMPARE(post(csrf, sid, "<b>x\"", "nope").status, 401);
    // Three 401 answers in a row come before this one. The fourth is slowed with 429 and carries a
    // Retry-After header.
    const Reply slowed = post(csrf, sid, "<b>x\"", "nope");
    QCOMPARE(slowed.status, 429);
    QVERIFY(!slowed.header("Retry-After").empty());
    server.reset(); // forgets the back-off (test reset only)
    QCOMPARE(post(csrf, sid, server.user(), server.password()).status,
        403); // the reset dropped the form too
}

void TestServerApi::accountInfo()
{
    // Sets a total of 5000 bytes and a largest file of 3000 bytes. The 1200-byte file is the only
    // use.
    server.setQuota(server.user(), 5000, 3000);
    server.putFile("/a.bin", QByteArray(1200, 'a'));
    const QJsonObject info = get("/1/account_info").json();
    QCOMPARE(info.value("user_name").toString(), server.user());
    QCOMPARE(info.value("quota_total").toInteger(), 5000);
    QCOMPARE(info.value("quota_used").toInteger(), 1200);
    QCOMPARE(info.value("max_file_size").toInteger(), 3000);
    server.setQuota(server.user(), 20LL << 30, 2LL << 30);
}

// Six folders in one parent with page_size 2 give pages 1 to 3 with two entries each and an empty
// page 4. The order follows UTF-8 bytes, not locale: "B" (0x42) < "_x" (0x5F) < "a" (0x61) < "a b"
// < "b" < "é" (first byte 0xC3). inner.txt lies one level deeper and is not counted.
void TestServerApi::listingPagesInByteOrder()
{
    for (const char* name : { "b", "a", "B", "é", "a b", "_x" })
        server.makeFolder("/d/" + QString::fromUtf8(name));
    server.putFile("/d/a/inner.txt", "1");
    QStringList seen;
    for (int page = 1; page <= 4; ++page) {
        // Root and path travel joined and encoded in the URL path, so /d is kuaipan%2Fd.
        const Reply r = get("/1/metadata/kuaipan%2Fd",
            { { "page", QByteArray::number(page) }, { "page_size", "2" } });
        QCOMPARE(r.status, 200);
        const QJsonObject o = r.json();
        QCOMPARE(o.value("path").toString(), "/d");
        QCOMPARE(o.value("files_total").toInt(), 6);
        QCOMPARE(o.value("page").toInt(), page);
        const QJsonArray files = o.value("files").toArray();
        QCOMPARE(files.size(), page <= 3 ? 2 : 0);
        for (const QJsonValue& f : files) {
            const QJsonObject e = f.toObject();
            for (const char* key : { "name", "type", "is_deleted", "rev", "file_id", "create_time",
                     "modify_time", "size" })
                QVERIFY2(e.contains(key), key);
            QVERIFY(e.value("size").isDouble() && e.value("file_id").isDouble()
                && e.value("is_deleted").isBool());
            seen << e.value("name").toString();
        }
    }
    QCOMPARE(seen, QStringList({ "B", "_x", "a", "a b", "b", "é" }));
    // The root holds just /d.
    const QJsonObject root = get("/1/metadata/kuaipan%2F").json();
    QCOMPARE(root.value("path").toString(), "/");
    QCOMPARE(root.value("files_total").toInt(), 1);
}

void TestServerApi::listingRefusals_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("status");
    QTest::newRow("missing folder") << QByteArray("/1/metadata/kuaipan%2Fnothere") << 404;
    QTest::newRow("dot dot") << QByteArray("/1/metadata/kuaipan%2Fd%2F..%2Fd") << 400;
    QTest::newRow("invalid utf-8") << QByteArray("/1/metadata/kuaipan%2F%FF") << 400;
    QTest::newRow("NUL") << QByteArray("/1/metadata/kuaipan%2Fa%00") << 400;
    QTest::newRow("other root") << QByteArray("/1/metadata/dropbox%2F") << 400;
}

void TestServerApi::listingRefusals()
{
    QFETCH(QByteArray, path);
    QFETCH(int, status);
    // With /d present, the dot-dot row fails on the ".." itself and not because a folder is
    // missing.
    server.makeFolder("/d");
    const Reply r = get(path);
    QCOMPARE(r.status, status);
    QVERIFY(!r.msg().isEmpty());
}

void TestServerApi::uploadStoresExactBytesAndKeepsVersions()
{
    // The boundary text inside the content does not cut it.
    const QByteArray first = "one\r\n--" + boundary + "--\r\nstill one --" + boundary + "\r\nX";
    // The content holds the exact closing delimiter CRLF--boundary--. The test expects every byte
    // stored, so only the delimiter at the very end of the body may count.
    const Reply r = upload("/docs/a b.txt", first);
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json().value("size").toInt(), first.size());
    QCOMPARE(server.file("/docs/a b.txt"), first);
    QCOMPARE(upload("/docs/a b.txt", "two").status, 200);
    QCOMPARE(server.file("/docs/a b.txt"), QByteArray("two"));
    // History must list both uploads under one file_id, newest last with rev 2.
    const Reply history
        = get("/1/history/", { { "path", "%2Fdocs%2Fa%20b.txt" }, { "root", "kuaipan" } });
    QCOMPARE(history.status, 200);
    QVERIFY(!history.json().contains("msg"));
    const QJsonArray versions = history.json().value("files").toArray();
    QCOMPARE(versions.size(), 2);
    QCOMPARE(versions.last().toObject().value("rev").toInt(), 2);
    QCOMPARE(
        versions.first().toObject().value("file_id"), versions.last().toObject().value("file_id"));
    // The old version is still there to fetch.
    const Reply old = get("/1/fileops/download_file",
        { { "path", "%2Fdocs%2Fa%20b.txt" }, { "root", "kuaipan" }, { "rev", "1" } });
    // Downloads answer with a redirect to a content link, whose path is then fetched unsigned.
    QCOMPARE(old.status, 302);
    QCOMPARE(
        plain(QUrl(QString::fromStdString(old.header("Location"))).path().toLatin1()).body, first);
}

void TestServerApi::uploadIntoMissingFoldersAndConflicts()
{
    // The missing parents /x and /x/y are created as folders.
    QCOMPARE(upload("/x/y/z.txt", "z").status, 200);
    const auto tree = server.tree();
    QCOMPARE(tree.value("/x"), "folder");
    QCOMPARE(tree.value("/x/y"), "folder");
    server.makeFolder("/folder");
    const Reply ontoFolder = upload("/folder", "f");
    QCOMPARE(ontoFolder.status, 409);
    QVERIFY(!ontoFolder.msg().isEmpty());
    // A path below a file is a conflict, just like a file onto a folder or a folder onto a file.
    const Reply underFile = upload("/x/y/z.txt/w", "w");
    QCOMPARE(underFile.status, 409);
    const Reply folderOverFile = get(
        "/1/fileops/create_folder", { { "path", "%2Fx%2Fy%2Fz.txt" }, { "root", "kuaipan" } });
    QCOMPARE(folderOverFile.status, 409);
    // Creating an existing folder is fine.
    QCOMPARE(
        get("/1/fileops/create_folder", { { "path", "%2Fx" }, { "root", "kuaipan" } }).status, 200);
}

void TestServerApi::uploadRefusedBeforeTheBody()
{
    // Sets a total of 1 MiB (1 << 20 = 1,048,576 bytes) and a largest file of 1000 bytes.
    server.setQuota(server.user(), 1 << 20, 1000);
    // Expect: 100-continue: the refusal comes without a byte of the body sent.
    const QByteArray answer = rawExchange(
        uploadRequest("/big.bin", {}, "Content-Length: 10000000\r\nExpect: 100-continue\r\n"),
        false);
    QVERIFY2(answer.startsWith("HTTP/1.1 413"), answer.constData());
    QVERIFY(answer.contains("max_file_size"));
    // Without Content-Length: 411.
    QVERIFY(rawExchange(
        uploadRequest("/big.bin", {}, "Transfer-Encoding: chunked\r\n") + "0\r\n\r\n", false)
                .startsWith("HTTP/1.1 411"));
    // A body that turns out bigger than allowed is refused and not stored.
    QCOMPARE(upload("/big.bin", QByteArray(1500, 'b')).status, 413);
    QVERIFY(!server.tree().contains("/big.bin"));
    // Quota: the total counts.
    server.setQuota(server.user(), 100, 1000);
    // With a quota of 100, 200 bytes is refused while 100 bytes fits exactly: a file that fills
    // the quota to its limit is accepted.
    QCOMPARE(upload("/q.bin", QByteArray(200, 'q')).status, 413);
    QCOMPARE(upload("/q.bin", QByteArray(100, 'q')).status, 200);
    server.setQuota(server.user(), 20LL << 30, 2LL << 30);
}

void TestServerApi::interruptedUploadLeavesTheOldFile()
{
    server.putFile("/keep.txt", "old content");
    // The first request announces the body's full length but sends only half, then half-closes.
    // rawExchange waits at most 2 s for an answer.
    const QByteArray body = multipartBody(boundary, QByteArray(100000, 'n'));
    const QByteArray request = uploadRequest("/keep.txt", body.left(body.size() / 2),
        "Content-Length: " + QByteArray::number(body.size()) + "\r\n");
    rawExchange(request, true, 2000);
    // Cut before its final delimiter: a complete body without the close.
    const QByteArray close = "\r\n--" + boundary + "--";
    // Sends everything up to the final delimiter with a matching Content-Length, so the body is
    // complete in length but malformed as multipart.
    const QByteArray noClose = body.left(body.indexOf(close));
    const QByteArray answer
        = rawExchange(uploadRequest("/keep.txt", noClose,
                          "Content-Length: " + QByteArray::number(noClose.size()) + "\r\n"),
            false);
    QVERIFY2(answer.startsWith("HTTP/1.1 400"), answer.constData());
    QCOMPARE(server.file("/keep.txt"), QByteArray("old content"));
    const QDir tmp(QString::fromLocal8Bit(env("VESK_TEST_SERVER_DATA")) + "/tmp");
    // Leftover temporary upload files must vanish within 10 s of the two aborted uploads.
    QTRY_VERIFY_WITH_TIMEOUT(tmp.entryList(QDir::Files).isEmpty(), 10000);
    // The second ':'-separated field must be 11, the byte length of "old content".
    QCOMPARE(server.tree().value("/keep.txt").section(':', 1, 1), "11");
}

void TestServerApi::deleteMovesToTheRecycleBin()
{
    server.putFile("/d/e/f.txt", "f");
    // to_recycle moves the folder with everything below it, and the recycle bin keeps each path.
    const Reply r = get("/1/fileops/delete",
        { { "path", "%2Fd" }, { "root", "kuaipan" }, { "to_recycle", "True" } });
    QCOMPARE(r.status, 200);
    QVERIFY(server.tree().isEmpty());
    const auto bin = server.recycleBin();
    QCOMPARE(bin.keys(), QStringList({ "/d", "/d/e", "/d/e/f.txt" }));
    const Reply missing = get("/1/fileops/delete",
        { { "path", "%2Fd" }, { "root", "kuaipan" }, { "to_recycle", "True" } });
    QCOMPARE(missing.status, 404);
    QCOMPARE(missing.msg(), "file not exist");
    // Deleting the root is forbidden.
    QCOMPARE(get("/1/fileops/delete", { { "path", "%2F" }, { "root", "kuaipan" } }).status, 403);
}

void TestServerApi::moveAndCopy()
{
    server.putFile("/a/b.txt", "b");
    // from_path and to_path are encoded because the signer puts values into the query as given.
    auto op = [this](const char* which, const QByteArray& from, const QByteArray& to) {
        return get(QByteArray("/1/fileops/") + which,
            { { "from_path", TestSigner::encode(from) }, { "root", "kuaipan" },
                { "to_path", TestSigner::encode(to) } });
    };
    QCOMPARE(op("copy", "/a", "/c").status, 200);
    // Moving to /m/n creates the missing parent /m.
    QCOMPARE(op("move", "/a", "/m/n").status, 200);
    const auto tree = server.tree();
    QCOMPARE(tree.keys(), QStringList({ "/c", "/c/b.txt", "/m", "/m/n", "/m/n/b.txt" }));
    QCOMPARE(server.file("/m/n/b.txt"), QByteArray("b"));
    // Moving a folder into itself is a bad request, and moving onto an existing path is a
    // conflict. After all three refusals the copy is unchanged.
    QCOMPARE(op("move", "/c", "/c/inside").status, 400);
    QCOMPARE(op("move", "/c", "/m").status, 409);
    QCOMPARE(op("copy", "/nothere", "/z").status, 404);
    QCOMPARE(server.file("/c/b.txt"), QByteArray("b"));
}

void TestServerApi::downloadThroughContentLinks()
{
    // 300,003 bytes; the trailing "end" shows that the tail arrived.
    const QByteArray content = QByteArray(300000, 'x') + "end";
    server.putFile("/dl/file.bin", content);
    const Reply first = get(
        "/1/fileops/download_file", { { "path", "%2Fdl%2Ffile.bin" }, { "root", "kuaipan" } });
    QCOMPARE(first.status, 302);
    const QUrl location(QString::fromStdString(first.header("Location")));
    // The link points back to the plain API listener, and its last path segment is the token.
    QCOMPARE(location.scheme(), "http");
    QCOMPARE(location.authority().toLatin1(), env("VESK_API_SERVER"));
    const QString token = location.path().section('/', -1);
    QVERIFY2(token.size() >= 22, qPrintable(token)); // at least 128 random bits
    const Reply second = get(
        "/1/fileops/download_file", { { "path", "%2Fdl%2Ffile.bin" }, { "root", "kuaipan" } });
    // Each download request mints a fresh link.
    QVERIFY(second.header("Location") != first.header("Location"));
    const Reply body = plain(location.path().toLatin1());
    QCOMPARE(body.status, 200);
    QCOMPARE(body.body, content);
    // Content links forbid caching and announce the exact size.
    QCOMPARE(body.header("Cache-Control"), std::string("private, no-store"));
    QCOMPARE(body.header("Content-Length"), std::to_string(content.size()));
    // A token one character longer is unknown.
    QCOMPARE(plain("/c/" + token.toLatin1() + "x").status, 404);
    const Reply missing
        = get("/1/fileops/download_file", { { "path", "%2Fnothere" }, { "root", "kuaipan" } });
    QCOMPARE(missing.status, 404);
    QCOMPARE(missing.msg(), "file not exist");
}

void TestServerApi::thumbnails()
{
    // A file starting with the PNG signature gets a thumbnail link served as image/png. A text
    // file is refused with 415.
    server.putFile("/p.png", QByteArray("\x89PNG\r\n\x1a\n", 8) + "rest");
    server.putFile("/t.txt", "text");
    const Reply png = get("/1/fileops/thumbnail",
        { { "height", "50" }, { "path", "%2Fp.png" }, { "root", "kuaipan" }, { "width", "50" } });
    QCOMPARE(png.status, 302);
    const Reply image
        = plain(QUrl(QString::fromStdString(png.header("Location"))).path().toLatin1());
    QCOMPARE(image.header("Content-Type"), std::string("image/png"));
    const Reply text = get("/1/fileops/thumbnail",
        { { "height", "50" }, { "path", "%2Ft.txt" }, { "root", "kuaipan" }, { "width", "50" } });
    QCOMPARE(text.status, 415);
    QVERIFY(!text.msg().isEmpty());
}

void TestServerApi::historyAndShares()
{
    server.putFile("/s/share me.txt", "shared");
    server.makeFolder("/s/folder");
    // History is only for files: a missing path and a folder both give 404.
    for (const QByteArray path : { "%2Fs%2Fnothere", "%2Fs%2Ffolder" }) {
        const Reply h = get("/1/history/", { { "path", path }, { "root", "kuaipan" } });
        QCOMPARE(h.status, 404);
        QCOMPARE(h.msg(), "file not exist");
    }
    const Reply share
        = get("/1/shares/", { { "path", "%2Fs%2Fshare%20me.txt" }, { "root", "kuaipan" } });
    QCOMPARE(share.status, 200);
    const QUrl url(share.json().value("url").toString());
    QVERIFY(url.isValid() && url.path().size() > 24);
    // Asking again returns the same link.
    QCOMPARE(get("/1/shares/", { { "path", "%2Fs%2Fshare%20me.txt" }, { "root", "kuaipan" } })
                 .json()
                 .value("url")
                 .toString(),
        url.toString());
    const Reply page = plain(url.path().toLatin1()); // no signature: the link is the capability
    QCOMPARE(page.status, 200);
    QVERIFY(page.body.contains("share me.txt"));
    // Appending /download to the share page path gives the raw content.
    QCOMPARE(plain(url.path().toLatin1() + "/download").body, QByteArray("shared"));
    QCOMPARE(
        get("/1/shares/", { { "path", "%2Fs%2Fnothere" }, { "root", "kuaipan" } }).status, 404);
    // An unknown share token gives 404.
    QCOMPARE(plain("/s/NoSuchShareTokenAtAll0000000000").status, 404);
}

void TestServerApi::usersAreIsolated()
{
    // The second user gets its own token and must see only its own tree.
    server.addUser("other", "other-password");
    server.putFile("/secret.txt", "mine");
    const TestServer::Token t = server.issueToken("other");
    TestSigner other(env("VESK_CONSUMER_KEY"), env("VESK_CONSUMER_SECRET"), t.token.toLatin1(),
        t.secret.toLatin1());
    QCOMPARE(get("/1/metadata/kuaipan%2F", {}, &other).json().value("files_total").toInt(), 0);
    QCOMPARE(get("/1/fileops/download_file", { { "path", "%2Fsecret.txt" }, { "root", "kuaipan" } },
                 &other)
                 .status,
        404);
    QCOMPARE(
        get("/1/fileops/delete", { { "path", "%2Fsecret.txt" }, { "root", "kuaipan" } }, &other)
            .status,
        404);
    // Writing the same path as the other user stores a separate file and leaves the first user's
    // file alone.
    QCOMPARE(upload("/secret.txt", "theirs", &other).status, 200);
    QCOMPARE(server.file("/secret.txt"), QByteArray("mine"));
    QCOMPARE(server.file("/secret.txt", "other"), QByteArray("theirs"));
}

void TestServerApi::faultsOnBothListeners()
{
    // times 1 makes the fault fire once; the next request gets the real answer.
    server.addFault({ { "path_prefix", "/1/account_info" }, { "status", 503 },
        { "body", "{\"msg\":\"busy\"}" }, { "times", 1 } });
    const Reply busy = get("/1/account_info");
    QCOMPARE(busy.status, 503);
    QCOMPARE(busy.msg(), "busy");
    QCOMPARE(get("/1/account_info").status, 200); // only once

    // Without times the fault stays until clearFaults; here it hits the TLS listener.
    server.addFault(
        { { "path_prefix", "/open/requestToken" }, { "status", 500 }, { "body", "{}" } });
    TestSigner consumer(env("VESK_CONSUMER_KEY"), env("VESK_CONSUMER_SECRET"));
    QCOMPARE(tls(consumer.target("GET", tlsOrigin, "/open/requestToken")).status, 500);
    server.clearFaults();
    QCOMPARE(tls(consumer.target("GET", tlsOrigin, "/open/requestToken")).status, 200);

    // Cut a real answer after some bytes of its body.
    server.putFile("/cut.bin", QByteArray(100000, 'c'));
    const Reply link
        = get("/1/fileops/download_file", { { "path", "%2Fcut.bin" }, { "root", "kuaipan" } });
    // Added after the link was fetched, so only the content request is hit. drop_after 1000 cuts
    // the answer after 1000 body bytes while the headers still announce 100000. rawExchange then
    // ends on close or timeout.
    server.addFault({ { "path_prefix", "/c/" }, { "drop_after", 1000 } });
    const QByteArray raw = rawExchange("GET "
            + QUrl(QString::fromStdString(link.header("Location"))).path().toLatin1()
            + " HTTP/1.1\r\nHost: x\r\n\r\n",
        false);
    QVERIFY(raw.startsWith("HTTP/1.1 200"));
    QVERIFY(raw.contains("Content-Length: 100000"));
    // Counts the bytes after the header block, which is the body that arrived.
    QCOMPARE(raw.size() - raw.indexOf("\r\n\r\n") - 4, 1000);

    // A delay holds the answer back at least that long; a method filter is honoured.
    server.addFault({ { "path_prefix", "/1/history" }, { "method", "GET" }, { "delay_ms", 300 } });
    // The delay is measured around the whole signed request.
    QElapsedTimer timer;
    timer.start();
    QCOMPARE(get("/1/history/", { { "path", "%2Fcut.bin" }, { "root", "kuaipan" } }).status, 200);
    QVERIFY(timer.elapsed() >= 300);
}

void TestServerApi::requestLogAndAccessLines()
{
    get("/1/account_info");
    get("/1/metadata/kuaipan%2F");
    // An unsigned request with a made-up token is logged with status 401.
    plain("/1/account_info?oauth_token=x");
    // The test expects only these three requests since init's reset.
    const QJsonArray log = server.requests();
    QCOMPARE(log.size(), 3);
    QCOMPARE(log[0].toObject().value("path").toString(), "/1/account_info");
    QCOMPARE(log[0].toObject().value("user").toString(), server.user());
    QCOMPARE(log[1].toObject().value("path").toString(), "/1/metadata/kuaipan%2F");
    QCOMPARE(log[2].toObject().value("status").toInt(), 401);
    // seq numbers rise in arrival order.
    QVERIFY(log[0].toObject().value("seq").toInt() < log[1].toObject().value("seq").toInt());
    // The access lines carry no query, so no token or signature reaches the log.
    QFile serverLog(QString::fromLocal8Bit(env("VESK_TEST_SERVER_LOG")));
    QVERIFY(serverLog.open(QIODevice::ReadOnly));
    const QByteArray text = serverLog.readAll();
    // An access line holds the method, the path without its query, and the status followed by a
    // space.
    QVERIFY(text.contains("GET /1/metadata/kuaipan%2F 200 "));
    QVERIFY(!text.contains(signer->token));
    QVERIFY(!text.contains("oauth_signature"));
    QVERIFY(!text.contains(env("VESK_CONSUMER_SECRET")));
}

void TestServerApi::controlBodiesAreChecked_data()
{
    // Every malformed body must be refused with 400 and a JSON object. The last two rows show
    // inputs that are accepted.
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("cut object") << QByteArray("/control/users") << QByteArray("{\"name\":") << 400;
    QTest::newRow("empty body") << QByteArray("/control/users") << QByteArray() << 400;
    QTest::newRow("array") << QByteArray("/control/users") << QByteArray("[1,2]") << 400;
    QTest::newRow("string") << QByteArray("/control/tokens") << QByteArray("\"x\"") << 400;
    QTest::newRow("trailing bytes") << QByteArray("/control/users") << QByteArray("{} x") << 400;
    // 100,000 nested arrays, and 40 nested arrays inside an object, are both expected to be
    // refused.
    QTest::newRow("deep nesting") << QByteArray("/control/faults")
                                  << QByteArray(100000, '[') + QByteArray(100000, ']') << 400;
    QTest::newRow("deep inside an object")
        << QByteArray("/control/faults")
        << "{\"path_prefix\":\"/x\",\"h\":" + QByteArray(40, '[') + QByteArray(40, ']') + "}"
        << 400;
    QTest::newRow("name of another type")
        << QByteArray("/control/users") << QByteArray("{\"name\":5}") << 400;
    QTest::newRow("invalid UTF-8 in a string")
        << QByteArray("/control/users") << QByteArray("{\"name\":\"a\xff\"}") << 400;
    // 1e400 overflows a double, so it cannot become a quota.
    QTest::newRow("number too large for a quota")
        << QByteArray("/control/quota")
        << "{\"user\":\"" + env("VESK_TEST_USER") + "\",\"max_file_size\":1e400}" << 400;
    // A number given as text is read as that number, which the test checks through account_info.
    QTest::newRow("numbers as text are read")
        << QByteArray("/control/quota")
        << "{\"user\":\"" + env("VESK_TEST_USER") + "\",\"quota_total\":\"5000\"}" << 200;
    QTest::newRow("header values of other types are skipped")
        << QByteArray("/control/faults")
        << QByteArray("{\"path_prefix\":\"/none\",\"headers\":{\"X-A\":1,\"X-B\":\"b\"}}") << 200;
}

void TestServerApi::controlBodiesAreChecked()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const auto [host, port] = hostPort(env("VESK_TEST_CONTROL"));
    httplib::Client client(host, port);
    client.set_read_timeout(30, 0);
    // Control requests go unsigned to their own listener.
    const Reply r
        = toReply(client.Post(target.toStdString(), body.toStdString(), "application/json"));
    QCOMPARE(r.status, status);
    // Every answer, refused or not, must be a JSON object.
    QVERIFY2(QJsonDocument::fromJson(r.body).isObject(), r.body.constData());
    if (status == 400)
        QVERIFY(!r.msg().isEmpty());
    // The server is still there and its state is readable.
    QCOMPARE(get("/1/account_info").status, 200);
    if (target == "/control/quota" && status == 200)
        QCOMPARE(get("/1/account_info").json().value("quota_total").toInteger(), 5000);
    // Undoes what the accepted rows left behind: the fault and the 5000-byte quota.
    server.clearFaults();
    server.setQuota(server.user(), 20LL << 30, 2LL << 30);
}

void TestServerApi::textInAnswersIsValidUtf8()
{
    // Quotes, backslashes, Chinese and a character outside the BMP go out as UTF-8,
    // escaped only where JSON needs it.
    const QString name = QString::fromUtf8("引号\"与\\反斜杠 😀.txt");
    // The name is sent as raw UTF-8 bytes inside the path parameter.
    QCOMPARE(upload("/" + name.toUtf8(), "x").status, 200);
    const Reply listing = get("/1/metadata/kuaipan%2F");
    QCOMPARE(listing.status, 200);
    QVERIFY(listing.body.contains("\"name\":\"\xe5\xbc\x95\xe5\x8f\xb7\\\"\xe4\xb8\x8e\\\\"));
    const QJsonArray files = listing.json().value("files").toArray();
    QCOMPARE(files.size(), 1);
    QCOMPARE(files[0].toObject().value("name").toString(), name);
    // sha1 is the hex SHA-1 of the stored content "x".
    QCOMPARE(files[0].toObject().value("sha1").toString(),
        QString(QCryptographicHash::hash("x", QCryptographicHash::Sha1).toHex()));

    // A request target with bytes that are not UTF-8 reaches the request log; the log
    // still reads as JSON, with U+FFFD in their place.
    server.clearRequests();
    // The path holds two bytes that can never occur in UTF-8. Any status will do, since only the
    // log is checked.
    const QByteArray answer
        = rawExchange("GET /nowhere\xff\xfe HTTP/1.1\r\nHost: x\r\n\r\n", false);
    QVERIFY2(answer.startsWith("HTTP/1.1 "), answer.constData());
    const auto [host, port] = hostPort(env("VESK_TEST_CONTROL"));
    httplib::Client client(host, port);
    // Reads the control listener directly to get the raw JSON text.
    const Reply log = toReply(client.Get("/control/requests"));
    QCOMPARE(log.status, 200);
    QJsonParseError error {};
    const QJsonDocument doc = QJsonDocument::fromJson(log.body, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonArray entries = doc.object().value("requests").toArray();
    QCOMPARE(entries.size(), 1);
    // Each invalid byte becomes one U+FFFD.
    QCOMPARE(
        entries[0].toObject().value("path").toString(), QString::fromUtf8("/nowhere\uFFFD\uFFFD"));
}

// Runs on a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestServerApi)
#include "testserverapi.moc"

// The cloud client on the wire, against a scripted responder that plays every peer:
// bodies in pieces, refusals, redirects, dropped and stalled connections, and the
// exact bytes of an upload. The program binds its loopback port before the client's
// settings are read (it re-executes itself with VESK_* pointing at that port), so no
// fixed port is used and no server is needed.

#include "IOauth.h"
#include "transferdevice.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrlQuery>

#include <arpa/inet.h>
#include <cstdlib>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Runs the cloud client against a scripted HTTP/1.1 responder on a loopback port and checks both
// what the client sends and what it keeps from each answer. main binds the port, points the VESK_*
// settings at it and re-executes the program, which then hands the listening descriptor to
// Responder. Responder parses each complete request, appends it to `requests` and passes it to the
// current `handler`, which each test sets to shape the answer. init builds a fresh home folder,
// message capture and client with a stored token before every test. Each test then makes blocking
// client calls and checks the recorded requests, the client's results, files on disk and the
// captured log lines.
struct Request {
    QByteArray method;
    QByteArray target; // path and query as sent
    QByteArray path; // before "?"
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;
    // A query value exactly as it was sent.
    QString param(const char* name) const
    {
        // When there is no "?", indexOf gives -1 and mid(0) parses the whole target as a query,
        // which yields no items. FullyEncoded keeps percent-escapes, so callers compare against
        // strings like "%2Fa.txt".
        const QUrlQuery query(QString::fromLatin1(target.mid(target.indexOf('?') + 1)));
        return query.queryItemValue(QString::fromLatin1(name), QUrl::FullyEncoded);
    }
};

// Reads HTTP/1.1 requests (Content-Length bodies) on every connection and hands each
// complete one to the test's handler, which answers on the socket as it likes.
class Responder final : public QObject {
public:
    using Handler = std::function<void(const Request&, QTcpSocket*)>;

    // The descriptor is already bound and listening in main; the server adopts it, so the port
    // number comes from that socket.
    explicit Responder(qintptr fd)
    {
        server.setSocketDescriptor(fd);
        connect(&server, &QTcpServer::newConnection, this, &Responder::accept);
    }

    // The address is built from the adopted socket's port, so Location headers and upload URLs
    // point back at this responder.
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort()); }
    // Holds every complete request in arrival order across all connections; init clears it before
    // each test.
    QList<Request> requests;
    // When empty, every request gets a 404 with body "{}".
    Handler handler;

private:
    // Parse state for one connection, kept across readyRead signals because a request can arrive
    // split over several reads.
    struct Connection {
        QByteArray buffer;
        Request current;
        // Counts the body bytes still expected; after a complete request it returns to -1 so the
        // next bytes are read as headers.
        qint64 bodyLeft = -1; // -1: reading headers
    };

    void accept()
    {
        // Drains every pending connection. The socket is deleted after it disconnects, and its
        // destroyed signal frees the parse state, so the state lives exactly as long as its
        // socket.
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            auto* state = new Connection;
            connect(socket, &QTcpSocket::readyRead, this,
                [this, socket, state] { read(socket, *state); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QObject::destroyed, this, [state] { delete state; });
        }
    }

    void read(QTcpSocket* socket, Connection& c)
    {
        // Loops so that one read holding several requests is handled in full, while a partial
        // request returns and waits for more bytes.
        c.buffer += socket->readAll();
        for (;;) {
            if (c.bodyLeft < 0) {
                // Headers end at the first blank line; until it arrives the buffer is kept
                // unchanged.
                const qsizetype end = c.buffer.indexOf("\r\n\r\n");
                if (end < 0)
                    return;
                // Splitting on '\n' leaves '\r' at the end of each line; trimmed() removes it
                // below.
                const QList<QByteArray> lines = c.buffer.left(end).split('\n');
                c.buffer.remove(0, end + 4);
                c.current = Request();
                // The request line "METHOD target VERSION" is split on spaces; value() gives an
                // empty array when a part is missing.
                const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
                c.current.method = first.value(0);
                c.current.target = first.value(1);
                const qsizetype mark = c.current.target.indexOf('?');
                c.current.path = mark < 0 ? c.current.target : c.current.target.left(mark);
                for (qsizetype i = 1; i < lines.size(); ++i) {
                    const qsizetype colon = lines[i].indexOf(':');
                    // colon > 0 skips lines with no colon and lines with an empty header name.
                    if (colon > 0)
                        c.current.headers.insert(lines[i].left(colon).trimmed().toLower(),
                            lines[i].mid(colon + 1).trimmed());
                }
                // A missing Content-Length counts as a zero-length body; only length-delimited
                // bodies are read.
                c.bodyLeft = c.current.headers.value("content-length", "0").toLongLong();
            }
            // Example: bodyLeft 100 and 40 buffered gives take 40 and bodyLeft 60, so the method
            // returns and waits for more bytes.
            const qint64 take = qMin<qint64>(c.bodyLeft, c.buffer.size());
            c.current.body += c.buffer.left(take);
            c.buffer.remove(0, take);
            c.bodyLeft -= take;
            if (c.bodyLeft > 0)
                return;
            // Reset before the handler runs, so the next loop pass starts on headers. The request
            // is also recorded before the handler answers.
            c.bodyLeft = -1;
            requests << c.current;
            if (handler)
                handler(c.current, socket);
            else
                answer(socket, 404, "{}");
        }
    }

public:
    // The reason phrase is always "X". A negative length omits Content-Length, and each header in
    // `extra` must end in "\r\n".
    static QByteArray head(int status, qint64 length, const QByteArray& extra = {})
    {
        QByteArray h = "HTTP/1.1 " + QByteArray::number(status) + " X\r\n";
        if (length >= 0)
            h += "Content-Length: " + QByteArray::number(length) + "\r\n";
        return h + extra + "\r\n";
    }
    static void answer(
        QTcpSocket* s, int status, const QByteArray& body, const QByteArray& extra = {})
    {
        // Content-Length always matches the full body here, so the client gets a complete answer
        // in one write.
        s->write(head(status, body.size(), extra) + body);
    }
    // The answer in `pieces` writes, 30 ms apart.
    static void answerInPieces(QTcpSocket* s, int status, const QByteArray& body, int pieces)
    {
        s->write(head(status, body.size()));
        // Ceiling division: a 10-byte body in 4 pieces gives step 3 and parts of 3, 3, 3 and 1. An
        // empty body gives step 0 and empty parts.
        const qsizetype step = (body.size() + pieces - 1) / pieces;
        // The timers are parented to the socket and also check the QPointer, so a piece due after
        // the socket is gone is never written.
        QPointer<QTcpSocket> socket(s);
        for (int i = 0; i < pieces; ++i) {
            // Piece i goes out at 30·(i+1) ms, so the client sees the body in separate reads.
            QTimer::singleShot(30 * (i + 1), s, [socket, part = body.mid(i * step, step)] {
                if (socket) {
                    socket->write(part);
                    socket->flush();
                }
            });
        }
    }
    // Announces `length` bytes, sends `sent` of them, then closes the connection.
    static void answerAndDrop(QTcpSocket* s, int status, qint64 length, const QByteArray& sent)
    {
        // When `sent` is shorter than `length`, the peer sees a truncated body followed by a
        // close.
        s->write(head(status, length) + sent);
        s->disconnectFromHost();
    }

private:
    QTcpServer server;
};

// Global because a Qt message handler is a plain function with no object to hold state.
QStringList captured;

void captureMessages(QtMsgType, const QMessageLogContext&, const QString& message)
{
    captured << message;
}

} // namespace

class TestOauthWire final : public QObject {
    Q_OBJECT

public:
    explicit TestOauthWire(qintptr fd)
        : peer(fd)
    {
    }

private slots:
    void init();
    void cleanup();

    void replyInPiecesIsParsedWhole();
    void refusedOrFailedCallKeepsResult();
    void callNestedInAWait();
    void listingRequestAndRefusal();
    void shareAndHistory();
    void downloadFollowsOneRedirect_data();
    void downloadFollowsOneRedirect();
    void downloadStoresNothingOnFailure_data();
    void downloadStoresNothingOnFailure();
    void downloadFirstLegStatuses_data();
    void downloadFirstLegStatuses();
    void downloadNeverTouchesExistingFile();
    void downloadIntoMissingFolder();
    void thumbnailUsesSafeWriter();
    void inactivityEndsStalledCalls();
    void uploadSendsExactBody();
    void uploadStartsOncePerLocate();
    void uploadAfterServerClosedConnection();
    void uploadWithoutServerAddress();
    void resetMidBodyIsNotParsed(); // last: Qt may still resend after it

private:
    void loadToken();
    bool sawMessage(const QString& start) const;
    // Serves GET /content/... as `content` and answers the download call with a 302 there.
    void serveDownload(const QByteArray& content, int pieces = 1);

    Responder peer;
    // A fresh temporary folder per test serves as HOME; replacing it removes the previous one.
    std::unique_ptr<QTemporaryDir> home;
    // Rebuilt in every init so no state carries from one test to the next.
    std::unique_ptr<IOauth> client;
};

void TestOauthWire::init()
{
    home = std::make_unique<QTemporaryDir>();
    // Set before the client is built below, so that client sees the fresh folder as home.
    qputenv("HOME", home->path().toUtf8());
    // Cleared so the limit set by inactivityEndsStalledCalls does not leak into later tests.
    qunsetenv("VESK_NETWORK_IDLE_TIMEOUT_MS");
    peer.requests.clear();
    peer.handler = nullptr;
    captured.clear();
    // Installed before the client is constructed, so messages from construction onward are
    // captured.
    qInstallMessageHandler(captureMessages);
    client = std::make_unique<IOauth>(nullptr, CONSUMERKEY, CONSUMERSECRET);
    loadToken();
}

void TestOauthWire::cleanup()
{
    // The client is destroyed while capture is still active, so its teardown messages are also
    // kept.
    client.reset();
    qInstallMessageHandler(nullptr);
    // The client log is printed only for a failed test, to help explain the failure.
    if (QTest::currentTestFailed() && !captured.isEmpty())
        qInfo().noquote() << "client log:\n" << captured.join(QLatin1Char('\n'));
}

void TestOauthWire::loadToken()
{
    // The ".vesk" folder is created first so the settings file under it can be written.
    QDir().mkpath(home->filePath(".vesk"));
    QSettings store(home->path() + VESKINI, QSettings::IniFormat);
    store.setValue("oauth_token", "wiretoken");
    store.setValue("oauth_token_secret", "wiretokensecret");
    // sync() writes the token to disk before ReadStoreFile reads it back into the client.
    store.sync();
    client->ReadStoreFile();
}

bool TestOauthWire::sawMessage(const QString& start) const
{
    // Matches by prefix, so callers pass only the start of a log line.
    for (const QString& line : captured) {
        if (line.startsWith(start))
            return true;
    }
    return false;
}

void TestOauthWire::serveDownload(const QByteArray& content, int pieces)
{
    // Captures this so the absolute Location is built from the responder's address when each
    // request arrives.
    peer.handler = [this, content, pieces](const Request& r, QTcpSocket* s) {
        if (r.path == "/1/fileops/download_file")
            Responder::answer(
                s, 302, {}, "Location: " + peer.base().toUtf8() + "/content/blob\r\n");
        else if (r.path == "/content/blob")
            Responder::answerInPieces(s, 200, content, pieces);
        else
            Responder::answer(s, 404, "{}");
    };
}

// Every reply is parsed once, from its whole body, however it arrives.
void TestOauthWire::replyInPiecesIsParsedWhole()
{
    const QByteArray body
        = R"({"user_name":"demo","quota_total":10737418240,"quota_used":3,"max_file_size":1048576})";
    // Five pieces 30 ms apart reach the client as several reads of one body.
    peer.handler
        = [body](const Request&, QTcpSocket* s) { Responder::answerInPieces(s, 200, body, 5); };
    client->ReadUserInfo();
    const QMap<QString, QString> info = client->UserInfo();
    QCOMPARE(info.value("user_name"), QStringLiteral("demo"));
    QCOMPARE(info.value("quota_total"), QStringLiteral("10737418240"));
    QCOMPARE(info.value("max_file_size"), QStringLiteral("1048576"));
    // Exactly the four keys of the body, each stored as a string, including the large quota
    // number.
    QCOMPARE(info.size(), 4);

    // The request: signed GET on /1/account_info, token and signature in the query.
    QCOMPARE(peer.requests.size(), 1);
    const Request& r = peer.requests.first();
    QCOMPARE(r.method, QByteArray("GET"));
    QCOMPARE(r.path, QByteArray("/1/account_info"));
    QCOMPARE(r.param("oauth_token"), QStringLiteral("wiretoken"));
    // The "&" prefix shows the signature is not the first query item.
    QVERIFY(r.target.contains("&oauth_signature="));
    // The target ends with the signature, whose trailing '=' is sent percent-encoded.
    QVERIFY(r.target.endsWith("%3D"));
}

void TestOauthWire::refusedOrFailedCallKeepsResult()
{
    peer.handler = [](const Request&, QTcpSocket* s) {
        Responder::answer(s, 200, R"({"user_name":"first"})");
    };
    client->ReadUserInfo();
    QCOMPARE(client->UserInfo().value("user_name"), QStringLiteral("first"));

    peer.handler = [](const Request&, QTcpSocket* s) {
        Responder::answer(s, 401, R"({"user_name":"refusal"})");
    };
    client->ReadUserInfo();
    QCOMPARE(client->UserInfo().value("user_name"), QStringLiteral("first"));

    // A 200 cut short: a transport failure, nothing parsed from the half body.
    peer.handler = [](const Request&, QTcpSocket* s) {
        // Announces 100 bytes, sends fewer, then closes the connection.
        Responder::answerAndDrop(s, 200, 100, R"({"user_name":"cut"})");
    };
    client->ReadUserInfo();
    QCOMPARE(client->UserInfo().value("user_name"), QStringLiteral("first"));
}

// A tray action during a wait runs at once on the same client; both calls get their own
// answers, the inner one (same kind included) completing inside the outer wait.
void TestOauthWire::callNestedInAWait()
{
    // Counts account calls so that only the first, the outer one, is answered late.
    int accountCalls = 0;
    peer.handler = [&accountCalls](const Request& r, QTcpSocket* s) {
        QPointer<QTcpSocket> socket(s);
        if (r.path == "/1/shares/") {
            Responder::answer(s, 200, R"({"url":"http://share/inner"})");
        } else if (++accountCalls == 1) {
            // The outer call's answer comes late.
            QTimer::singleShot(400, s, [socket] {
                if (socket)
                    Responder::answer(socket, 200, R"({"user_name":"outer"})");
            });
        } else {
            Responder::answer(s, 200, R"({"user_name":"inner"})");
        }
    };
    QString innerUrl;
    QStringList order;
    // Runs inside the outer call's wait; both inner calls must complete before the outer one
    // returns.
    QTimer::singleShot(100, client.get(), [this, &innerUrl, &order] {
        client->ShareFile(QStringLiteral("/a.txt"), innerUrl);
        client->ReadUserInfo(); // the same kind as the waiting call
        order << "inner done " + client->UserInfo().value("user_name");
    });
    client->ReadUserInfo();
    order << "outer done " + client->UserInfo().value("user_name");
    // The order shows the inner calls finished first, and each call got its own answer.
    QCOMPARE(order, QStringList({ "inner done inner", "outer done outer" }));
    QCOMPARE(innerUrl, QStringLiteral("http://share/inner"));
    // Three requests: the outer account call, the share, and the inner account call.
    QCOMPARE(peer.requests.size(), 3);
}

void TestOauthWire::listingRequestAndRefusal()
{
    // x.txt gives is_deleted as the string "false" and sub as a boolean; the checks below expect
    // the string to count as deleted and only the boolean false not to.
    const QByteArray page = R"({"path":"/a b","files_total":2,"files":[
        {"name":"x.txt","type":"file","size":3000000000,"is_deleted":"false","rev":2,"file_id":9},
        {"name":"sub","type":"folder","size":0,"is_deleted":false}]})";
    peer.handler
        = [page](const Request&, QTcpSocket* s) { Responder::answerInPieces(s, 200, page, 4); };
    client->ReadFolderInfo(QStringLiteral("/a b/中"), 2, 10);
    QMap<QString, QString> info;
    QMap<QString, FolderStruct> content;
    client->Folders(info, content);
    QCOMPARE(info.value("files_total"), QStringLiteral("2"));
    QCOMPARE(info.value("path"), QStringLiteral("/a b"));
    QVERIFY(!info.contains("files"));
    // QMap returns its keys in sorted order.
    QCOMPARE(content.keys(), QStringList({ "sub", "x.txt" }));
    // The size 3000000000 held in a qint32 reads back as 3000000000 − 4294967296 = −1294967296.
    QCOMPARE(content["x.txt"].size, qint32(-1294967296));
    QVERIFY(content["x.txt"].is_deleted);
    QVERIFY(!content["sub"].is_deleted);
    QCOMPARE(content["sub"].type, QStringLiteral("folder"));

    const Request r = peer.requests.last();
    // The root and the path form one segment, with "/" sent as %2F, the space as %20 and 中 as its
    // UTF-8 bytes.
    QCOMPARE(r.path, QByteArray("/1/metadata/kuaipan%2Fa%20b%2F%E4%B8%AD"));
    QCOMPARE(r.param("page"), QStringLiteral("2"));
    QCOMPARE(r.param("page_size"), QStringLiteral("10"));

    // A refusal empties both maps; what was handed out before stays.
    peer.handler = [page](const Request&, QTcpSocket* s) { Responder::answer(s, 404, page); };
    client->ReadFolderInfo(QStringLiteral("/"), 1, 1);
    QMap<QString, QString> info2;
    QMap<QString, FolderStruct> content2;
    client->Folders(info2, content2);
    QVERIFY(info2.isEmpty());
    QVERIFY(content2.isEmpty());
    // The maps filled earlier are copies, so the later refusal leaves them intact.
    QCOMPARE(content.size(), 2);
    QCOMPARE(peer.requests.last().path, QByteArray("/1/metadata/kuaipan%2F"));

    // "files" that is no array: the folder's own members only.
    peer.handler = [](const Request&, QTcpSocket* s) {
        Responder::answer(s, 200, R"({"path":"/","files_total":0,"files":{"name":"x"}})");
    };
    client->ReadFolderInfo(QStringLiteral("/"), 1, 1);
    client->Folders(info2, content2);
    QCOMPARE(info2.value("files_total"), QStringLiteral("0"));
    QVERIFY(content2.isEmpty());
}

void TestOauthWire::shareAndHistory()
{
    peer.handler = [](const Request& r, QTcpSocket* s) {
        // Requests are told apart by their still-encoded path parameter.
        if (r.path == "/1/shares/" && r.param("path") == QLatin1String("%2Fa.txt"))
            Responder::answer(s, 200, R"({"url":"http://share/abc"})");
        else if (r.path == "/1/shares/")
            Responder::answer(s, 404, R"({"url":"http://share/refused","msg":"file not exist"})");
        else if (r.param("path") == QLatin1String("%2Fmissing"))
            Responder::answer(s, 404, R"({"msg":"file not exist"})");
        else
            Responder::answer(s, 200,
                R"({"path":"/f","files":[{"file_id":1,"rev":1,"create_time":"a"},{"file_id":2,"rev":2,"create_time":"b"},{"file_id":3,"rev":3}]})");
    };
    QString url;
    client->ShareFile(QStringLiteral("/a.txt"), url);
    QCOMPARE(url, QStringLiteral("http://share/abc"));
    QCOMPARE(peer.requests.last().param("root"), QStringLiteral("kuaipan"));
    QCOMPARE(peer.requests.last().param("path"), QStringLiteral("%2Fa.txt"));
    client->ShareFile(QStringLiteral("/b.txt"), url);
    // The refusal leaves the url empty even though its body carries a "url" value.
    QCOMPARE(url, QString());

    QMap<QString, QString> back;
    client->History(QStringLiteral("/missing"), back);
    QCOMPARE(back.value("msg"), QStringLiteral("file not exist"));
    QMap<QString, QString> back2;
    client->History(QStringLiteral("/f"), back2);
    QVERIFY(!back2.contains("msg"));
    // The values come from the last entry of "files"; that entry has no create_time, so it reads
    // empty. "path" comes from the top level.
    QCOMPARE(back2.value("file_id"), QStringLiteral("3"));
    QCOMPARE(back2.value("rev"), QStringLiteral("3"));
    QCOMPARE(back2.value("create_time"), QString());
    QCOMPARE(back2.value("path"), QStringLiteral("/f"));
    // The second History call leaves the map filled by the first call unchanged.
    QCOMPARE(back.value("msg"), QStringLiteral("file not exist"));
}

void TestOauthWire::downloadFollowsOneRedirect_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("pieces");
    QTest::addColumn<bool>("relative");
    // 3 MiB + 5 bytes splits unevenly into three pieces, and the varying pattern makes any
    // misplaced chunk show up.
    QByteArray big(3 * 1024 * 1024 + 5, '\0');
    for (int i = 0; i < big.size(); ++i)
        big[i] = char(i ^ (i >> 9));
    QTest::newRow("small") << QByteArray("hello") << 1 << false;
    QTest::newRow("in pieces, relative Location") << QByteArray("0123456789abcdef") << 4 << true;
    QTest::newRow("3 MiB in pieces") << big << 3 << false;
    QTest::newRow("zero bytes") << QByteArray() << 1 << false;
}

void TestOauthWire::downloadFollowsOneRedirect()
{
    QFETCH(QByteArray, content);
    QFETCH(int, pieces);
    QFETCH(bool, relative);
    serveDownload(content, pieces);
    if (relative) {
        // Replaces serveDownload's handler with one that sends a relative Location, which must
        // resolve against the first request's address.
        peer.handler = [content, pieces](const Request& r, QTcpSocket* s) {
            if (r.path == "/1/fileops/download_file")
                Responder::answer(s, 302, {}, "Location: /content/blob\r\n");
            else
                Responder::answerInPieces(s, 200, content, pieces);
        };
    }
    QSignalSpy progress(client.get(), &IOauth::SendDownloadProgress);
    const QString local = home->filePath("got file.bin");
    client->DownloadFile(QStringLiteral("/dir/a b.bin"), local);

    QCOMPARE(peer.requests.size(), 2);
    QCOMPARE(peer.requests[0].param("path"), QStringLiteral("%2Fdir%2Fa%20b.bin"));
    // The redirected request is exactly "/content/blob", with no query and so no OAuth parameters.
    QCOMPARE(peer.requests[1].target, QByteArray("/content/blob"));
    QVERIFY(!peer.requests[1].target.contains("oauth"));
    // The client logs a line starting with the status 302.
    QVERIFY(sawMessage("302"));

    QFile f(local);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QVERIFY(f.readAll() == content);
    QCOMPARE(
        QDir(home->path()).entryList({ ".vesk-dl-*" }, QDir::Hidden | QDir::Files), QStringList());
    if (!content.isEmpty()) {
        QVERIFY(!progress.isEmpty());
        // The last progress report gives the full size both as received and as total.
        QCOMPARE(progress.last().at(0).toLongLong(), qint64(content.size()));
        QCOMPARE(progress.last().at(1).toLongLong(), qint64(content.size()));
        // Received byte counts never decrease from one report to the next.
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY(progress[i].at(0).toLongLong() >= progress[i - 1].at(0).toLongLong());
    }
}

void TestOauthWire::downloadStoresNothingOnFailure_data()
{
    // Qt may send a GET again after the peer cut its connection, so the test looks at
    // which paths were asked for, not how often.
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArrayList>("paths");
    const QByteArray first = "/1/fileops/download_file";
    QTest::newRow("error body on the redirected leg")
        << "error" << QByteArrayList { first, "/content/error" };
    QTest::newRow("connection dropped mid-body")
        << "drop" << QByteArrayList { first, "/content/drop" };
    QTest::newRow("short body") << "short" << QByteArrayList { first, "/content/short" };
    QTest::newRow("second redirect") << "redirect" << QByteArrayList { first, "/content/redirect" };
    QTest::newRow("file: Location") << "file" << QByteArrayList { "/1/fileops/download_file" };
    QTest::newRow("ftp: Location") << "ftp" << QByteArrayList { "/1/fileops/download_file" };
}

// Nothing at the target, and no hidden leftovers, whatever went wrong.
void TestOauthWire::downloadStoresNothingOnFailure()
{
    QFETCH(QString, how);
    QFETCH(QByteArrayList, paths);
    const QString secretFile = home->filePath("secret.txt");
    QFile secret(secretFile);
    QVERIFY(secret.open(QIODevice::WriteOnly));
    secret.write("local secret");
    secret.close();
    // The first request always redirects; the value of `how` chooses the target and how that
    // second request fails.
    peer.handler = [this, how, secretFile](const Request& r, QTcpSocket* s) {
        if (r.path == "/1/fileops/download_file") {
            QByteArray location = peer.base().toUtf8() + "/content/" + how.toUtf8();
            // Non-HTTP Locations must not be fetched at all, so the client asks for only the first
            // path.
            if (how == QLatin1String("file"))
                location = "file://" + secretFile.toUtf8();
            if (how == QLatin1String("ftp"))
                location = "ftp://127.0.0.1/x";
            Responder::answer(s, 302, {}, "Location: " + location + "\r\n");
        } else if (how == QLatin1String("error")) {
            Responder::answer(s, 500, R"({"msg":"server error"})");
        } else if (how == QLatin1String("drop")) {
            // Sends 40000 of the 100000 announced bytes, then closes.
            Responder::answerAndDrop(s, 200, 100000, QByteArray(40000, 'x'));
        } else if (how == QLatin1String("short")) {
            Responder::answerAndDrop(s, 200, 10, "12345");
        } else if (how == QLatin1String("redirect")) {
            // A second 302 on the redirected request must not be followed a second time.
            Responder::answer(
                s, 302, "moved", "Location: " + peer.base().toUtf8() + "/content/again\r\n");
        } else {
            Responder::answer(s, 200, "must not be fetched");
        }
    };
    const QString folder = home->filePath("dl");
    QVERIFY(QDir().mkpath(folder));
    client->DownloadFile(QStringLiteral("/x"), folder + "/x");
    // Keeps only the distinct paths, in first-seen order, because retries may repeat a path.
    QByteArrayList asked;
    for (const Request& r : std::as_const(peer.requests)) {
        if (!asked.contains(r.path))
            asked << r.path;
    }
    QCOMPARE(asked, paths);
    QVERIFY(sawMessage("not save download file"));
    // The target folder must hold no entry at all, hidden temporary files included.
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList());
}

void TestOauthWire::downloadFirstLegStatuses_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("forbiddenLine");
    QTest::newRow("404") << 404 << true;
    QTest::newRow("403") << 403 << true;
    QTest::newRow("200 with a body") << 200 << false;
    QTest::newRow("500") << 500 << false;
    // Only the answer kinds marked true log the "forbidden" line; a 301 with a Location is not
    // followed.
    QTest::newRow("301 is not the service's redirect") << 301 << false;
}

void TestOauthWire::downloadFirstLegStatuses()
{
    QFETCH(int, status);
    QFETCH(bool, forbiddenLine);
    peer.handler = [this, status](const Request&, QTcpSocket* s) {
        Responder::answer(
            s, status, "body", "Location: " + peer.base().toUtf8() + "/content/blob\r\n");
    };
    const QString local = home->filePath("f");
    client->DownloadFile(QStringLiteral("/f"), local);
    // Whatever the status, only the first request is made.
    QCOMPARE(peer.requests.size(), 1);
    QCOMPARE(sawMessage("file not exist or file forbidden"), forbiddenLine);
    QVERIFY(!QFileInfo::exists(local));
    QCOMPARE(
        QDir(home->path()).entryList({ ".vesk-dl-*" }, QDir::Hidden | QDir::Files), QStringList());
}

void TestOauthWire::downloadNeverTouchesExistingFile()
{
    serveDownload("remote content");
    const QString local = home->filePath("mine.txt");
    QFile f(local);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("mine");
    f.close();
    client->DownloadFile(QStringLiteral("/mine.txt"), local);
    // An existing target file stops the download before any request is sent.
    QCOMPARE(peer.requests.size(), 0);

    // A file that appears while the transfer runs wins too.
    const QString racing = home->filePath("race.txt");
    peer.handler = [this, racing](const Request& r, QTcpSocket* s) {
        if (r.path == "/1/fileops/download_file") {
            Responder::answer(
                s, 302, {}, "Location: " + peer.base().toUtf8() + "/content/blob\r\n");
        } else {
            // Creates the target between the first and second requests, while the download is
            // running.
            QFile user(racing);
            if (user.open(QIODevice::WriteOnly))
                user.write("user wrote this");
            user.close();
            Responder::answer(s, 200, "remote content");
        }
    };
    client->DownloadFile(QStringLiteral("/race.txt"), racing);
    QCOMPARE(peer.requests.size(), 2);
    QFile r(racing);
    QVERIFY(r.open(QIODevice::ReadOnly));
    // The file written during the transfer is kept as written, and no remote content replaces it.
    QCOMPARE(r.readAll(), QByteArray("user wrote this"));
    QFile m(local);
    QVERIFY(m.open(QIODevice::ReadOnly));
    QCOMPARE(m.readAll(), QByteArray("mine"));
    QCOMPARE(
        QDir(home->path()).entryList({ ".vesk-dl-*" }, QDir::Hidden | QDir::Files), QStringList());
}

void TestOauthWire::downloadIntoMissingFolder()
{
    serveDownload("content");
    // The target's folders do not exist; the client logs exactly one refusal and creates no
    // folders.
    client->DownloadFile(QStringLiteral("/x"), home->filePath("no/such/x"));
    int lines = 0;
    for (const QString& line : captured)
        lines += line.startsWith(QLatin1String("not save download file")) ? 1 : 0;
    QCOMPARE(lines, 1);
    QVERIFY(!QFileInfo::exists(home->filePath("no")));
}

void TestOauthWire::thumbnailUsesSafeWriter()
{
    peer.handler = [this](const Request& r, QTcpSocket* s) {
        if (r.path == "/1/fileops/thumbnail")
            Responder::answer(s, 302, {}, "Location: " + peer.base().toUtf8() + "/thumb\r\n");
        else if (r.path == "/thumb")
            Responder::answer(s, 200, "PNGDATA");
        else
            Responder::answer(s, 200, R"({"user_name":"after"})");
    };
    const QString local = home->filePath("pic.jpg");
    client->Thumbnail(local);
    QCOMPARE(peer.requests.size(), 2);
    // The thumbnail request asks for a 50 by 50 image.
    QCOMPARE(peer.requests[0].param("height"), QStringLiteral("50"));
    QCOMPARE(peer.requests[0].param("width"), QStringLiteral("50"));
    QFile f(local);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), QByteArray("PNGDATA"));

    // A later call on the same client does not reach the download handler.
    peer.handler = [](const Request&, QTcpSocket* s) {
        // A 302 with a Location on a user-info call must not be followed or logged like a download
        // redirect.
        Responder::answer(s, 302, R"({"user_name":"x"})", "Location: /thumb\r\n");
    };
    captured.clear();
    client->ReadUserInfo();
    QCOMPARE(peer.requests.size(), 3);
    QVERIFY(!sawMessage("302"));
}

// No byte for the idle limit ends a call like a network failure, both before the
// answer and in the middle of a download.
void TestOauthWire::inactivityEndsStalledCalls()
{
    // Set after init built the client; the test expects the limit to apply to the calls that
    // follow.
    qputenv("VESK_NETWORK_IDLE_TIMEOUT_MS", "300");
    peer.handler = [](const Request&, QTcpSocket*) {}; // never answers
    QElapsedTimer clock;
    clock.start();
    client->ReadUserInfo();
    // The 250 ms lower bound below the 300 ms limit leaves room for timer slack.
    QVERIFY(clock.elapsed() >= 250);
    QVERIFY2(clock.elapsed() < 10000, "the stalled call must end");
    QVERIFY(client->UserInfo().isEmpty());

    peer.handler = [this](const Request& r, QTcpSocket* s) {
        if (r.path == "/1/fileops/download_file")
            Responder::answer(
                s, 302, {}, "Location: " + peer.base().toUtf8() + "/content/blob\r\n");
        else
            s->write(Responder::head(200, 1000) + QByteArray(10, 'x')); // then silence
    };
    clock.restart();
    client->DownloadFile(QStringLiteral("/x"), home->filePath("stalled"));
    QVERIFY(clock.elapsed() < 10000);
    QVERIFY(!QFileInfo::exists(home->filePath("stalled")));
    QCOMPARE(
        QDir(home->path()).entryList({ ".vesk-dl-*" }, QDir::Hidden | QDir::Files), QStringList());
}

void TestOauthWire::uploadSendsExactBody()
{
    // The quotes in the file name check how the name is escaped in the query and in the multipart
    // header.
    const QString local = home->filePath("we \"quote\".txt");
    QByteArray content;
    for (int i = 0; i < 200000; ++i)
        content += char('a' + i % 26);
    QFile f(local);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
    f.close();
    peer.handler = [this](const Request& r, QTcpSocket* s) {
        // The locate answer's url is the responder's own address with a trailing slash, so the
        // POST also comes here.
        if (r.path == "/1/fileops/upload_locate")
            Responder::answer(s, 200, R"({"url":")" + peer.base().toUtf8() + R"(/"})");
        else
            Responder::answer(s, 200, R"({"file_id":"5","msg":"ok"})");
    };
    QSignalSpy progress(client.get(), &IOauth::SendUploadProgress);
    client->ReadUploadUrl(local, QStringLiteral("/dir/we \"quote\".txt"));

    QCOMPARE(peer.requests.size(), 2);
    const Request& locate = peer.requests[0];
    QCOMPARE(locate.method, QByteArray("GET"));
    const Request& post = peer.requests[1];
    QCOMPARE(post.method, QByteArray("POST"));
    QCOMPARE(post.path, QByteArray("/1/fileops/upload_file"));
    QCOMPARE(post.param("overwrite"), QStringLiteral("True"));
    QCOMPARE(post.param("root"), QStringLiteral("kuaipan"));
    QCOMPARE(post.param("path"), QStringLiteral("%2Fdir%2Fwe%20%22quote%22.txt"));
    QCOMPARE(post.param("oauth_token"), QStringLiteral("wiretoken"));
    QVERIFY(post.target.contains("&oauth_signature="));

    const QByteArray type = post.headers.value("content-type");
    QVERIFY(type.startsWith("multipart/form-data; boundary=--------Xalvoru"));
    // The boundary is everything after the "=" in the content type.
    const QByteArray boundary = type.mid(type.indexOf('=') + 1);
    bool numeric = false;
    // After its 15-character prefix the boundary must be a number.
    boundary.mid(15).toLongLong(&numeric);
    QVERIFY(numeric);
    // The expected body is the multipart head for this file, the raw content, then the tail, all
    // built by the included helpers.
    const QByteArray expected = multipartHead(boundary, local) + content + multipartTail(boundary);
    QVERIFY(post.body.contains("filename=\"we %22quote%22.txt\"\r\n"));
    QCOMPARE(post.headers.value("content-length").toLongLong(), qint64(expected.size()));
    // The framing adds a fixed overhead plus two copies of the boundary, independent of the
    // content.
    QCOMPARE(expected.size(), content.size() + 18 + 2 * boundary.size() + 114);
    QVERIFY(post.body == expected);

    QVERIFY(!progress.isEmpty());
    for (const QList<QVariant>& report : progress)
        QVERIFY(!(report.at(0).toLongLong() == 0 && report.at(1).toLongLong() == 0));
    // The last report counts the whole multipart body, not just the file content.
    QCOMPARE(progress.last().at(0).toLongLong(), qint64(expected.size()));
    QVERIFY(sawMessage("ReadUploadUrl: " + local));
}

// A locate reply in pieces still gives one upload.
void TestOauthWire::uploadStartsOncePerLocate()
{
    const QString local = home->filePath("one.txt");
    QFile f(local);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("1");
    f.close();
    peer.handler = [this](const Request& r, QTcpSocket* s) {
        if (r.path == "/1/fileops/upload_locate")
            Responder::answerInPieces(s, 200, R"({"url":")" + peer.base().toUtf8() + R"(/"})", 6);
        else
            Responder::answer(s, 200, "{}");
    };
    client->ReadUploadUrl(local, QStringLiteral("/one.txt"));
    QCOMPARE(peer.requests.size(), 2);
    QCOMPARE(peer.requests[1].method, QByteArray("POST"));
}

// A server that closes each connection after its answer loses no upload: the streamed
// POST never goes out on a connection that is being closed.
void TestOauthWire::uploadAfterServerClosedConnection()
{
    const QString local = home->filePath("one.txt");
    QFile f(local);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("12345");
    f.close();
    peer.handler = [this](const Request& r, QTcpSocket* s) {
        if (r.path == "/1/fileops/upload_locate")
            Responder::answer(s, 200, R"({"url":")" + peer.base().toUtf8() + R"(/"})");
        else
            Responder::answer(s, 200, R"({"msg":"ok"})");
        // Every answer is followed by a close, so each later request needs a new connection.
        s->disconnectFromHost();
    };
    for (const char* name : { "/one.txt", "/two.txt", "/three.txt" })
        client->ReadUploadUrl(local, QString::fromLatin1(name));
    // Three locate and POST pairs; the POSTs sit at indices 1, 3 and 5.
    QCOMPARE(peer.requests.size(), 6);
    for (int i = 1; i < 6; i += 2) {
        QCOMPARE(peer.requests[i].method, QByteArray("POST"));
        QVERIFY(peer.requests[i].body.contains("12345"));
    }
    QVERIFY(peer.requests[5].target.contains("three.txt"));
}

void TestOauthWire::uploadWithoutServerAddress()
{
    const QString local = home->filePath("one.txt");
    QFile f(local);
    QVERIFY(f.open(QIODevice::WriteOnly));
    // An empty local file is enough, since the locate is refused.
    f.close();
    peer.handler
        = [](const Request&, QTcpSocket* s) { Responder::answer(s, 403, R"({"msg":"refused"})"); };
    client->ReadUploadUrl(local, QStringLiteral("/one.txt"));
    // The refused locate alone is sent, and no POST follows.
    QCOMPARE(peer.requests.size(), 1);
    // A missing local file sends nothing after the locate either.
    peer.handler = [this](const Request&, QTcpSocket* s) {
        Responder::answer(s, 200, R"({"url":")" + peer.base().toUtf8() + R"(/"})");
    };
    client->ReadUploadUrl(home->filePath("gone.txt"), QStringLiteral("/gone.txt"));
    // The locate succeeds, but no POST follows for a local file that does not exist.
    QCOMPARE(peer.requests.size(), 2);
}

// A reset connection can make Qt finish a 200 without an error and with a short body;
// the length check turns that into the network failure it is.
void TestOauthWire::resetMidBodyIsNotParsed()
{
    peer.handler = [](const Request&, QTcpSocket* s) {
        Responder::answer(s, 200, R"({"user_name":"first"})");
    };
    client->ReadUserInfo();
    // Repeated because the moment of the reset relative to the client's reads varies from round to
    // round.
    for (int round = 0; round < 10; ++round) {
        peer.handler = [](const Request&, QTcpSocket* s) {
            // Announces 100 bytes, sends fewer, then resets the connection 20 ms later.
            s->write(Responder::head(200, 100) + R"({"user_name":"cut"})");
            s->flush();
            QPointer<QTcpSocket> socket(s);
            QTimer::singleShot(20, s, [socket] {
                if (socket)
                    socket->abort();
            });
        };
        client->ReadUserInfo();
        QCOMPARE(client->UserInfo().value("user_name"), QStringLiteral("first"));
    }
}

// Binds the responder's port, then runs the tests in a fresh image of this program
// whose client settings point at it.
int main(int argc, char** argv)
{
    // The variable is absent only on the first run; the re-executed image finds it and runs the
    // tests.
    const char* inherited = std::getenv("VESK_WIRE_FD");
    if (!inherited) {
        // The zero-filled address has port 0, so bind picks a free port, which getsockname then
        // reads back.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::listen(fd, 64) != 0
            || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            std::perror("testoauthwire: loopback socket");
            return 1;
        }
        // All the listed server settings point at the same loopback port.
        const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        for (const char* name : { "VESK_API_SERVER", "VESK_API_SERVER_TLS", "VESK_CONTENT_SERVER",
                 "VESK_CONVERSION_SERVER", "VESK_WEB_SITE", "VESK_WEB_SITE_TLS", "VESK_HELP_SITE" })
            ::setenv(name, host.c_str(), 1);
        ::setenv("VESK_CONSUMER_KEY", "wireconsumerkey0", 1);
        ::setenv("VESK_CONSUMER_SECRET", "wireconsumersecret", 1);
        ::setenv("VESK_WIRE_FD", std::to_string(fd).c_str(), 1);
        ::execv("/proc/self/exe", argv);
        // Reached only if execv fails.
        std::perror("testoauthwire: re-exec");
        return 1;
    }
    QCoreApplication app(argc, argv);
    // The descriptor number comes from the environment set before the exec.
    TestOauthWire test(qintptr(std::atoi(inherited)));
    return QTest::qExec(&test, argc, argv);
}

#include "testoauthwire.moc"

// OAuth verification against a real store, in process: which requests pass and the
// check each refusal names.

#include "crypto.h"
#include "oauth.h"
#include "query.h"
#include "signer.h"
#include "sqlitestore.h"

#include <QTemporaryDir>
#include <QTest>

using namespace vesk;

// Checks the OAuth verifier against a real SQLite store built in a temporary directory.
// initTestCase creates two apps and one user, then the verifier. Each test signs a request target
// with TestSigner, and sometimes alters it after signing. It then sends the target through verify,
// which splits it, parses the query and rebuilds the base URI from the origin. The refusal message
// must equal the expected text, and an empty message must mean success. Separate tests cover nonce
// replay and the one-time approval and consumption of request tokens.
class TestServerOAuth final : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void checks_data();
    void checks();
    void replayIsRefused();
    void requestTokenIsSingleUse();

private:
    // Returns a default AuthResult when the query cannot be parsed; otherwise passes the rebuilt
    // base URI and parameters to the verifier at the current time.
    AuthResult verify(const QByteArray& target, TokenNeed need, const QByteArray& method = "GET",
        const QByteArray& origin = "http://127.0.0.1:8780");
    // appId 0 means the main test app; the token is stored before being returned so the verifier
    // can find it.
    Token addToken(TokenKind kind, TokenState state, int64_t expires, int64_t appId = 0);

    QTemporaryDir dir;
    std::unique_ptr<SqliteStore> store;
    std::unique_ptr<OAuthVerifier> oauth;
    // app owns most tokens; otherApp exists only so a token can belong to a different consumer.
    App app;
    App otherApp;
    int64_t userId = 0;
};

// Runs once before all tests, so every row shares the same store, apps and user, and tokens
// accumulate across rows.
void TestServerOAuth::initTestCase()
{
    QVERIFY(cryptoInit());
    store = std::make_unique<SqliteStore>(dir.filePath("vesk.db").toStdString());
    QVERIFY2(store->isOpen(), store->error().c_str());
    QCOMPARE(store->schemaVersion(), 1);
    QVERIFY(store->addApp({ 0, "tests", "KeyKeyKeyKey1234", "SecretSecret5678" }));
    QVERIFY(store->addApp({ 0, "other", "OtherOtherOther1", "OtherSecretOther" }));
    app = *store->appByKey("KeyKeyKeyKey1234");
    otherApp = *store->appByKey("OtherOtherOther1");
    userId = store->addUser("demo", "x", 1000, 1000).value_or(0);
    QVERIFY(userId > 0);
    oauth = std::make_unique<OAuthVerifier>(*store);
}

Token TestServerOAuth::addToken(TokenKind kind, TokenState state, int64_t expires, int64_t appId)
{
    Token t;
    t.token = randomAlnum(32);
    t.secret = randomAlnum(32);
    t.kind = kind;
    t.state = state;
    t.appId = appId ? appId : app.id;
    t.userId = userId;
    t.created = std::time(nullptr);
    t.expires = expires;
    store->addToken(t);
    return t;
}

AuthResult TestServerOAuth::verify(
    const QByteArray& target, TokenNeed need, const QByteArray& method, const QByteArray& origin)
{
    const std::string raw = target.toStdString();
    const Target t = splitTarget(raw);
    auto params = parseQuery(t.query);
    if (!params)
        return {};
    const std::string host = origin.mid(origin.indexOf("//") + 2).toStdString();
    return oauth->verify(method.toStdString(),
        { baseUri(origin.left(origin.indexOf(':')).toStdString(), host, t.path) }, *params, need,
        std::time(nullptr));
}

void TestServerOAuth::checks_data()
{
    QTest::addColumn<QString>("kind");
    // msg is the exact refusal text expected from the verifier.
    QTest::addColumn<QString>("msg"); // empty: accepted

    QTest::newRow("access token, data call") << "good"
                                             << "";
    QTest::newRow("encoded path in the URL path") << "metadata"
                                                  << "";
    QTest::newRow("upload signed as POST") << "post"
                                           << "";
    QTest::newRow("POST signature sent as GET") << "post-as-get"
                                                << "bad signature";
    QTest::newRow("tampered signature") << "tampered"
                                        << "bad signature";
    QTest::newRow("tampered parameter") << "tampered-param"
                                        << "bad signature";
    QTest::newRow("path re-encoded differently") << "reencoded-path"
                                                 << "bad signature";
    QTest::newRow("wrong consumer secret") << "wrong-consumer-secret"
                                           << "bad signature";
    QTest::newRow("wrong token secret") << "wrong-token-secret"
                                        << "bad signature";
    QTest::newRow("stale timestamp") << "stale"
                                     << "timestamp out of window";
    QTest::newRow("future timestamp") << "future"
                                      << "timestamp out of window";
    QTest::newRow("unknown consumer") << "unknown-consumer"
                                      << "unknown consumer";
    QTest::newRow("unknown token") << "unknown-token"
                                   << "unknown token";
    QTest::newRow("token of another consumer") << "other-app-token"
                                               << "token belongs to another consumer";
    QTest::newRow("request token for data") << "request-for-data"
                                            << "token is not an access token";
    QTest::newRow("access token at the exchange") << "access-for-exchange"
                                                  << "token is not a request token";
    QTest::newRow("unapproved request token") << "unapproved"
                                              << "request token not authorised";
    QTest::newRow("denied request token") << "denied"
                                          << "request token denied";
    QTest::newRow("expired request token") << "expired"
                                           << "request token expired";
    QTest::newRow("approved request token") << "approved"
                                            << "";
    QTest::newRow("request-token call, consumer only") << "request-token-call"
                                                       << "";
    QTest::newRow("no signature") << "no-signature"
                                  << "missing oauth parameter";
    QTest::newRow("PLAINTEXT method") << "plaintext"
                                      << "unsupported signature method";
}

void TestServerOAuth::checks()
{
    QFETCH(QString, kind);
    QFETCH(QString, msg);
    const int64_t now = std::time(nullptr);
    // Every row starts with a fresh active access token with expires 0; some rows replace it with
    // useToken.
    const Token access = addToken(TokenKind::Access, TokenState::Active, 0);
    TestSigner s { QByteArray::fromStdString(app.consumerKey),
        QByteArray::fromStdString(app.consumerSecret), QByteArray::fromStdString(access.token),
        QByteArray::fromStdString(access.secret) };
    const QByteArray origin = "http://127.0.0.1:8780";
    TokenNeed need = TokenNeed::Access;
    QByteArray method = "GET";
    QByteArray target;
    // Switches the signer to another stored token and its secret, leaving the consumer credentials
    // unchanged.
    auto useToken = [&s](const Token& t) {
        s.token = QByteArray::fromStdString(t.token);
        s.tokenSecret = QByteArray::fromStdString(t.secret);
    };

    if (kind == "good") {
        target = s.target("GET", origin, "/1/account_info");
    } else if (kind == "metadata") {
        target = s.target(
            "GET", origin, "/1/metadata/kuaipan%2Fa%20b%2F%E4%B8%AD", { { "page", "1" } });
    } else if (kind == "post" || kind == "post-as-get") {
        // The body is always signed as POST; the post-as-get row sends it as GET, so the method in
        // the base string differs.
        method = kind == "post" ? "POST" : "GET";
        target = s.target("POST", origin, "/1/fileops/upload_file",
            { { "overwrite", "True" }, { "path", "%2Fa%20b.txt" }, { "root", "kuaipan" } });
    } else if (kind == "tampered") {
        target = s.target("GET", origin, "/1/account_info");
        // Drops the last three characters and appends a different character plus "%3D", so the
        // signature no longer matches while the query stays well formed.
        target.chop(3);
        target += target.endsWith("A") ? "B%3D" : "A%3D";
    } else if (kind == "tampered-param") {
        target = s.target(
            "GET", origin, "/1/fileops/delete", { { "path", "%2Fa" }, { "root", "kuaipan" } });
        // The value is changed after signing, so the signature covers a path the request no longer
        // carries.
        target.replace("path=%2Fa", "path=%2Fb");
    } else if (kind == "reencoded-path") {
        // Signed for %2F in the URL path but sent with a plain slash: the raw target counts.
        target = s.target("GET", origin, "/1/metadata/kuaipan%2Fa");
        target.replace("kuaipan%2Fa", "kuaipan/a");
    } else if (kind == "wrong-consumer-secret") {
        s.consumerSecret = "SecretSecret5679";
        target = s.target("GET", origin, "/1/account_info");
    } else if (kind == "wrong-token-secret") {
        // Prefixing the token secret changes the HMAC key, so the signature is computed with a key
        // the store does not hold.
        s.tokenSecret = "x" + s.tokenSecret;
        target = s.target("GET", origin, "/1/account_info");
    } else if (kind == "stale" || kind == "future") {
        // The timestamp is 306 seconds before or after now, which the verifier is expected to
        // refuse as out of window.
        s.timestamp = kind == "stale" ? now - 301 - 5 : now + 301 + 5;
        target = s.target("GET", origin, "/1/account_info");
    } else if (kind == "unknown-consumer") {
        s.consumerKey = "NoSuchKey0000000";
        target = s.target("GET", origin, "/1/account_info");
    } else if (kind == "unknown-token") {
        s.token = "NoSuchToken";
        target = s.target("GET", origin, "/1/account_info");
    } else if (kind == "other-app-token") {
        useToken(addToken(TokenKind::Access, TokenState::Active, 0, otherApp.id));
        target = s.target("GET", origin, "/1/account_info");
    } else if (kind == "request-for-data") {
        useToken(addToken(TokenKind::Request, TokenState::Approved, now + 600));
        target = s.target("GET", origin, "/1/account_info");
    } else if (kind == "access-for-exchange") {
        need = TokenNeed::Request;
        // The default access token is presented where a request token is required.
        target = s.target("GET", "https://127.0.0.1:8743", "/open/accessToken");
    } else if (kind == "unapproved" || kind == "denied" || kind == "expired"
        || kind == "approved") {
        need = TokenNeed::Request;
        // expired uses the Approved state, so the only failing condition is expires being one
        // second in the past.
        const TokenState state = kind == "unapproved" ? TokenState::Pending
            : kind == "denied"                        ? TokenState::Denied
                                                      : TokenState::Approved;
        useToken(addToken(TokenKind::Request, state, kind == "expired" ? now - 1 : now + 600));
        target = s.target("GET", "https://127.0.0.1:8743", "/open/accessToken");
    } else if (kind == "request-token-call") {
        need = TokenNeed::None;
        // With token and secret cleared the request is signed by the consumer alone, and
        // TokenNeed::None accepts that.
        s.token.clear();
        s.tokenSecret.clear();
        target = s.target("GET", "https://127.0.0.1:8743", "/open/requestToken");
    } else if (kind == "no-signature") {
        target = s.target("GET", origin, "/1/account_info");
        // Cutting at the signature removes it and every parameter after it.
        target.truncate(target.indexOf("&oauth_signature="));
    } else if (kind == "plaintext") {
        // The method name is swapped after signing, so the refusal comes from the method check
        // rather than the signature check.
        target = s.target("GET", origin, "/1/account_info").replace("HMAC-SHA1", "PLAINTEXT");
    }
    // Targets under /open/ were signed against the https origin, so they must be verified with it,
    // or the base URI would differ.
    const QByteArray usedOrigin
        = target.startsWith("/open/") ? QByteArray("https://127.0.0.1:8743") : origin;
    const AuthResult r = verify(target, need, method, usedOrigin);
    QCOMPARE(QString::fromStdString(r.msg), msg);
    // ok() must agree with the message: empty means accepted, anything else means refused.
    QCOMPARE(r.ok(), msg.isEmpty());
}

void TestServerOAuth::replayIsRefused()
{
    const Token access = addToken(TokenKind::Access, TokenState::Active, 0);
    TestSigner s { QByteArray::fromStdString(app.consumerKey),
        QByteArray::fromStdString(app.consumerSecret), QByteArray::fromStdString(access.token),
        QByteArray::fromStdString(access.secret) };
    const QByteArray target = s.target("GET", "http://127.0.0.1:8780", "/1/account_info");
    // The first use of a signed target passes; sending the identical target again is refused.
    QVERIFY(verify(target, TokenNeed::Access).ok());
    QCOMPARE(verify(target, TokenNeed::Access).msg, std::string("nonce already used"));
    // The same nonce with another timestamp is another request.
    s.nonce = "12345";
    s.timestamp = std::time(nullptr);
    QVERIFY(verify(s.target("GET", "http://127.0.0.1:8780", "/1/account_info"), TokenNeed::Access)
                .ok());
    s.timestamp -= 1;
    QVERIFY(verify(s.target("GET", "http://127.0.0.1:8780", "/1/account_info"), TokenNeed::Access)
                .ok());
}

// Walks one request token through its states: pending tokens cannot be consumed, approval is
// decided only once, and consumption succeeds only once.
void TestServerOAuth::requestTokenIsSingleUse()
{
    const Token request
        = addToken(TokenKind::Request, TokenState::Pending, std::time(nullptr) + 600);
    QVERIFY(!store->consumeRequestToken(request.token)); // not approved yet
    QVERIFY(store->decideRequestToken(request.token, userId, true));
    QVERIFY(!store->decideRequestToken(request.token, userId, false)); // decided once
    QVERIFY(store->consumeRequestToken(request.token));
    QVERIFY(!store->consumeRequestToken(request.token));
    // After its single consumption the token is stored in the Used state.
    QCOMPARE(int(store->token(request.token)->state), int(TokenState::Used));
}

QTEST_GUILESS_MAIN(TestServerOAuth)
#include "testserveroauth.moc"

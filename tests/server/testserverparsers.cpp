// The server's pure parsers and signing pieces: query strings, remote paths, the
// streaming multipart reader, parameter normalisation and HMAC-SHA1.

#include "crypto.h"
#include "multipart.h"
#include "oauth.h"
#include "query.h"
#include "remotepath.h"

#include <QTest>

using namespace vesk;

// Each slot ending in _data fills a table whose rows QTest runs, one at a time, through the slot
// of the same name without that ending.
class TestServerParsers final : public QObject {
    Q_OBJECT

private slots:
    void queryParsing_data();
    void queryParsing();
    void remotePaths_data();
    void remotePaths();
    void multipart_data();
    void multipart();
    void multipartBoundaryHeader();
    void normalisationMatchesRfc5849();
    void hmacSha1MatchesRfc2202();
};

void TestServerParsers::queryParsing_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("flat"); // name=value pairs, decoded, joined with "|"

    QTest::newRow("plain") << QByteArray("a=1&b=2") << true << "a=1|b=2";
    QTest::newRow("encoded path") << QByteArray("path=%2Fa%20b%2F%E4%B8%AD") << true
                                  << "path=/a b/中";
    // A plus decodes to a blank while an escaped plus stays a plus, so "a+b%2B" gives "a b+".
    QTest::newRow("plus is blank") << QByteArray("q=a+b%2B") << true << "q=a b+";
    // Empty pieces between ampersands are dropped. A name without "=" gets an empty value, so "c"
    // lists as "c=", just as "b=" does.
    QTest::newRow("empty pieces") << QByteArray("&a=1&&b=&c") << true << "a=1|b=|c=";
    QTest::newRow("equals in value") << QByteArray("a=b=c") << true << "a=b=c";
    QTest::newRow("order kept, duplicates kept")
        << QByteArray("z=1&a=2&z=3") << true << "z=1|a=2|z=3";
    // Any broken escape, in a value or a name, refuses the whole query instead of passing the
    // bytes through.
    QTest::newRow("lone percent") << QByteArray("a=%") << false << "";
    QTest::newRow("short escape") << QByteArray("a=%4") << false << "";
    QTest::newRow("bad hex") << QByteArray("a=%zz") << false << "";
    QTest::newRow("bad name escape") << QByteArray("%g1=1") << false << "";
}

void TestServerParsers::queryParsing()
{
    QFETCH(QByteArray, query);
    QFETCH(bool, ok);
    QFETCH(QString, flat);
    // parseQuery answers with an optional list; no value means the query was refused.
    const auto params = parseQuery(std::string_view(query.constData(), size_t(query.size())));
    QCOMPARE(params.has_value(), ok);
    if (!ok)
        return;
    QStringList pairs;
    for (const QueryParam& p : *params)
        pairs << QString::fromStdString(p.name + "=" + p.value);
    QCOMPARE(pairs.join('|'), flat);
}

void TestServerParsers::remotePaths_data()
{
    QTest::addColumn<QByteArray>("encoded");
    QTest::addColumn<QString>("canonical"); // empty: refused

    // A segment of 255 bytes is the longest accepted; one more byte is refused, as the next two
    // rows check.
    const QByteArray name255(255, 'n');
    const QByteArray name256(256, 'n');
    QTest::newRow("root encoded") << QByteArray("%2F") << "/";
    // An empty path decodes to the root, just as "%2F" does.
    QTest::newRow("root as nothing") << QByteArray("") << "/";
    QTest::newRow("blank and subfolder") << QByteArray("%2Fa%20b%2Fc") << "/a b/c";
    // In a remote path a plus stays a plus, unlike in a query value.
    QTest::newRow("plus stays plus") << QByteArray("%2Fa+b") << "/a+b";
    QTest::newRow("utf-8 name") << QByteArray("%2F%E6%96%87%E4%BB%B6") << "/文件";
    QTest::newRow("255-byte name") << "%2F" + name255 << "/" + QString::fromLatin1(name255);
    QTest::newRow("256-byte name") << "%2F" + name256 << "";
    QTest::newRow("no leading slash") << QByteArray("a") << "";
    QTest::newRow("empty segment") << QByteArray("%2Fa%2F%2Fb") << "";
    QTest::newRow("trailing slash") << QByteArray("%2Fa%2F") << "";
    QTest::newRow("dot") << QByteArray("%2Fa%2F.%2Fb") << "";
    QTest::newRow("dot dot") << QByteArray("%2Fa%2F..") << "";
    // The check for ".." holds for raw input too, not only for escaped slashes.
    QTest::newRow("dot dot raw") << QByteArray("/../etc") << "";
    QTest::newRow("NUL") << QByteArray("%2Fa%00b") << "";
    QTest::newRow("invalid utf-8") << QByteArray("%2F%FF") << "";
    // "%C0%AF" is an overlong two-byte form. The decoder must refuse it rather than read it as a
    // slash that would split segments.
    QTest::newRow("overlong utf-8 slash") << QByteArray("%2F%C0%AF") << "";
    // "%ED%A0%80" encodes a UTF-16 surrogate, which is not valid UTF-8.
    QTest::newRow("utf-16 surrogate") << QByteArray("%2F%ED%A0%80") << "";
    QTest::newRow("truncated utf-8") << QByteArray("%2F%E6%96") << "";
    QTest::newRow("broken escape") << QByteArray("%2Fa%2") << "";
    // "%252F" decodes once to the text "%2F" and is not decoded again, so ".." stays part of the
    // name "a%2F.." instead of becoming a segment of its own.
    QTest::newRow("decoded once only") << QByteArray("%2Fa%252F..") << "/a%2F..";
}

void TestServerParsers::remotePaths()
{
    QFETCH(QByteArray, encoded);
    QFETCH(QString, canonical);
    const RemotePath p
        = decodeRemotePath(std::string_view(encoded.constData(), size_t(encoded.size())));
    if (canonical.isEmpty()) {
        // When a path that should be refused is accepted, the failure message prints the path it
        // decoded to.
        QVERIFY2(!p.ok(), p.path.c_str());
        QVERIFY(!p.error.empty());
        return;
    }
    QVERIFY2(p.ok(), p.error.c_str());
    QCOMPARE(QString::fromStdString(p.path), canonical);
    // isRoot holds only for the canonical "/".
    QCOMPARE(p.isRoot(), canonical == "/");
}

namespace {
struct ParseResult {
    bool ok = false;
    QList<QByteArray> parts; // "name:content" per part
};

// Feeds body to a MultipartParser in chunks of piece bytes and records each part as
// "name:content". The first callback resets the buffer when a part's headers are read, the second
// appends data, and the third records the finished part. Each returns true so that parsing goes
// on.
ParseResult parseInPieces(const QByteArray& body, const std::string& boundary, int piece)
{
    ParseResult r;
    QByteArray current;
    QByteArray name;
    MultipartParser parser(
        boundary,
        [&](const MultipartPart& p) {
            name = QByteArray::fromStdString(p.name);
            current.clear();
            return true;
        },
        [&](const char* d, size_t n) {
            current.append(d, qsizetype(n));
            return true;
        },
        [&] {
            r.parts << name + ":" + current;
            return true;
        });
    bool fed = true;
    // Feeding stops at the first refused chunk. The last chunk is shortened: a body of 10 bytes
    // with piece 4 is fed as 4, 4 and 2.
    for (qsizetype i = 0; i < body.size() && fed; i += piece)
        fed = parser.feed(
            body.constData() + i, size_t(std::min<qsizetype>(piece, body.size() - i)));
    // finish must succeed as well, so a body that ends before its close delimiter fails here even
    // when every feed was accepted.
    r.ok = fed && parser.finish();
    return r;
}

// The body exactly as the desktop client builds it around one file.
QByteArray clientBody(const QByteArray& b, const QByteArray& content)
{
    // The content is followed by CRLF and the close delimiter, then "\r\n\r\n". The parts expected
    // by multipart() therefore never include that CRLF.
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a b.txt\"\r\n"
        + "Content-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + b + "--\r\n\r\n";
}
} // namespace

void TestServerParsers::multipart_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QList<QByteArray>>("parts");

    // The boundary itself begins with dashes, so each delimiter line starts with ten dashes.
    // multipart() hands the parser this same string.
    const QByteArray b = "--------Xalvoru12345";
    QTest::newRow("client body") << clientBody(b, "hello") << true
                                 << QList<QByteArray> { "file:hello" };
    QTest::newRow("empty file") << clientBody(b, "") << true << QList<QByteArray> { "file:" };
    // Boundary text not preceded by CRLF is plain content.
    QTest::newRow("boundary text mid-line")
        << clientBody(b, "x--" + b + "--y") << true << QList<QByteArray> { "file:x--" + b + "--y" };
    // A delimiter followed by bytes other than blanks and a line end is content, not a new part.
    QTest::newRow("delimiter followed by other bytes") << clientBody(
        b, "a\r\n--" + b + "X\r\nb") << true << QList<QByteArray> { "file:a\r\n--" + b + "X\r\nb" };
    // These rows expect a close delimiter to end the body only where nothing but line ends follows
    // it, so one with more bytes after it is kept as content.
    QTest::newRow("close delimiter inside content")
        << clientBody(b, "a\r\n--" + b + "--\r\nmore") << true
        << QList<QByteArray> { "file:a\r\n--" + b + "--\r\nmore" };
    QTest::newRow("close delimiter ending content") << clientBody(
        b, "a\r\n--" + b + "--") << true << QList<QByteArray> { "file:a\r\n--" + b + "--" };
    // Each fragment is a prefix of the delimiter cut at a different length. Across the piece sizes
    // of multipart(), each prefix lands at a different chunk edge, so a held-back partial match
    // must be released as content.
    QTest::newRow("starts of delimiters at every cut")
        << clientBody(
               b, "\r\r\n-\r\n--" + b.left(8) + "\r\n--" + b.left(19) + "Q\r\n--" + b + " x\r")
        << true
        << QList<QByteArray> { "file:\r\r\n-\r\n--" + b.left(8) + "\r\n--" + b.left(19) + "Q\r\n--"
               + b + " x\r" };
    // The explicit length of 7 keeps the NUL byte, where a plain char pointer would end the array.
    QTest::newRow("binary with CR LF")
        << clientBody(b, QByteArray("\r\n\r\n\0\r\n-", 7)) << true
        << QList<QByteArray> { "file:" + QByteArray("\r\n\r\n\0\r\n-", 7) };
    // The preamble before the first delimiter is dropped, and blanks after a delimiter are
    // accepted before its line end.
    QTest::newRow("preamble and two parts")
        << "ignored\r\n--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" + b
            + "  \r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n2\r\n--" + b + "--"
        << true << QList<QByteArray> { "a:1", "file:2" };
    QTest::newRow("missing close")
        << "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc" << false
        << QList<QByteArray> {};
    QTest::newRow("cut inside close") << "--" + b
            + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc\r\n--"
            + b.left(5) << false << QList<QByteArray> {};
    // A body with a close delimiter but no part is refused.
    QTest::newRow("no parts") << "--" + b + "--\r\n" << false << QList<QByteArray> {};
    QTest::newRow("broken header") << "--" + b + "\r\nno colon here\r\n\r\nx\r\n--" + b + "--"
                                   << false << QList<QByteArray> {};
    // A header line of 10000 bytes that never ends is refused.
    QTest::newRow("endless headers")
        << "--" + b + "\r\nX: " + QByteArray(10000, 'h') << false << QList<QByteArray> {};
}

void TestServerParsers::multipart()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QList<QByteArray>, parts);
    // Every way of cutting the body into pieces gives the same result.
    for (int piece : { 1, 2, 3, 7, 19, 64, int(body.size()) }) {
        // std::max keeps the step at least 1, because a piece of 0 from an empty body would never
        // advance the loop in parseInPieces.
        const ParseResult r = parseInPieces(body, "--------Xalvoru12345", std::max(piece, 1));
        QVERIFY2(r.ok == ok, qPrintable(QString("piece size %1").arg(piece)));
        if (ok)
            QCOMPARE(r.parts, parts);
    }
}

void TestServerParsers::multipartBoundaryHeader()
{
    QCOMPARE(multipartBoundary("multipart/form-data; boundary=--------Xalvoru7").value_or(""),
        std::string("--------Xalvoru7"));
    // The media type is matched without regard to case. A quoted boundary may hold a blank, and
    // the quotes are removed.
    QCOMPARE(multipartBoundary("Multipart/Form-Data; boundary=\"a b\"").value_or(""),
        std::string("a b"));
    QVERIFY(!multipartBoundary("multipart/form-data").has_value());
    QVERIFY(!multipartBoundary("text/plain; boundary=x").has_value());
    // 71 characters are refused; RFC 2046 limits a boundary to 70.
    QVERIFY(
        !multipartBoundary("multipart/form-data; boundary=" + std::string(71, 'x')).has_value());
}

void TestServerParsers::normalisationMatchesRfc5849()
{
    // RFC 5849 section 3.4.1.3: the request of its example, query and form pieces together.
    auto q = parseQuery(
        "b5=%3D%253D&a3=a&c%40=&a2=r%20b&oauth_consumer_key=9djdj82h48djs9d2&oauth_token="
        "kkk9d7dh3k39sjv7&oauth_signature_method=HMAC-SHA1&oauth_timestamp=137131201&oauth_"
        "nonce=7d8f3e4a&oauth_signature=djosJKDKJSD8743243%2Fjdk33klY%3D&c2&a3=2+q");
    QVERIFY(q.has_value());
    // Pairs are sorted by name and then by value, each is percent-encoded, oauth_signature is left
    // out, and a name without "=" gets an empty value. For example, "a3=2+q" decodes to "2 q",
    // which sorts before "a", giving "a3=2%20q&a3=a".
    QCOMPARE(normalizedParameters(*q),
        std::string(
            "a2=r%20b&a3=2%20q&a3=a&b5=%3D%253D&c%40=&c2=&oauth_consumer_key=9djdj82h48djs9d2&"
            "oauth_"
            "nonce=7d8f3e4a&oauth_signature_method=HMAC-SHA1&oauth_timestamp=137131201&oauth_token="
            "kkk9d7dh3k39sjv7"));
    // The base URI keeps an encoded path as it came and drops a default port.
    QCOMPARE(baseUri("HTTP", "Example.COM:80", "/1/metadata/kuaipan%2Fa%20b"),
        std::string("http://example.com/1/metadata/kuaipan%2Fa%20b"));
    // A port other than the default stays in the base URI.
    QCOMPARE(baseUri("https", "127.0.0.1:8743", "/open/requestToken"),
        std::string("https://127.0.0.1:8743/open/requestToken"));
}

void TestServerParsers::hmacSha1MatchesRfc2202()
{
    // The expected strings are the base64 form of each 20-byte SHA-1 digest from the RFC 2202
    // cases.
    QCOMPARE(hmacSha1Base64(std::string(20, '\x0b'), "Hi There"),
        std::string("thcxhlUFcmTii8C2+zeMjvFGvgA="));
    QCOMPARE(hmacSha1Base64("Jefe", "what do ya want for nothing?"),
        std::string("7/zfauXrL6LSdBbV8YTfnCWafHk="));
    // A key longer than the block is hashed first (RFC 2202 case 6).
    QCOMPARE(hmacSha1Base64(
                 std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
        std::string("qkrl4VJy0A6VcFY3zoo7Ve1AIRI="));
}

QTEST_GUILESS_MAIN(TestServerParsers)
#include "testserverparsers.moc"

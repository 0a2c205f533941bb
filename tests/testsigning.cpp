// OAuth 1.0 signing of the cloud client: HMAC-SHA1, percent-encoding, the flat
// parameter text, the signature base string and the signed URL.

#include "IOauth.h"

#include <QDateTime>
#include <QSet>
#include <QTest>
#include <QUrlQuery>

// Tests the OAuth helpers of IOauth through one shared client, each slot checking one step of the
// signing chain or the URL that combines them.
class TestSigning final : public QObject {
    Q_OBJECT

private slots:
    void hmacSha1_data();
    void hmacSha1();
    void encode_data();
    void encode();
    void createPara_data();
    void createPara();
    void rfc5849BaseString();
    void oauthCoreSignature();
    void signedUrl();
    void signatureIsEncodedInUrl();
    void noncesAreFreshAndInRange();
    void timestamp();

private:
    // The consumer secret given here is the HMAC key prefix in signedUrl, and the consumer key is
    // the value CreateUrL must put in oauth_consumer_key.
    IOauth client { nullptr, QStringLiteral("dpf43f3p2l4k3l03"),
        QStringLiteral("kd94hf93k423kf44") };
};

void TestSigning::hmacSha1_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("data");
    // The expected digest is lower-case hex, matching what QByteArray::toHex produces in hmacSha1.
    QTest::addColumn<QByteArray>("digestHex");
    // RFC 2202, section 3.
    QTest::newRow("1") << QByteArray(20, '\x0b') << QByteArray("Hi There")
                       << QByteArray("b617318655057264e28bc0b6fb378c8ef146be00");
    QTest::newRow("2") << QByteArray("Jefe") << QByteArray("what do ya want for nothing?")
                       << QByteArray("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
    QTest::newRow("3") << QByteArray(20, '\xaa') << QByteArray(50, '\xdd')
                       << QByteArray("125d7342b9ac11cd91a39af48aa17b4f63f175d3");
    // Builds the 25-byte key of bytes 1 to 25, which can't be written as a simple repeated-byte
    // QByteArray.
    QByteArray key4;
    for (char c = 1; c <= 25; ++c)
        key4 += c;
    QTest::newRow("4") << key4 << QByteArray(50, '\xcd')
                       << QByteArray("4c9007f4026250c6bc8414f9bf50c86c2d7235da");
    QTest::newRow("5") << QByteArray(20, '\x0c') << QByteArray("Test With Truncation")
                       << QByteArray("4c1a03424b55e07fe7f27be1d58bb9324a9a5a04");
    // An 80-byte key is longer than the 64-byte SHA-1 block, so HMAC must hash the key first
    // instead of padding it.
    QTest::newRow("6 key longer than a block")
        << QByteArray(80, '\xaa')
        << QByteArray("Test Using Larger Than Block-Size Key - Hash Key First")
        << QByteArray("aa4ae5e15272d00e95705637ce8a3b55ed402112");
    QTest::newRow("7 key and data longer than a block")
        << QByteArray(80, '\xaa')
        << QByteArray("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")
        << QByteArray("e8e99d0f45237d786d6bbaa7965c7808bbff1a91");
}

void TestSigning::hmacSha1()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, data);
    QFETCH(QByteArray, digestHex);
    const QString result = client.HmacSha1(key, data);
    // HmacSha1 returns Base64, not hex: a 20-byte digest is 7 Base64 groups, 7 × 4 = 28
    // characters, and the last group holds 2 bytes, so it ends in one '='.
    QCOMPARE(result.size(), 28);
    QVERIFY(result.endsWith(QLatin1Char('=')));
    // Decoding the Base64 back to bytes and comparing as hex checks the digest itself, independent
    // of the text encoding.
    QCOMPARE(QByteArray::fromBase64(result.toLatin1()).toHex(), digestHex);
}

void TestSigning::encode_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("encoded");
    QTest::newRow("unreserved") << QStringLiteral("AZaz09-._~") << QStringLiteral("AZaz09-._~");
    QTest::newRow("space") << QStringLiteral("a b") << QStringLiteral("a%20b");
    QTest::newRow("slash") << QStringLiteral("/") << QStringLiteral("%2F");
    QTest::newRow("plus") << QStringLiteral("+") << QStringLiteral("%2B");
    QTest::newRow("delimiters") << QStringLiteral(":=&?#") << QStringLiteral("%3A%3D%26%3F%23");
    // A '%' is always encoded, so an already encoded value is encoded again: "%2F" becomes
    // "%252F". The base-string tests rely on this.
    QTest::newRow("percent") << QStringLiteral("%2F") << QStringLiteral("%252F");
    QTest::newRow("star and quote") << QStringLiteral("*'\"") << QStringLiteral("%2A%27%22");
    // The hex digits after '%' must be upper case, and each UTF-8 byte of a character is encoded
    // separately.
    QTest::newRow("two-byte UTF-8, upper-case hex")
        << QStringLiteral("é ÿ") << QStringLiteral("%C3%A9%20%C3%BF");
    QTest::newRow("CJK") << QStringLiteral("中文") << QStringLiteral("%E4%B8%AD%E6%96%87");
    QTest::newRow("four-byte UTF-8")
        << QString::fromUtf8("\xF0\x9F\x98\x80") << QStringLiteral("%F0%9F%98%80");
    QTest::newRow("remote path with blank") << QStringLiteral("/a b") << QStringLiteral("%2Fa%20b");
    // An empty input must give an empty output, not a null or stray separator.
    QTest::newRow("empty") << QString() << QString();
}

void TestSigning::encode()
{
    QFETCH(QString, text);
    QFETCH(QString, encoded);
    QCOMPARE(IOauth::Encode(text), encoded);
}

void TestSigning::createPara_data()
{
    QTest::addColumn<QStringList>("pairs");
    QTest::addColumn<QString>("flat");
    QTest::newRow("empty") << QStringList() << QString();
    QTest::newRow("one") << QStringList { "a", "b" } << QStringLiteral("a=b");
    // The QMap orders the names, and CreatePara joins name=value with '&' without encoding, so
    // "%2Fa b" passes through raw.
    QTest::newRow("sorted, not encoded")
        << QStringList { "root", "kuaipan", "path", "%2Fa b", "from_path", "x", "oauth_token", "t" }
        << QStringLiteral("from_path=x&oauth_token=t&path=%2Fa b&root=kuaipan");
    // An empty value still keeps its '=' sign: "a=" and not "a".
    QTest::newRow("empty value") << QStringList { "a", "", "b", "c" } << QStringLiteral("a=&b=c");
}

void TestSigning::createPara()
{
    QFETCH(QStringList, pairs);
    QFETCH(QString, flat);
    QMap<QString, QString> map;
    // Pairs are read two at a time; with an odd count, the last name has no value and is skipped
    // by the i + 1 bound.
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        map.insert(pairs[i], pairs[i + 1]);
    QCOMPARE(client.CreatePara(map), flat);
}

// RFC 5849 section 3.4.1.1: the example request's signature base string, built from
// the request's normalised parameters by our functions. The example has the name a3
// twice; a map holds a name once, so the second pair rides in the first one's value
// (the flat text does not encode, so the result is the same text).
void TestSigning::rfc5849BaseString()
{
    // Values are given in their normalised, already encoded form; GetOauthSignature encodes the
    // flat text once more, so "%3D%253D" for b5 appears as "%253D%25253D" in the expected string.
    QMap<QString, QString> map;
    map.insert(QStringLiteral("b5"), QStringLiteral("%3D%253D"));
    // The '&' and '=' inside this value come out as "%26" and "%3D", the same as real separators,
    // so the base string reads as if a3 were present twice.
    map.insert(QStringLiteral("a3"), QStringLiteral("2%20q&a3=a"));
    // The name is encoded like a value: "c%40" becomes "c%2540", and an empty value leaves
    // "c%2540%3D" followed by the next "%26".
    map.insert(QStringLiteral("c%40"), QString());
    map.insert(QStringLiteral("a2"), QStringLiteral("r%20b"));
    map.insert(QStringLiteral("c2"), QString());
    map.insert(QStringLiteral("oauth_consumer_key"), QStringLiteral("9djdj82h48djs9d2"));
    map.insert(QStringLiteral("oauth_token"), QStringLiteral("kkg2d1bg8f75shh5"));
    map.insert(QStringLiteral("oauth_signature_method"), QStringLiteral("HMAC-SHA1"));
    map.insert(QStringLiteral("oauth_timestamp"), QStringLiteral("137131201"));
    map.insert(QStringLiteral("oauth_nonce"), QStringLiteral("7d8f3e4a"));
    const QString expected
        = QStringLiteral("POST&http%3A%2F%2Fexample.com%2Frequest&a2%3Dr%2520b%26a3%3D2%2520q%26a3%"
                         "3Da%26b5%3D%253D%25253D%26c%2540%3D%"
                         "26c2%3D%26oauth_consumer_key%3D9djdj82h48djs9d2%26oauth_nonce%3D7d8f3e4a%"
                         "26oauth_signature_method%3DHMAC-"
                         "SHA1%26oauth_timestamp%3D137131201%26oauth_token%3Dkkg2d1bg8f75shh5");
    // The method is passed with its trailing '&'. The result is that method, the encoded URL, a
    // '&', and then the encoded flat text of the sorted map.
    QCOMPARE(client.GetOauthSignature(
                 QStringLiteral("POST&"), QStringLiteral("http://example.com/request"), map),
        expected);
}

// The complete worked example of OAuth Core 1.0 (Appendix A.5), which RFC 5849 took
// over: base string and the published signature.
void TestSigning::oauthCoreSignature()
{
    QMap<QString, QString> map;
    map.insert(QStringLiteral("file"), QStringLiteral("vacation.jpg"));
    map.insert(QStringLiteral("size"), QStringLiteral("original"));
    map.insert(QStringLiteral("oauth_consumer_key"), QStringLiteral("dpf43f3p2l4k3l03"));
    map.insert(QStringLiteral("oauth_token"), QStringLiteral("nnpp935s01sl7vtp"));
    map.insert(QStringLiteral("oauth_signature_method"), QStringLiteral("HMAC-SHA1"));
    map.insert(QStringLiteral("oauth_timestamp"), QStringLiteral("1191242096"));
    map.insert(QStringLiteral("oauth_nonce"), QStringLiteral("kllo9940pd9333jh"));
    map.insert(QStringLiteral("oauth_version"), QStringLiteral("1.0"));
    const QString base = client.GetOauthSignature(
        QStringLiteral("GET&"), QStringLiteral("http://photos.example.net/photos"), map);
    QCOMPARE(base,
        QStringLiteral(
            "GET&http%3A%2F%2Fphotos.example.net%2Fphotos&file%3Dvacation.jpg%26oauth_consumer_key%"
            "3Ddpf43f3p2l4k3l03%26oauth_nonce%3Dkllo9940pd9333jh%26oauth_signature_method%3DHMAC-"
            "SHA1%"
            "26oauth_timestamp%3D1191242096%26oauth_token%3Dnnpp935s01sl7vtp%26oauth_version%3D1.0%"
            "26size%3Doriginal"));
    // The key is the consumer secret, a '&', then the token secret. The result is compared in its
    // Base64 form.
    QCOMPARE(client.HmacSha1("kd94hf93k423kf44&pfkkdhi9sl3r4s00", base.toUtf8()),
        QStringLiteral("tR3+Ty81lMeYAr/Fid0kMTYa/WM="));
}

// A signed data URL: the endpoint, the sorted parameters unencoded by the flat text (the
// path was encoded once by the caller), the signature last; and the signature is the
// HMAC of the base string under "consumer secret&" (no token loaded).
void TestSigning::signedUrl()
{
    const QString endpoint = QStringLiteral("http://127.0.0.1:9/1/shares/");
    QMap<QString, QString> map;
    map.insert(QStringLiteral("root"), QStringLiteral("kuaipan"));
    map.insert(QStringLiteral("path"), IOauth::Encode(QStringLiteral("/a b")));
    map.insert(QStringLiteral("oauth_token"), QStringLiteral("tok"));
    // CreateUrL takes the map by reference and adds the oauth fields to it, which the key list
    // below shows.
    const QString url = client.CreateUrL(endpoint, map);

    const QStringList names { "oauth_consumer_key", "oauth_nonce", "oauth_signature_method",
        "oauth_timestamp", "oauth_token", "oauth_version", "path", "root" };
    // QMap::keys is sorted, so this checks both which fields were added and that nothing else was
    // added.
    QCOMPARE(map.keys(), names);
    QCOMPARE(map.value("oauth_consumer_key"), QStringLiteral("dpf43f3p2l4k3l03"));
    QCOMPARE(map.value("oauth_signature_method"), QStringLiteral("HMAC-SHA1"));
    QCOMPARE(map.value("oauth_version"), QStringLiteral("1.0"));

    const QString prefix
        = endpoint + QStringLiteral("?oauth_consumer_key=dpf43f3p2l4k3l03&oauth_nonce=");
    QVERIFY2(url.startsWith(prefix), qPrintable(url));
    QVERIFY(url.contains(
        QStringLiteral("&oauth_token=tok&oauth_version=1.0&path=%2Fa%20b&root=kuaipan&oauth_"
                       "signature=")));
    // Everything after "&oauth_signature=" is the signature. Percent-decoding it gives back the
    // raw Base64 text.
    const QString signature
        = QUrl::fromPercentEncoding(url.section(QStringLiteral("&oauth_signature="), 1).toLatin1());
    // Rebuilds the base string from the sent query: GET, the encoded endpoint (":" becomes "%3A"),
    // and the encoded parameter text without the signature.
    const QString base = QStringLiteral("GET&http%3A%2F%2F127.0.0.1%3A9%2F1%2Fshares%2F&")
        + IOauth::Encode(
            url.section(QLatin1Char('?'), 1).section(QStringLiteral("&oauth_signature="), 0, 0));
    // The path, encoded once by the caller, is encoded twice more here: once in the flat text and
    // once in the base string. So "/a b" shows as "%252Fa%2520b".
    QVERIFY(base.contains(QStringLiteral("path%3D%252Fa%2520b")));
    // With no token loaded, the key is the consumer secret followed by a bare '&'.
    QCOMPARE(signature, client.HmacSha1("kd94hf93k423kf44&", base.toUtf8()));
}

// Base64 "+", "/" and "=" travel as %2B, %2F, %3D, never raw.
void TestSigning::signatureIsEncodedInUrl()
{
    bool sawPlus = false;
    // Each URL gets a new nonce and so a new signature. The loop stops at the first signature
    // containing '+', with a limit of 500 tries.
    for (int i = 0; i < 500 && !sawPlus; ++i) {
        QMap<QString, QString> map;
        const QString url
            = client.CreateUrL(QStringLiteral("http://127.0.0.1:9/1/account_info"), map);
        const QString sent = url.section(QStringLiteral("&oauth_signature="), 1);
        QVERIFY(!sent.contains(QLatin1Char('+')) && !sent.contains(QLatin1Char('/')));
        // A 20-byte digest always ends in one '=', so the sent signature must always end in "%3D".
        QVERIFY(sent.endsWith(QStringLiteral("%3D")));
        const QString signature = QUrl::fromPercentEncoding(sent.toLatin1());
        if (signature.contains(QLatin1Char('+'))) {
            sawPlus = true;
            QVERIFY(sent.contains(QStringLiteral("%2B")));
        }
    }
    QVERIFY(sawPlus);
}

// Nonces come from the system's CSPRNG: decimal 0..2147483647 and distinct, also for
// signed URLs made back to back in the same millisecond.
void TestSigning::noncesAreFreshAndInRange()
{
    QSet<QString> seen;
    for (int i = 0; i < 2000; ++i) {
        const QString nonce = client.getRandNonce();
        bool ok = false;
        const qint64 value = nonce.toLongLong(&ok);
        QVERIFY2(ok && value >= 0 && value <= 2147483647, qPrintable(nonce));
        // The round trip through QString::number rejects a leading zero, a sign or blanks, so the
        // nonce must be plain canonical decimal.
        QCOMPARE(QString::number(value), nonce);
        seen.insert(nonce);
    }
    // Allows up to 5 repeats. Among 2000 draws from about 2^31 values, the expected number of
    // colliding pairs is about 2000² / 2 / 2^31 ≈ 0.001.
    QVERIFY(seen.size() >= 1995);

    QMap<QString, QString> a;
    QMap<QString, QString> b;
    client.CreateUrL(QStringLiteral("http://127.0.0.1:9/1/account_info"), a);
    client.CreateUrL(QStringLiteral("http://127.0.0.1:9/1/account_info"), b);
    // Two URLs made back to back may share a timestamp, so only the nonce can keep them apart.
    QVERIFY(a.value("oauth_nonce") != b.value("oauth_nonce"));
}

void TestSigning::timestamp()
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    // getTimeStamp is a free function, not a member of the client.
    const QString stamp = getTimeStamp();
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QVERIFY(!stamp.startsWith(QLatin1Char('0')));
    bool ok = false;
    const qint64 value = stamp.toLongLong(&ok);
    // Placing the stamp between two clock readings proves it is the current time in whole seconds
    // since the epoch.
    QVERIFY(ok && value >= before && value <= after);
}

// No widgets are used, so the test runs without a GUI application object.
QTEST_GUILESS_MAIN(TestSigning)
#include "testsigning.moc"

#pragma once

// A signer for the server tests, written apart from the server's own code (Qt's HMAC
// and percent-encoding): it builds requests the way the desktop client does. Values
// of params are put in the query as given, so paths must come encoded.

#include <QByteArray>
#include <QDateTime>
#include <QMap>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QString>
#include <QUrl>

struct TestSigner {
    TestSigner(QByteArray key, QByteArray secret, QByteArray tokenValue = {},
        QByteArray tokenSecretValue = {})
        : consumerKey(std::move(key))
        , consumerSecret(std::move(secret))
        , token(std::move(tokenValue))
        , tokenSecret(std::move(tokenSecretValue))
    {
    }

    QByteArray consumerKey;
    QByteArray consumerSecret;
    QByteArray token;
    QByteArray tokenSecret;
    qint64 timestamp = 0; // 0: now
    QByteArray nonce; // empty: a fresh one

    static QByteArray encode(const QByteArray& text)
    {
        return QUrl::toPercentEncoding(QString::fromUtf8(text));
    }

    // The signed request target (path and query) for origin ("http://host:port") + path.
    QByteArray target(const QByteArray& method, const QByteArray& origin, const QByteArray& path,
        QMap<QByteArray, QByteArray> params = {}) const
    {
        params.insert("oauth_consumer_key", consumerKey);
        params.insert("oauth_nonce",
            nonce.isEmpty() ? QByteArray::number(QRandomGenerator::global()->generate64()) : nonce);
        params.insert("oauth_signature_method", "HMAC-SHA1");
        params.insert("oauth_timestamp",
            QByteArray::number(timestamp ? timestamp : QDateTime::currentSecsSinceEpoch()));
        if (!token.isEmpty())
            params.insert("oauth_token", token);
        params.insert("oauth_version", "1.0");
        QByteArray flat;
        for (auto it = params.cbegin(); it != params.cend(); ++it)
            flat += (flat.isEmpty() ? "" : "&") + it.key() + "=" + it.value();
        const QByteArray base = method + "&" + encode(origin + path) + "&" + encode(flat);
        const QByteArray signature = QMessageAuthenticationCode::hash(
            base, consumerSecret + "&" + tokenSecret, QCryptographicHash::Sha1)
                                         .toBase64();
        return path + "?" + flat + "&oauth_signature=" + encode(signature);
    }
};

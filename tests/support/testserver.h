#pragma once

// The client side of vesk-server's test control interface. Tests run under
// tests/support/with-server, which starts the server and exports VESK_TEST_*.
// Every call blocks until the server has answered (at most 30 s).

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>

class TestServer {
public:
    TestServer();

    // False when the test does not run under with-server.
    static bool available();

    QString user() const { return defaultUser; }
    QString password() const { return defaultPassword; }

    struct Token {
        QString token;
        QString secret;
        QString userId;
        QString chargedDir;
    };
    // An access token for the user and the application of VESK_CONSUMER_KEY,
    // issued without the browser flow.
    Token issueToken(const QString& user = {});
    // Writes the token store HOME/.vesk/vesk.ini (folder 0700, file 0600).
    Token writeTokenStore(const QString& home, const QString& user = {});
    void addUser(const QString& name, const QString& password);
    void setQuota(const QString& user, qint64 quotaTotal, qint64 maxFileSize);

    // Removes every user's files, the request log and all faults; keeps users and apps.
    void reset();
    void putFile(const QString& path, const QByteArray& content, const QString& user = {});
    void makeFolder(const QString& path, const QString& user = {});
    // The user's tree: remote path -> "folder" or "file:<size>:<sha1 hex>".
    QMap<QString, QString> tree(const QString& user = {});
    QMap<QString, QString> recycleBin(const QString& user = {});
    // A stored file's content; empty with *found false when there is none.
    QByteArray file(const QString& path, const QString& user = {}, bool* found = nullptr);

    // The request log: objects with "seq", "method", "path" (no query), "status", "user".
    QJsonArray requests();
    void clearRequests();
    // Counts logged requests whose path starts with prefix.
    int countRequests(const QString& pathPrefix);

    // Faults: see the server's README for the members of a fault.
    int addFault(const QJsonObject& fault);
    void clearFaults();

    // One raw call: verb, path with query, body. Returns the parsed JSON answer.
    QJsonDocument call(const QByteArray& verb, const QString& pathAndQuery, const QByteArray& body = {},
        int* status = nullptr, QByteArray* raw = nullptr);

    QString control;
    QString defaultUser;
    QString defaultPassword;
};

// A local folder in the form of TestServer::tree(): path relative to root (leading
// "/") -> "folder" or "file:<size>:<sha1 hex>". Hidden entries are included.
QMap<QString, QString> localTree(const QString& root);

// Percent-encodes a remote path for a query value.
QString encodeQueryValue(const QString& value);

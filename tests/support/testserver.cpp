/*
 * Drives the test server's control interface over HTTP: each helper builds a request under
 * /control and passes it to call. call blocks on a local event loop until the reply finishes or a
 * 30-second timer fires, then parses the body as JSON. The control address, default user and
 * password are read from the environment at construction, and helpers given an empty user fall
 * back to the default one. Server listings and local folders are both turned into a map of path to
 * "folder" or "file:size:sha1", so tests can compare them directly.
 */
#include "testserver.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QTimer>
#include <QUrl>

// Variables that are not set leave these members empty.
TestServer::TestServer()
    : control(qEnvironmentVariable("VESK_TEST_CONTROL"))
    , defaultUser(qEnvironmentVariable("VESK_TEST_USER"))
    , defaultPassword(qEnvironmentVariable("VESK_TEST_PASSWORD"))
{
}

bool TestServer::available()
{
    return !qEnvironmentVariableIsEmpty("VESK_TEST_CONTROL");
}

QString encodeQueryValue(const QString& value)
{
    // Every character outside the unreserved set is escaped, slashes included, so "/a b" becomes
    // "%2Fa%20b" and a whole remote path travels as one query value.
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

QJsonDocument TestServer::call(
    const QByteArray& verb, const QString& pathAndQuery, const QByteArray& body, int* status, QByteArray* raw)
{
    QNetworkAccessManager manager;
    // Callers pass pathAndQuery already percent-encoded, and fromEncoded keeps it as it is instead
    // of escaping it a second time.
    QNetworkRequest request(QUrl::fromEncoded(("http://" + control + pathAndQuery).toUtf8()));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/octet-stream"));
    QNetworkReply* reply = manager.sendCustomRequest(request, verb, body);
    QEventLoop loop;
    // Whichever comes first, the timer or the reply's finished signal, ends the loop.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // A reply that finished before the connect would never emit finished to the loop, so exec
    // would then sit out the full timer.
    if (!reply->isFinished())
        loop.exec();
    const QByteArray bytes = reply->readAll();
    if (status)
        *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (raw)
        *raw = bytes;
    if (!reply->isFinished())
        qWarning("TestServer: %s %s did not answer in time", verb.constData(), qPrintable(pathAndQuery));
    else if (reply->error() != QNetworkReply::NoError && reply->error() < QNetworkReply::ContentAccessDenied)
        qWarning("TestServer: %s %s failed: %s", verb.constData(), qPrintable(pathAndQuery),
            qPrintable(reply->errorString()));
    reply->deleteLater();
    // An empty or non-JSON body gives a null document. Its object() is empty, so the helpers below
    // then read empty values.
    return QJsonDocument::fromJson(bytes);
}

TestServer::Token TestServer::issueToken(const QString& user)
{
    QJsonObject body { { "user", user.isEmpty() ? defaultUser : user },
        { "consumer_key", qEnvironmentVariable("VESK_CONSUMER_KEY") } };
    const QJsonObject answer = call("POST", "/control/tokens", QJsonDocument(body).toJson()).object();
    // user_id and charged_dir go through toVariant so that a numeric JSON value also comes out as
    // a string.
    return { answer.value("oauth_token").toString(), answer.value("oauth_token_secret").toString(),
        answer.value("user_id").toVariant().toString(), answer.value("charged_dir").toVariant().toString() };
}

TestServer::Token TestServer::writeTokenStore(const QString& home, const QString& user)
{
    const Token token = issueToken(user);
    QDir().mkpath(home + "/.vesk");
    // The folder is limited to its owner before the token file is made inside it.
    QFile::setPermissions(home + "/.vesk", QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString path = home + "/.vesk/vesk.ini";
    QFile file(path);
    // Opening with Truncate creates or empties the file, so its mode can be set to owner-only
    // before QSettings writes the secret into it.
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    QSettings store(path, QSettings::IniFormat);
    store.setValue("oauth_token", token.token);
    store.setValue("oauth_token_secret", token.secret);
    store.setValue("user_id", token.userId);
    store.setValue("charged_dir", token.chargedDir);
    // sync writes the values now rather than when store goes out of scope.
    store.sync();
    return token;
}

void TestServer::addUser(const QString& name, const QString& password)
{
    call("POST", "/control/users", QJsonDocument(QJsonObject { { "name", name }, { "password", password } }).toJson());
}

void TestServer::setQuota(const QString& user, qint64 quotaTotal, qint64 maxFileSize)
{
    call("POST", "/control/quota",
        QJsonDocument(QJsonObject { { "user", user.isEmpty() ? defaultUser : user },
                          { "quota_total", double(quotaTotal) }, { "max_file_size", double(maxFileSize) } })
            .toJson());
}

void TestServer::reset()
{
    call("POST", "/control/reset");
}

static QString userQuery(const QString& user, const QString& fallback)
{
    return "user=" + encodeQueryValue(user.isEmpty() ? fallback : user);
}

void TestServer::putFile(const QString& path, const QByteArray& content, const QString& user)
{
    call("PUT", "/control/files?" + userQuery(user, defaultUser) + "&path=" + encodeQueryValue(path), content);
}

void TestServer::makeFolder(const QString& path, const QString& user)
{
    call("POST", "/control/folders?" + userQuery(user, defaultUser) + "&path=" + encodeQueryValue(path));
}

static QMap<QString, QString> entriesToTree(const QJsonArray& entries)
{
    QMap<QString, QString> tree;
    for (const QJsonValue& value : entries) {
        const QJsonObject entry = value.toObject();
        const QString path = entry.value("path").toString();
        // Any entry type other than "folder" is listed as a file.
        if (entry.value("type").toString() == "folder")
            tree.insert(path, "folder");
        else
            tree.insert(path,
                QString("file:%1:%2")
                    .arg(entry.value("size").toVariant().toLongLong())
                    .arg(entry.value("sha1").toString()));
    }
    return tree;
}

QMap<QString, QString> TestServer::tree(const QString& user)
{
    return entriesToTree(call("GET", "/control/tree?" + userQuery(user, defaultUser)).object().value("entries").toArray());
}

QMap<QString, QString> TestServer::recycleBin(const QString& user)
{
    return entriesToTree(
        call("GET", "/control/recycle?" + userQuery(user, defaultUser)).object().value("entries").toArray());
}

QByteArray TestServer::file(const QString& path, const QString& user, bool* found)
{
    int status = 0;
    QByteArray raw;
    // The raw bytes are kept because a stored file is not JSON.
    call("GET", "/control/file?" + userQuery(user, defaultUser) + "&path=" + encodeQueryValue(path), {}, &status, &raw);
    if (found)
        *found = status == 200;
    // Any status other than 200 gives empty content. An empty file that was found differs from a
    // missing one only through found.
    return status == 200 ? raw : QByteArray();
}

QJsonArray TestServer::requests()
{
    return call("GET", "/control/requests").object().value("requests").toArray();
}

void TestServer::clearRequests()
{
    call("DELETE", "/control/requests");
}

int TestServer::countRequests(const QString& pathPrefix)
{
    int count = 0;
    for (const QJsonValue& value : requests())
        if (value.toObject().value("path").toString().startsWith(pathPrefix))
            ++count;
    return count;
}

int TestServer::addFault(const QJsonObject& fault)
{
    // An answer without "id" gives 0.
    return call("POST", "/control/faults", QJsonDocument(fault).toJson()).object().value("id").toInt();
}

void TestServer::clearFaults()
{
    call("DELETE", "/control/faults");
}

QMap<QString, QString> localTree(const QString& root)
{
    QMap<QString, QString> tree;
    // Hidden and System include dot files and special files, so both trees list the same entries.
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
        QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // The relative path keeps its leading slash, matching server paths: root "/tmp/x" and
        // "/tmp/x/a/b" give "/a/b". A root with a trailing slash would drop that slash.
        const QString relative = path.mid(root.size());
        if (info.isDir()) {
            tree.insert(relative, "folder");
            continue;
        }
        QFile file(path);
        QCryptographicHash hash(QCryptographicHash::Sha1);
        // A file that cannot be opened is recorded with the hash of no data.
        if (file.open(QIODevice::ReadOnly))
            hash.addData(&file);
        tree.insert(relative, QString("file:%1:%2").arg(info.size()).arg(QString::fromLatin1(hash.result().toHex())));
    }
    return tree;
}

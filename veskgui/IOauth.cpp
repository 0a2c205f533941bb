/*
 * A client for an OAuth 1.0 file service in which every call blocks until its answer is in. Each
 * operation puts its parameters in a sorted map, has signUrl add the protocol fields and an
 * HMAC-SHA1 signature, and sends the result as a GET (uploads use a POST). waitForReply then runs
 * a local event loop until the reply finishes or stalls, and a slot parses the body into a member
 * map that the caller reads afterwards. Login goes through RequestToken, RequestAuthorize (a
 * browser) and the access-token exchange, which writes an owner-only token store; later starts
 * read that store with ReadStoreFile. Waits can nest, so reply members and download state are
 * saved and restored around each wait.
 */
#include "IOauth.h"

#include "jsonconvert.h"
#include "transferdevice.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QMessageAuthenticationCode>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTimer>

#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcOauth, "vesk.oauth")

// A download's redirected leg is read in pieces of at most this size, so memory stays
// bounded whatever the file size.
constexpr qint64 DOWNLOAD_READ_BUFFER = 256 * 1024;

// No byte moving for this long ends a request like a network failure.
// VESK_NETWORK_IDLE_TIMEOUT_MS overrides it (tests use a small value).
int idleTimeoutMs()
{
    // Only a value that parses as an integer and is positive is used. Unset, "0" or "abc" all give
    // 60000 ms.
    bool ok = false;
    const int value = qEnvironmentVariableIntValue("VESK_NETWORK_IDLE_TIMEOUT_MS", &ok);
    return ok && value > 0 ? value : 60000;
}

// Failures of the connection or of the HTTP framing (refused, reset, dropped mid-body,
// aborted, TLS). A reply that carries an HTTP error status is not one of them.
bool transportFailed(const QNetworkReply* r)
{
    // QNetworkReply error codes 1–99 are connection errors, 101–199 proxy errors and 301–399
    // protocol errors. Content errors (201–299) and server errors (401 and up) come from HTTP
    // statuses, which the callers judge themselves.
    const int e = r->error();
    return (e >= 1 && e < 200) || (e >= 300 && e < 400);
}

int httpStatus(const QNetworkReply* r)
{
    // When no HTTP answer arrived the attribute is absent and this gives 0, which every caller's
    // check against 200 treats as a failure.
    return r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

QJsonObject parseObject(const QString& jsonString, bool* isObject = nullptr)
{
    // Text that is not JSON, or an array, gives an empty object. isObject lets a caller tell that
    // case apart from a real empty object.
    const QJsonDocument doc = QJsonDocument::fromJson(jsonString.toUtf8());
    if (isObject)
        *isObject = doc.isObject();
    return doc.object();
}

// Both writeTokenStore and ReadStoreFile use this one path.
QString tokenStorePath() { return homeFolder() + VESKINI; }

// True when anything at all, a dangling link included, sits at path: one lstat.
bool entryExists(const QString& path)
{
    // lstat does not follow links, so a dangling symlink counts as present and a download never
    // writes through it.
    struct stat st { };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

} // namespace

// ---- Free functions ----

QString getTimeStamp() { return QString::number(QDateTime::currentSecsSinceEpoch()); }

void ReadDataToMap(const QString& jsonString, QMap<QString, QString>& map)
{
    // Cleared first, so unparsable text leaves the map empty rather than holding stale members.
    // Every top-level member becomes one string entry.
    map.clear();
    const QJsonObject object = parseObject(jsonString);
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        map.insert(it.key(), ecmaToString(it.value()));
}

// ---- Construction ----

IOauth::IOauth(QObject* parent, const QString& consumer_key, const QString& consumer_secret)
    : QObject(parent)
    , consumer_key(consumer_key)
    , consumer_secret(consumer_secret)
{
    // Redirects are set to manual on both the manager and the shared request that sendGet reuses.
    // A download's 302 therefore reaches slotDownloadFile instead of being followed by Qt.
    installVeskCaCertificate();
    networkManager = new QNetworkAccessManager(this);
    networkManager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
}

IOauth::~IOauth() = default;

// ---- Signing ----

QString IOauth::getRandNonce()
{
    // The system's CSPRNG: two requests in one millisecond never share a nonce.
    return QString::number(QRandomGenerator::system()->generate() >> 1);
}

void IOauth::GetConstData(QMap<QString, QString>& map)
{
    // A fresh nonce and timestamp are inserted on every signing. insert replaces keys of the same
    // name.
    map.insert(QStringLiteral("oauth_consumer_key"), consumer_key);
    map.insert(QStringLiteral("oauth_nonce"), getRandNonce());
    map.insert(QStringLiteral("oauth_signature_method"), QStringLiteral("HMAC-SHA1"));
    map.insert(QStringLiteral("oauth_timestamp"), getTimeStamp());
    map.insert(QStringLiteral("oauth_version"), QStringLiteral("1.0"));
}

QString IOauth::CreatePara(const QMap<QString, QString>& map)
{
    // QMap iterates in key order, so the text comes out sorted by name, as the signature base
    // needs. For example {page:1, oauth_token:t} gives "oauth_token=t&page=1". Values are joined
    // as given; callers have already encoded the path values.
    QString text;
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        if (it != map.constBegin())
            text += QLatin1Char('&');
        text += it.key() + QLatin1Char('=') + it.value();
    }
    return text;
}

QString IOauth::Encode(const QString& text)
{
    // Percent-encodes the UTF-8 bytes, leaving only letters, digits and - . _ ~ as they are. For
    // example "/a b" becomes "%2Fa%20b".
    return QString::fromLatin1(text.toUtf8().toPercentEncoding(QByteArrayLiteral("-._~")));
}

QString IOauth::GetOauthSignature(
    const QString& method, const QString& base_uri, const QMap<QString, QString>& parameters)
{
    // The method arrives with its '&' already attached ("GET&"), so the result reads GET&<encoded
    // url>&<encoded parameters>. Paths encoded by the callers are therefore encoded a second time
    // here.
    return method + Encode(base_uri) + QLatin1Char('&') + Encode(CreatePara(parameters));
}

QString IOauth::HmacSha1(const QByteArray& key, const QByteArray& baseString)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(baseString, key, QCryptographicHash::Sha1).toBase64());
}

QString IOauth::signUrl(const QString& method, const QString& baseUrl, QMap<QString, QString>& map,
    const QString& tokenSecret)
{
    // Adds the protocol fields to the caller's own map, so they are both signed and sent. The key
    // is consumer_secret&tokenSecret; with no token yet, as in RequestToken, it ends in a bare
    // '&'.
    GetConstData(map);
    const QString base = GetOauthSignature(method, baseUrl, map);
    const QString key = consumer_secret + QLatin1Char('&') + tokenSecret;
    const QString signature = HmacSha1(key.toUtf8(), base.toUtf8());
    // The base64 signature can hold '+', '/' and '=', so it is encoded before it goes into the
    // query.
    return baseUrl + QLatin1Char('?') + CreatePara(map) + QStringLiteral("&oauth_signature=")
        + Encode(signature);
}

QString IOauth::CreateUrL(const QString& baseUrl, QMap<QString, QString>& map)
{
    // Until ReadStoreFile or a successful exchange fills accessTokenMap, the token secret used
    // here is empty.
    return signUrl(QStringLiteral("GET&"), baseUrl, map,
        accessTokenMap.value(QStringLiteral("oauth_token_secret")));
}

// ---- The blocking request ----

QNetworkReply* IOauth::sendGet(const QString& urlText)
{
    // The text is already percent-encoded, so fromEncoded keeps the exact signed bytes.
    request.setUrl(QUrl::fromEncoded(urlText.toUtf8()));
    return networkManager->get(request);
}

bool IOauth::waitForReply(QNetworkReply* r)
{
    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    // Every progress signal restarts the timer, so the limit applies to a pause in traffic, not to
    // the length of the transfer.
    idle.setInterval(idleTimeoutMs());
    bool timedOut = false;
    qint64 received = 0;
    const auto bump = [&idle] { idle.start(); };
    const QMetaObject::Connection done
        = connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    connect(r, &QNetworkReply::readyRead, &idle, bump);
    connect(r, &QNetworkReply::uploadProgress, &idle, bump);
    connect(r, &QNetworkReply::metaDataChanged, &idle, bump);
    // received records the body bytes seen, for the length check below.
    connect(r, &QNetworkReply::downloadProgress, &idle, [&idle, &received](qint64 got, qint64) {
        received = got;
        idle.start();
    });
    // The abort makes the reply finish, and that is what ends the loop.
    connect(&idle, &QTimer::timeout, r, [r, &timedOut] {
        timedOut = true;
        qCDebug(lcOauth) << "network idle timeout";
        r->abort();
    });
    // A reply that has already finished has emitted finished before, so exec would never return.
    if (!r->isFinished()) {
        idle.start();
        loop.exec();
    }
    // The other connections end when the local timer and loop are destroyed at return.
    disconnect(done);
    idle.stop();
    if (timedOut || transportFailed(r))
        return false;
    // Qt can finish a reply whose connection was cut mid-body without an error: a body
    // shorter than its Content-Length is a network failure all the same.
    const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = r->rawHeader("Content-Encoding").trimmed().toLower();
    // A compressed body is decoded and its length no longer matches the header, so only identity
    // bodies are compared. For example, Content-Length 1000 with 600 bytes received fails.
    if (length.isValid() && (encoding.isEmpty() || encoding == "identity")
        && received != length.toLongLong()) {
        qCDebug(lcOauth) << "incomplete reply";
        return false;
    }
    return true;
}

void IOauth::blockingCall(QNetworkReply*& member, QNetworkReply* r, void (IOauth::*slot)())
{
    // The slot reads the body through this member, so it must name r while the slot runs.
    member = r;
    const bool ok = waitForReply(r);
    // The whole body is there now: parse it once. A call nested in this wait may have
    // used the same member, so point it at this reply again.
    member = r;
    // The slot runs only after a wait that succeeded and when there is a body. Otherwise the
    // member maps keep whatever they held before.
    if (ok && r->bytesAvailable() > 0)
        (this->*slot)();
    member = nullptr;
    // Deleted later because the reply may still be emitting signals at this point.
    r->deleteLater();
}

// ---- Authorisation and token store ----

void IOauth::RequestToken()
{
    QMap<QString, QString> map;
    // Signed with an empty token secret. slotReadOauthToken fills tempTokenMap only on status 200.
    const QString url = signUrl(QStringLiteral("GET&"), RequestTokenUrl, map, QString());
    blockingCall(reply, sendGet(url), &IOauth::slotReadOauthToken);
}

void IOauth::slotReadOauthToken()
{
    qCDebug(lcOauth) << "slotReadOauthToken";
    // The body is read whatever the status. On a status other than 200, tempTokenMap keeps its
    // earlier content.
    const QString text = QString::fromUtf8(reply->readAll());
    if (httpStatus(reply) == 200)
        ReadDataToMap(text, tempTokenMap);
}

void IOauth::RequestAuthorize()
{
    qCDebug(lcOauth) << "RequestAuthorize";
    // Without a request token no browser opens, FinishLogin is not emitted, and the call returns
    // at once.
    if (tempTokenMap.isEmpty() || tempTokenMap.value(QStringLiteral("oauth_token")).isEmpty())
        return;
    // The page address is AUTHORISE followed by the request token.
    const QString page = AUTHORISE + tempTokenMap.value(QStringLiteral("oauth_token"));

    QEventLoop loop;
    auto* process = new QProcess(this);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->setStandardOutputFile(QProcess::nullDevice());
    // When the browser exits, slotFinishVerifier tries the exchange and then ends this wait.
    connect(process, &QProcess::finished, this, &IOauth::slotFinishVerifier);
    connect(process, &QProcess::errorOccurred, &loop, [&loop](QProcess::ProcessError error) {
        // A browser that cannot be started never ends: stop waiting for it.
        if (error == QProcess::FailedToStart)
            loop.quit();
    });
    // A successful exchange's FinishLogin also ends the wait.
    const QMetaObject::Connection login
        = connect(this, &IOauth::FinishLogin, &loop, &QEventLoop::quit);

    QEventLoop* outer = authLoop;
    // The outer loop is saved so that a nested authorisation ends only its own loop and the outer
    // one comes back afterwards.
    authLoop = &loop;
    process->start(BROWSE, { page });
    // When start failed outright there is nothing to wait for.
    if (process->state() != QProcess::NotRunning)
        loop.exec();
    else
        qCDebug(lcOauth) << "browser failed to start" << BROWSE;
    authLoop = outer;
    disconnect(login);
    // Disconnected before the delete, so any signal the process still emits while it is destroyed
    // reaches no slot and cannot start a second exchange.
    process->disconnect(this);
    delete process;
}

void IOauth::slotFinishVerifier(int code)
{
    // The browser's exit status is ignored: the exchange is always tried, and only the server's
    // answer decides the outcome.
    Q_UNUSED(code)
    RequestAccessToken();
    // A refused exchange emits no FinishLogin: end the authorisation wait all the same.
    if (authLoop)
        authLoop->quit();
}

void IOauth::RequestAccessToken()
{
    qCDebug(lcOauth) << "RequestAccessToken";
    QMap<QString, QString> map;
    // The request token and its secret sign the exchange.
    map.insert(QStringLiteral("oauth_token"), tempTokenMap.value(QStringLiteral("oauth_token")));
    const QString url = signUrl(QStringLiteral("GET&"), ACCESSTOKEN, map,
        tempTokenMap.value(QStringLiteral("oauth_token_secret")));
    blockingCall(reply, sendGet(url), &IOauth::slotReadAccessToken);
}

void IOauth::slotReadAccessToken()
{
    qCDebug(lcOauth) << "slotReadAccessToken";
    const QString text = QString::fromUtf8(reply->readAll());
    // A refused exchange leaves both accessTokenMap and the store untouched.
    if (httpStatus(reply) != 200)
        return;
    ReadDataToMap(text, accessTokenMap);
    // FinishLogin is emitted only once the token is on disk.
    if (writeTokenStore())
        emit FinishLogin();
    else
        qCDebug(lcOauth) << "token store not written" << tokenStorePath();
}

bool IOauth::writeTokenStore()
{
    // The folder (0700) and the file (0600) exist with their modes before a secret goes in.
    const QString path = tokenStorePath();
    const QByteArray folder = QFile::encodeName(QFileInfo(path).path());
    // mkdir creates only the last level, so its parent must already exist. An existing folder is
    // accepted and checked below.
    if (::mkdir(folder.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st { };
    // lstat, so a link at the folder's place fails the call instead of being followed.
    if (::lstat(folder.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // An existing folder with a wider mode is narrowed to 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(folder.constData(), 0700) != 0)
        return false;
    const QByteArray file = QFile::encodeName(path);
    // O_NOFOLLOW refuses a symlink at the file's place. The file is created as 0600 before any
    // content exists. There is no O_TRUNC, so existing keys stay and QSettings rewrites them.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The creation mode applies only to a new file. fchmod also sets 0600 on an existing one.
    const bool modeSet = ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!modeSet)
        return false;

    {
        QSettings settings(path, QSettings::IniFormat);
        for (auto it = accessTokenMap.constBegin(); it != accessTokenMap.constEnd(); ++it)
            settings.setValue(it.key(), it.value());
        // Written and checked inside this scope, before QSettings goes away.
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return false;
    }
    // Checked again after the write: the entry must still be a regular file with mode 0600, or the
    // call fails.
    if (::lstat(file.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    if ((st.st_mode & 07777) != 0600 && ::chmod(file.constData(), 0600) != 0)
        return false;
    return true;
}

void IOauth::ReadStoreFile()
{
    QSettings settings(tokenStorePath(), QSettings::IniFormat);
    // Exactly these four keys are loaded. A missing store or key gives empty strings, and the
    // calls after that sign with an empty token.
    for (const char* key : { "oauth_token", "oauth_token_secret", "user_id", "charged_dir" }) {
        const QString name = QString::fromLatin1(key);
        accessTokenMap.insert(name, settings.value(name).toString());
    }
}

// ---- Account information ----

void IOauth::ReadUserInfo()
{
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    // userInfo is filled only from a reply with status 200.
    blockingCall(getUserInfoReply, sendGet(CreateUrL(ACCOUNTINFO, map)), &IOauth::slotReadUserInfo);
}

void IOauth::slotReadUserInfo()
{
    const QString text = QString::fromUtf8(getUserInfoReply->readAll());
    if (httpStatus(getUserInfoReply) == 200)
        ReadDataToMap(text, userInfo);
}

// Returns a copy. It is empty until a ReadUserInfo succeeds.
QMap<QString, QString> IOauth::UserInfo() { return userInfo; }

// ---- Folder listing ----

void IOauth::ReadFolderInfo(const QString& path, int page, int pageSize)
{
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    // Both numbers go into the signed query. The page size caps how many entries one listing
    // returns.
    map.insert(QStringLiteral("page"), QString::number(page));
    map.insert(QStringLiteral("page_size"), QString::number(pageSize));
    // The folder path is encoded into the URL path itself, after METADATA.
    QNetworkReply* r = sendGet(CreateUrL(METADATA + Encode(path), map));
    // Cleared before the wait, so a failed or refused listing leaves it empty. ParseJson then
    // clears both result maps.
    folderString.clear();
    qCDebug(lcOauth) << "ReadFolderInfo folder";
    blockingCall(getFolderInfoReply, r, &IOauth::slotReadFolderInfo);
    ParseJson(folderString);
}

void IOauth::slotReadFolderInfo()
{
    if (httpStatus(getFolderInfoReply) != 200)
        return;
    // Appends, but blockingCall runs this once per listing, on the whole body.
    folderString += QString::fromUtf8(getFolderInfoReply->readAll());
}

void IOauth::ParseJson(const QString& jsonString)
{
    const QJsonObject object = parseObject(jsonString);
    foldercontent.clear();
    folderInfo.clear();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        // Every member except the entries list goes into folderInfo as a string.
        if (it.key() != QLatin1String("files"))
            folderInfo.insert(it.key(), ecmaToString(it.value()));
    }
    const QJsonValue files = object.value(QStringLiteral("files"));
    // A missing or non-array "files" leaves foldercontent empty.
    if (!files.isArray())
        return;
    for (const QJsonValue& element : files.toArray()) {
        const FolderStruct item = folderEntryFromJson(element.toObject());
        // Keyed by name, so two entries with the same name keep only the last one.
        foldercontent.insert(item.name, item);
    }
}

void IOauth::Folders(
    QMap<QString, QString>& cfolderInfo, QMap<QString, FolderStruct>& cfoldercontent)
{
    // Copies out the last parsed listing.
    cfolderInfo = folderInfo;
    cfoldercontent = foldercontent;
}

// ---- File operations ----

void IOauth::CreateFolder(const QString& folderName)
{
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    // ROOT and the encoded path go into the signed query.
    map.insert(QStringLiteral("root"), ROOT);
    map.insert(QStringLiteral("path"), Encode(folderName));
    blockingCall(
        createFolderReply, sendGet(CreateUrL(CREATEFOLDER, map)), &IOauth::slotCreateFolder);
}

void IOauth::slotCreateFolder()
{
    const QString text = QString::fromUtf8(createFolderReply->readAll());
    // createFile is replaced only on status 200 and otherwise keeps its earlier content.
    if (httpStatus(createFolderReply) == 200)
        ReadDataToMap(text, createFile);
}

void IOauth::DeleteFileFolder(const QString& folderName)
{
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    map.insert(QStringLiteral("root"), ROOT);
    map.insert(QStringLiteral("path"), Encode(folderName));
    // Asks the service to move the entry to its recycle bin rather than remove it outright.
    map.insert(QStringLiteral("to_recycle"), QStringLiteral("True"));
    blockingCall(deleteFileReply, sendGet(CreateUrL(DELETEFOLDER, map)), &IOauth::slotDeleteFolder);
}

// The body is drained and nothing of it is kept.
void IOauth::slotDeleteFolder() { deleteFileReply->readAll(); }

// The parameters of a move or copy: the token, the root and both encoded paths.
QMap<QString, QString> IOauth::fromToParameters(const QString& from, const QString& to) const
{
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    map.insert(QStringLiteral("root"), ROOT);
    // Both paths are encoded here and once more inside the signature base.
    map.insert(QStringLiteral("from_path"), Encode(from));
    map.insert(QStringLiteral("to_path"), Encode(to));
    return map;
}

void IOauth::MoveFile(const QString& from, const QString& to)
{
    QMap<QString, QString> map = fromToParameters(from, to);
    blockingCall(moveFileReply, sendGet(CreateUrL(MOVEFILE, map)), &IOauth::slotMoveFile);
}

void IOauth::slotMoveFile()
{
    // Parsed whatever the status, so members of an error body land in moveFile.
    ReadDataToMap(QString::fromUtf8(moveFileReply->readAll()), moveFile);
}

void IOauth::CopyFile(const QString& from, const QString& to)
{
    QMap<QString, QString> map = fromToParameters(from, to);
    blockingCall(copyFileReply, sendGet(CreateUrL(COPYFILE, map)), &IOauth::slotCopyFile);
}

void IOauth::slotCopyFile()
{
    // Parsed whatever the status, as in slotMoveFile.
    ReadDataToMap(QString::fromUtf8(copyFileReply->readAll()), copyFile);
}

// ---- Upload ----

void IOauth::setUploadFile(const QString& file, const QString& to)
{
    // Kept for slotReadUploadUrl, which starts the upload from inside the locate wait.
    uploadLocalFile = file;
    uploadRemoteFile = to;
}

void IOauth::ReadUploadUrl(const QString& filename, const QString& to)
{
    setUploadFile(filename, to);
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    // The locate reply names the server that takes the upload. The POST itself runs nested inside
    // this call's wait.
    const QString url = CreateUrL(UPLOADLOCATE, map);
    qCDebug(lcOauth).noquote() << "ReadUploadUrl:" << filename;
    blockingCall(getUploadUrlReply, sendGet(url), &IOauth::slotReadUploadUrl);
}

void IOauth::slotReadUploadUrl()
{
    // Runs once, on the whole locate reply: one upload per locate.
    ReadDataToMap(QString::fromUtf8(getUploadUrlReply->readAll()), uploadUrl);
    // Runs only after a successful locate with a body, so a failed locate sends nothing.
    UploadFile(uploadLocalFile, uploadRemoteFile);
}

UploadBodyDevice* IOauth::CreatePostData(QString& contentType, const QString& fileName)
{
    // A fresh random number per upload changes the boundary from one body to the next.
    const QByteArray boundary = "--------Xalvoru" + getRandNonce().toLatin1();
    auto* body = new UploadBodyDevice(fileName, boundary);
    // A file that cannot be opened gives nullptr, and UploadFile then skips the POST.
    if (!body->openBody()) {
        delete body;
        return nullptr;
    }
    // contentType is set only on success.
    contentType = QStringLiteral("multipart/form-data; boundary=") + QString::fromLatin1(boundary);
    return body;
}

void IOauth::UploadFile(const QString& filename, const QString& to)
{
    const QString server = uploadUrl.value(QStringLiteral("url"));
    if (server.isEmpty()) {
        // No upload address: the POST could not reach any server.
        qCDebug(lcOauth) << "no upload server";
        return;
    }
    // The upload address is the located server, then V, then the operation path.
    const QString baseUrl = server + V + QStringLiteral("/fileops/upload_file");
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    // An existing remote file at the same path is replaced.
    map.insert(QStringLiteral("overwrite"), QStringLiteral("True"));
    map.insert(QStringLiteral("root"), ROOT);
    map.insert(QStringLiteral("path"), Encode(to));
    // Signed as a POST with the access secret. The parameters go in the query; the body is not
    // part of the signature.
    const QString url = signUrl(QStringLiteral("POST&"), baseUrl, map,
        accessTokenMap.value(QStringLiteral("oauth_token_secret")));

    QString contentType;
    std::unique_ptr<UploadBodyDevice> body(CreatePostData(contentType, filename));
    if (!body) {
        qCDebug(lcOauth) << "cannot read upload file" << filename;
        return;
    }
    // A manager of its own: a POST whose body streams from disk cannot be sent again, so
    // it must not go out on a kept-alive connection the server may be closing just then
    // (Qt re-sends only requests it can repeat; this upload would be lost).
    QNetworkAccessManager manager;
    manager.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    QNetworkRequest post(QUrl::fromEncoded(url.toUtf8()));
    post.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Streamed from disk: Qt must not keep a copy of the body for a resend.
    post.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    post.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
    // The length comes from the device, so Qt needs no read-ahead to learn it.
    post.setHeader(QNetworkRequest::ContentLengthHeader, body->bodyLength());

    QNetworkReply* r = manager.post(post, body.get());
    // Progress is forwarded with SendUploadProgress while the wait below runs.
    connect(r, &QNetworkReply::uploadProgress, this, [this](qint64 sent, qint64 total) {
        // Qt reports one extra (0, 0) once the body is out; it is no progress.
        if (sent == 0 && total == 0)
            return;
        emit SendUploadProgress(sent, total);
    });
    blockingCall(postData, r, &IOauth::slotUploadFile);
    // A change during sending is only logged; it does not alter the result.
    if (body->fileChanged())
        qCDebug(lcOauth) << "upload file changed while being sent" << filename;
    // The reply goes before its body device and its manager.
    delete r;
}

void IOauth::slotUploadFile()
{
    // The status is taken first, for the log. The map is filled from whatever body came back.
    const int status = httpStatus(postData);
    ReadDataToMap(QString::fromUtf8(postData->readAll()), uploadFile);
    // The reply's member names and status only: no values.
    qCDebug(lcOauth) << "slotUploadFile" << status << uploadFile.keys();
}

// ---- Download ----

void IOauth::DownloadFile(const QString& filename, const QString& localName)
{
    // Remembered as the destination of the redirected leg in slotDownloadFile.
    downloadFile = localName;
    // Checked before any request, so an existing entry costs no traffic.
    if (entryExists(localName)) {
        // Never overwrite or append: the local file stays as it is.
        qCDebug(lcOauth).noquote() << "not save download file" << localName << "File exists";
        return;
    }
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    map.insert(QStringLiteral("root"), ROOT);
    map.insert(QStringLiteral("path"), Encode(filename));
    QNetworkReply* r = sendGet(CreateUrL(DOWNLOADFILE, map));
    fileDownloadReply = r;
    // Not through blockingCall: this leg's answer is only the redirect, and its body is never
    // read.
    const bool ok = waitForReply(r);
    if (ok)
        slotDownloadFile(r);
    fileDownloadReply = nullptr;
    r->deleteLater();
}

void IOauth::slotDownloadFile(QNetworkReply* downloadReply)
{
    const int status = httpStatus(downloadReply);
    if (status == 302) {
        qCDebug(lcOauth) << "302";
        const QUrl target
            = downloadReply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        const QUrl location = downloadReply->url().resolved(target);
        const QString scheme = location.scheme();
        // Only an http or https target is fetched, so a file: location, for example, is refused.
        if (!target.isValid() || target.isEmpty()
            || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
            qCDebug(lcOauth).noquote()
                << "not save download file" << downloadFile << "redirect refused" << scheme;
            return;
        }
        fetchRedirected(location, downloadFile);
    } else if (status == 403 || status == 404) {
        // Any other status, 200 included, stores nothing.
        qCDebug(lcOauth) << "file not exist or file forbidden";
    }
}

void IOauth::fetchRedirected(const QUrl& location, const QString& target)
{
    // Checked again, since a call nested in the first leg's wait may have created the entry.
    if (entryExists(target)) {
        qCDebug(lcOauth).noquote() << "not save download file" << target << "File exists";
        return;
    }
    // Data goes into a DownloadTarget that is committed only at the end and discarded on any
    // failure.
    DownloadTarget file(target);
    QString error;
    if (!file.create(&error)) {
        qCDebug(lcOauth).noquote() << "not save download file" << target << error;
        return;
    }

    QNetworkRequest plain(location);
    plain.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* r = networkManager->get(plain);
    r->setReadBufferSize(DOWNLOAD_READ_BUFFER);

    // A download nested in this wait gets its own writer; ours comes back afterwards.
    QNetworkReply* const outerReply = readData;
    DownloadTarget* const outerFile = activeDownload;
    const bool outerRefused = downloadRefused;
    readData = r;
    activeDownload = &file;
    downloadRefused = false;

    // Each readyRead moves the buffered piece into the file while the wait runs.
    const QMetaObject::Connection pieces
        = connect(r, &QNetworkReply::readyRead, this, qOverload<>(&IOauth::slotDownloadFile));
    connect(r, &QNetworkReply::downloadProgress, this, &IOauth::SendDownloadProgress);
    bool ok = waitForReply(r);
    // A nested download may have pointed these members at its own reply, so they name this one
    // again before the rest is drained.
    readData = r;
    activeDownload = &file;
    if (ok && !downloadRefused && r->bytesAvailable() > 0)
        ok = slotDownloadFile();
    disconnect(pieces);
    r->disconnect(this);

    const bool refused = downloadRefused;
    // The outer download's state comes back before the checks, so a caller's own transfer carries
    // on.
    readData = outerReply;
    activeDownload = outerFile;
    downloadRefused = outerRefused;

    const int status = httpStatus(r);
    const QVariant length = r->header(QNetworkRequest::ContentLengthHeader);
    const QByteArray encoding = r->rawHeader("Content-Encoding").trimmed().toLower();
    const bool lengthKnown = length.isValid() && (encoding.isEmpty() || encoding == "identity");
    const QString failure
        = status != 200 ? QStringLiteral("HTTP status %1").arg(status) : r->errorString();
    r->deleteLater();

    // refused covers a non-200 answer as well as a write error inside slotDownloadFile.
    if (refused || !ok || status != 200) {
        qCDebug(lcOauth).noquote() << "not save download file" << target << failure;
        file.discard();
        return;
    }
    // Compared with the bytes written. For example, Content-Length 1000 with 999 bytes written
    // discards the file.
    if (lengthKnown && file.written() != length.toLongLong()) {
        qCDebug(lcOauth).noquote() << "not save download file" << target << "incomplete transfer";
        file.discard();
        return;
    }
    // Only a Stored result counts as success. Any other result is logged, and nothing else is
    // done.
    const DownloadTarget::Result result = file.commit(&error);
    if (result != DownloadTarget::Result::Stored)
        qCDebug(lcOauth).noquote() << "not save download file" << target << error;
}

bool IOauth::slotDownloadFile()
{
    qCDebug(lcOauth) << "slotDownloadFile";
    // Returns false with no download in progress, or once this one has been refused.
    if (!readData || !activeDownload || downloadRefused)
        return false;
    if (httpStatus(readData) != 200) {
        // An error body, or a second redirect: nothing of it is stored.
        downloadRefused = true;
        // This runs inside the reply's own readyRead, so the abort is queued and runs after the
        // handler returns. The abort then finishes the reply and ends the wait.
        QMetaObject::invokeMethod(readData, &QNetworkReply::abort, Qt::QueuedConnection);
        return false;
    }
    char buffer[64 * 1024];
    // Drains everything buffered in 64 KiB steps.
    while (readData->bytesAvailable() > 0) {
        const qint64 n = readData->read(buffer, sizeof buffer);
        if (n <= 0)
            break;
        QString error;
        if (!activeDownload->write(buffer, n, &error)) {
            qCDebug(lcOauth).noquote()
                << "not save download file" << activeDownload->target() << error;
            // After a write error the rest of the body is refused and the partial file is
            // discarded later.
            downloadRefused = true;
            QMetaObject::invokeMethod(readData, &QNetworkReply::abort, Qt::QueuedConnection);
            return false;
        }
    }
    return true;
}

// ---- Share links, history, thumbnails ----

void IOauth::ShareFile(const QString& filename, QString& url)
{
    // Cleared first, so a failed call hands back an empty url.
    shareFile.clear();
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    map.insert(QStringLiteral("root"), ROOT);
    map.insert(QStringLiteral("path"), Encode(filename));
    blockingCall(shareFileReply, sendGet(CreateUrL(SHAREURL, map)), &IOauth::slotShareFile);
    url = shareFile.value(QStringLiteral("url"));
}

void IOauth::slotShareFile()
{
    const QString text = QString::fromUtf8(shareFileReply->readAll());
    if (httpStatus(shareFileReply) == 200)
        ReadDataToMap(text, shareFile);
}

void IOauth::History(const QString& filename, QMap<QString, QString>& backinfo)
{
    // Cleared first, so a failed call hands back an empty map.
    historyFile.clear();
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    map.insert(QStringLiteral("root"), ROOT);
    map.insert(QStringLiteral("path"), Encode(filename));
    blockingCall(historyReply, sendGet(CreateUrL(HISTORY, map)), &IOauth::slotHistory);
    backinfo = historyFile;
}

void IOauth::slotHistory()
{
    // Parsed whatever the status, so an error message also reaches historyFile.
    const QJsonObject object = parseObject(QString::fromUtf8(historyReply->readAll()));
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (it.key() != QLatin1String("files"))
            historyFile.insert(it.key(), ecmaToString(it.value()));
    }
    const QJsonValue files = object.value(QStringLiteral("files"));
    if (files.isArray()) {
        for (const QJsonValue& element : files.toArray()) {
            const QJsonObject version = element.toObject();
            // Each version overwrites these three keys, so the map ends with the last element's
            // values. For example, versions with rev 1 and then rev 2 leave rev "2".
            for (const char* key : { "file_id", "rev", "create_time" }) {
                const QString name = QString::fromLatin1(key);
                historyFile.insert(name, ecmaMemberText(version, name));
            }
        }
    }
    // Member names and the service's message only.
    qCDebug(lcOauth) << "slotHistory" << historyFile.keys()
                     << historyFile.value(QStringLiteral("msg"));
}

void IOauth::Thumbnail(const QString& filename)
{
    downloadFile = filename;
    QMap<QString, QString> map;
    map.insert(QStringLiteral("oauth_token"), accessTokenMap.value(QStringLiteral("oauth_token")));
    map.insert(QStringLiteral("root"), ROOT);
    map.insert(QStringLiteral("path"), Encode(filename));
    map.insert(QStringLiteral("height"), height);
    // The height and width members are sent as given.
    map.insert(QStringLiteral("width"), width);
    QNetworkReply* r = sendGet(CreateUrL(THUMBNAIL, map));
    thumbnailReply = r;
    // The same handling of the first leg as DownloadFile, with downloadFile set to filename.
    if (waitForReply(r))
        slotDownloadFile(r);
    thumbnailReply = nullptr;
    r->deleteLater();
}

void IOauth::VistorWebKuaiPan() { }

void IOauth::slotWebKuaiPan() { }

#include "moc_IOauth.cpp"

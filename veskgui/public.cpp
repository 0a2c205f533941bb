/*
 * Builds the process settings in three layers: the keys table's fallbacks, then the first
 * vesk.conf found, then VESK_* variables, each later non-empty value winning. The result is kept
 * in a static built on first use. The file also adds the configured CA file to the default TLS
 * setup, once, and reads HOME for the settings paths. The keys table alone ties each setting name
 * and variable to its VeskConfig member.
 */
#include "public.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QStandardPaths>

#include <cstdlib>
#include <mutex>

namespace {

QString fromEnv(const char* name)
{
    const char* value = std::getenv(name);
    // Unset gives a null string; set but empty gives an empty one. Callers test isEmpty, so both
    // count as unset.
    return value ? QString::fromUtf8(value) : QString();
}

// The XDG configuration folders in search order, read from the environment
// directly: this runs before any application object exists.
QStringList configFolders()
{
    QStringList folders;
    QString home = fromEnv("XDG_CONFIG_HOME");
    if (home.isEmpty() && !fromEnv("HOME").isEmpty())
        home = fromEnv("HOME") + QStringLiteral("/.config");
    if (!home.isEmpty())
        folders << home;
    QString dirs = fromEnv("XDG_CONFIG_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/etc/xdg");
    // Empty entries such as those in "a::b" are skipped.
    for (const QString& dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << dir;
    return folders;
}

struct Key {
    // A pointer to member lets one loop write any of the QString fields.
    QString VeskConfig::*member;
    const char* setting;
    const char* env;
    const char* fallback;
};

const Key keys[] = {
    { &VeskConfig::apiServer, "api_server", "VESK_API_SERVER", VESK_DEFAULT_HTTP_HOST },
    { &VeskConfig::apiServerTls, "api_server_tls", "VESK_API_SERVER_TLS", VESK_DEFAULT_HTTPS_HOST },
    { &VeskConfig::contentServer, "content_server", "VESK_CONTENT_SERVER", VESK_DEFAULT_HTTP_HOST },
    { &VeskConfig::conversionServer, "conversion_server", "VESK_CONVERSION_SERVER", VESK_DEFAULT_HTTP_HOST },
    { &VeskConfig::webSite, "web_site", "VESK_WEB_SITE", VESK_DEFAULT_HTTP_HOST },
    { &VeskConfig::webSiteTls, "web_site_tls", "VESK_WEB_SITE_TLS", VESK_DEFAULT_HTTPS_HOST },
    { &VeskConfig::helpSite, "help_site", "VESK_HELP_SITE", VESK_DEFAULT_HTTP_HOST },
    { &VeskConfig::channel, "channel", "VESK_CHANNEL", VESK_DEFAULT_CHANNEL },
    { &VeskConfig::consumerKey, "consumer_key", "VESK_CONSUMER_KEY", "" },
    { &VeskConfig::consumerSecret, "consumer_secret", "VESK_CONSUMER_SECRET", "" },
    { &VeskConfig::caFile, "ca_file", "VESK_CA_FILE", "" },
};

} // namespace

VeskConfig VeskConfig::load()
{
    VeskConfig config;
    for (const Key& key : keys)
        config.*key.member = QString::fromUtf8(key.fallback);

    QString file = fromEnv("VESK_CONFIG");
    if (file.isEmpty()) {
        for (const QString& folder : configFolders()) {
            const QString candidate = folder + QStringLiteral("/vesk/vesk.conf");
            if (QFileInfo::exists(candidate)) {
                file = candidate;
                break;
            }
        }
    }
    // A VESK_CONFIG naming a missing file means no file is read and configFile stays empty; the
    // XDG search is not tried then.
    if (!file.isEmpty() && QFileInfo::exists(file)) {
        config.configFile = file;
        QSettings settings(file, QSettings::IniFormat);
        for (const Key& key : keys) {
            const QString value = settings.value(QString::fromLatin1(key.setting)).toString();
            // An empty value cannot blank a fallback, here or in the environment layer below.
            if (!value.isEmpty())
                config.*key.member = value;
        }
    }
    for (const Key& key : keys) {
        const QString value = fromEnv(key.env);
        if (!value.isEmpty())
            config.*key.member = value;
    }
    return config;
}

const VeskConfig& VeskConfig::get()
{
    // Built once, on first call; later changes to the environment or the file are not seen. load()
    // reads them anew.
    static const VeskConfig config = load();
    return config;
}

void installVeskCaCertificate()
{
    static std::once_flag once;
    std::call_once(once, [] {
        const QString caFile = VeskConfig::get().caFile;
        if (caFile.isEmpty())
            return;
        const QList<QSslCertificate> extra = QSslCertificate::fromPath(caFile, QSsl::Pem);
        // A missing, unreadable or non-PEM file leaves the default CAs as they are.
        if (extra.isEmpty())
            return;
        QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
        QList<QSslCertificate> cas = ssl.caCertificates();
        cas += extra;
        ssl.setCaCertificates(cas);
        // Reaches connections that take the default configuration after this call.
        QSslConfiguration::setDefaultConfiguration(ssl);
    });
}

QString homeFolder()
{
    // Read at each call, so a changed HOME is seen.
    return fromEnv("HOME");
}

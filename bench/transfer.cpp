// vesk-transfer upload LOCAL REMOTE | download REMOTE LOCAL
// One transfer through the cloud client with the token store of $HOME and the settings
// of the environment; prints {"ms": ..., "maxrss_kib": peak RSS} on standard output.

#include "IOauth.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4
        || (args[1] != QLatin1String("upload") && args[1] != QLatin1String("download"))) {
        std::fprintf(stderr, "usage: vesk-transfer upload LOCAL REMOTE | download REMOTE LOCAL\n");
        return 2;
    }
    IOauth client(nullptr, CONSUMERKEY, CONSUMERSECRET);
    client.ReadStoreFile();
    QElapsedTimer clock;
    clock.start();
    if (args[1] == QLatin1String("upload"))
        client.ReadUploadUrl(args[2], args[3]);
    else
        client.DownloadFile(args[2], args[3]);
    const qint64 ms = clock.elapsed();
    // VmHWM: the peak of this program's own address space (ru_maxrss would include the
    // launching process's peak, carried across exec).
    long peakKib = 0;
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmHWM:"))
                peakKib = line.mid(6).trimmed().split(' ').value(0).toLong();
        }
    }
    std::printf("{\"ms\": %lld, \"maxrss_kib\": %ld}\n", static_cast<long long>(ms), peakKib);
    return 0;
}

// Times the client's local scan (the walk of a sync cycle, VeskGui::searchFile) over a
// folder and prints what it found and how long it took.
//   vesk-syncscan FOLDER [RUNS]

#include "veskgui.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <cstdio>

class VeskGuiProbe {
public:
    static qint64 scan(VeskGui& gui, const QString& root, int* files, int* folders)
    {
        QMap<QString, QString> found;
        gui.localDirs->clear();
        QElapsedTimer clock;
        clock.start();
        gui.searchFile(root, &found);
        const qint64 ms = clock.nsecsElapsed() / 1000;
        *files = int(found.size());
        *folders = int(gui.localDirs->size());
        return ms;
    }
};

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [RUNS]\n", argv[0]);
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home; // the tray window writes its settings below HOME
    qputenv("HOME", home.path().toUtf8());
    QApplication app(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

    VeskGui gui;
    qint64 best = -1;
    int files = 0;
    int folders = 0;
    for (int i = 0; i < runs; ++i) {
        const qint64 us = VeskGuiProbe::scan(gui, root, &files, &folders);
        if (best < 0 || us < best)
            best = us;
    }
    std::printf("scan files=%d folders=%d best_us=%lld runs=%d\n", files, folders,
        static_cast<long long>(best), runs);
    return 0;
}

#ifndef VORLENT_BENCH_QT_APP_H
#define VORLENT_BENCH_QT_APP_H

#include <QCoreApplication>

//! The process's one Qt application, made at first use: the GUI models need it for their
//! threads, timers and queued calls.
inline QCoreApplication& BenchApp()
{
    static int argc{1};
    static char name[]{"bench_vorlent"};
    static char* argv[]{name, nullptr};
    static QCoreApplication app{argc, argv};
    return app;
}

#endif // VORLENT_BENCH_QT_APP_H

#ifndef VORLENT_BENCH_QT_APP_H
#define VORLENT_BENCH_QT_APP_H

#include "timing.h"

#include <QApplication>

#include <cstdlib>

//! The process's one Qt application, made at first use: the GUI models need it for their
//! threads, timers and queued calls, the dialogs for their widgets (drawn offscreen). It goes
//! at the end of main, before the statics of Qt that it uses.
inline QCoreApplication& BenchApp()
{
    static int argc{1};
    static char name[]{"bench_vorlent"};
    static char* argv[]{name, nullptr};
    static QApplication* app{[] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto* made = new QApplication{argc, argv};
        BenchAtEnd().push_back([] { delete QCoreApplication::instance(); });
        return made;
    }()};
    return *app;
}

#endif // VORLENT_BENCH_QT_APP_H

#ifndef VORLENT_QT_MACOS_APPNAP_H
#define VORLENT_QT_MACOS_APPNAP_H

#include <memory>

/** Keeps the process out of App Nap while it holds an activity token. */
class CAppNapInhibitor final
{
public:
    explicit CAppNapInhibitor();
    ~CAppNapInhibitor();
    CAppNapInhibitor(const CAppNapInhibitor&) = delete;
    CAppNapInhibitor& operator=(const CAppNapInhibitor&) = delete;

    void disableAppNap();
    void enableAppNap();

private:
    class CAppNapImpl;
    std::unique_ptr<CAppNapImpl> impl;
};

#endif // VORLENT_QT_MACOS_APPNAP_H

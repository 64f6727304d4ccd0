#ifndef VORLENT_QT_NETWORKSTYLE_H
#define VORLENT_QT_NETWORKSTYLE_H

#include <util/chaintype.h>

#include <QIcon>
#include <QPixmap>
#include <QString>

/** The GUI's identity on one chain: application name, icons and window title suffix. */
class NetworkStyle
{
public:
    //! A new style for the chain, owned by the caller; null for a chain outside the table.
    static const NetworkStyle* instantiate(ChainType network);

    const QString& getAppName() const { return appName; }
    const QIcon& getAppIcon() const { return appIcon; }
    const QIcon& getTrayAndWindowIcon() const { return trayAndWindowIcon; }
    const QString& getTitleAddText() const { return titleAddText; }

private:
    NetworkStyle(const QString& appName, int iconColorHueShift, int iconColorSaturationReduction, const char* titleAddText);

    QString appName;
    QIcon appIcon;
    QIcon trayAndWindowIcon;
    QString titleAddText;
};

#endif // VORLENT_QT_NETWORKSTYLE_H

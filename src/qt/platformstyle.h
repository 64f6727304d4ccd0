#ifndef VORLENT_QT_PLATFORMSTYLE_H
#define VORLENT_QT_PLATFORMSTYLE_H

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

/** How the GUI adapts to the desktop it runs on; one for the application's life. */
class PlatformStyle
{
public:
    //! A new style for one of "macosx", "windows", "other" (exact case), owned by the caller;
    //! null for any other name.
    static PlatformStyle* instantiate(const QString& platformId);

    const QString& getName() const { return name; }
    bool getButtonImages() const { return imagesOnButtons; }
    bool getIconColorizing() const { return colorizeIcons; }
    bool getExtraSpacing() const { return useExtraSpacing; }

    QColor SingleColor() const;
    QImage SingleColorImage(const QString& filename) const;
    QIcon SingleColorIcon(const QString& filename) const;
    QIcon SingleColorIcon(const QIcon& icon) const;
    QIcon TextColorIcon(const QIcon& icon) const;

private:
    PlatformStyle(const QString& name, bool imagesOnButtons, bool colorizeIcons, bool useExtraSpacing);

    QString name;
    bool imagesOnButtons;
    bool colorizeIcons;
    bool useExtraSpacing;
};

#endif // VORLENT_QT_PLATFORMSTYLE_H

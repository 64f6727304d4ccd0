/*
 * Recolours icons and images to suit the desktop's palette. instantiate picks a row of a fixed
 * table by platform name, and the flags of that row steer the new object. The SingleColor image
 * and icon calls recolour only when colorizeIcons is set and otherwise pass the source through,
 * while TextColorIcon recolours regardless. The palette is read at each call, so an icon made
 * earlier does not follow a later palette change.
 */
#include <qt/platformstyle.h>

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPalette>

#include <cstdlib>

namespace {
struct PlatformStyles {
    const char* platformId;
    bool imagesOnButtons;
    bool colorizeIcons;
    bool useExtraSpacing;
};

const PlatformStyles platform_styles[] = {
    {"macosx", false, true, true},
    {"windows", true, false, false},
    {"other", true, true, false},
};

void MakeSingleColorImage(QImage& img, const QColor& colorbase)
{
    // ARGB32 gives each pixel its own alpha and lets setPixel take a colour; in an indexed format
    // it would take a colour table index.
    img = img.convertToFormat(QImage::Format_ARGB32);
    // The test reads the old value and then decrements: a width of 3 visits 2, 1, 0, and a null
    // image visits nothing.
    for (int x = img.width(); x--;) {
        for (int y = img.height(); y--;) {
            const QRgb rgb = img.pixel(x, y);
            img.setPixel(x, y, qRgba(colorbase.red(), colorbase.green(), colorbase.blue(), qAlpha(rgb)));
        }
    }
}

QIcon ColorizeIcon(const QIcon& ico, const QColor& colorbase)
{
    QIcon new_ico;
    // Each size is recoloured separately, so the new icon offers the same sizes; an icon that
    // reports none comes back empty.
    for (const QSize& sz : ico.availableSizes()) {
        QImage img(ico.pixmap(sz).toImage());
        MakeSingleColorImage(img, colorbase);
        new_ico.addPixmap(QPixmap::fromImage(img));
    }
    return new_ico;
}

QImage ColorizeImage(const QString& filename, const QColor& colorbase)
{
    QImage img(filename);
    MakeSingleColorImage(img, colorbase);
    return img;
}

QIcon ColorizeIcon(const QString& filename, const QColor& colorbase)
{
    return QIcon(QPixmap::fromImage(ColorizeImage(filename, colorbase)));
}
} // namespace

PlatformStyle::PlatformStyle(const QString& _name, bool _imagesOnButtons, bool _colorizeIcons, bool _useExtraSpacing)
    : name(_name), imagesOnButtons(_imagesOnButtons), colorizeIcons(_colorizeIcons), useExtraSpacing(_useExtraSpacing)
{
}

QColor PlatformStyle::SingleColor() const
{
    if (colorizeIcons) {
        const QColor colorHighlightBg(QApplication::palette().color(QPalette::Highlight));
        const QColor colorHighlightFg(QApplication::palette().color(QPalette::HighlightedText));
        const QColor colorText(QApplication::palette().color(QPalette::WindowText));
        // With text at lightness 0, highlight at 120 and highlighted text at 255, 120 < 255 picks
        // the highlight. With text at 255 the distances are 135 and 0, which picks the highlighted
        // text, as a tie does.
        const int colorTextLightness = colorText.lightness();
        // The colour that stands out less from the text keeps the icons calm.
        if (std::abs(colorHighlightBg.lightness() - colorTextLightness) < std::abs(colorHighlightFg.lightness() - colorTextLightness)) {
            return colorHighlightBg;
        }
        return colorHighlightFg;
    }
    return {0, 0, 0};
}

QImage PlatformStyle::SingleColorImage(const QString& filename) const
{
    if (!colorizeIcons) return QImage(filename);
    return ColorizeImage(filename, SingleColor());
}

QIcon PlatformStyle::SingleColorIcon(const QString& filename) const
{
    if (!colorizeIcons) return QIcon(filename);
    return ColorizeIcon(filename, SingleColor());
}

QIcon PlatformStyle::SingleColorIcon(const QIcon& icon) const
{
    if (!colorizeIcons) return icon;
    return ColorizeIcon(icon, SingleColor());
}

QIcon PlatformStyle::TextColorIcon(const QIcon& icon) const
{
    return ColorizeIcon(icon, QApplication::palette().color(QPalette::WindowText));
}

PlatformStyle* PlatformStyle::instantiate(const QString& platformId)
{
    for (const auto& platform_style : platform_styles) {
        if (platformId == platform_style.platformId) {
            return new PlatformStyle(platform_style.platformId, platform_style.imagesOnButtons,
                                     platform_style.colorizeIcons, platform_style.useExtraSpacing);
        }
    }
    return nullptr;
}

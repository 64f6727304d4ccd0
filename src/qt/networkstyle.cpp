#include <qt/networkstyle.h>

#include <tinyformat.h>

#include <QApplication>
#include <QColor>
#include <QImage>

#include <unordered_map>

namespace {
struct NetworkStyleEntry {
    ChainType networkId;
    const char* appName;
    int iconColorHueShift;
    int iconColorSaturationReduction;
};

// Test chains get recoloured icons, so they are never taken for the main network.
const NetworkStyleEntry network_styles[] = {
    {ChainType::MAIN, "Vorlent-Kiv-Qt", 0, 0},
    {ChainType::TESTNET, "Vorlent-Kiv-Qt-testnet", 70, 30},
    {ChainType::TESTNET4, "Vorlent-Kiv-Qt-testnet4", 70, 30},
    {ChainType::SIGNET, "Vorlent-Kiv-Qt-signet", 35, 15},
    {ChainType::REGTEST, "Vorlent-Kiv-Qt-regtest", 160, 30},
};
} // namespace

NetworkStyle::NetworkStyle(const QString& _appName, int iconColorHueShift, int iconColorSaturationReduction, const char* _titleAddText)
    : appName(_appName), titleAddText(qApp->translate("SplashScreen", _titleAddText))
{
    QPixmap appIconPixmap(":/icons/vorlent");

    if (iconColorHueShift != 0 && iconColorSaturationReduction != 0) {
        QImage img = appIconPixmap.toImage();
        const auto recolour = [&](QRgb pixel) {
            int h, s, l;
            QColor col(pixel);
            col.getHsl(&h, &s, &l);
            // A grey pixel has no hue (-1) and stays grey.
            h += iconColorHueShift;
            if (h > 359) h -= 360;
            if (s > iconColorSaturationReduction) s -= iconColorSaturationReduction;
            col.setHsl(h, s, l, qAlpha(pixel));
            return col.rgba();
        };
        // A pixel's new value depends on its old one alone, and the million pixels of the
        // icon hold a few thousand values, mostly in runs: each value is converted once.
        std::unordered_map<QRgb, QRgb> done;
        QRgb last_in{0};
        QRgb last_out{recolour(0)};
        for (int y = 0; y < img.height(); y++) {
            QRgb* scL = reinterpret_cast<QRgb*>(img.scanLine(y));
            for (int x = 0; x < img.width(); x++) {
                if (scL[x] != last_in) {
                    last_in = scL[x];
                    const auto [it, added] = done.try_emplace(last_in);
                    if (added) it->second = recolour(last_in);
                    last_out = it->second;
                }
                scL[x] = last_out;
            }
        }
        appIconPixmap.convertFromImage(img);
    }

    appIcon = QIcon(appIconPixmap);
    trayAndWindowIcon = QIcon(appIconPixmap.scaled(QSize(256, 256)));
}

const NetworkStyle* NetworkStyle::instantiate(ChainType networkId)
{
    const std::string titleAddText = networkId == ChainType::MAIN ? "" : strprintf("[%s]", ChainTypeToString(networkId));
    for (const auto& network_style : network_styles) {
        if (networkId == network_style.networkId) {
            return new NetworkStyle(network_style.appName, network_style.iconColorHueShift,
                                    network_style.iconColorSaturationReduction, titleAddText.c_str());
        }
    }
    return nullptr;
}

/*
 * Checks how icons are recoloured for a platform and for a network, and which way a notification
 * takes. The icon tests build or load a picture, send it through the style and compare pixels,
 * exactly where they can and by alpha and opaque colour where a pixmap rounds the rest. The
 * colours come from the application's palette, which a guard object replaces for one test and puts
 * back. The notification tests switch a centre on and off for the whole process and look at what
 * it received or at the box that appears.
 */
#include <qt/macnotificationhandler.h>
#include <qt/networkstyle.h>
#include <qt/notificator.h>
#include <qt/platform/desktop.h>
#include <qt/platformstyle.h>

#include <test/qt/util/qt_test_env.h>
#include <test/util/tempdir.h>

#include <QAbstractButton>
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QIconEngine>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPalette>
#include <QPixmap>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

TEST(PlatformStyle, InstantiateRows)
{
    // Names are matched with their case, and an unknown or empty one gives null. The flags default
    // to false because the rows without a style never reach them.
    const struct {
        QString name;
        bool exists;
        bool buttons{false}, colorize{false}, spacing{false};
    } cases[] = {
        {"macosx", true, false, true, true},
        {"windows", true, true, false, false},
        {"other", true, true, true, false},
        {"MacOSX", false},
        {"linux", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<PlatformStyle> style(PlatformStyle::instantiate(c.name));
        ASSERT_EQ(style != nullptr, c.exists) << c.name.toStdString();
        if (!style) continue;
        EXPECT_EQ(style->getName(), c.name);
        EXPECT_EQ(style->getButtonImages(), c.buttons);
        EXPECT_EQ(style->getIconColorizing(), c.colorize);
        EXPECT_EQ(style->getExtraSpacing(), c.spacing);
    }
}

/** A 4x2 image: transparent, half-transparent red, opaque blue, opaque grey; then a
 *  quarter-transparent green and three opaque white. */
QImage Sample()
{
    QImage img(4, 2, QImage::Format_ARGB32);
    const QRgb px[8] = {qRgba(10, 20, 30, 0), qRgba(255, 0, 0, 128), qRgba(0, 0, 255, 255), qRgba(128, 128, 128, 255),
                        qRgba(0, 255, 0, 64), qRgba(255, 255, 255, 255), qRgba(255, 255, 255, 255), qRgba(255, 255, 255, 255)};
    // Fills row by row: index 5 goes to column 1 of row 1.
    for (int i = 0; i < 8; ++i) img.setPixel(i % 4, i / 4, px[i]);
    return img;
}

/** Same size and alpha everywhere, same colour where opaque: a pixmap keeps premultiplied
 *  colours, which round those of translucent pixels. */
void ExpectSameImage(const QImage& got_in, const QImage& want_in)
{
    // Both are brought to one format without premultiplied colours, since pixel values are
    // compared directly.
    const QImage got = got_in.convertToFormat(QImage::Format_ARGB32), want = want_in.convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(got.size(), want.size());
    for (int y = 0; y < want.height(); ++y) {
        for (int x = 0; x < want.width(); ++x) {
            ASSERT_EQ(qAlpha(got.pixel(x, y)), qAlpha(want.pixel(x, y))) << x << "," << y;
            // A translucent pixel is compared by its alpha alone.
            if (qAlpha(want.pixel(x, y)) == 255) {
                ASSERT_EQ(got.pixel(x, y), want.pixel(x, y)) << x << "," << y;
            }
        }
    }
}

// Replaces three colours of the application's palette while it lives. The palette is shared by the
// whole process, so the destructor puts the old one back even when an assertion leaves the test
// early.
class SinglePalette
{
public:
    explicit SinglePalette(QColor highlight, QColor highlighted_text, QColor text) : m_saved(QApplication::palette())
    {
        // Starts from a copy, so all other colours stay as they were.
        QPalette p = m_saved;
        p.setColor(QPalette::Highlight, highlight);
        p.setColor(QPalette::HighlightedText, highlighted_text);
        p.setColor(QPalette::WindowText, text);
        QApplication::setPalette(p);
    }
    ~SinglePalette() { QApplication::setPalette(m_saved); }

private:
    QPalette m_saved;
};

TEST(PlatformStyle, RecolouringKeepsAlphaAndTakesTheColour)
{
    test_util::TempDir dir;
    const QString file = QString::fromStdString((dir.path() / "sample.png").string());
    // PNG is lossless and keeps alpha apart from colour, so even the fully transparent pixel comes
    // back with the colour it was given.
    ASSERT_TRUE(Sample().save(file));
    std::unique_ptr<PlatformStyle> other(PlatformStyle::instantiate("other"));
    std::unique_ptr<PlatformStyle> windows(PlatformStyle::instantiate("windows"));

    // Highlight nearer to the text's lightness than the highlighted text: it is the colour.
    SinglePalette palette(QColor(20, 40, 200), QColor(250, 250, 250), QColor(0, 0, 0));
    // By lightness the highlight is 110, (200 + 20) / 2, the highlighted text 250 and the text 0,
    // so the highlight is nearer. The windows style does not colourise icons and gives the text
    // colour.
    EXPECT_EQ(other->SingleColor(), QColor(20, 40, 200));
    EXPECT_EQ(windows->SingleColor(), QColor(0, 0, 0));

    const QImage img = other->SingleColorImage(file);
    ASSERT_EQ(img.format(), QImage::Format_ARGB32);
    const QImage src = Sample();
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(qAlpha(img.pixel(x, y)), qAlpha(src.pixel(x, y)));
            // The mask takes the alpha off. The colour is replaced in the fully transparent pixel
            // too, not only where it shows.
            EXPECT_EQ(img.pixel(x, y) & 0xFFFFFF, QColor(20, 40, 200).rgb() & 0xFFFFFF) << x << "," << y;
        }
    }
    // Without colourising the image comes through unchanged. The icon on the next line passes
    // through a pixmap, so it gets the looser comparison.
    EXPECT_EQ(windows->SingleColorImage(file), src);
    ExpectSameImage(windows->SingleColorIcon(file).pixmap(4, 2).toImage(), src);

    // TextColorIcon recolours whatever the flag says, at every size of the icon.
    QIcon two;
    two.addPixmap(QPixmap::fromImage(Sample()));
    two.addPixmap(QPixmap::fromImage(Sample().scaled(8, 4)));
    const QIcon text_icon = windows->TextColorIcon(two);
    ASSERT_EQ(text_icon.availableSizes(), QList<QSize>({QSize(4, 2), QSize(8, 4)}));
    const QImage opaque = text_icon.pixmap(QSize(4, 2)).toImage().convertToFormat(QImage::Format_ARGB32);
    // The opaque blue pixel has become the palette's black text colour; the transparent one beside
    // it stays transparent.
    EXPECT_EQ(opaque.pixel(2, 0), qRgba(0, 0, 0, 255));
    EXPECT_EQ(qAlpha(opaque.pixel(0, 0)), 0);
}

TEST(PlatformStyle, SingleColorChoosesByLightness)
{
    std::unique_ptr<PlatformStyle> mac(PlatformStyle::instantiate("macosx"));
    {
        // Both candidates are the same colour and equally far from the text, so this pins the
        // result of a tie without saying which of them is taken.
        SinglePalette tie(QColor(100, 100, 100), QColor(100, 100, 100), QColor(0, 0, 0));
        EXPECT_EQ(mac->SingleColor(), QColor(100, 100, 100));
    }
    {
        // Highlighted text nearer: it wins.
        SinglePalette far(QColor(255, 255, 255), QColor(40, 40, 40), QColor(0, 0, 0));
        EXPECT_EQ(mac->SingleColor(), QColor(40, 40, 40));
    }
}

// An icon engine that reports no sizes and paints nothing, for an icon that is not null itself and
// yet offers no picture to recolour.
class NoSizesEngine : public QIconEngine
{
public:
    void paint(QPainter*, const QRect&, QIcon::Mode, QIcon::State) override {}
    QIconEngine* clone() const override { return new NoSizesEngine; }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) const override { return {}; }
};

TEST(PlatformStyle, IconWithoutSizesGivesAnEmptyIcon)
{
    std::unique_ptr<PlatformStyle> other(PlatformStyle::instantiate("other"));
    // The icon takes ownership of the engine, so nothing deletes it here.
    const QIcon none(new NoSizesEngine);
    EXPECT_TRUE(other->SingleColorIcon(none).isNull());
    EXPECT_TRUE(other->TextColorIcon(none).isNull());
}

/** Hue, saturation and value of a colour, computed here from its RGB bytes. */
void RgbToHsv(int r, int g, int b, double& h, double& s, double& v)
{
    const double rf = r / 255.0, gf = g / 255.0, bf = b / 255.0;
    // The hue is -1 for greys, black and white included, which have none; the caller tells them by
    // its sign. Saturation and value run from 0 to 1 and the hue from 0 up to 360.
    const double mx = std::max({rf, gf, bf}), mn = std::min({rf, gf, bf}), d = mx - mn;
    v = mx;
    s = mx == 0 ? 0 : d / mx;
    if (d == 0) {
        h = -1;
        return;
    }
    // The largest channel picks the sector. With red largest and more blue than green the result
    // is negative and is turned once round: 255, 0, 128 gives about -30, which becomes 330.
    if (mx == rf) h = 60 * std::fmod((gf - bf) / d, 6.0);
    else if (mx == gf) h = 60 * ((bf - rf) / d + 2);
    else h = 60 * ((rf - gf) / d + 4);
    if (h < 0) h += 360;
}

TEST(NetworkStyle, ChainsTitlesAndIcons)
{
    const struct {
        ChainType chain;
        QString app;
        QString suffix;
    } cases[] = {
        {ChainType::MAIN, "Vorlent-Kiv-Qt", ""},
        {ChainType::TESTNET, "Vorlent-Kiv-Qt-testnet", "[test-kiv]"},
        {ChainType::SIGNET, "Vorlent-Kiv-Qt-signet", "[signet]"},
        {ChainType::REGTEST, "Vorlent-Kiv-Qt-regtest", "[regtest]"},
        {ChainType::TESTNET4, "Vorlent-Kiv-Qt-testnet4", "[testnet4]"},
    };
    for (const auto& c : cases) {
        std::unique_ptr<const NetworkStyle> style(NetworkStyle::instantiate(c.chain));
        ASSERT_TRUE(style);
        EXPECT_EQ(style->getAppName(), c.app);
        EXPECT_EQ(style->getTitleAddText(), c.suffix);
        // A single size is offered here, unlike the application icon, which the other tests fetch
        // at 1024.
        EXPECT_EQ(style->getTrayAndWindowIcon().availableSizes(), QList<QSize>{QSize(256, 256)});
    }
    std::unique_ptr<const NetworkStyle> main(NetworkStyle::instantiate(ChainType::MAIN));
    const QImage resource = QImage(":/icons/vorlent").convertToFormat(QImage::Format_ARGB32);
    // The main network's icon is the resource itself, with no change of colour.
    ExpectSameImage(main->getAppIcon().pixmap(1024, 1024).toImage(), resource);
}

TEST(NetworkStyle, RegtestIconIsHueRotatedBy160)
{
    std::unique_ptr<const NetworkStyle> regtest(NetworkStyle::instantiate(ChainType::REGTEST));
    const QImage before = QImage(":/icons/vorlent").convertToFormat(QImage::Format_ARGB32);
    const QImage after = regtest->getAppIcon().pixmap(1024, 1024).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_EQ(after.size(), before.size());
    int coloured = 0, grey = 0, transparent = 0;
    // Looks at each seventh pixel in both directions, which keeps the test quick; the counts at
    // the end show that enough of each kind was met.
    for (int y = 0; y < before.height(); y += 7) {
        for (int x = 0; x < before.width(); x += 7) {
            const QRgb b = before.pixel(x, y), a = after.pixel(x, y);
            ASSERT_EQ(qAlpha(a), qAlpha(b));
            if (qAlpha(b) == 0) {
                ++transparent;
                continue;
            }
            if (qAlpha(b) < 255) continue; // premultiplied edges round their colours
            double hb, sb, vb, ha, sa, va;
            RgbToHsv(qRed(b), qGreen(b), qBlue(b), hb, sb, vb);
            RgbToHsv(qRed(a), qGreen(a), qBlue(a), ha, sa, va);
            if (hb < 0) {
                // A grey has no hue to turn, so it must come out without one.
                EXPECT_LT(ha, 0) << "a grey pixel stays grey at " << x << "," << y;
                ++grey;
                continue;
            }
            // Whole-degree hues and 8-bit channels: the hue is only well defined where the
            // channels spread widely.
            if (sb < 0.3 || vb < 0.3) continue;
            // The 720 keeps the argument positive, as fmod keeps the sign. From hue 300 to hue 100
            // it is 100 - 300 + 720 = 520, which leaves 160.
            const double shift = std::fmod(ha - hb + 720, 360);
            EXPECT_NEAR(shift, 160, 3) << x << "," << y << " " << qRed(b) << " " << qGreen(b) << " " << qBlue(b) << " -> " << qRed(a) << " " << qGreen(a) << " " << qBlue(a);
            ++coloured;
        }
    }
    // Without these counts the test would pass on a picture in which each pixel was skipped.
    EXPECT_GT(coloured, 1000);
    EXPECT_GT(grey, 10);
    EXPECT_GT(transparent, 1000);
}

// Every pixel of each test chain's icon is the one the conversion gives it on its own.
TEST(NetworkStyle, EachPixelIsRecolouredAsItsOwnConversionGives)
{
    const struct {
        ChainType chain;
        int hue_shift;
        int saturation_reduction;
    } cases[] = {{ChainType::TESTNET, 70, 30}, {ChainType::SIGNET, 35, 15}, {ChainType::REGTEST, 160, 30}};
    for (const auto& c : cases) {
        // Loaded through a pixmap, so the pixels start from the same rounding as those of an icon
        // made from one.
        QImage expected = QPixmap(":/icons/vorlent").toImage();
        for (int y = 0; y < expected.height(); ++y) {
            for (int x = 0; x < expected.width(); ++x) {
                const QRgb pixel = expected.pixel(x, y);
                QColor colour(pixel);
                int h, s, l;
                colour.getHsl(&h, &s, &l);
                // A grey has hue -1 and saturation 0 in Qt. The hue becomes 69 for a shift of 70,
                // but the saturation stays 0, so the pixel stays grey.
                h = (h + c.hue_shift) % 360;
                // Lowered only when it is greater than the reduction, so it cannot go below zero:
                // with 30, a saturation of 31 becomes 1, while 20 stays 20.
                if (s > c.saturation_reduction) s -= c.saturation_reduction;
                colour.setHsl(h, s, l, qAlpha(pixel));
                expected.setPixel(x, y, colour.rgba());
            }
        }
        std::unique_ptr<const NetworkStyle> style(NetworkStyle::instantiate(c.chain));
        // The expected picture goes through a pixmap as well, so both sides are rounded alike and
        // can be compared exactly.
        EXPECT_EQ(style->getAppIcon().pixmap(1024, 1024).toImage(), QPixmap::fromImage(expected).toImage()) << int(c.chain);
    }
}

TEST(Notificator, WithoutTrayOrCentreOnlyCriticalShowsABox)
{
    // With no centre and no tray icon passed in, a message box is the one way left, and only a
    // critical message may use it.
    platform::SetNotificationCenterExists(false);
    QWidget parent;
    Notificator n("Vorlent-Kiv-Qt", nullptr, &parent);
    n.notify(Notificator::Information, "title", "text");
    n.notify(Notificator::Warning, "title", "text");
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    QString seen;
    // Set up before the critical message, because the box is open only during that call. The click
    // on Ok closes it, and without that the call would not return.
    qt_test::OnNextModal([&seen](QWidget* modal) {
        auto* box = qobject_cast<QMessageBox*>(modal);
        ASSERT_TRUE(box);
        seen = box->windowTitle() + "|" + box->text() + "|" + QString::number(box->standardButtons());
        box->button(QMessageBox::Ok)->click();
    });
    n.notify(Notificator::Critical, "Disk", "full");
    EXPECT_EQ(seen, "Disk|full|" + QString::number(QMessageBox::Ok));
}

TEST(Notificator, TheCentreGetsTitleAndTextOnly)
{
    platform::SetNotificationCenterExists(true);
    // The list of delivered notifications outlives a single test, so the new ones are counted from
    // here.
    const size_t before = platform::DeliveredNotifications().size();
    Notificator n("Vorlent-Kiv-Qt", nullptr, nullptr);
    QImage img(8, 8, QImage::Format_ARGB32);
    img.fill(Qt::red);
    // The icon and the timeout are given as well, but only the title and the text are expected to
    // arrive.
    n.notify(Notificator::Critical, "Sent", "1 VKIV", QIcon(QPixmap::fromImage(img)), 5);
    // By name with three arguments: the class is named as the signature writes it.
    const Notificator::Class cls = Notificator::Information;
    // Called with the trailing arguments left to their defaults, a form that Qt's meta-object
    // lists as a method of its own. The argument is passed by address, so the variable must live
    // until the call is over.
    ASSERT_TRUE(QMetaObject::invokeMethod(&n, "notify", QGenericArgument("Class", &cls), Q_ARG(QString, "Three"), Q_ARG(QString, "args")));
    // Switched off before the assertions on the result, since one that fails leaves the test at
    // once and later tests would still find a centre.
    platform::SetNotificationCenterExists(false);
    const auto delivered = platform::DeliveredNotifications();
    ASSERT_EQ(delivered.size(), before + 2);
    EXPECT_EQ(delivered[before].title, "Sent");
    EXPECT_EQ(delivered[before].informative_text, "1 VKIV");
    EXPECT_EQ(delivered[before + 1].title, "Three");
    // A critical message shows no box when the centre has taken it.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}
} // namespace

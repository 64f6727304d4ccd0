/*
 * Checks the resources built into the binary: icons, spinner frames, the monospace font and the
 * translation catalogues. The tests reach them through Qt's ":/" paths, mostly with Read, and
 * ReadPngHeader takes a picture's size and format from its raw bytes. ICONS and LOCALES hold the
 * expected names and are compared with the resource directories, so adding or removing a resource
 * means changing the table and its count too. The catalogue test also runs an external converter
 * over temporary files, and the last test installs translators in the running application and
 * removes them again.
 */
#include <qt/guiutil.h>

#include <test/qt/util/qt_test_env.h>
#include <test/util/tempdir.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QResource>
#include <QTranslator>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

// Keeps its defaults when the bytes are no PNG. The colour type starts at -1 because 0 is a valid
// PNG value, grey without alpha.
struct PngHeader {
    int width{0}, height{0}, depth{0}, colour_type{-1};
};

PngHeader ReadPngHeader(const QByteArray& bytes)
{
    PngHeader h;
    // 29 bytes are the 8 of the signature, 4 of length, 4 of chunk type and the 13 of IHDR data,
    // so the fixed offsets below stay inside the array.
    if (bytes.size() < 29 || !bytes.startsWith("\x89PNG\r\n\x1a\n") || bytes.mid(12, 4) != "IHDR") return h;
    // Big-endian read: bytes 00 00 04 00 give 1024. The casts to uint8_t matter where char is
    // signed, as a byte from 0x80 up would otherwise spread its sign into the higher bits.
    const auto be32 = [&](int at) {
        return int((uint8_t(bytes[at]) << 24) | (uint8_t(bytes[at + 1]) << 16) | (uint8_t(bytes[at + 2]) << 8) | uint8_t(bytes[at + 3]));
    };
    h.width = be32(16);
    h.height = be32(20);
    h.depth = uint8_t(bytes[24]);
    h.colour_type = uint8_t(bytes[25]);
    return h;
}

// A file that cannot be opened and an empty one both give an empty array; ReadPngHeader answers
// that with its defaults.
QByteArray Read(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

struct IconRow {
    QString name;
    int w, h;
};

// Built once at start-up from groups of equal size: 1 + 19 + 5 + 2 + 5 + 12 = 44 rows.
const std::vector<IconRow> ICONS = [] {
    std::vector<IconRow> rows{{"vorlent", 1024, 1024}};
    for (const char* n : {"edit", "editcopy", "eye", "eye_minus", "eye_plus", "hd_disabled", "hd_enabled", "lock_closed", "lock_open",
                          "overview", "proxy", "receiving_addresses", "transaction_0", "transaction_abandoned", "tx_inout", "tx_input",
                          "tx_mined", "tx_output", "warning"}) {
        rows.push_back({n, 128, 128});
    }
    for (const char* n : {"transaction_1", "transaction_2", "transaction_3", "transaction_4", "transaction_5"}) rows.push_back({n, 121, 121});
    for (const char* n : {"fontbigger", "fontsmaller"}) rows.push_back({n, 120, 78});
    for (const char* n : {"export", "remove", "send", "synced", "transaction_confirmed"}) rows.push_back({n, 108, 108});
    for (const char* n : {"add", "address-book", "connect_0", "connect_1", "connect_2", "connect_3", "connect_4", "editpaste", "history",
                          "network_disabled", "prompticon", "transaction_conflicted"}) {
        rows.push_back({n, 92, 92});
    }
    return rows;
}();

TEST(Resources, EveryIconAndFrameWithItsSizeAndFormat)
{
    ASSERT_EQ(ICONS.size(), 44u);
    // With 44 distinct names each found below, an equal directory count means that no unlisted
    // icon is there.
    EXPECT_EQ(QDir(":/icons").entryList().size(), 44);
    for (const auto& icon : ICONS) {
        const QString path = ":/icons/" + icon.name;
        const PngHeader h = ReadPngHeader(Read(path));
        EXPECT_EQ(h.width, icon.w) << path.toStdString();
        EXPECT_EQ(h.height, icon.h) << path.toStdString();
        EXPECT_EQ(h.depth, 8) << path.toStdString();
        EXPECT_EQ(h.colour_type, 6) << path.toStdString(); // RGBA
        const QImage img(path);
        EXPECT_EQ(img.size(), QSize(icon.w, icon.h)) << path.toStdString();
        EXPECT_TRUE(img.hasAlphaChannel());
        // With no compression the resource's data() is the PNG itself and needs no unpacking.
        EXPECT_EQ(QResource(path).compressionAlgorithm(), QResource::NoCompression);
    }
    EXPECT_EQ(QDir(":/animation").entryList().size(), 36);
    // Runs one past the last frame, so that index 36 proves the sequence ends there. The number is
    // padded to three digits: 7 becomes "007".
    for (int frame = 0; frame < 37; ++frame) {
        const QString path = QString(":/animation/spinner-%1").arg(frame, 3, 10, QChar('0'));
        ASSERT_EQ(QFile::exists(path), frame < 36) << path.toStdString();
        if (frame == 36) break;
        const PngHeader h = ReadPngHeader(Read(path));
        EXPECT_EQ(h.width, 116);
        EXPECT_EQ(h.height, 116);
        EXPECT_EQ(h.depth, 8);
        EXPECT_EQ(h.colour_type, 4) << path.toStdString(); // grey with alpha
        EXPECT_FALSE(QImage(path).isNull());
    }
    EXPECT_TRUE(QFile::exists(":/animation/spinner-007"));
    // Written only when the variable names a directory. Cells are 56 pixels wide, 12 to a row.
    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) {
        // A sheet of every icon and frame, to look at.
        QImage sheet(12 * 56, 8 * 56, QImage::Format_ARGB32);
        sheet.fill(Qt::white);
        QPainter p(&sheet);
        int i = 0;
        for (const auto& icon : ICONS) {
            // Width is fixed at 48 and the height follows the picture's shape: 120 by 78 becomes
            // 48 by 31.
            p.drawImage(QRect((i % 12) * 56 + 4, (i / 12) * 56 + 4, 48, 48 * icon.h / icon.w), QImage(":/icons/" + icon.name));
            ++i;
        }
        // The 44 icons fill cells 0 to 43; the frames begin on the next full row, and the last
        // lands in cell 83, inside the sheet's 96.
        i = 48;
        for (int frame = 0; frame < 36; ++frame, ++i) {
            p.drawImage(QRect((i % 12) * 56 + 4, (i / 12) * 56 + 4, 48, 48), QImage(QString(":/animation/spinner-%1").arg(frame, 3, 10, QChar('0'))));
        }
        p.end();
        sheet.save(QString(dir) + "/resources.png");
    }
    // Frames differ: the spinner turns.
    EXPECT_NE(QImage(":/animation/spinner-000"), QImage(":/animation/spinner-001"));
}

TEST(Resources, PairsAndAliases)
{
    EXPECT_EQ(Read(":/icons/send"), Read(":/icons/export"));
    EXPECT_EQ(Read(":/icons/synced"), Read(":/icons/transaction_confirmed"));
    EXPECT_NE(Read(":/icons/send"), Read(":/icons/remove"));
    const QByteArray app = Read(":/icons/vorlent");
    // Two failed reads would compare equal, so the comparison below needs this first.
    ASSERT_FALSE(app.isEmpty());
    EXPECT_EQ(Read(":icons/vorlent"), app);
    // Compares addresses, not contents: both spellings of the path must lead to the same embedded
    // bytes.
    EXPECT_EQ(QResource(":icons/vorlent").data(), QResource(":/icons/vorlent").data());
    // The centre of the 1024 by 1024 picture; a grey pixel has saturation 0.
    EXPECT_TRUE(QImage(":/icons/vorlent").pixelColor(512, 512).saturation() > 0); // the one coloured picture
    // Format version 1 stores no modification times.
    EXPECT_FALSE(QResource(":/icons/vorlent").lastModified().isValid());
    EXPECT_FALSE(QResource(":/translations/de").lastModified().isValid());
    EXPECT_FALSE(QResource(":/fonts/monospace").lastModified().isValid());
}

TEST(Resources, EmbeddedMonospaceFont)
{
    const QByteArray font = Read(":/fonts/monospace");
    ASSERT_EQ(font.size(), 87696);
    const QString digest = QCryptographicHash::hash(font, QCryptographicHash::Sha256).toHex();
    EXPECT_TRUE(digest.startsWith("92649d81")) << digest.toStdString();
    EXPECT_TRUE(digest.endsWith("8c83")) << digest.toStdString();

    GUIUtil::LoadFont(":/fonts/monospace");
    EXPECT_TRUE(QFontDatabase().families().contains("Roboto Mono"));
    EXPECT_TRUE(QFontDatabase().styles("Roboto Mono").contains("Bold"));
    const QFont embedded = GUIUtil::fixedPitchFont(true);
    EXPECT_EQ(embedded.family(), "Roboto Mono");
    // QFont::family() repeats the name asked for, while QFontInfo names the font really matched,
    // so this one notices a fallback.
    EXPECT_EQ(QFontInfo(embedded).family(), "Roboto Mono");
    EXPECT_TRUE(QFontInfo(embedded).fixedPitch());
    EXPECT_EQ(GUIUtil::fixedPitchFont(false), QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

// Each piece but the last ends in a blank; without it the last name of one piece and the first of
// the next would join, as "fi" and "fil" into "fifil".
const QStringList LOCALES = QString(
    "am ar az az@latin be bg bn br bs ca cmn cs cy da de de_AT de_CH el en eo es es_CL es_CO es_DO es_MX es_SV es_VE et eu fa fi "
    "fil fo fr fr_CM fr_LU ga ga_IE gd gl gl_ES gu ha hak he hi hr hu id is it ja ka kk kk@latin kl km kn ko ku ku_IQ ky la lb lt "
    "lv mg mi mk ml mn mr mr_IN ms mt my nb ne nl no pa pam pl pt pt_BR ro ru sc sd si sk sl sn so sq sr sr@ijekavianlatin "
    "sr@latin sv sw szl ta te th tk tl tr ug uk ur uz uz@Cyrl uz@Latn vi yo yue zh zh-Hans zh-Hant zh_CN zh_HK zh_TW zu").split(' ');

TEST(Resources, EveryCatalogueReadsBackWithItsLanguage)
{
    ASSERT_EQ(LOCALES.size(), 123);
    QStringList listed = QDir(":translations").entryList();
    // Both lists are sorted by the same rule, so the comparison finds missing, extra and doubled
    // names whatever order the directory gives.
    listed.sort(Qt::CaseInsensitive);
    QStringList expected = LOCALES;
    expected.sort(Qt::CaseInsensitive);
    EXPECT_EQ(listed, expected);

    // Every catalogue to a file, then lconvert on each from one shell: a fork of this large
    // process per file would cost more than the conversions.
    test_util::TempDir dir;
    const QString base = QString::fromStdString(dir.path().string());
    // Files are named by index, 0.qm to 122.qm, which keeps characters such as "@" out of the file
    // names and lets the second loop find the locale again.
    for (int i = 0; i < LOCALES.size(); ++i) {
        const QByteArray qm = Read(":/translations/" + LOCALES[i]);
        ASSERT_TRUE(qm.startsWith(QByteArray::fromHex("3cb86418caef9c95cd211cbf60a1bddd"))) << LOCALES[i].toStdString();
        // Leaving the loop body closes the file and writes out its buffer, before the shell reads
        // it.
        QFile out(QString("%1/%2.qm").arg(base).arg(i));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(qm);
    }
    QProcess shell;
    shell.setWorkingDirectory(base);
    // The argument after the script becomes $0, here the converter's path. The loop stops at the
    // first file that fails and turns 0.qm into 0.qm.ts.
    shell.start("/bin/sh", {"-c", "for f in *.qm; do \"$0\" -i \"$f\" -of ts -o \"$f.ts\" || exit 1; done", VK_LCONVERT});
    // False when the shell did not start or needed more than two minutes.
    ASSERT_TRUE(shell.waitForFinished(120000));
    ASSERT_EQ(shell.exitCode(), 0) << shell.readAllStandardError().toStdString();
    for (int i = 0; i < LOCALES.size(); ++i) {
        const QString ts = QString::fromUtf8(Read(QString("%1/%2.qm.ts").arg(base).arg(i)));
        EXPECT_TRUE(ts.contains(QString("language=\"%1\"").arg(LOCALES[i]))) << LOCALES[i].toStdString() << ": " << ts.toStdString();
    }
}

TEST(Resources, TerritoryCatalogueWinsOverTheLanguage)
{
    // As the loader does for -lang: the language's catalogue, then the territory's where one
    // exists (de_DE has none, pt_BR has its own).
    EXPECT_FALSE(QFile::exists(":/translations/de_DE"));
    EXPECT_TRUE(QFile::exists(":/translations/pt_BR"));
    const struct {
        QString locale;
        QString amount;
        QString unroutable;
        QString wallet;
    } cases[] = {
        {"de_DE", "Betrag", "Nicht routbar", "[Standard-Wallet]"},
        {"pt_BR", "Valor", "Unroutable", QString::fromUtf8("[carteira padr\xC3\xA3o]")},
        {"pt", "Quantia", "Unroutable", "[carteira predefinida]"},
        {"en", "Amount", "Unroutable", "[default wallet]"},
    };
    for (const auto& c : cases) {
        QTranslator language, territory;
        // The part before the underscore: "pt_BR" gives "pt", and "en" stays "en".
        const QString lang = c.locale.section('_', 0, 0);
        ASSERT_TRUE(language.load(":/translations/" + lang));
        QApplication::installTranslator(&language);
        // The second condition keeps a plain language such as "pt" from being installed twice.
        if (QFile::exists(":/translations/" + c.locale) && lang != c.locale) {
            ASSERT_TRUE(territory.load(":/translations/" + c.locale));
            // Qt asks the translator installed last first, so the territory's text wins and the
            // language's catalogue still answers where the territory has none.
            QApplication::installTranslator(&territory);
        }
        EXPECT_EQ(QObject::tr("Amount"), c.amount) << c.locale.toStdString();
        EXPECT_EQ(GUIUtil::NetworkToQString(NET_UNROUTABLE), c.unroutable) << c.locale.toStdString();
        EXPECT_EQ(GUIUtil::WalletDisplayName(QString()), c.wallet) << c.locale.toStdString();
        // Harmless where no territory was installed: Qt finds nothing to remove and returns false.
        QApplication::removeTranslator(&territory);
        QApplication::removeTranslator(&language);
    }
    // The source text is back, so no translator stays behind for later tests.
    EXPECT_EQ(QObject::tr("Amount"), "Amount");
}
} // namespace

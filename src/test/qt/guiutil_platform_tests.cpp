/*
 * Exercises the GUI helper functions on a real offscreen Qt desktop: file dialogs, opening the
 * configuration file, address fields, dust, fonts, clipboard, exceptions out of slots and start-up
 * logging. The file dialogs are answered by a choice queued before the call, and the document
 * opener is a recorder whose log the configuration tests read. Much of the state belongs to the
 * process: gArgs, the selected chain, the clipboard, the opener's log and the application's
 * exception records. Tests that depend on it therefore set it first, clear it, or measure from a
 * remembered position.
 */
#include <qt/guiutil.h>
#include <qt/qvalidatedlineedit.h>

#include <addresstype.h>
#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <pubkey.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/qt_test_env.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/check.h>

#include <QClipboard>
#include <QDir>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileSystemWatcher>
#include <QTimer>
#include <QFont>
#include <QProcess>
#include <QStandardItemModel>
#include <QTableView>
#include <QThread>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(FileDialogs, ExtractFirstSuffixFromFilter)
{
    // Only the first pattern counts, so "*.png *.jpg" gives png, and a compound suffix such as
    // tar.gz stays whole. A bare "*" has no dot and gives an empty suffix, as does text without a
    // pattern.
    const struct {
        QString filter;
        QString suffix;
    } cases[] = {
        {"Comma separated file (*.csv)", "csv"},
        {"Partially Signed Transaction (Binary) (*.psvt)", "psvt"},
        {"Images (*.png *.jpg)", "png"},
        {"Any (*.tar.gz)", "tar.gz"},
        {"All files (*)", ""},
        {"no pattern", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GUIUtil::ExtractFirstSuffixFromFilter(c.filter), c.suffix) << c.filter.toStdString();
}

TEST(FileDialogs, SaveAppendsTheChosenFiltersSuffix)
{
    test_util::TempDir dir;
    const QString base = QString::fromStdString(dir.path().string());
    // The loop chooses the second filter, so an implementation that took the suffix from the first
    // one would give txt and fail.
    const QString filters = "Text (*.txt);;Comma separated file (*.csv)";
    // A trailing dot is completed, not doubled, and a suffix the user typed wins over the
    // filter's: report.txt stays as it is while the reported suffix is still csv.
    const struct {
        QString typed;
        QString result;
    } cases[] = {
        {"report", "report.csv"},
        {"report.", "report.csv"},
        {"report.txt", "report.txt"},
        {"", ""}, // cancelled: no filter was chosen, and the suffix says so
    };
    for (const auto& c : cases) {
        qt_test::FillNextFileDialog("Comma separated file (*.csv)", c.typed.isEmpty() ? QString() : base + "/" + c.typed);
        // Starts with a value no case expects, so the cancelled case proves that the function
        // writes the suffix even when it returns no path.
        QString suffix = "unset";
        const QString got = GUIUtil::getSaveFileName(nullptr, "Export", base, filters, &suffix);
        EXPECT_EQ(got, c.result.isEmpty() ? QString() : QDir::toNativeSeparators(base + "/" + c.result)) << c.typed.toStdString();
        EXPECT_EQ(suffix, c.typed.isEmpty() ? "" : "csv");
    }
    // The suffix pointer is optional: with null the name is still completed from the filter.
    qt_test::FillNextFileDialog("Text (*.txt)", base + "/notes");
    EXPECT_EQ(GUIUtil::getSaveFileName(nullptr, "Export", base, filters, nullptr), base + "/notes.txt");

    std::ofstream(dir.path() / "in.psvt") << "x";
    QString suffix;
    qt_test::FillNextFileDialog("Transaction (*.psvt)", base + "/in.psvt");
    EXPECT_EQ(GUIUtil::getOpenFileName(nullptr, "Load", base, "Transaction (*.psvt)", &suffix), base + "/in.psvt");
    EXPECT_EQ(suffix, "psvt");
}

/** The configuration file path of gArgs, read as start-up reads it: the default name in the
 *  data directory. */
class ConfigFile : public ::testing::Test
{
protected:
    test_util::TempDir dir;
    // Points gArgs at datadir and reads its configuration. A missing file under the default name
    // is no error here; the read also settles the path that GetConfigFilePath returns.
    void UseDataDir(const fs::path& datadir)
    {
        // The manager caches the data directory it has resolved; without this, a path from an
        // earlier test could outlive the new -datadir.
        gArgs.ClearPathCache();
        gArgs.ForceSetArg("-datadir", datadir.string());
        std::string error;
        ASSERT_TRUE(gArgs.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)) << error;
        ASSERT_EQ(gArgs.GetConfigFilePath(), datadir / "vorlentkiv.conf");
    }
    // Runs before the member dir is destroyed, so gArgs does not keep a cached path into a
    // directory that is about to vanish.
    ~ConfigFile() override { gArgs.ClearPathCache(); }
    //! Waits for the next line of the recording opener, which runs detached.
    std::string NextOpenerLine()
    {
        const QString log = QString::fromStdString(qt_test::OpenerLog().string());
        // The watch is set before the size is compared: a line written between the two still
        // raises a signal for the loop, where the reverse order could miss it and wait for the
        // timeout.
        QFileSystemWatcher watcher({log});
        QEventLoop loop;
        QObject::connect(&watcher, &QFileSystemWatcher::fileChanged, &loop, &QEventLoop::quit);
        QTimer::singleShot(30000, &loop, &QEventLoop::quit); // a safety net, not a measure
        if (test_util::ReadText(qt_test::OpenerLog()).size() == m_seen) loop.exec();
        const std::string all = test_util::ReadText(qt_test::OpenerLog());
        // Takes everything past m_seen, newline included. After a timeout with nothing written
        // this is empty, and the caller's comparison fails.
        const std::string line = all.substr(m_seen);
        m_seen = all.size();
        return line;
    }
    // The log is shared by the whole process, so lines from earlier tests are skipped by starting
    // at its present length.
    void SetUp() override { m_seen = test_util::ReadText(qt_test::OpenerLog()).size(); }
    // Bytes of the opener's log already accounted for.
    size_t m_seen{0};
};

TEST_F(ConfigFile, MissingFileIsCreatedEmptyForTheOwnerAlone)
{
    const fs::path conf = dir.path() / "vorlentkiv.conf";
    UseDataDir(dir.path());
    // Reading the configuration must not create the file; otherwise the checks below would not be
    // about openVorlentConf.
    ASSERT_FALSE(fs::exists(conf));
    ASSERT_TRUE(GUIUtil::openVorlentConf(gArgs.GetConfigFilePath()));
    ASSERT_TRUE(fs::exists(conf));
    EXPECT_EQ(fs::file_size(conf), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    // The mask drops the file type bits; 0600 is read and write for the owner and nothing for
    // group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The offscreen desktop opens no documents: the opener on PATH got the path as one argument.
    EXPECT_EQ(NextOpenerLine(), conf.string() + "\n");
}

TEST_F(ConfigFile, ExistingFileKeepsItsBytes)
{
    const fs::path conf = dir.path() / "vorlentkiv.conf";
    const std::string bytes = "# mine\nrpcuser=alice\n";
    // The mode is then set explicitly, so the umask has no say. 0644 differs from the 0600 of a
    // newly created file, so any tightening of an existing file would show below.
    test_util::WriteText(conf, bytes);
    ::chmod(conf.c_str(), 0644);
    UseDataDir(dir.path());
    ASSERT_TRUE(GUIUtil::openVorlentConf(gArgs.GetConfigFilePath()));
    EXPECT_EQ(test_util::ReadText(conf), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(NextOpenerLine(), conf.string() + "\n");
}

TEST_F(ConfigFile, UnwritableTargetFails)
{
    // A regular file stands where the path needs a directory, so creation fails whatever the
    // user's permissions, even for root.
    test_util::WriteText(dir.path() / "plain", "x");
    const fs::path conf = dir.path() / "plain" / "vorlentkiv.conf";
    gArgs.ClearPathCache();
    gArgs.ForceSetArg("-datadir", dir.path().string());
    gArgs.ForceSetArg("-conf", conf.string());
    std::string error;
    EXPECT_FALSE(gArgs.ReadConfigFiles(error, /*ignore_invalid_keys=*/true)); // named, and not there
    // Puts the default name back, as the forced value would otherwise stay in gArgs for later
    // tests. The path checked next is still the one the failed read settled on.
    gArgs.ForceSetArg("-conf", "vorlentkiv.conf");
    ASSERT_EQ(gArgs.GetConfigFilePath(), conf);
    EXPECT_FALSE(GUIUtil::openVorlentConf(gArgs.GetConfigFilePath()));
    EXPECT_FALSE(fs::exists(conf));
    EXPECT_EQ(test_util::ReadText(qt_test::OpenerLog()).size(), m_seen);
}

// Runs the Python checksum model over the addresses and returns its non-empty output lines, in
// order. If the script fails to run, the list comes back short, so callers must check its size
// before indexing.
std::vector<std::string> Model(const QStringList& addresses)
{
    QStringList args{QString::fromUtf8(VK_SOURCE_DIR "/tools/bech32_checksum_model.py")};
    args += addresses;
    QProcess py;
    py.start(VK_PYTHON3, args);
    EXPECT_TRUE(py.waitForFinished(30000));
    std::vector<std::string> lines;
    for (const QString& line : QString::fromUtf8(py.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts)) lines.push_back(line.toStdString());
    return lines;
}

TEST(AddressWidget, ExampleAddressesFailTheirChecksumUnderEachChainsPrefix)
{
    const struct {
        ChainType chain;
        std::string hrp;
    } chains[] = {{ChainType::MAIN, "vk"}, {ChainType::TESTNET, "tt"}, {ChainType::SIGNET, "tt"}, {ChainType::TESTNET4, "tt"}, {ChainType::REGTEST, "vkrt"}};
    // Filled in the order of chains, so the same index serves both when the verdicts are compared.
    QStringList examples;
    for (const auto& c : chains) {
        SelectParams(c.chain);
        QWidget parent;
        // The parent owns the field and deletes it at the end of each round.
        auto* edit = new QValidatedLineEdit(&parent);
        GUIUtil::setupAddressWidget(edit, &parent);
        const QString prefix = "Enter a Vorlent-KIV address (e.g. ";
        const QString placeholder = edit->placeholderText();
        ASSERT_TRUE(placeholder.startsWith(prefix) && placeholder.endsWith(")")) << placeholder.toStdString();
        // Cuts the lead-in and the closing parenthesis, leaving the bare address.
        const QString example = placeholder.mid(prefix.size(), placeholder.size() - prefix.size() - 1);
        // Must run while this chain is selected: under another chain the prefix alone could make
        // the address invalid.
        EXPECT_FALSE(IsValidDestinationString(example.toStdString()));
        EXPECT_EQ(edit->font().family(), GUIUtil::fixedPitchFont().family());
        ASSERT_NE(edit->validator(), nullptr);
        examples << example;
    }
    // A real taproot address of our own encoder is the model's positive control.
    SelectParams(ChainType::MAIN);
    examples << QString::fromStdString(EncodeDestination(WitnessV1Taproot(XOnlyPubKey(std::vector<unsigned char>(32, 0x11)))));
    const auto verdicts = Model(examples);
    // Five examples and the control. The assertion stops the test before a short list is indexed.
    ASSERT_EQ(verdicts.size(), 6u);
    // The 59 characters after the separator are 1 for the witness version, 52 for 32 bytes in
    // groups of five bits (256 / 5, rounded up) and 6 of checksum. The longer vkrt prefix does not
    // change the count.
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(verdicts[i], chains[i].hrp + " 59 invalid") << examples[i].toStdString();
    EXPECT_EQ(verdicts[5], "vk 59 bech32m");
    // The three pinned examples share their data and differ after the prefix only in the last six
    // characters, because the checksum also covers the prefix.
    EXPECT_EQ(examples[0], "vk1p6my3utxpm6q6gk96tyveaz8udye9t0a8wl9hwynhmhxwgw3j94rqn90t78");
    EXPECT_EQ(examples[1], "tt1p6my3utxpm6q6gk96tyveaz8udye9t0a8wl9hwynhmhxwgw3j94rqnwa7mx");
    EXPECT_EQ(examples[4], "vkrt1p6my3utxpm6q6gk96tyveaz8udye9t0a8wl9hwynhmhxwgw3j94rqancc27");
}

TEST(Dust, AtTheThresholdOfTheNodesRate)
{
    qt_test::FakeNode node;
    const QString p2pkh = QString::fromStdString(EncodeDestination(PKHash(uint160(std::vector<unsigned char>(20, 0x01)))));
    const QString p2wpkh = QString::fromStdString(EncodeDestination(WitnessV0KeyHash(uint160(std::vector<unsigned char>(20, 0x02)))));
    // Output plus the input that spends it, in virtual bytes: 34 + 148 and 31 + 67.
    const struct {
        CAmount rate;
        QString address;
        // Size times rate per 1000 virtual bytes: 182 * 3000 / 1000 = 546, and 98 * 3000 / 1000 =
        // 294. The threshold itself is not dust; one unit less is.
        CAmount threshold;
    } cases[] = {{3000, p2pkh, 546}, {3000, p2wpkh, 294}, {5000, p2pkh, 910}, {1000, p2wpkh, 98}};
    for (const auto& c : cases) {
        // The rate is changed on the node, not passed in, so isDust has to ask the node on each
        // call.
        node.dust_relay_fee = CFeeRate(c.rate);
        EXPECT_FALSE(GUIUtil::isDust(node, c.address, c.threshold)) << c.rate << " " << c.address.toStdString();
        EXPECT_TRUE(GUIUtil::isDust(node, c.address, c.threshold - 1)) << c.rate << " " << c.address.toStdString();
    }
}

TEST(FontSize, LargestSizeThatFits)
{
    const QFont font("DejaVu Sans");
    EXPECT_EQ(GUIUtil::calculateIdealFontSize(10000, "fits", font, 4, 14), 14);
    // When even the minimum is too wide, the result is half a point below it, 4 - 0.5 = 3.5, which
    // a caller can tell from a size that fits.
    EXPECT_EQ(GUIUtil::calculateIdealFontSize(1, "never fits at all", font, 4, 14), 3.5);
    const qreal mid = GUIUtil::calculateIdealFontSize(120, "a wider line of text", font, 4, 14);
    EXPECT_LT(mid, 14);
    EXPECT_GE(mid, 4);
    QFont at = font;
    at.setPointSizeF(mid);
    // Fitting means strictly narrower than the width. Together with the check half a point higher,
    // this shows that no larger half-point step would have fitted.
    EXPECT_LT(GUIUtil::TextWidth(QFontMetrics(at), "a wider line of text"), 120);
    at.setPointSizeF(mid + 0.5);
    EXPECT_GE(GUIUtil::TextWidth(QFontMetrics(at), "a wider line of text"), 120);
}

TEST(Clipboard, EntryDataOfTheFirstSelectedRow)
{
    QStandardItemModel model(3, 2);
    for (int r = 0; r < 3; ++r) model.setItem(r, 1, new QStandardItem(QString("row%1").arg(r)));
    // An item that exists but holds empty text: hasEntryData must judge the content, not the
    // presence of an item.
    model.setItem(2, 0, new QStandardItem(""));
    QTableView view;
    view.setModel(&model);
    // A marker that shows whether a copy without a selection leaves the clipboard alone.
    GUIUtil::setClipboard("before");
    GUIUtil::copyEntryData(&view, 1);
    EXPECT_EQ(QApplication::clipboard()->text(), "before");
    EXPECT_TRUE(GUIUtil::getEntryData(&view, 1).isEmpty());
    EXPECT_TRUE(GUIUtil::getEntryData(nullptr, 1).isEmpty());
    view.selectRow(1);
    GUIUtil::copyEntryData(&view, 1);
    EXPECT_EQ(QApplication::clipboard()->text(), "row1");
    EXPECT_TRUE(GUIUtil::hasEntryData(&view, 1, Qt::DisplayRole));
    view.selectRow(2);
    EXPECT_FALSE(GUIUtil::hasEntryData(&view, 0, Qt::DisplayRole));
}

/** A sender with one signal and a receiver whose slots throw. */
class Sender : public QObject
{
    Q_OBJECT
Q_SIGNALS:
    void fire(int kind);
};

// The kind selects what escapes the slot: 0 a failed check, 1 a standard exception, 2 a plain int
// that only a catch-all handler can take. Any other value, such as 3, returns normally.
class Thrower : public QObject
{
    Q_OBJECT
public:
    int calls{0};
    void slot(int kind)
    {
        // Counted before the throw, so calls that end in an exception count too.
        ++calls;
        if (kind == 0) throw NonFatalCheckError("check failed here", "file.cpp", 7, "func");
        if (kind == 1) throw std::runtime_error("runaway text");
        if (kind == 2) throw 42;
    }
};

TEST(ExceptionSafeConnect, HandsEscapingExceptionsToTheApplication)
{
    LogCapture log;
    Sender sender;
    Thrower receiver;
    // A direct connection runs the slot in the emitting thread, so in the worker rounds the
    // exception arises off the GUI thread and has to be handed over to it.
    GUIUtil::ExceptionSafeConnect(&sender, &Sender::fire, &receiver, &Thrower::slot, Qt::DirectConnection);
    auto& app = qt_test::App();
    app.non_fatal.clear();
    app.runaway.clear();

    // Built from the same arguments as the thrown one, so its text matches without spelling out
    // the format here.
    const NonFatalCheckError expected_check("check failed here", "file.cpp", 7, "func");
    // On the GUI thread, then from a worker that waits for the GUI thread.
    for (const bool worker : {false, true}) {
        for (int kind = 0; kind < 4; ++kind) {
            if (!worker) {
                Q_EMIT sender.fire(kind);
                continue;
            }
            QThread* thread = QThread::create([&sender, kind] { Q_EMIT sender.fire(kind); });
            // The GUI thread must keep handling events while the worker waits for it; calling only
            // wait() here would leave both blocked.
            QEventLoop loop;
            // Connected before the start, so a worker that ends at once cannot finish unnoticed.
            QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
            thread->start();
            loop.exec();
            thread->wait();
            delete thread;
        }
    }
    // Four kinds on each of two threads.
    EXPECT_EQ(receiver.calls, 8);
    EXPECT_EQ(app.non_fatal, QStringList({expected_check.what(), expected_check.what()}));
    // Kinds 1 and 2, once per thread; an exception without a message gets the fixed text.
    EXPECT_EQ(app.runaway, QStringList({"runaway text", "Unknown failure occurred.", "runaway text", "Unknown failure occurred."}));
    const auto reports = log.Matching("Sender->Thrower");
    // Three throwing kinds on two threads; kind 3 logs nothing. The first three reports are those
    // of the GUI thread, in order of kind.
    ASSERT_EQ(reports.size(), 6u);
    EXPECT_NE(reports[0].find("EXCEPTION: "), std::string::npos);
    EXPECT_NE(reports[0].find("check failed here"), std::string::npos);
    EXPECT_NE(reports[1].find("runaway text"), std::string::npos);
    EXPECT_NE(reports[2].find("UNKNOWN EXCEPTION"), std::string::npos);
    // Later tests of the process read the application's records as theirs.
    app.non_fatal.clear();
    app.runaway.clear();
}

TEST(StartupLog, QtAndScreenLines)
{
    LogCapture log;
    GUIUtil::LogQtInfo();
    const auto qt = log.Matching("Qt ");
    ASSERT_FALSE(qt.empty());
    // Pins the test's surroundings as well: a shared Qt and the offscreen platform plugin.
    EXPECT_NE(qt[0].find(std::string("Qt ") + qVersion() + " (shared), plugin=offscreen"), std::string::npos) << qt[0];
    EXPECT_EQ(log.Matching("No static plugins.").size(), 1u);
    EXPECT_EQ(log.Matching("Style: ").size(), 1u);
    EXPECT_EQ(log.Matching("System: ").size(), 1u);
    const auto screens = log.Matching("Screen: ");
    ASSERT_EQ(screens.size(), size_t(QGuiApplication::screens().size()));
    EXPECT_NE(screens[0].find("pixel ratio=1.0"), std::string::npos) << screens[0];
}

TEST(Desktop, SmallHelpers)
{
    // On the GUI thread a blocking queued call would wait for itself, so the call must be direct.
    EXPECT_EQ(GUIUtil::blockingGUIThreadConnection(), Qt::DirectConnection);
    // Neither of the possible answers, so an unset result would show.
    Qt::ConnectionType from_worker = Qt::AutoConnection;
    QThread* t = QThread::create([&from_worker] { from_worker = GUIUtil::blockingGUIThreadConnection(); });
    t->start();
    // Blocking the GUI thread does no harm here, since the worker only asks for the connection
    // type and makes no call through it.
    t->wait();
    delete t;
    EXPECT_EQ(from_worker, Qt::BlockingQueuedConnection);
    EXPECT_FALSE(GUIUtil::GetStartOnSystemStartup());
    EXPECT_FALSE(GUIUtil::SetStartOnSystemStartup(true));
    // A non-ASCII letter in UTF-8 and a space must survive the conversion in both directions.
    EXPECT_EQ(GUIUtil::QStringToPath(QString::fromUtf8("/tmp/\xC3\xA4 b")), fs::path("/tmp/\xC3\xA4 b"));
    EXPECT_EQ(GUIUtil::PathToQString(fs::path("/tmp/\xC3\xA4 b")), QString::fromUtf8("/tmp/\xC3\xA4 b"));
    EXPECT_EQ(GUIUtil::getDefaultDataDirectory(), GUIUtil::PathToQString(GetDefaultDataDir()));
}
} // namespace

#include "guiutil_platform_tests.moc"

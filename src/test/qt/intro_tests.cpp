// The data-directory chooser: its free-space worker's answers for the kinds of place a user
// types, the free-space texts against the volume's space as Python reads it, the prune
// choice, and the first-run decision with its dialogs answered.
#include <qt/intro.h>

#include <chainparams.h>
#include <common/args.h>
#include <qt/guiutil.h>
#include <test/qt/util/app_child.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/qt_test_env.h>
#include <test/util/tempdir.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

#include <string>
#include <system_error>

#include <sched.h>
#include <sys/mount.h>

namespace {

QLabel* IntroLabel(Intro& intro, const char* name)
{
    return intro.findChild<QLabel*>(name);
}

QPushButton* IntroOk(QWidget& intro)
{
    return intro.findChild<QDialogButtonBox*>("buttonBox")->button(QDialogButtonBox::Ok);
}

//! Types the path and waits for the worker's answer to reach the form.
void IntroCheck(Intro& intro, const QString& path)
{
    auto* error = IntroLabel(intro, "errorMessage");
    error->setText("(waiting)");
    intro.setDataDirectory(path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return error->text() != "(waiting)"; }, 30000)) << path.toStdString();
}

//! Free bytes for the user on the volume of path, from Python's statvfs.
uint64_t IntroFreeBytes(const fs::path& path)
{
    QProcess p;
    p.start(VK_PYTHON3, {"-c", "import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_bavail*s.f_frsize)", GUIUtil::PathToQString(path)});
    EXPECT_TRUE(p.waitForFinished(30000));
    return p.readAllStandardOutput().trimmed().toULongLong();
}

/** Options of the chooser restored after each test. */
class IntroTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        gArgs.LockSettings([](common::Settings& s) {
            for (const char* name : {"prune", "datadir", "choosedatadir", "resetguisettings"}) {
                s.forced_values.erase(name);
            }
        });
        gArgs.ClearPathCache();
        QSettings settings;
        settings.remove("strDataDir");
        settings.remove("fReset");
    }
    test_util::TempDir m_dir;
};

TEST_F(IntroTest, CheckerAnswersForEachKindOfPlace)
{
    const fs::path file = m_dir.path() / "file";
    test_util::WriteText(file, "x");
    const QString dir_exists = "Directory already exists. Add <code>/name</code> if you intend to create a new directory here.";
    const struct {
        QString path;
        QString error_text;
        bool ok_enabled;
    } cases[] = {
        {GUIUtil::PathToQString(m_dir.path()), dir_exists, true},
        {GUIUtil::PathToQString(file), "Error: Path already exists, and is not a directory.", false},
        {GUIUtil::PathToQString(m_dir.path() / "a" / "b" / "c"), "A new data directory will be created.", true},
        {"nosuchrelativeplace", "Error: Cannot create data directory here.", false},
        {"", "Error: Cannot create data directory here.", false},
    };
    Intro intro(nullptr, 1, 1, IntroOptionsFromArgs(gArgs));
    for (const auto& c : cases) {
        IntroCheck(intro, c.path);
        EXPECT_EQ(IntroLabel(intro, "errorMessage")->text(), c.error_text) << c.path.toStdString();
        EXPECT_EQ(IntroOk(intro)->isEnabled(), c.ok_enabled) << c.path.toStdString();
        // The free space shows for usable places only.
        EXPECT_EQ(IntroLabel(intro, "freeSpace")->text().isEmpty(), !c.ok_enabled) << c.path.toStdString();
    }
}

TEST_F(IntroTest, FreeSpaceTextsAndTheUntouchedPruneBox)
{
    const fs::path place = m_dir.path() / "new" / "place";
    const int64_t free_gb = int64_t(IntroFreeBytes(m_dir.path()) / 1'000'000'000);
    if (free_gb < 30) GTEST_SKIP() << "the test volume has under 30 GB free";
    const struct {
        bool prune_given; // -prune=0: the box is off and fixed
        int64_t chain_gb;
        QString text; // after "<free> GB of space available"
        QString style;
        bool prune_ticked;
    } cases[] = {
        // Far more than needed: plain, and the box stays off.
        {false, 1, ".", "", false},
        // Under need + 10 GB the untouched box ticks itself, and the need becomes the
        // prune target's (2 GB) and the state's.
        {false, free_gb - 6, ".", "", true},
        // Less than 10 GB above the need: yellow.
        {true, free_gb - 6, QString(" (%1 GB needed for full chain).").arg(free_gb - 5), "QLabel { color: #999900 }", false},
        // Beyond the free space: red.
        {true, free_gb + 50, QString(" (of %1 GB needed).").arg(free_gb + 51), "QLabel { color: #800000 }", false},
    };
    for (const auto& c : cases) {
        if (c.prune_given) gArgs.ForceSetArg("-prune", "0");
        Intro intro(nullptr, c.chain_gb, 1, IntroOptionsFromArgs(gArgs));
        IntroCheck(intro, GUIUtil::PathToQString(place));
        const auto* free_label = IntroLabel(intro, "freeSpace");
        // Other writers on the volume may move its free space by a GB between two readings; the
        // margins of the cases are 5 GB and more, so only the figure shown is read back.
        const QString prefix = free_label->text().section(' ', 0, 0);
        EXPECT_LE(std::abs(prefix.toLongLong() - free_gb), 1) << free_label->text().toStdString();
        EXPECT_EQ(free_label->text(), prefix + " GB of space available" + c.text) << c.chain_gb;
        EXPECT_EQ(free_label->styleSheet(), c.style) << c.chain_gb;
        EXPECT_EQ(intro.findChild<QCheckBox*>("prune")->isChecked(), c.prune_ticked) << c.chain_gb;
        EXPECT_TRUE(IntroOk(intro)->isEnabled());
        gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("prune"); });
    }
}

TEST_F(IntroTest, PruneOptionAndChoice)
{
    const struct {
        const char* prune; // nullptr: not given
        bool ticked, enabled;
        int target_gb;
        int64_t choice_mib;
        QString suffix;
    } cases[] = {
        {nullptr, false, true, 2, 0, "(sufficient to restore backups 6 day(s) old)"},
        {"0", false, false, 2, 0, "(sufficient to restore backups 6 day(s) old)"},
        {"1", true, false, 2, 1907, "(sufficient to restore backups 6 day(s) old)"},
        {"550", true, false, 1, 953, "(sufficient to restore backups 3 day(s) old)"},
        {"5000", true, false, 6, 5722, "(sufficient to restore backups 18 day(s) old)"},
    };
    for (const auto& c : cases) {
        if (c.prune) gArgs.ForceSetArg("-prune", c.prune);
        Intro intro(nullptr, 100, 5, IntroOptionsFromArgs(gArgs));
        const auto* box = intro.findChild<QCheckBox*>("prune");
        EXPECT_EQ(box->isChecked(), c.ticked) << c.prune;
        EXPECT_EQ(box->isEnabled(), c.enabled) << c.prune;
        EXPECT_EQ(intro.findChild<QSpinBox*>("pruneGB")->value(), c.target_gb) << c.prune;
        EXPECT_EQ(intro.pruneChoiceMiB(), c.choice_mib) << c.prune;
        EXPECT_EQ(IntroLabel(intro, "lblPruneSuffix")->text(), c.suffix) << c.prune;
        const QString need = c.ticked ? QString("Approximately %1 GB of data will be stored in this directory.").arg(c.target_gb + 5)
                                      : QString("At least 105 GB of data will be stored in this directory, and it will grow over time.");
        EXPECT_EQ(IntroLabel(intro, "sizeWarningLabel")->text(),
                  "Vorlent-Kiv Zuve will download and store a copy of the Vorlent block chain. " + need + " The wallet will also be stored in this directory.")
            << c.prune;
        gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("prune"); });
    }
    // A target above the chain's size keeps the full need.
    Intro intro(nullptr, 1, 5, IntroOptionsFromArgs(gArgs));
    intro.findChild<QCheckBox*>("prune")->setChecked(true);
    EXPECT_EQ(IntroLabel(intro, "sizeWarningLabel")->text(),
              "Vorlent-Kiv Zuve will download and store a copy of the Vorlent block chain. At least 6 GB of data will be stored in this directory, and it will grow over time. The wallet will also be stored in this directory.");
}

TEST_F(IntroTest, ReadableAtItsDefaultSize)
{
    // A deep new place and a chain larger than the volume: the longest texts the form shows.
    const fs::path place = m_dir.path() / "a-person-with-a-long-name" / "Vorlent-Kiv Zuve data on the second disk" / "main";
    Intro intro(nullptr, 2'000'000, 5, IntroOptionsFromArgs(gArgs));
    intro.show();
    IntroCheck(intro, GUIUtil::PathToQString(place));
    QCoreApplication::processEvents();
    if (const char* dir = std::getenv("VK_GUI_SCREENSHOTS")) intro.grab().save(QString(dir) + "/intro.png");
    EXPECT_EQ(qt_test::UnreadableLabels(intro), QStringList{});
}

TEST_F(IntroTest, RememberedDirectoryWhoseStateCannotBeReadAsks)
{
    // A link to itself under the remembered path: asking whether it exists fails with ELOOP
    // (root reads through any permission, a loop it cannot).
    const fs::path loop = m_dir.path() / "loop";
    fs::create_symlink(loop, loop);
    const QString remembered = GUIUtil::PathToQString(loop / "data");
    std::error_code ec;
    (void)fs::exists(loop / "data", ec); // only the error it meets matters
    ASSERT_TRUE(ec) << "the loop reads as a plain answer";
    QSettings().setValue("strDataDir", remembered);
    QString shown_path;
    qt_test::OnNextModal([&](QWidget* modal) {
        auto* intro = qobject_cast<Intro*>(modal);
        ASSERT_TRUE(intro);
        shown_path = intro->chosenDirectory();
        intro->reject();
    });
    bool shown{false};
    int64_t prune_mib{-1};
    fs::path data_dir;
    EXPECT_FALSE(Intro::showIfNeeded(IntroOptionsFromArgs(gArgs), shown, prune_mib, data_dir));
    EXPECT_TRUE(shown);
    EXPECT_EQ(shown_path, remembered);
    EXPECT_EQ(prune_mib, -1);
}

// A small volume of known size: a tmpfs of 16,000,000,000 bytes (a whole number of pages) in a
// mount namespace of this child's own, so that nothing else sees it and it goes with the
// child. Reports, per case, the free-space text, its style and the prune box.
QT_APP_CHILD(IntroOnSmallVolume)
{
    const std::string place{args.at(0)};
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", place.c_str(), "tmpfs", 0, "size=16000000000") != 0) {
        qt_test::Report("volume", "none");
        return 0;
    }
    int argc{1};
    char name[] = "test_qt";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    const struct {
        const char* key;
        const char* prune; // nullptr: not given
        int64_t chain_gb, state_gb;
    } cases[] = {
        // An untouched box follows the space: 16 GB free is exactly the need (6) + 10, so it stays
        // off; one GB more of need ticks it.
        {"exact_headroom", nullptr, 5, 1},
        {"under_headroom", nullptr, 6, 1},
        // The box fixed off: the full need; 10 GB above it is plain, 9 yellow, beyond red.
        {"ten_above", "0", 5, 1},
        {"nine_above", "0", 6, 1},
        {"too_little", "0", 16, 1},
    };
    for (const auto& c : cases) {
        if (c.prune) gArgs.ForceSetArg("-prune", c.prune);
        Intro intro(nullptr, c.chain_gb, c.state_gb, IntroOptionsFromArgs(gArgs));
        auto* error = intro.findChild<QLabel*>("errorMessage");
        // Several levels below the volume's root: the space of the nearest existing ancestor.
        intro.setDataDirectory(QString::fromStdString(place + "/a/b/c"));
        if (!QTest::qWaitFor([&] { return !error->text().isEmpty(); }, 30000)) return 3;
        const auto* free_label = intro.findChild<QLabel*>("freeSpace");
        qt_test::Report(std::string(c.key) + "_check", error->text().toStdString());
        qt_test::Report(std::string(c.key) + "_text", free_label->text().toStdString());
        qt_test::Report(std::string(c.key) + "_style", free_label->styleSheet().toStdString());
        qt_test::Report(std::string(c.key) + "_prune", intro.findChild<QCheckBox*>("prune")->isChecked() ? "1" : "0");
        gArgs.LockSettings([](common::Settings& settings) { settings.forced_values.erase("prune"); });
    }
    return 0;
}

TEST(IntroFreeSpace, TextsOnAVolumeOfKnownSize)
{
    test_util::TempDir dir;
    const auto r = qt_test::RunAppChild("IntroOnSmallVolume", {fs::PathToString(dir.path())});
    ASSERT_TRUE(r.exited && r.status == 0) << r.status << r.out << r.err;
    if (r.Value("volume") == "none") GTEST_SKIP() << "no mount namespace (not root)";
    const std::string available = "16 GB of space available";
    const struct {
        const char* key;
        std::string text, style, prune;
    } cases[] = {
        {"exact_headroom", available + ".", "", "0"},
        {"under_headroom", available + ".", "", "1"},
        {"ten_above", available + ".", "", "0"},
        {"nine_above", available + " (7 GB needed for full chain).", "QLabel { color: #999900 }", "0"},
        {"too_little", available + " (of 17 GB needed).", "QLabel { color: #800000 }", "0"},
    };
    for (const auto& c : cases) {
        const std::string key{c.key};
        EXPECT_EQ(r.Value(key + "_check"), "A new data directory will be created.") << key;
        EXPECT_EQ(r.Value(key + "_text"), c.text) << key;
        EXPECT_EQ(r.Value(key + "_style"), c.style) << key;
        EXPECT_EQ(r.Value(key + "_prune"), c.prune) << key;
    }
}

TEST(IntroPrune, MiBRoundedUpToWholeGB)
{
    // 1 GB is 1,000,000,000 bytes and 1 MiB 1,048,576: 953 MiB is 999,292,928 bytes, 954 MiB
    // 1,000,341,504.
    const struct {
        int64_t mib, gb;
    } cases[] = {{0, 0}, {1, 1}, {953, 1}, {954, 2}, {550, 1}, {1907, 2}, {5000, 6}, {9536, 10}, {9537, 11}};
    for (const auto& c : cases) EXPECT_EQ(PruneMiBToGB(c.mib), c.gb) << c.mib;
}

TEST_F(IntroTest, FirstRunDecision)
{
    bool shown{true};
    int64_t prune_mib{-1};
    fs::path data_dir{"unchanged"};
    // A data directory given on the command line: no dialog, nothing stored.
    gArgs.ForceSetArg("-datadir", fs::PathToString(m_dir.path()));
    EXPECT_TRUE(Intro::showIfNeeded(IntroOptionsFromArgs(gArgs), shown, prune_mib, data_dir));
    EXPECT_FALSE(shown);
    EXPECT_EQ(prune_mib, -1);
    EXPECT_TRUE(data_dir.empty());
    EXPECT_FALSE(QSettings().contains("strDataDir"));
    gArgs.LockSettings([](common::Settings& s) { s.forced_values.erase("datadir"); });

    // The default directory does not exist in the fresh home: the dialog, cancelled.
    ASSERT_FALSE(fs::exists(GUIUtil::QStringToPath(GUIUtil::getDefaultDataDirectory())));
    qt_test::OnNextModal([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    EXPECT_FALSE(Intro::showIfNeeded(IntroOptionsFromArgs(gArgs), shown, prune_mib, data_dir));
    EXPECT_TRUE(shown);
    EXPECT_FALSE(QSettings().contains("strDataDir"));

    // A place under a file cannot be made: the error box, then the dialog again; then a
    // new directory, pruned to 2 GB.
    const fs::path file = m_dir.path() / "file";
    test_util::WriteText(file, "x");
    const QString blocked = GUIUtil::PathToQString(file / "sub");
    const QString chosen = GUIUtil::PathToQString(m_dir.path() / "chosen" / "data");
    QString error_text;
    // Each handler acts first and then waits for the next modal widget, so it never finds
    // the one it has just closed.
    qt_test::OnNextModal([&](QWidget* modal) {
        auto* intro = qobject_cast<Intro*>(modal);
        ASSERT_TRUE(intro);
        intro->setDataDirectory(blocked);
        ASSERT_TRUE(QTest::qWaitFor([&] { return IntroOk(*intro)->isEnabled(); }, 30000));
        IntroOk(*intro)->click();
        qt_test::OnNextModal([&](QWidget* box) {
            error_text = box->findChild<QLabel*>("qt_msgbox_label")->text();
            qobject_cast<QDialog*>(box)->accept();
            qt_test::OnNextModal([&](QWidget* again) {
                auto* intro2 = qobject_cast<Intro*>(again);
                ASSERT_TRUE(intro2);
                intro2->setDataDirectory(chosen);
                intro2->findChild<QCheckBox*>("prune")->setChecked(true);
                ASSERT_TRUE(QTest::qWaitFor([&] { return IntroOk(*intro2)->isEnabled(); }, 30000));
                IntroOk(*intro2)->click();
            });
        });
    });
    EXPECT_TRUE(Intro::showIfNeeded(IntroOptionsFromArgs(gArgs), shown, prune_mib, data_dir));
    EXPECT_EQ(error_text, "Error: Specified data directory \"" + blocked + "\" cannot be created.");
    EXPECT_TRUE(shown);
    EXPECT_EQ(prune_mib, 1907);
    EXPECT_TRUE(fs::is_directory(GUIUtil::QStringToPath(chosen) / "wallets"));
    EXPECT_EQ(QSettings().value("strDataDir").toString(), chosen);
    EXPECT_FALSE(QSettings().value("fReset").toBool());
    EXPECT_EQ(fs::PathToString(data_dir), chosen.toStdString());

    // Remembered and present: no dialog, unless a choice is asked for.
    data_dir.clear();
    EXPECT_TRUE(Intro::showIfNeeded(IntroOptionsFromArgs(gArgs), shown, prune_mib, data_dir));
    EXPECT_FALSE(shown);
    EXPECT_EQ(fs::PathToString(data_dir), chosen.toStdString());
    gArgs.ForceSetArg("-choosedatadir", "1");
    qt_test::OnNextModal([](QWidget* modal) { qobject_cast<QDialog*>(modal)->reject(); });
    EXPECT_FALSE(Intro::showIfNeeded(IntroOptionsFromArgs(gArgs), shown, prune_mib, data_dir));
    EXPECT_TRUE(shown);
}

} // namespace

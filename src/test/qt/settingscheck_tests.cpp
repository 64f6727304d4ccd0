/*
 * Checks the mending of a GUI settings file before Qt parses it: damaged values are dropped, the
 * file as it was goes to a backup, and the other settings load. A typical case writes raw bytes to
 * a store of its own, runs the check over it, then compares the file, the backup, the log and what
 * QSettings reads. One test takes Qt's own reader as the reference for what has to be dropped, and
 * another runs the built program over a damaged store. The application's names, the write fault
 * and the list of unsaved stores belong to the whole process, so the cases put them back before
 * the next one starts.
 */
#include <qt/settingscheck.h>

#include <qt/optionsmodel.h>
#include <qt/vorlentunits.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/qt_test_env.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>
#include <util/translation.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {
// A file that cannot be opened gives the same empty array as an empty file, so the tests ask
// QFile::exists where that difference matters.
QByteArray Bytes(const QString& path)
{
    QFile file{path};
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray{};
}

// Replaces the whole file. The data is on disk once this returns, because the QFile closes as it
// goes out of scope. A failed assertion leaves only this function, not the test that called it.
void Write(const QString& path, const QByteArray& data)
{
    QFile file{path};
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(file.write(data), data.size());
}

/** A settings store of its own under the GUI's organisation, the names as they were after. */
class OwnStore
{
public:
    // The initialisers save the old names before the body replaces them. A default QSettings finds
    // its file through these names, so the path can be asked for only after both are set. The
    // folder is made here because the tests write the file directly, and files left by an earlier
    // run are removed: an old backup would push the new one to another name.
    explicit OwnStore(const QString& application)
        : m_organization{QCoreApplication::organizationName()}, m_application{QCoreApplication::applicationName()}
    {
        QCoreApplication::setOrganizationName(QStringLiteral("VorlentKiv"));
        QCoreApplication::setApplicationName(application);
        path = QSettings().fileName();
        QDir().mkpath(QFileInfo(path).path());
        QFile::remove(path);
        QFile::remove(path + ".bak");
        QFile::remove(path + ".bak.2");
    }
    // Puts back the names only. The files stay on disk until a store of the same name is made
    // again.
    ~OwnStore()
    {
        QCoreApplication::setOrganizationName(m_organization);
        QCoreApplication::setApplicationName(m_application);
    }
    // The file that a default QSettings uses while this object lives.
    QString path;

private:
    QString m_organization;
    QString m_application;
};

// A file with other settings around the line a case puts in: every one of them is kept.
const QByteArray BEFORE{"[General]\nfMinimizeOnClose=true\n"};
// Ends inside the Peers section, so a line appended after it belongs to that section and not to
// General.
const QByteArray AFTER{"strThirdPartyTxUrls=https://explorer.invalid/tx/%s\nnCoinControlSortColumn=3\n[Peers]\nColumnWidth=120\n"};

TEST(SettingsCheck, DamagedValuesAreDroppedWithABackupAndTheOtherSettingsLoad)
{
    // The line is the damaged entry as it stands in the file, and the key is the name the log has
    // to give for it. The line goes in after BEFORE, so it is in the General section and its key
    // has no section prefix.
    const struct {
        const char* what;
        QByteArray line;
        const char* key;
    } cases[] = {
        // A type id that names Qt's polygon, whose reader asks for an impossible size.
        {"the reported file", R"(DisplayVorlentUnit=@Variant(\0\0\0\[Generax7f\0\0\0\fVorlentUnit\0\x9))", "DisplayVorlentUnit"},
        {"truncated name", R"(DisplayVorlentUnit=@Variant(\0\0\0\x7f\0\0\0\fVorlentU))", "DisplayVorlentUnit"},
        {"no unit byte", R"(DisplayVorlentUnit=@Variant(\0\0\0\x7f\0\0\0\fVorlentUnit\0))", "DisplayVorlentUnit"},
        {"a type the GUI does not stream", R"(DisplayVorlentUnit=@Variant(\0\0\0\x2\0\0\0\x1))", "DisplayVorlentUnit"},
        {"impossible name length", R"(DisplayVorlentUnit=@Variant(\0\0\0\x7f\xff\xff\xff\xf0VorlentUnit\0\x1))", "DisplayVorlentUnit"},
        {"impossible list length", R"(DisplayVorlentUnit=@Variant(\0\0\0\t\xff\xff\xff\xff))", "DisplayVorlentUnit"},
        {"unit byte 4", R"(DisplayVorlentUnit=@Variant(\0\0\0\x7f\0\0\0\fVorlentUnit\0\x4))", "DisplayVorlentUnit"},
        {"a date", R"(Seen=@DateTime(\0\0\0\x10\0\x25\x80\0\0\0\0\0\0\0\0\x1))", "Seen"},
        {"in a list", R"(Urls=a, @Variant(\0\0\0\x7f\0\0\0\fVorlentUnit\0\x4))", "Urls"},
    };
    int n{0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter gives each case an application name of its own, and so a file of its own,
        // such as the one ending in check1 for the first.
        OwnStore store{QStringLiteral("VorlentKiv-Qt-check%1").arg(++n)};
        const QByteArray original = BEFORE + c.line + "\n" + AFTER;
        Write(store.path, original);

        LogCapture log;
        // This call does the mending. It has to come after the damaged file is written and before
        // anything makes a QSettings on it, since Qt would then parse the damaged value itself.
        SelectSettingsStore(QCoreApplication::applicationName());
        const QString backup = store.path + ".bak";
        // Compared byte for byte: the damaged line goes with its line end, and nothing around it
        // is reordered or spelled anew, as a rewrite through QSettings could do.
        EXPECT_EQ(Bytes(store.path), BEFORE + AFTER);
        EXPECT_EQ(Bytes(backup), original);
        // One line for each dropped value, which names the file, the key and the backup, so that a
        // user can find the old value again.
        const auto lines = log.Matching("GUI settings file " + store.path.toStdString() + ": dropped the value of \"" + c.key + "\"");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("[warning] "), std::string::npos) << lines[0];
        EXPECT_TRUE(lines[0].ends_with(" kept as " + backup.toStdString() + "\n")) << lines[0];

        qt_test::FakeNode node;
        OptionsModel model{node, GuiOptions{}};
        bilingual_str error;
        ASSERT_TRUE(model.Init(error)) << error.original;
        EXPECT_TRUE(model.getMinimizeOnClose());
        EXPECT_EQ(model.getThirdPartyTxUrls(), "https://explorer.invalid/tx/%s");
        // No case leaves a unit in the file, so the model comes up with its default.
        EXPECT_EQ(model.getDisplayUnit(), VorlentUnit::VNT);
        EXPECT_EQ(QSettings().value("nCoinControlSortColumn").toInt(), 3);
        EXPECT_EQ(QSettings().value("Peers/ColumnWidth").toInt(), 120);
    }

    // Damaged again: the first backup stays, the second goes beside it; a key of another
    // section is named with its section.
    OwnStore store{QStringLiteral("VorlentKiv-Qt-check-again")};
    // Appended after the Peers section, hence the expected key Peers/State.
    const QByteArray damaged = BEFORE + AFTER + R"(State=@Variant(\0\0\0\t\xff\xff\xff\xff))" + "\n";
    // Takes the first backup name beforehand. The check must not overwrite it, as it may hold the
    // only copy of an earlier state.
    Write(store.path + ".bak", "the first\n");
    Write(store.path, damaged);
    const SettingsFileCheck check = CheckSettingsFile(store.path);
    EXPECT_EQ(check.dropped, (std::vector<DroppedSetting>{{"Peers/State", false}}));
    EXPECT_EQ(check.error, "");
    EXPECT_EQ(check.backup, store.path + ".bak.2");
    EXPECT_EQ(Bytes(store.path + ".bak"), "the first\n");
    EXPECT_EQ(Bytes(store.path + ".bak.2"), damaged);
    EXPECT_EQ(Bytes(store.path), BEFORE + AFTER);
}

TEST(SettingsCheck, WhatTheGuiWritesStaysAsItIs)
{
    // This test guards the other side: a check that drops too much would lose good settings at
    // each start.
    OwnStore store{QStringLiteral("VorlentKiv-Qt-written")};
    // No file: nothing made.
    EXPECT_TRUE(CheckSettingsFile(store.path).dropped.empty());
    EXPECT_FALSE(QFile::exists(store.path));

    // Every unit as Qt writes it, and the older name of the unit's type that stores hold.
    qt_test::FakeNode node;
    OptionsModel model{node, GuiOptions{}};
    bilingual_str error;
    ASSERT_TRUE(model.Init(error));
    for (const VorlentUnit unit : VorlentUnits::availableUnits()) {
        SCOPED_TRACE(int(unit));
        model.setDisplayUnit(QVariant::fromValue(unit));
        // QSettings may hold a change in memory for a while; the sync puts it in the file before
        // the bytes are read.
        QSettings{}.sync();
        const QByteArray written = Bytes(store.path);
        // Makes sure that Qt did write the streamed form. Without it the comparison below could
        // pass on a file that has no such value.
        ASSERT_TRUE(written.contains("DisplayVorlentUnit=@Variant(")) << written.toStdString();
        std::vector<DroppedSetting> dropped;
        EXPECT_EQ(DropDamagedValues(written, dropped), written);
        EXPECT_TRUE(dropped.empty());
        // Spelled as the file holds it, so the backslashes are doubled here. The last byte is the
        // unit: zero is written \0, and a unit of 1 is written \x1.
        const QByteArray older = "DisplayVorlentUnit=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\fVorlentUnit\\0" +
                                 QByteArray(int(unit) == 0 ? "\\0" : "\\x" + QByteArray::number(int(unit))) + ")\n";
        EXPECT_EQ(DropDamagedValues(older, dropped), older);
        EXPECT_TRUE(dropped.empty());
    }
    // With nothing dropped there is no backup, neither named in the result nor made on disk.
    EXPECT_EQ(CheckSettingsFile(store.path).backup, "");
    EXPECT_FALSE(QFile::exists(store.path + ".bak"));
}

// Each spelling of a value is dropped exactly when Qt's own reader streams it. The streamed
// bytes here are harmless ones: an int of 5, and a date as Qt writes it.
TEST(SettingsCheck, DropsWhatQtStreamsHoweverTheFileSpellsIt)
{
    // A raw string, so these are the escapes as the file spells them and not the bytes they stand
    // for.
    const QByteArray five{R"(\0\0\0\x2\0\0\0\x5)"};
    QByteArray date_line;
    {
        // The inner scope puts the application's names back before the cases, which open their
        // files by path.
        OwnStore store{QStringLiteral("VorlentKiv-Qt-date")};
        QSettings{}.setValue("k", QDateTime::fromSecsSinceEpoch(1'800'000'000, Qt::UTC));
        QSettings{}.sync();
        const QByteArray written = Bytes(store.path);
        // Cut from the key onwards, which leaves out the section header that Qt writes above it.
        date_line = written.mid(written.indexOf("k=@DateTime("));
        ASSERT_FALSE(date_line.isEmpty()) << written.toStdString();
    }
    // The table does not say whether a case is dropped; Qt's reader decides that below. The key is
    // the name to expect if it is. So spellings that Qt takes as plain text, or as a comment, can
    // stand beside those it streams.
    const struct {
        QByteArray file;
        const char* key;
    } cases[] = {
        {"k=@Variant(" + five + ")\n", "k"},
        {"k=\"@Variant(" + five + ")\"\n", "k"},
        {"k=\\x40Variant(" + five + ")\n", "k"},
        {"k=\\100Variant(" + five + ")\n", "k"},
        {"k=@Variant(" + five + ")   \n", "k"},
        {"k=@Variant(" + five + ") ;a note\n", "k"},
        {"k=@Variant(" + five + ")\\ \n", "k"},
        {"k=@Variant(" + five + ")\" \"\n", "k"},
        {"k=@Variant(\\0\\0\\0\\x2\\\n\\0\\0\\0\\x5)\n", "k"},
        {"k=a, @Variant(" + five + ")\n", "k"},
        {"k=\"a, @Variant(" + five + ")\"\n", "k"},
        {"k=@@Variant(" + five + ")\n", "k"},
        {"k=\\@Variant(" + five + ")\n", "k"},
        {"k=@Variant(" + five + ")x\n", "k"},
        {"k=@Variant(" + five + "\n", "k"},
        {";k=@Variant(" + five + ")\n", "k"},
        {"x=1;k=@Variant(" + five + ")\n", "k"},
        {"[s]\nk=@Variant(" + five + ")\n", "s/k"},
        {"[s\nk=@Variant(" + five + ")\n", "s/k"},
        // The mark is not part of the first line to Qt, but is part of its key.
        {"\xef\xbb\xbfk=@Variant(" + five + ")\n", "\\xef\\xbb\\xbfk"},
        {"\xef\xbb\xbfx=1\nk=\xef\xbb\xbf@Variant(" + five + ")\n", "k"},
        {"\xef\xbb\xbfx=1\nk=\xc3\xa9@Variant(" + five + ")\n", "k"},
        {"x=1\nk=\xef\xbb\xbf@Variant(" + five + ")\n", "k"},
        {date_line, "k"},
    };
    int n{0};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.toStdString());
        const test_util::TempDir dir;
        const QString path = QString::fromStdString((dir.path() / ("s" + std::to_string(++n) + ".ini")).string());
        Write(path, c.file);
        // What Qt's reader makes of the file: a value other than text came from its stream.
        bool streamed{false};
        const QSettings qt{path, QSettings::IniFormat};
        for (const QString& key : qt.allKeys()) {
            const QVariant value = qt.value(key);
            // A list with a streamed item comes back as a list of variants, while a list of text
            // only is a string list. Each item is looked at, so a list of "a" and the int 5 counts
            // as streamed because of its second item.
            const QVariantList items = value.userType() == QMetaType::QVariantList ? value.toList() : QVariantList{value};
            for (const QVariant& item : items) {
                if (item.userType() != QMetaType::QString && item.userType() != QMetaType::QStringList) streamed = true;
            }
        }
        std::vector<DroppedSetting> dropped;
        const QByteArray kept = DropDamagedValues(c.file, dropped);
        // Holds in both directions: a streamed value that is kept would reach Qt's stream reader,
        // and a text value that is dropped would be a setting lost for nothing.
        EXPECT_EQ(!dropped.empty(), streamed);
        if (streamed) {
            EXPECT_EQ(dropped, (std::vector<DroppedSetting>{{c.key, false}}));
        }
        // What stays is read by Qt as before, less the dropped key, and nothing in it is streamed.
        Write(path, kept);
        const QSettings after{path, QSettings::IniFormat};
        QStringList keys;
        for (const QString& key : qt.allKeys()) {
            const int type = qt.value(key).userType();
            // The same measure of text as above: a key with any other type of value must be gone
            // from the mended file.
            if (type == QMetaType::QString || type == QMetaType::QStringList) keys.append(key);
        }
        EXPECT_EQ(after.allKeys(), keys);
        for (const QString& key : after.allKeys()) EXPECT_EQ(after.value(key), qt.value(key)) << key.toStdString();
        std::vector<DroppedSetting> again;
        // A second pass over the result finds nothing, so removing one line does not uncover or
        // form another value to drop.
        DropDamagedValues(kept, again);
        EXPECT_TRUE(again.empty());
    }
}

// Files Qt's reader would misread, in a store that can be written and in stores that cannot:
// Qt never reads what the check drops, every other setting loads under its own name, and a
// store that cannot be written is left as it is, its changes kept until the process ends.
TEST(SettingsCheck, WritableOrNotQtReadsTheMendedFile)
{
    const QByteArray bom{"\xef\xbb\xbf"};
    const QByteArray variant{R"(DisplayVorlentUnit=@Variant(\0\0\0\[Generax7f\0\0\0\fVorlentUnit\0\x9))"};
    // Raw bytes as a damaged disk leaves them, one of them a quote.
    const QByteArray geometry{"MainWindowGeometry=@ByteArray(\x01\xd9\xd0\xcb\x03\"\x02\x7f\x10)"};
    const QByteArray rest{"fCoinControlFeatures=true\nstrDataDir=/srv/vk-data\nnCoinControlSortColumn=3\n[Peers]\nColumnWidth=120\n"};
    // In the order std::sort gives, where capitals come before small letters. No dropped key is
    // listed, so one that still loads makes the comparison fail.
    const QStringList keys{"Peers/ColumnWidth", "fCoinControlFeatures", "nCoinControlSortColumn", "strDataDir"};
    // The flag beside each dropped key is false for the streamed values and true for the lines
    // that are misread as text. A quote over two lines gives two entries, since each of the lines
    // is dropped under its own name.
    const struct {
        const char* what;
        QByteArray file;
        std::vector<DroppedSetting> dropped;
    } files[] = {
        {"a streamed value", "[General]\n" + variant + "\n" + rest, {{"DisplayVorlentUnit", false}}},
        {"a mark, then a streamed value", bom + variant + "\n" + rest, {{"\\xef\\xbb\\xbfDisplayVorlentUnit", false}}},
        {"a mark and blanks, then a streamed value", bom + "  " + variant + "\n" + rest, {{"\\xef\\xbb\\xbf  DisplayVorlentUnit", false}}},
        {"a garbage geometry", "[General]\n" + geometry + "\n" + rest, {{"MainWindowGeometry", true}}},
        {"a mark, then a garbage geometry", bom + geometry + "\n" + rest, {{"\\xef\\xbb\\xbfMainWindowGeometry", true}}},
        {"a quote over two lines", "[General]\nx=\"a\nb\"\n" + rest, {{"x", true}, {"b\"", true}}},
        {"a header with an open quote", "[General]\n[Pe\"ers]\n" + rest, {{"[Pe\"ers]", true}}},
    };
    // Makes a write fault: a path that starts with the prefix gets the cause, and any other path
    // an empty string, which lets the write through. The inner lambda copies both arguments
    // because it is called after this one has returned.
    const auto under = [](const QString& dir, const QString& cause) {
        return [=](const QString& path) { return path.startsWith(dir) ? cause : QString{}; };
    };
    // Each store is given by where its writes fail. The fault is built from the path, which is
    // known only once the case has its store. With a full volume only the backup's path fails, and
    // still the file must stay as it was: without a backup it is not replaced. In the last row the
    // backup is made and then the replacement fails, so the backup exists although the store
    // counts as unsaved.
    const struct {
        const char* what;
        std::function<std::function<QString(const QString&)>(const QString& path)> fault;
        bool backup;
    } stores[] = {
        {"writable", [](const QString&) { return std::function<QString(const QString&)>{}; }, true},
        {"folder read-only", [&](const QString& path) { return under(QFileInfo(path).path(), "Permission denied"); }, false},
        {"volume full", [&](const QString& path) { return under(path + ".bak", "No space left on device"); }, false},
        {"file not replaceable", [](const QString& path) { return std::function<QString(const QString&)>{[=](const QString& p) { return p == path ? QString{"Operation not permitted"} : QString{}; }}; }, true},
    };
    int n{0};
    for (const auto& file : files) {
        for (const auto& store_case : stores) {
            SCOPED_TRACE(std::string{file.what} + ", " + store_case.what);
            OwnStore store{QStringLiteral("VorlentKiv-Qt-mend%1").arg(++n)};
            Write(store.path, file.file);
            // An empty function means no fault, which is how the writable store is told from the
            // others.
            const bool writable = !store_case.fault(store.path);
            LogCapture log;
            // The fault is set only around the check, so that the reads and writes below meet no
            // fault.
            SetSettingsWriteFault(store_case.fault(store.path));
            SelectSettingsStore(QCoreApplication::applicationName());
            SetSettingsWriteFault({});

            // Reading any key parses the whole section: a damaged value read by Qt ends the test.
            QStringList read = QSettings().allKeys();
            std::sort(read.begin(), read.end());
            EXPECT_EQ(read, keys);
            EXPECT_TRUE(QSettings().value("fCoinControlFeatures").toBool());
            EXPECT_EQ(QSettings().value("strDataDir").toString(), "/srv/vk-data");
            for (const DroppedSetting& dropped : file.dropped) {
                // The log claims a drop only where the file was changed; otherwise it names the
                // value without that word.
                const std::string start = "GUI settings file " + store.path.toStdString() + (writable ? ": dropped the value of \"" : ": the value of \"") +
                                          dropped.key.toStdString() + "\"";
                EXPECT_EQ(log.Matching(start).size(), 1u) << start;
            }
            // The backup depends on its own write and not on that of the store, so it is looked at
            // for each store apart from whether it is writable.
            EXPECT_EQ(QFile::exists(store.path + ".bak"), store_case.backup);
            if (store_case.backup) EXPECT_EQ(Bytes(store.path + ".bak"), file.file);
            if (writable) {
                EXPECT_NE(Bytes(store.path), file.file);
                EXPECT_TRUE(UnsavedSettingsFiles().isEmpty());
                // With nothing unsaved there is no box to show, and the call gives null.
                EXPECT_EQ(ShowUnsavedSettingsBox(nullptr), nullptr);
            } else {
                EXPECT_EQ(UnsavedSettingsFiles().size(), 1);
                EXPECT_TRUE(UnsavedSettingsFiles().value(0).startsWith(store.path + ": ")) << UnsavedSettingsFiles().value(0).toStdString();
                EXPECT_EQ(log.Matching("GUI settings file " + store.path.toStdString() + ": this process reads it without those values").size(), 1u);
                QMessageBox* box = ShowUnsavedSettingsBox(nullptr);
                ASSERT_NE(box, nullptr);
                EXPECT_TRUE(box->isVisible());
                EXPECT_EQ(box->text(), "Your settings could not be saved.");
                EXPECT_TRUE(box->detailedText().contains(store.path));
                // The box was made without a parent, so the test deletes it.
                delete box;
                // A change holds for this process, and the file stays as it was.
                QSettings{}.setValue("fMinimizeOnClose", true);
                // The fault is already lifted, so a write to the real file would go through here.
                // The unchanged bytes below show that the change went somewhere else.
                QSettings{}.sync();
                EXPECT_TRUE(QSettings().value("fMinimizeOnClose").toBool());
                EXPECT_EQ(Bytes(store.path), file.file);
            }
            // The next start over the same store reads the file as this one left it, the same way.
            ResetSettingsStores();
            SetSettingsWriteFault(store_case.fault(store.path));
            SelectSettingsStore(QCoreApplication::applicationName());
            SetSettingsWriteFault({});
            read = QSettings().allKeys();
            std::sort(read.begin(), read.end());
            EXPECT_EQ(read, keys);
            EXPECT_EQ(UnsavedSettingsFiles().isEmpty(), writable);
            // Leaves no store of this case behind, or the next case would find it among the
            // unsaved ones.
            ResetSettingsStores();
        }
    }
}

// The program itself, over its main store damaged as reported: it mends the store at its first
// read (a version query, which ends right after it) and ends normally.
TEST(SettingsCheck, TheProgramMendsItsStoreAndRuns)
{
    const test_util::TempDir home;
    const QString dir = QString::fromStdString((home.path() / "config" / "VorlentKiv").string());
    ASSERT_TRUE(QDir().mkpath(dir));
    // The path has to match what the program works out from the environment set below: the config
    // folder, then the organisation, then the application.
    const QString file = dir + "/Vorlent-Kiv-Qt.conf";
    const QByteArray damaged = "[General]\nlanguage=de\n" R"(DisplayVorlentUnit=@Variant(\0\0\0\[Generax7f\0\0\0\fVorlentUnit\0\x9))" "\n";
    Write(file, damaged);
    QProcess gui;
    // Starts from the system's environment, which the program may need to run at all, and moves
    // only the home and config folders, so the settings of the user who runs the tests are not
    // touched.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", QString::fromStdString(home.path().string()));
    env.insert("XDG_CONFIG_HOME", QString::fromStdString((home.path() / "config").string()));
    gui.setProcessEnvironment(env);
    gui.start(VK_GUI_BINARY, {"-version"});
    // Waits up to a minute. A program that hangs fails here and not in the checks of its output.
    ASSERT_TRUE(gui.waitForFinished(60'000));
    // Asked apart from the exit code, which means something only if the program did not crash.
    EXPECT_EQ(gui.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(gui.exitCode(), 0);
    EXPECT_TRUE(gui.readAllStandardOutput().startsWith("Vorlent-Kiv Zuve version v"));
    EXPECT_EQ(Bytes(file), "[General]\nlanguage=de\n");
    EXPECT_EQ(Bytes(file + ".bak"), damaged);
}
} // namespace

// The help window in both modes (its printed text against the GUI binary's and the daemon's
// own -help and -version output, its options table, the licence links) and the shutdown window
// that the user cannot close.
#include <qt/utilitydialog.h>

#include <clientversion.h>
#include <common/args.h>
#include <qt/vorlentgui.h>
#include <test/qt/util/label_fit.h>
#include <test/qt/util/main_window_fixture.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <QCloseEvent>
#include <QAction>
#include <QDialogButtonBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextFrame>
#include <QTextTable>

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

using namespace qt_test;

namespace {
const QString UD_VERSION{"Vorlent-Kiv Zuve version " + QString::fromStdString(FormatFullVersion())};
const QString UD_HEADER{"Usage: vorlentkiv-qt [command-line options] [URI]\n\nOptional URI is a Vorlent address in VIP21 URI format.\n"};

//! Standard output and exit status of a program of this build run with one argument.
std::pair<std::string, int> UdRun(const char* binary, const char* arg)
{
    FILE* pipe = ::popen((std::string{binary} + " " + arg + " 2>/dev/null").c_str(), "r");
    if (!pipe) return {"", -1};
    std::string out;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof(buf), pipe)) > 0) out.append(buf, got);
    const int status = ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

//! The text without the option group of that heading: the heading and every line up to the
//! next heading (a line that starts with neither a blank nor a line end).
std::string UdWithoutGroup(const std::string& help, const std::string& heading)
{
    const size_t start = help.find(heading + "\n");
    if (start == std::string::npos) return help;
    size_t end = help.find('\n', start) + 1;
    while (end < help.size() && (help[end] == ' ' || help[end] == '\n')) end = help.find('\n', end) + 1;
    return help.substr(0, start) + help.substr(std::min(end, help.size()));
}

//! The words of a text, as one line.
std::string UdWords(const std::string& text)
{
    return QString::fromStdString(text).simplified().toStdString();
}

//! (cell 0, cell 1) of every row of every table that follows a bold heading, by heading.
std::vector<std::pair<QString, std::vector<std::pair<QString, QString>>>> UdTables(QTextDocument& doc)
{
    std::vector<std::pair<QString, std::vector<std::pair<QString, QString>>>> groups;
    for (QTextFrame::iterator it = doc.rootFrame()->begin(); !it.atEnd(); ++it) {
        if (QTextFrame* frame = it.currentFrame()) {
            auto* table = qobject_cast<QTextTable*>(frame);
            if (!table || groups.empty()) continue;
            for (int r = 0; r < table->rows(); ++r) {
                auto cell = [&](int c) {
                    QTextCursor a = table->cellAt(r, c).firstCursorPosition();
                    a.setPosition(table->cellAt(r, c).lastCursorPosition().position(), QTextCursor::KeepAnchor);
                    return a.selectedText();
                };
                groups.back().second.emplace_back(cell(0), cell(1));
            }
        } else {
            const QTextBlock block = it.currentBlock();
            if (!block.text().isEmpty() && block.begin().fragment().charFormat().fontWeight() == QFont::Bold) {
                groups.emplace_back(block.text(), std::vector<std::pair<QString, QString>>{});
            }
        }
    }
    return groups;
}
} // namespace

TEST(HelpMessageDialog, GuiHelpAndVersionAgainstTheDaemonsOwn)
{
    const auto [gui_help, gui_help_status] = UdRun(VK_GUI_BINARY, "-help");
    const auto [node_help, node_help_status] = UdRun(VK_VORLENTD, "-help");
    ASSERT_EQ(gui_help_status, 0);
    ASSERT_EQ(node_help_status, 0);
    // The GUI: its version line, the usage header, then the option table.
    const std::string gui_head = (UD_VERSION + "\n\n" + UD_HEADER + "\n").toStdString();
    ASSERT_EQ(gui_help.substr(0, gui_head.size()), gui_head);
    const std::string gui_options = gui_help.substr(gui_head.size());
    // The daemon: its own usage line, then its option table.
    const std::string node_usage = "Usage:  vorlentd [options]                     Start Vorlent-Kiv Zuve\n\n";
    const size_t table_at = node_help.find(node_usage);
    ASSERT_NE(table_at, std::string::npos) << node_help.substr(0, 200);
    const std::string node_options = node_help.substr(table_at + node_usage.size());
    ASSERT_GT(node_options.size(), 1000u);
    // The node's part is the daemon's table; the GUI only adds its own group.
    EXPECT_NE(gui_options.find("UI Options:\n"), std::string::npos);
    EXPECT_EQ(UdWithoutGroup(gui_options, "UI Options:"), node_options);
    EXPECT_NE(gui_options.find("  -splash"), std::string::npos);

    // -version: the version line and the licence, wrapped to 79 columns; the daemon's licence
    // has the same words.
    const auto [gui_version, gui_version_status] = UdRun(VK_GUI_BINARY, "-version");
    const auto [node_version, node_version_status] = UdRun(VK_VORLENTD, "-version");
    ASSERT_EQ(gui_version_status, 0);
    ASSERT_EQ(node_version_status, 0);
    EXPECT_EQ(gui_version, (UD_VERSION + "\n").toStdString() + FormatParagraph(LicenseInfo()));
    const size_t gui_licence_at = gui_version.find('\n') + 1;
    const size_t node_licence_at = node_version.find("\n\n") + 2;
    EXPECT_EQ(UdWords(gui_version.substr(gui_licence_at)), UdWords(node_version.substr(node_licence_at)));
    for (const std::string& line : SplitString(gui_version.substr(gui_licence_at), '\n')) EXPECT_LE(line.size(), 79u) << line;
}

TEST(HelpMessageDialog, OptionsModeTableAndPrintedText)
{
    // Options of this test's own, under a heading no other test uses.
    const std::string long_help =
        "A description long enough to be wrapped over several lines of the table, so that the window must join "
        "them into a single cell again with one space after each line";
    if (!gArgs.GetArgFlags("-udfirst")) {
        gArgs.AddArg("-udfirst=<n>", long_help, ArgsManager::ANY_VALUE, OptionsCategory::REGISTER_COMMAND_LIST);
        gArgs.AddArg("-udsecond", "Short", ArgsManager::ANY_VALUE, OptionsCategory::REGISTER_COMMAND_LIST);
    }
    HelpMessageDialog dialog(nullptr, false, gArgs.GetHelpMessage());
    EXPECT_EQ(dialog.windowTitle(), "Command-line options");
    EXPECT_EQ(dialog.printText(), UD_VERSION + "\n\n" + UD_HEADER + "\n" + QString::fromStdString(gArgs.GetHelpMessage()));
    EXPECT_TRUE(dialog.form()->scrollArea->isHidden());
    EXPECT_TRUE(dialog.form()->aboutLogo->isHidden());
    EXPECT_FALSE(dialog.form()->helpMessage->isHidden());
    EXPECT_TRUE(dialog.form()->helpMessage->isReadOnly());
    EXPECT_EQ(dialog.form()->helpMessage->textCursor().position(), 0);

    QTextDocument& doc = *dialog.form()->helpMessage->document();
    EXPECT_EQ(doc.firstBlock().text(), UD_VERSION);
    const auto groups = UdTables(doc);
    const auto group = std::find_if(groups.begin(), groups.end(), [](const auto& g) { return g.first == "Register Commands:"; });
    ASSERT_NE(group, groups.end());
    // The table's first row stays empty (each option appends its own row), then one row per
    // option, its description lines joined.
    const std::vector<std::pair<QString, QString>> expected{
        {"", ""},
        {"-udfirst=<n>", QString::fromStdString(long_help) + " "},
        {"-udsecond", "Short "},
    };
    ASSERT_GE(group->second.size(), expected.size());
    EXPECT_EQ(std::vector(group->second.begin(), group->second.begin() + expected.size()), expected);
    // The options text wraps the long description: the joining above was needed.
    EXPECT_EQ(gArgs.GetHelpMessage().find(long_help), std::string::npos);

    dialog.resize(780, 400);
    dialog.show();
    Screenshot(dialog, "helpwindow");
}

TEST(HelpMessageDialog, AboutModeLinksEveryBracketedAddress)
{
    HelpMessageDialog dialog(nullptr, true);
    EXPECT_EQ(dialog.windowTitle(), "About Vorlent-Kiv Zuve");
    EXPECT_TRUE(dialog.form()->helpMessage->isHidden());
    EXPECT_FALSE(dialog.form()->aboutLogo->isHidden());
    EXPECT_EQ(dialog.form()->scrollArea->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    const std::string licence = LicenseInfo();
    EXPECT_EQ(dialog.printText(), UD_VERSION + "\n" + QString::fromStdString(FormatParagraph(licence)));

    const QLabel& about = *dialog.form()->aboutMessage;
    EXPECT_EQ(about.textFormat(), Qt::RichText);
    EXPECT_TRUE(about.wordWrap());
    EXPECT_TRUE(about.openExternalLinks());
    // Each address between angle brackets became one link of its own text.
    std::vector<QString> addresses;
    for (size_t at = licence.find('<'); at != std::string::npos; at = licence.find('<', at + 1)) {
        addresses.push_back(QString::fromStdString(licence.substr(at + 1, licence.find('>', at) - at - 1)));
    }
    ASSERT_FALSE(addresses.empty());
    std::vector<QString> links;
    QRegularExpression link{"<a href=\"([^\"]*)\">([^<]*)</a>"};
    for (auto m = link.globalMatch(about.text()); m.hasNext();) {
        const auto match = m.next();
        EXPECT_EQ(match.captured(1), match.captured(2));
        links.push_back(match.captured(1));
    }
    EXPECT_EQ(links, addresses);
    EXPECT_TRUE(about.text().startsWith(UD_VERSION + "<br><br>"));
    EXPECT_EQ(about.text().count("<br>"), 2 + QString::fromStdString(licence).count('\n'));
    dialog.show();
    QCoreApplication::processEvents();
    Screenshot(dialog, "aboutwindow");
    EXPECT_EQ(UnreadableLabels(dialog), QStringList{});
    // At its least size the text still shows five whole lines.
    dialog.resize(1, 1);
    QCoreApplication::processEvents();
    const QWidget& view{*dialog.form()->scrollArea->viewport()};
    const int top{about.mapTo(&view, QPoint(0, 0)).y()};
    EXPECT_GE(view.height() - top, 5 * about.fontMetrics().lineSpacing()) << view.height() << " px from " << top;
}

TEST(MainWindowHelp, TheActionsShowTheHelpAndTheAboutWindow)
{
    MwFixture f;
    VorlentGUI& w = f.Build();
    w.show();
    w.action("showHelpMessageAction")->trigger();
    EXPECT_TRUE(w.helpMessageWidget()->isVisible());
    EXPECT_EQ(w.helpMessageWidget()->windowTitle(), "Command-line options");
    w.helpMessageWidget()->form()->okButton->button(QDialogButtonBox::Ok)->click();
    EXPECT_FALSE(w.helpMessageWidget()->isVisible());

    // About needs the client model; then each use opens a new window of its own.
    w.action("aboutAction")->trigger();
    EXPECT_EQ(w.findChildren<HelpMessageDialog*>().size(), 1);
    f.Attach(0);
    w.action("aboutAction")->trigger();
    const auto dialogs = w.findChildren<HelpMessageDialog*>();
    ASSERT_EQ(dialogs.size(), 2);
    HelpMessageDialog* about = dialogs.back() == w.helpMessageWidget() ? dialogs.front() : dialogs.back();
    EXPECT_EQ(about->windowTitle(), "About Vorlent-Kiv Zuve");
    EXPECT_TRUE(about->isVisible());
    EXPECT_TRUE(about->isModal());
    about->close();
}

TEST(ShutdownWindow, CentredOnTheMainWindowAndNotClosable)
{
    QMainWindow main;
    main.setWindowTitle("(VKIV) Vorlent-Kiv Zuve");
    main.setGeometry(100, 80, 800, 600);
    main.show();
    std::unique_ptr<QWidget> window{ShutdownWindow::showShutdownWindow(&main)};
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->parent(), nullptr);
    EXPECT_EQ(window->windowTitle(), main.windowTitle());
    const QPoint centre = main.mapToGlobal(main.rect().center());
    // Centred with the size it is shown in.
    EXPECT_EQ(window->pos(), QPoint(centre.x() - window->width() / 2, centre.y() - window->height() / 2));
    EXPECT_LT(window->width(), main.width());
    auto* label = window->findChild<QLabel*>();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textFormat(), Qt::RichText);
    EXPECT_EQ(label->text(), "Vorlent-Kiv Zuve is shutting down" + QString(QChar(0x2026)) +
                                 "<br /><br />Do not shut down the computer until this window disappears.");

    // Neither a close call (the close shortcut's slot) nor the window manager's close event.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    QCloseEvent event;
    QApplication::sendEvent(window.get(), &event);
    EXPECT_FALSE(event.isAccepted());
    EXPECT_TRUE(window->isVisible());
    Screenshot(*window, "shutdownwindow");
}

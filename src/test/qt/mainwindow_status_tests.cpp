// The main window's status bar: connections, proxy, wallet state, the synchronisation label,
// bar, spinner and tool tip, App Nap, and the unit control, over a fake node whose peers,
// tips and block source the test sets.
#include <qt/vorlentgui.h>

#include <chainparams.h>
#include <netbase.h>
#include <qt/guiutil.h>
#include <qt/modaloverlay.h>
#include <qt/optionsdialog.h>
#include <qt/overviewpage.h>
#include <qt/platform/desktop.h>
#include <qt/rpcconsole.h>
#include <qt/vorlentunits.h>
#include <qt/walletframe.h>
#include <qt/walletview.h>
#include <test/qt/util/main_window_fixture.h>

#include <QAction>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QStatusTipEvent>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qt_test;

namespace {
// The three values are made from bare numbers, so they depend on the order of the enumerators. A
// reordered enum would still compile and make the tests send other states.
constexpr SynchronizationState MWS_REINDEX{0};
constexpr SynchronizationState MWS_DOWNLOAD{1};
constexpr SynchronizationState MWS_POST_INIT{2};

//! The 16 x 16 picture a themed label shows for the icon of that name.
QImage MwsIcon(const PlatformStyle& style, const QString& name)
{
    // The icon is rendered to a plain image because the tests compare pictures with QImage
    // equality. Colour and size both count, so a label showing its icon at another size than 16 x
    // 16 would fail every such check.
    return style.SingleColorIcon(name).pixmap(16, 16).toImage();
}

// Replaces the fake node's whole peer list, so an earlier row leaves nothing behind. A count of 3
// gives an outbound, an inbound and an outbound peer. The window is not told: the caller follows
// with setNumConnections or setNumBlocks.
void MwsSetPeers(FakeNode& node, int count)
{
    node.peers.clear();
    for (int i = 0; i < count; ++i) {
        CNodeStats stats;
        stats.m_inbound = i % 2 == 1; // both directions count
        node.peers.emplace_back(stats, false, CNodeStateStats{});
    }
}

//! A picture that is not all one colour: something is drawn.
bool MwsDrawn(const QImage& image)
{
    // A null image has no pixel to read, and a label without a picture counts as not drawn.
    if (image.isNull()) return false;
    // The top left pixel is the reference, and one pixel that differs from it is enough. A wholly
    // transparent picture therefore gives false just like a solid one.
    const QRgb first = image.pixel(0, 0);
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (image.pixel(x, y) != first) return true;
        }
    }
    return false;
}

// Read from the active chain, so that ages written as multiples of it stay right if the chain's
// block interval changes. Both callers use it before they build their fixture, so the chain must
// be selected by then.
int64_t MwsSpacing()
{
    return Params().GetConsensus().target_spacing;
}
} // namespace

TEST(MainWindowStatus, ConnectionIconsTipsAndTheNetworkMenu)
{
    // One state of the node with the picture and tip expected for it. The rows pin the steps of
    // the icon: 0 peers, 1 to 3, then 4, 7, and 10 or more.
    struct Row {
        int peers;
        bool active;
        QString icon;
        QString tip;
    };
    // Shared end of every tip, the disabled one included. It closes the nobr tag that each row's
    // text opens.
    const QString click{"<br>Click for more actions.</nobr>"};
    const std::vector<Row> rows{
        {0, true, ":/icons/connect_0", "<nobr>0 active connection(s) to Vorlent network." + click},
        {1, true, ":/icons/connect_1", "<nobr>1 active connection(s) to Vorlent network." + click},
        {3, true, ":/icons/connect_1", "<nobr>3 active connection(s) to Vorlent network." + click},
        {4, true, ":/icons/connect_2", "<nobr>4 active connection(s) to Vorlent network." + click},
        {7, true, ":/icons/connect_3", "<nobr>7 active connection(s) to Vorlent network." + click},
        {10, true, ":/icons/connect_4", "<nobr>10 active connection(s) to Vorlent network." + click},
        {12, true, ":/icons/connect_4", "<nobr>12 active connection(s) to Vorlent network." + click},
        {10, false, ":/icons/network_disabled", "<nobr>Network activity disabled." + click},
    };
    MwFixture f;
    VorlentGUI& w = f.Build();
    // Before the model there is nothing to show.
    EXPECT_TRUE(GUIUtil::GetImage(w.connectionsControl()).isNull());
    // The argument equals the number of wallets the test put in the loader: 0 here, 1 in the tests
    // that call AddLoaded once first.
    f.Attach(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tip.toStdString());
        // Peers and network flag are set on the node before setNumConnections makes the window
        // refresh. The last row still passes 10 connections but expects the disabled icon and tip,
        // so the flag must win over the count.
        MwsSetPeers(f.node, row.peers);
        f.node.network_active = row.active;
        w.setNumConnections(row.peers);
        EXPECT_EQ(w.connectionsControl()->toolTip(), row.tip);
        const QImage shown = GUIUtil::GetImage(w.connectionsControl());
        EXPECT_TRUE(MwsDrawn(shown));
        EXPECT_EQ(shown, MwsIcon(*f.style, row.icon));
    }
    // The icons of the rows differ from one another.
    EXPECT_NE(MwsIcon(*f.style, ":/icons/connect_0"), MwsIcon(*f.style, ":/icons/connect_4"));

    // The network menu offers the opposite of the state it was built for, and the node's
    // notification rebuilds it.
    f.node.network_active = true;
    // The last row left the network disabled. Without this call the menu would still be the one
    // built for that state and would offer to enable it.
    w.setNetworkActive(true);
    // The menu object is the same one throughout, but its actions are asked for afresh at each
    // use, since a rebuild may replace them. Do not keep a QAction pointer across a change of the
    // network state.
    QMenu* menu = w.networkContextMenu();
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), "Show Peers tab");
    EXPECT_EQ(menu->actions()[1]->text(), "Disable network activity");
    // The node's flag changes within the trigger, so it can be checked at once. The new menu text
    // comes by way of the node's notification and has to be waited for.
    menu->actions()[1]->trigger();
    EXPECT_FALSE(f.node.network_active);
    // The size is tested before the index, so the condition stays valid if it is evaluated while
    // the menu is being refilled.
    EXPECT_TRUE(RunUntil([&] { return menu->actions().size() == 2 && menu->actions()[1]->text() == "Enable network activity"; }));
    EXPECT_EQ(w.connectionsControl()->toolTip(), "<nobr>Network activity disabled." + click);
    menu->actions()[1]->trigger();
    EXPECT_TRUE(f.node.network_active);
    menu->actions()[0]->trigger();
    EXPECT_TRUE(w.rpcConsoleWidget()->isVisible());
    w.rpcConsoleWidget()->hide();
}

// Two windows are built one after the other, the first destroyed at the end of its block, because
// the proxy is part of the node's state before the window is attached.
TEST(MainWindowStatus, ProxyIconOnlyWithAProxy)
{
    {
        MwFixture f;
        VorlentGUI& w = f.Build();
        // A child widget's isVisible() is false as long as its window is not shown. Without show()
        // the check for a hidden icon would pass whatever the window did.
        w.show();
        f.Attach(0);
        EXPECT_FALSE(w.proxyIcon()->isVisible());
    }
    MwFixture f;
    f.node.proxy = Proxy{LookupNumeric("127.0.0.1", 9050), false};
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(0);
    EXPECT_TRUE(w.proxyIcon()->isVisible());
    EXPECT_EQ(w.proxyIcon()->toolTip(), "Proxy is <b>enabled</b>: 127.0.0.1:9050");
    EXPECT_EQ(GUIUtil::GetImage(w.proxyIcon()), MwsIcon(*f.style, ":/icons/proxy"));
    // Its click opens the options on the network tab.
    Q_EMIT w.proxyIcon()->clicked(QPoint());
    // The dialog is looked for after the emit has returned, so the click must open it without
    // blocking. A nested exec() would wait here for a user who never comes.
    auto* dialog = w.findChild<OptionsDialog*>();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    dialog->close();
}

// Walks one wallet through its states and checks lock icon, key icon and the two encryption
// actions together. Encrypting is offered only to an unencrypted wallet that has private keys, and
// changing the passphrase only to an encrypted one.
TEST(MainWindowStatus, WalletStateIconsAndTheEncryptionActions)
{
    struct Row {
        const char* what;
        bool crypted, locked, no_keys, hd_disabled;
        std::optional<QString> lock_icon; // none: hidden
        QString lock_tip;
        QString hd_icon;
        QString hd_tip;
        bool encrypt_checked, encrypt_enabled, change_enabled;
    };
    // The two encrypted rows differ in key generation as well as in the lock, which shows that the
    // two icons are chosen independently.
    const std::vector<Row> rows{
        {"plain", false, false, false, false, std::nullopt, "", ":/icons/hd_enabled", "HD key generation is <b>enabled</b>", false, true, false},
        {"not hd", false, false, false, true, std::nullopt, "", ":/icons/hd_disabled", "HD key generation is <b>disabled</b>", false, true, false},
        {"locked", true, true, false, false, ":/icons/lock_closed", "Wallet is <b>encrypted</b> and currently <b>locked</b>",
         ":/icons/hd_enabled", "HD key generation is <b>enabled</b>", true, false, true},
        {"unlocked", true, false, false, true, ":/icons/lock_open", "Wallet is <b>encrypted</b> and currently <b>unlocked</b>",
         ":/icons/hd_disabled", "HD key generation is <b>disabled</b>", true, false, true},
        // The eye, whatever the key-generation state.
        {"no keys", false, false, true, true, std::nullopt, "", ":/icons/eye", "Private key <b>disabled</b>", false, false, false},
    };
    MwFixture f;
    // The loader hands back the state behind the loaded wallet, and the test keeps changing it
    // after the window is attached. The wallet must be added before Attach(1).
    auto state = f.loader.AddLoaded("w");
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        state->crypted = row.crypted;
        state->locked = row.locked;
        state->private_keys_disabled = row.no_keys;
        state->hd_disabled = row.hd_disabled;
        // The state fields are written first, then the window is asked to read them again. All
        // expectations below describe the result of this one call.
        w.updateWalletStatus();
        EXPECT_EQ(w.encryptionIcon()->isVisible(), row.lock_icon.has_value());
        // A hidden icon may still carry the picture and tip of an earlier row, so these are
        // compared only when the icon should show.
        if (row.lock_icon) {
            EXPECT_EQ(GUIUtil::GetImage(w.encryptionIcon()), MwsIcon(*f.style, *row.lock_icon));
            EXPECT_EQ(w.encryptionIcon()->toolTip(), row.lock_tip);
        }
        EXPECT_TRUE(w.hdStatusIcon()->isVisible());
        EXPECT_EQ(GUIUtil::GetImage(w.hdStatusIcon()), MwsIcon(*f.style, row.hd_icon));
        EXPECT_EQ(w.hdStatusIcon()->toolTip(), row.hd_tip);
        EXPECT_EQ(w.action("encryptWalletAction")->isChecked(), row.encrypt_checked);
        EXPECT_EQ(w.action("encryptWalletAction")->isEnabled(), row.encrypt_enabled);
        EXPECT_EQ(w.action("changePassphraseAction")->isEnabled(), row.change_enabled);
    }
}

TEST(MainWindowStatus, SynchronisationTextsBarAndToolTipBySourceAndKind)
{
    // The pre-sync rows use ages of whole spacings plus a half. Dividing such an age by the
    // spacing still gives 100 or 20 if the clock moves on a little between building the rows and
    // the call.
    const int64_t spacing = MwsSpacing();
    const QString behind_tail = "<br>Transactions after this will not yet be visible.</nobr>";
    // Inputs are the block source, the kind of report, and its height, age and progress. The rest
    // is what the window must show.
    struct Row {
        const char* what;
        bool loading_blocks;
        int peers;
        SyncType type;
        int count;
        int64_t age; // seconds before now of the reported block or header
        double progress;
        // Expected: label text (null: unchanged from the marker), label and bar visible, bar
        // value and format, the blocks tool tip (null: unchanged from the marker).
        QString label;
        bool shown;
        int bar_value;
        QString bar_format;
        QString tip;
    };
    // A default-constructed QString is null, while one made from an empty literal is empty but not
    // null. The checks test isNull(), so a row that expects no change must use this constant.
    const QString UNCHANGED; // null
    // Made with the program's own formatter, so these rows check which age is shown and not its
    // wording. The 90 minute row spells the wording out.
    const QString two_days = GUIUtil::formatNiceTimeOffset(2 * 24 * 3600);
    // The bar's value is the progress scaled to one billion steps: 0.1234567894 becomes
    // 123,456,789.4 and shows as 123,456,789. The rows of 5400 and 5399 seconds sit on either side
    // of the limit between behind and up to date.
    const std::vector<Row> rows{
        {"network block sync", false, 3, SyncType::BlockSync, 5, 2 * 24 * 3600, 0.5, "Synchronizing with network…", true, 500'000'000,
         two_days + " behind", "<nobr>Catching up…<br>Processed 5 block(s) of transaction history.<br>Last received block was generated " + two_days + " ago." + behind_tail},
        {"bar rounds", false, 3, SyncType::BlockSync, 6, 2 * 24 * 3600, 0.1234567894, "Synchronizing with network…", true, 123'456'789,
         two_days + " behind", "<nobr>Catching up…<br>Processed 6 block(s) of transaction history.<br>Last received block was generated " + two_days + " ago." + behind_tail},
        {"full bar", false, 3, SyncType::BlockSync, 7, 2 * 24 * 3600, 1.0, "Synchronizing with network…", true, 1'000'000'000,
         two_days + " behind", "<nobr>Catching up…<br>Processed 7 block(s) of transaction history.<br>Last received block was generated " + two_days + " ago." + behind_tail},
        {"exactly 90 minutes is behind", false, 3, SyncType::BlockSync, 8, 5400, 0.9, "Synchronizing with network…", true, 900'000'000,
         "90 minute(s) behind", "<nobr>Catching up…<br>Processed 8 block(s) of transaction history.<br>Last received block was generated 90 minute(s) ago." + behind_tail},
        {"a second less is up to date", false, 3, SyncType::BlockSync, 9, 5399, 0.99, "Synchronizing with network…", false, 0, "", "<nobr>Up to date.<br>Processed 9 block(s) of transaction history.</nobr>"},
        {"disk blocks", true, 0, SyncType::BlockSync, 5, 2 * 24 * 3600, 0.5, "Processing blocks on disk…", true, 500'000'000,
         two_days + " behind", "<nobr>Catching up…<br>Processed 5 block(s) of transaction history.<br>Last received block was generated " + two_days + " ago." + behind_tail},
        {"disk headers", true, 0, SyncType::HeaderSync, 5, 2 * 24 * 3600, 0.5, "Indexing blocks on disk…", true, 500'000'000,
         two_days + " behind", "<nobr>Catching up…<br>Processed 5 block(s) of transaction history.<br>Last received block was generated " + two_days + " ago." + behind_tail},
        {"no source, blocks", false, 0, SyncType::BlockSync, 5, 2 * 24 * 3600, 0.5, "Connecting to peers…", true, 500'000'000,
         two_days + " behind", "<nobr>Catching up…<br>Processed 5 block(s) of transaction history.<br>Last received block was generated " + two_days + " ago." + behind_tail},
        // Nothing at all changes, not even the tool tips.
        {"no source, headers", false, 0, SyncType::HeaderSync, 5, 2 * 24 * 3600, 0.5, UNCHANGED, false, 0, "", UNCHANGED},
        // 100 spacings missing before 300 headers: 75 %.
        {"network pre-sync", false, 3, SyncType::HeaderPresync, 300, 100 * spacing + spacing / 2, 0.5, "Pre-syncing Headers (75.0%)…", false, 0, "", UNCHANGED},
        // Only 20 missing: the label stays.
        {"pre-sync near the tip", false, 3, SyncType::HeaderPresync, 300, 20 * spacing + spacing / 2, 0.5, UNCHANGED, false, 0, "", UNCHANGED},
    };
    // A text the window does not produce, so finding it afterwards proves that the window left the
    // widget alone.
    const QString marker{"marker"};
    MwFixture f;
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Each row starts from a hidden display with marked texts.
        w.progressLabel()->hide();
        // With label and bar hidden beforehand, a visible one was shown by this row's call and not
        // by an earlier row.
        w.progressBar()->hide();
        f.node.loading_blocks = row.loading_blocks;
        MwsSetPeers(f.node, row.peers);
        // Headers known up to now.
        f.client->m_header_tip_height = row.count;
        // Current headers keep the header percentage out of the block rows, where it would
        // otherwise replace the network text. The pre-sync rows still reach 75 %, so their figure
        // comes from the arguments of the call and not from this cached tip.
        f.client->m_header_tip_time = QDateTime::currentSecsSinceEpoch();
        w.progressLabel()->setText(marker);
        w.blocksIcon()->setToolTip(marker);
        // Every row reports the same download state. The row that ends up to date therefore gets
        // there by the age of its block alone.
        w.setNumBlocks(row.count, QDateTime::currentDateTime().addSecs(-row.age), row.progress, row.type, MWS_DOWNLOAD);
        EXPECT_EQ(w.progressLabel()->text(), row.label.isNull() ? marker : row.label);
        EXPECT_EQ(w.progressLabel()->isVisible(), row.shown);
        EXPECT_EQ(w.progressBar()->isVisible(), row.shown);
        if (row.shown) {
            EXPECT_EQ(w.progressBar()->maximum(), 1'000'000'000);
            EXPECT_EQ(w.progressBar()->value(), row.bar_value);
            EXPECT_EQ(w.progressBar()->format(), row.bar_format);
        }
        EXPECT_EQ(w.blocksIcon()->toolTip(), row.tip.isNull() ? marker : row.tip);
        // Icon, label and bar share one tip, so hovering any of them tells the same. The marker
        // was put only on the icon, which is why the other two are compared only when a new tip is
        // due.
        if (!row.tip.isNull()) {
            EXPECT_EQ(w.progressLabel()->toolTip(), row.tip);
            EXPECT_EQ(w.progressBar()->toolTip(), row.tip);
        }
    }
}

TEST(MainWindowStatus, HeaderSyncOnlyChangesTheLabelWhileFarBehind)
{
    const int64_t spacing = MwsSpacing();
    MwFixture f;
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(0);
    MwsSetPeers(f.node, 2);
    const int64_t now = QDateTime::currentSecsSinceEpoch();
    // 900 headers, 100 spacings missing: 90 %.
    f.client->m_header_tip_height = 900;
    // The extra half spacing keeps the whole number of missing headers at 100 while the test runs,
    // which gives 900 / (900 + 100) = 90.0 %.
    f.client->m_header_tip_time = now - 100 * spacing - spacing / 2;
    w.blocksIcon()->setToolTip("marker");
    w.setNumBlocks(900, QDateTime::fromSecsSinceEpoch(f.client->m_header_tip_time), 0.1, SyncType::HeaderSync, MWS_DOWNLOAD);
    EXPECT_EQ(w.progressLabel()->text(), "Syncing Headers (90.0%)…");
    EXPECT_EQ(w.blocksIcon()->toolTip(), "marker");
    // During block sync with headers far behind the header text replaces the network text.
    w.setNumBlocks(5, QDateTime::currentDateTime().addDays(-3), 0.1, SyncType::BlockSync, MWS_DOWNLOAD);
    // The reported height of 5 and age of three days do not enter the percentage. It still comes
    // from the client model's header tip of 900 with 100 missing.
    EXPECT_EQ(w.progressLabel()->text(), "Syncing Headers (90.0%)…");
    // Headers within 24 spacings: the label stays as it was.
    f.client->m_header_tip_time = now - 20 * spacing;
    w.progressLabel()->setText("marker");
    // This is the same kind of report as the first call, and only the header time is newer. With
    // 20 spacings missing the text must be neither renewed nor cleared.
    w.setNumBlocks(900, QDateTime::fromSecsSinceEpoch(f.client->m_header_tip_time), 0.1, SyncType::HeaderSync, MWS_DOWNLOAD);
    EXPECT_EQ(w.progressLabel()->text(), "marker");
}

TEST(MainWindowStatus, SpinnerAdvancesPerNewBlockAndSyncedAtTheTip)
{
    MwFixture f;
    auto state = f.loader.AddLoaded("");
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    MwsSetPeers(f.node, 2);
    const QDateTime old = QDateTime::currentDateTime().addDays(-30);
    // The overview page belongs to a wallet's view, so this test needs a loaded wallet although it
    // is about the status bar.
    auto* overview = w.walletFrameWidget()->currentWalletView()->overviewPage();
    auto* warning = overview->findChild<QPushButton*>("labelWalletStatus");
    ASSERT_NE(warning, nullptr);

    // Attach reported an up-to-date tip: synced, no warning.
    EXPECT_EQ(GUIUtil::GetImage(w.blocksIcon()), MwsIcon(*f.style, ":/icons/synced"));
    EXPECT_FALSE(warning->isVisible());

    // The index names the frame to be drawn next, not the one on show: after spinner-000 is drawn
    // it reads 1.
    EXPECT_EQ(w.spinnerFrameIndex(), 0);
    w.setNumBlocks(11, old, 0.1, SyncType::BlockSync, MWS_DOWNLOAD);
    EXPECT_EQ(GUIUtil::GetImage(w.blocksIcon()), MwsIcon(*f.style, ":/animation/spinner-000"));
    EXPECT_EQ(w.spinnerFrameIndex(), 1);
    EXPECT_TRUE(warning->isVisible());
    // The same height again: the picture stays.
    w.setNumBlocks(11, old, 0.1, SyncType::BlockSync, MWS_DOWNLOAD);
    // Only a changed height moves the spinner, so repeated reports of one block do not make it
    // look busy.
    EXPECT_EQ(w.spinnerFrameIndex(), 1);
    EXPECT_EQ(GUIUtil::GetImage(w.blocksIcon()), MwsIcon(*f.style, ":/animation/spinner-000"));
    w.setNumBlocks(12, old, 0.1, SyncType::BlockSync, MWS_DOWNLOAD);
    EXPECT_EQ(GUIUtil::GetImage(w.blocksIcon()), MwsIcon(*f.style, ":/animation/spinner-001"));
    EXPECT_NE(MwsIcon(*f.style, ":/animation/spinner-000"), MwsIcon(*f.style, ":/animation/spinner-001"));
    // Frame 35 is followed by frame 0.
    for (int h = 13; h < 13 + 34; ++h) w.setNumBlocks(h, old, 0.1, SyncType::BlockSync, MWS_DOWNLOAD);
    // Heights 11 and 12 drew frames 0 and 1, and the 34 heights from 13 to 46 draw frames 2 to 35.
    // The index then wraps from 35 to 0.
    EXPECT_EQ(GUIUtil::GetImage(w.blocksIcon()), MwsIcon(*f.style, ":/animation/spinner-035"));
    EXPECT_EQ(w.spinnerFrameIndex(), 0);
    // One report is one frame however far the height jumps: from 46 to 100 the spinner moves on
    // only to frame 0.
    w.setNumBlocks(100, old, 0.1, SyncType::BlockSync, MWS_DOWNLOAD);
    EXPECT_EQ(GUIUtil::GetImage(w.blocksIcon()), MwsIcon(*f.style, ":/animation/spinner-000"));
    // The size of the overview's own form, as on a desktop screen.
    w.resize(900, 560);
    // Layout work is posted to the event queue. Running it here settles the new sizes before the
    // screenshots and the check of each part's place.
    QCoreApplication::processEvents();
    Screenshot(*w.statusBar(), "statusbar_syncing");
    Screenshot(w, "mainwindow_syncing");
    // As painted: the icons, the label and the bar are there, not blank.
    for (QWidget* part : std::initializer_list<QWidget*>{w.blocksIcon(), w.connectionsControl(), w.progressLabel(), w.progressBar(),
                                                          w.unitDisplayControl()}) {
        EXPECT_TRUE(DrawnOver(*w.statusBar(), *part)) << part->metaObject()->className();
    }

    // Hovering a menu does not replace the synchronisation text while it shows.
    QStatusTipEvent tip("hovered");
    // sendEvent delivers at once, so the message can be read on the next line. An empty message
    // means that the window swallowed the event.
    QCoreApplication::sendEvent(&w, &tip);
    EXPECT_EQ(w.statusBar()->currentMessage(), "");

    // The tip is now current and the state is past the initial download. This hides the progress
    // display, and the same hover event then gets through to the status bar.
    w.setNumBlocks(101, QDateTime::currentDateTime(), 1.0, SyncType::BlockSync, MWS_POST_INIT);
    EXPECT_EQ(GUIUtil::GetImage(w.blocksIcon()), MwsIcon(*f.style, ":/icons/synced"));
    EXPECT_FALSE(warning->isVisible());
    EXPECT_FALSE(w.progressBar()->isVisible());
    QCoreApplication::sendEvent(&w, &tip);
    EXPECT_EQ(w.statusBar()->currentMessage(), "hovered");
    Screenshot(*w.statusBar(), "statusbar_synced");
    // A tip longer than the room left of the icons ends in an ellipsis before them.
    {
        // Four copies make 208 characters, too wide for the room beside the icons in a window of
        // 900 pixels.
        const QString long_tip{QString("Encrypt the private keys that belong to your wallet ").repeated(4)};
        QStatusTipEvent long_event(long_tip);
        QCoreApplication::sendEvent(&w, &long_event);
        const QString shown{w.statusBar()->currentMessage()};
        EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        // Taking off the ellipsis must leave an unaltered beginning of the tip, so the text is cut
        // only at its end.
        EXPECT_TRUE(long_tip.startsWith(shown.chopped(1)));
        const QWidget* icons{w.statusBar()->findChild<QWidget*>("statusIcons")};
        ASSERT_NE(icons, nullptr);
        // With its left edge 6 pixels in, the shortened text must end at least 2 pixels before the
        // icons. It is measured with the bar's own font, so the check holds for other font sizes
        // too.
        EXPECT_LE(6 + w.statusBar()->fontMetrics().horizontalAdvance(shown), icons->x() - 2);
    }
    EXPECT_TRUE(DrawnOver(*w.statusBar(), *w.blocksIcon()));
    // The bar's left end, empty when synced, is the colour the comparison takes.
    EXPECT_EQ(w.statusBar()->grab().toImage().pixel(3, w.statusBar()->height() / 2), w.statusBar()->palette().color(QPalette::Window).rgb());
}

TEST(MainWindowStatus, AppNapIsHeldExactlyWhileNotSynced)
{
    // The count covers the whole process, so the test compares differences from this start value
    // and not absolute numbers.
    const int before = platform::OpenActivities();
    {
        MwFixture f;
        VorlentGUI& w = f.Build();
        struct Step {
            SynchronizationState state;
            int open;
        };
        // Repeated states must neither stack a second activity nor end one twice. The last step
        // leaves one open on purpose, so that the check after the block shows the window's
        // destructor ending it.
        for (const Step& step : {Step{MWS_DOWNLOAD, 1}, Step{MWS_DOWNLOAD, 1}, Step{MWS_POST_INIT, 0}, Step{MWS_POST_INIT, 0},
                                 Step{MWS_REINDEX, 1}, Step{MWS_POST_INIT, 0}, Step{MWS_REINDEX, 1}}) {
            // Height, time and progress are the same in each step, so the state alone decides. No
            // client model is attached, which means that the activity must be handled without one.
            w.setNumBlocks(1, QDateTime::currentDateTime(), 0.5, SyncType::BlockSync, step.state);
            EXPECT_EQ(platform::OpenActivities() - before, step.open);
        }
    }
    // The window's end ends the activity it held.
    EXPECT_EQ(platform::OpenActivities(), before);
}

TEST(MainWindowStatus, UnitControlShowsAndChangesTheDisplayUnit)
{
    MwFixture f;
    VorlentGUI& w = f.Build();
    f.Attach(0);
    UnitDisplayStatusBarControl* unit = w.unitDisplayControl();
    EXPECT_EQ(unit->text(), VorlentUnits::longName(f.options->getDisplayUnit()));
    EXPECT_EQ(unit->toolTip(), "Unit to show amounts in. Click to select another unit.");
    const QList<QAction*> items = unit->unitMenu()->actions();
    const QList<VorlentUnit> units = VorlentUnits::availableUnits();
    // Equal sizes are asserted first because the loop below indexes both lists. The loop also
    // fixes the order: the menu follows availableUnits().
    ASSERT_EQ(items.size(), units.size());
    for (int i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->text(), VorlentUnits::longName(units[i]));
    // Picking the last unit stores it in the options and shows it.
    items.back()->trigger();
    // No event loop runs between the trigger and the checks, so the choice must reach the options
    // and come back to the label by direct signals.
    EXPECT_EQ(f.options->getDisplayUnit(), units.back());
    EXPECT_EQ(unit->text(), VorlentUnits::longName(units.back()));
    // A change made elsewhere shows too.
    f.options->setDisplayUnit(QVariant::fromValue(units.front()));
    EXPECT_EQ(unit->text(), VorlentUnits::longName(units.front()));
}

TEST(MainWindowStatus, BlocksIconTogglesTheOverlayOnlyWhileBehind)
{
    MwFixture f;
    f.loader.AddLoaded("");
    VorlentGUI& w = f.Build();
    w.show();
    f.Attach(1);
    ModalOverlay* overlay = w.modalOverlayWidget();
    // Synced: the click does nothing.
    EXPECT_FALSE(overlay->isLayerVisible());
    // The signal is emitted directly in place of a mouse event. Its handler runs before the emit
    // returns, so the next line already sees the result.
    Q_EMIT w.blocksIcon()->clicked(QPoint());
    EXPECT_FALSE(overlay->isLayerVisible());
    // Behind: the overlay comes by itself and the pages are out of reach under it.
    MwsSetPeers(f.node, 2);
    w.setNumBlocks(11, QDateTime::currentDateTime().addDays(-30), 0.1, SyncType::BlockSync, MWS_DOWNLOAD);
    EXPECT_TRUE(overlay->isLayerVisible());
    EXPECT_FALSE(w.action("overviewAction")->isEnabled());
    EXPECT_FALSE(w.action("historyAction")->isEnabled());
    // The overlay counts as visible as soon as it starts to slide in. The animation is moved to
    // its end so that the screenshot shows the final position.
    overlay->slide().setCurrentTime(overlay->slide().duration());
    Screenshot(w, "mainwindow-behind");
    // The user hides it; further reports leave it hidden until the user asks again.
    Q_EMIT w.blocksIcon()->clicked(QPoint());
    EXPECT_FALSE(overlay->isLayerVisible());
    EXPECT_TRUE(w.action("overviewAction")->isEnabled());
    w.setNumBlocks(12, QDateTime::currentDateTime().addDays(-30), 0.2, SyncType::BlockSync, MWS_DOWNLOAD);
    EXPECT_FALSE(overlay->isLayerVisible());
    // The accessor's type has no clicked signal, so the cast relies on the window having created a
    // ClickableProgressBar. A change of the bar's class must be matched here.
    Q_EMIT static_cast<GUIUtil::ClickableProgressBar*>(w.progressBar())->clicked(QPoint());
    EXPECT_TRUE(overlay->isLayerVisible());
    // The out-of-sync warning of the overview asks for it too.
    Q_EMIT w.blocksIcon()->clicked(QPoint());
    EXPECT_FALSE(overlay->isLayerVisible());
    auto* warning = w.walletFrameWidget()->currentWalletView()->overviewPage()->findChild<QPushButton*>("labelWalletStatus");
    warning->click();
    // The overlay is open at the user's own request at this point. Reaching the tip must close it
    // all the same, and the check below does not wait for the slide to finish.
    EXPECT_TRUE(overlay->isLayerVisible());
    // At the tip it slides away.
    w.setNumBlocks(13, QDateTime::currentDateTime(), 1.0, SyncType::BlockSync, MWS_POST_INIT);
    EXPECT_FALSE(overlay->isLayerVisible());
}

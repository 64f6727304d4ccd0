#ifndef VORLENT_QT_RPCCONSOLE_H
#define VORLENT_QT_RPCCONSOLE_H

#include <qt/guioptions.h>
#include <rpc/server.h>

#include <QByteArray>
#include <QKeySequence>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ClientModel;
class PlatformStyle;
class RPCExecutor;
class WalletModel;
enum class SyncType;
namespace interfaces {
class Node;
}

QT_BEGIN_NAMESPACE
class QCompleter;
class QDateTime;
class QMenu;
class QItemSelection;
QT_END_NAMESPACE

namespace Ui {
class RPCConsole;
} // namespace Ui

/** The node window: information, the RPC console, the traffic graph, and the peer and ban
 *  tables.
 *
 *  Owned by the main window (no parent). Owns its form, the executor thread "qt-rpcconsole"
 *  with its RPCExecutor (deleted when the thread ends, which setClientModel(nullptr) waits
 *  for), and the Qt timer interface it gives the node when no other is set. The node, the
 *  client model and the wallet models of its selector are borrowed; the window adds and
 *  removes the wallets.
 *
 *  GUI thread, except RPCExecutor::request, which runs each console line on the executor
 *  thread and answers with reply, queued back to showReply; only one line is out at a time.
 *  The client model's signals come from node threads and its poll thread, queued.
 *
 *  Hears the client model's connection, tip, network, traffic and memory-pool signals (and
 *  alertsChanged when wallets are disabled), the peer table's dataChanged, the ban table's
 *  layoutChanged, and the executor's reply. Starts the peer table's refresh when shown and
 *  stops it when hidden. Sends no signal of its own. */
class RPCConsole : public QWidget
{
    Q_OBJECT

public:
    //! Of the options it keeps whether wallets are enabled and where the debug log is.
    RPCConsole(interfaces::Node& node, const PlatformStyle* platformStyle, const GuiOptions& options, QWidget* parent);
    ~RPCConsole() override;

    /** Parses a console line and, with execute, runs its calls one by one. filtered_out gets
     *  the line with the arguments of secret-taking commands replaced by "(…)". Its calls go to
     *  the wallet of that name, to the node's own commands without one: a name, so that a call
     *  unloading the wallet leaves the later ones nothing freed to read. */
    static bool RPCParseCommandLine(interfaces::Node* node, std::string& strResult, const std::string& strCommand,
                                    bool fExecute, std::string* pstrFilteredOut = nullptr,
                                    const std::optional<std::string>& wallet_name = std::nullopt);

    void setClientModel(ClientModel* model = nullptr, int bestblock_height = 0, int64_t bestblock_date = 0,
                        double verification_progress = 0.0);
    void addWallet(WalletModel* const walletModel);
    void removeWallet(WalletModel* const walletModel);

    //! Every other value is a general message.
    enum MessageCategory {
        CommandRequest = 2,
        CommandReply = 3,
        CommandError = 4,
    };

    //! The index of the tab in the window's tab widget.
    enum class TabTypes {
        TAB_INFO = 0,
        TAB_CONSOLE = 1,
        TAB_GRAPH = 2,
        TAB_PEERS = 3,
    };

    QString tabTitle(TabTypes tab_type) const;
    QKeySequence tabShortcut(TabTypes tab_type) const;

protected:
    bool eventFilter(QObject* obj, QEvent* event) override;
    void keyPressEvent(QKeyEvent*) override;
    void changeEvent(QEvent* e) override;

private Q_SLOTS:
    void on_lineEdit_returnPressed();
    void on_tabWidget_currentChanged(int index);
    void on_openDebugLogfileButton_clicked();
    void on_sldGraphRange_valueChanged(int value);
    void updateTrafficStats(quint64 totalBytesIn, quint64 totalBytesOut);
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void showPeersTableContextMenu(const QPoint& point);
    void showBanTableContextMenu(const QPoint& point);
    void showOrHideBanTableIfRequired();
    void clearSelectedNode();
    void updateDetailWidget();

public Q_SLOTS:
    void clear(bool keep_prompt = false);
    void fontBigger();
    void fontSmaller();
    void setFontSize(int newSize);
    void message(int category, const QString& msg) { message(category, msg, false); }
    void message(int category, const QString& message, bool html);
    void setNumConnections(int count);
    void setNetworkActive(bool networkActive);
    void setNumBlocks(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType synctype);
    void setMempoolSize(long numberOfTxs, size_t dynUsage, size_t maxUsage);
    void browseHistory(int offset);
    void scrollToEnd();
    void disconnectSelectedNode();
    void banSelectedNode(int bantime);
    void unbanSelectedNode();
    void setTabFocus(enum TabTypes tabType);
    void setCurrentWallet(WalletModel* const wallet_model);

private:
    struct FixedWords {
        const QString yes{tr("Yes")};
        const QString no{tr("No")};
        const QString to{tr("To")};
        const QString from{tr("From")};
        const QString ban_for{tr("Ban for")};
        const QString not_available{tr("N/A")};
        const QString unknown{tr("Unknown")};
    } const m_words;

    void startExecutor();
    void setTrafficGraphRange(int mins);
    void updateNetworkState();
    void updateWindowTitle();
    //! Shows a reply in place of the "Executing…" row.
    void showReply(int category, const QString& command);

    interfaces::Node& m_node_api;
    const bool m_wallets_enabled;
    const fs::path m_data_dir;
    Ui::RPCConsole* m_ui;
    ClientModel* m_client_model{nullptr};
    QStringList m_history;
    int m_history_pos{0};
    QString m_typed_command;
    const PlatformStyle* const m_platform_style;
    RPCTimerInterface* m_timer_interface{nullptr};
    QMenu* m_peers_menu{nullptr};
    QMenu* m_bans_menu{nullptr};
    int m_font_size{0};
    QCompleter* m_completer{nullptr};
    QThread m_executor_thread;
    RPCExecutor* m_rpc_executor{nullptr};
    WalletModel* m_last_wallet{nullptr};
    bool m_busy{false};
    QByteArray m_peer_header_state;
    QByteArray m_ban_header_state;

private Q_SLOTS:
    void updateAlerts(const QString& warnings);
};

/** Runs console lines on the console's own thread and answers each with one reply. */
class RPCExecutor : public QObject
{
    Q_OBJECT

public:
    explicit RPCExecutor(interfaces::Node& node) : m_node(node) {}

public Q_SLOTS:
    //! wallet_name: the wallet the line's calls go to, none for the node's own.
    void request(const QString& command, const std::optional<std::string>& wallet_name);

Q_SIGNALS:
    void reply(int category, const QString& command);

private:
    interfaces::Node& m_node;
};

/** A delayed call on the event loop of the thread that made it. */
class QtRPCTimerBase : public QObject, public RPCTimerBase
{
    Q_OBJECT

public:
    QtRPCTimerBase(std::function<void()>& func, int64_t millis);
    ~QtRPCTimerBase() override = default;

    //! The longest single wait of a QTimer, in milliseconds.
    static constexpr int64_t MAX_INTERVAL{2147483647};
    //! The waits a delay is split into: full-length ones, then the rest.
    static std::vector<int> Intervals(int64_t millis);
    //! The running wait.
    QTimer& Timer() { return timer; }

private:
    void Fired();

    QTimer timer;
    std::function<void()> func;
    //! Milliseconds still to wait once the running wait ends.
    int64_t m_remaining{0};
};

class QtRPCTimerInterface : public RPCTimerInterface
{
public:
    ~QtRPCTimerInterface() override = default;
    const char* Name() override { return "Qt"; }
    RPCTimerBase* NewTimer(std::function<void()>& func, int64_t millis) override
    {
        return new QtRPCTimerBase(func, millis);
    }
};

/** Draws the peer id with some room after it. */
class PeerIdViewDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit PeerIdViewDelegate(QObject* parent = nullptr) : QStyledItemDelegate(parent) {}
    QString displayText(const QVariant& value, const QLocale& locale) const override
    {
        return value.toString() + QLatin1String("   ");
    }
};

#endif // VORLENT_QT_RPCCONSOLE_H

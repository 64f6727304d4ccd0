/*
 * Carries the node's state to the widgets along two paths. Subscribed handlers push notifications;
 * tips among them go through TipChanged(), which fills the caches before it throttles, so the
 * getters are current even when no signal goes out. A timer on a thread of its own polls
 * memory-pool and traffic totals. The constructor subscribes last, once the objects the handlers
 * use exist, and stop() drops the handlers before it ends the poll thread.
 */
#include <qt/clientmodel.h>

#include <clientversion.h>
#include <common/system.h>
#include <interfaces/handler.h>
#include <net.h>
#include <netbase.h>
#include <qt/bantablemodel.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/peertablemodel.h>
#include <qt/peertablesortproxy.h>
#include <util/threadnames.h>

#include <QDebug>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <mutex>

namespace {
// The least time between two throttled tips of a kind: 250,000,000 ns, or 250 ms.
constexpr int64_t TIP_THROTTLE_NS{250'000'000};
// The node's synchronisation states, which reach the GUI only as an opaque enumeration.
constexpr SynchronizationState INIT_REINDEX{0};
constexpr SynchronizationState POST_INIT{2};

int64_t SteadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<ClientModel::ClockFn> g_throttle_clock{SteadyNanos};
// When the last header and block tips were passed on. Header and block notifications come
// from different node threads, hence atomics.
std::atomic<int64_t> g_last_header_tip_update{0};
std::atomic<int64_t> g_last_block_tip_update{0};
} // namespace

// Null puts the steady clock back. The pointer is atomic because node threads load it in
// TipChanged().
void ClientModel::SetThrottleClock(ClockFn clock)
{
    g_throttle_clock = clock ? clock : SteadyNanos;
}

ClientModel::ClientModel(interfaces::Node& node, OptionsModel* options_model, QObject* parent)
    : QObject(parent), m_node{node}, m_options_model{options_model}, m_poll_thread{new QThread(this)}
{
    // mempoolSizeChanged leaves the poll thread queued, which needs its argument types known.
    qRegisterMetaType<quint64>("size_t"); // under the name the application gives it
    // The tables and the proxy are children, deleted by the QObject destructor. That runs after
    // stop(), so no handler is left to post to a deleted table.
    m_peer_table_model = new PeerTableModel(m_node, this);
    m_peer_sort_proxy = new PeerTableSortProxy(this);
    m_peer_sort_proxy->setSourceModel(m_peer_table_model);
    m_ban_table_model = new BanTableModel(m_node, this);

    // Made without a parent, because Qt refuses to move an object that has one to another thread.
    auto* timer = new QTimer;
    timer->setInterval(MODEL_UPDATE_DELAY_MS);
    // Connected without a receiver object, so the lambda runs on the thread that emits timeout,
    // the poll thread. The node calls therefore don't hold up the GUI.
    connect(timer, &QTimer::timeout, [this] {
        Q_EMIT mempoolSizeChanged(long(m_node.getMempoolSize()), m_node.getMempoolDynamicUsage(),
                                  m_node.getMempoolMaxUsage());
        Q_EMIT bytesChanged(quint64(m_node.getTotalBytesRecv()), quint64(m_node.getTotalBytesSent()));
    });
    connect(m_poll_thread, &QThread::finished, timer, &QObject::deleteLater);
    // A timer has to be started on its own thread. started() is emitted on the new thread and this
    // lambda runs right there.
    connect(m_poll_thread, &QThread::started, [timer] { timer->start(); });
    timer->moveToThread(m_poll_thread);
    m_poll_thread->start();
    // With the timer as context the lambda runs on the poll thread, so that thread gets the name
    // and not the one constructing the model.
    QTimer::singleShot(0, timer, [] { util::ThreadRename("qt-clientmodl"); });

    subscribeToCoreSignals();
}

ClientModel::~ClientModel()
{
    stop();
}

void ClientModel::stop()
{
    while (!m_handlers.empty()) m_handlers.pop_back();
    // wait() returns once a running poll is done, which matters because the timer's lambda uses
    // this object. On a second call the thread has already ended and both lines do nothing.
    m_poll_thread->quit();
    m_poll_thread->wait();
}

OptionsModel* ClientModel::getOptionsModel()
{
    return m_options_model;
}

PeerTableModel* ClientModel::getPeerTableModel()
{
    return m_peer_table_model;
}

PeerTableSortProxy* ClientModel::peerTableSortProxy()
{
    return m_peer_sort_proxy;
}

BanTableModel* ClientModel::getBanTableModel()
{
    return m_ban_table_model;
}

int ClientModel::getNumConnections(unsigned int flags) const
{
    // Only 1 to 3 are cast to a direction; other values, such as 0 or 4, count as None.
    const auto direction = flags >= ConnectionsIn && flags <= ConnectionsAll ? ConnectionDirection(flags)
                                                                               : ConnectionDirection::None;
    return int(m_node.getNodeCount(direction));
}

void ClientModel::FillHeaderTipCache() const
{
    int height;
    int64_t time;
    // When the node has no header tip both caches stay at -1, and the next getter asks again. One
    // success fills height and time together.
    if (m_node.getHeaderTip(height, time)) {
        m_header_tip_height = height;
        m_header_tip_time = time;
    }
}

int ClientModel::getHeaderTipHeight() const
{
    if (m_header_tip_height == -1) FillHeaderTipCache();
    return m_header_tip_height;
}

int64_t ClientModel::getHeaderTipTime() const
{
    if (m_header_tip_time == -1) FillHeaderTipCache();
    return m_header_tip_time;
}

uint256 ClientModel::getBestBlockHash()
{
    uint256 hash;
    {
        std::lock_guard lock{m_tip_mutex};
        hash = m_block_tip_hash;
    }
    if (!hash.IsNull()) return hash;
    // The node takes its chain lock: ask it without holding ours.
    const uint256 answer = m_node.getBestBlockHash();
    std::lock_guard lock{m_tip_mutex};
    // A tip notified while the node was being asked has already filled the cache and wins over the
    // answer, which may be older.
    if (m_block_tip_hash.IsNull()) m_block_tip_hash = answer;
    return m_block_tip_hash;
}

BlockSource ClientModel::getBlockSource() const
{
    // Loading from disk is tested first: peers may be connected at the same time, but the source
    // is then still the disk.
    if (m_node.isLoadingBlocks()) return BlockSource::Disk;
    if (getNumConnections(ConnectionsAll) > 0) return BlockSource::Network;
    return BlockSource::None;
}

QString ClientModel::getStatusBarWarnings() const
{
    return QString::fromStdString(m_node.getWarnings().translated);
}

QString ClientModel::formatFullVersion() const
{
    return QString::fromStdString(FormatFullVersion());
}

QString ClientModel::formatSubVersion() const
{
    return QString::fromStdString(strSubVersion);
}

QString ClientModel::formatClientStartupTime() const
{
    return QDateTime::fromSecsSinceEpoch(GetStartupTime()).toString(Qt::TextDate);
}

QString ClientModel::dataDir() const
{
    return m_options_model ? GUIUtil::PathToQString(m_options_model->guiOptions().data_dir) : QString{};
}

QString ClientModel::blocksDir() const
{
    return m_options_model ? GUIUtil::PathToQString(m_options_model->guiOptions().blocks_dir) : QString{};
}

bool ClientModel::getProxyInfo(std::string& ip_port) const
{
    Proxy ipv4;
    Proxy ipv6;
    // True only when both IPv4 and IPv6 have a proxy. ip_port then gets the IPv4 one's address; on
    // false it is left untouched.
    if (m_node.getProxy(NET_IPV4, ipv4) && m_node.getProxy(NET_IPV6, ipv6)) {
        ip_port = ipv4.proxy.ToStringAddrPort();
        return true;
    }
    return false;
}

std::map<CNetAddr, LocalAddressInfo> ClientModel::getNetLocalAddresses() const
{
    return m_node.getNetLocalAddresses();
}

// Runs on the notifying thread. A presync header is only announced: it touches neither the header
// nor the block cache.
void ClientModel::TipChanged(SynchronizationState sync_state, interfaces::BlockTip tip, double verification_progress,
                             SyncType sync_type)
{
    if (sync_type == SyncType::HeaderSync) {
        m_header_tip_height = tip.block_height;
        m_header_tip_time = tip.block_time;
    } else if (sync_type == SyncType::BlockSync) {
        m_block_tip_height = tip.block_height;
        // The lock ends with this branch, so the signal goes out without it and a directly
        // connected slot can call getBestBlockHash().
        std::lock_guard lock{m_tip_mutex};
        m_block_tip_hash = tip.block_hash;
    }

    // A reindex throttles headers and blocks alike; otherwise only blocks before POST_INIT are
    // held back. Header tips of both kinds share one time stamp, and block tips have their own.
    const bool throttle = sync_state == INIT_REINDEX || (sync_type == SyncType::BlockSync && sync_state != POST_INIT);
    std::atomic<int64_t>& last = sync_type == SyncType::BlockSync ? g_last_block_tip_update : g_last_header_tip_update;
    int64_t now{0};
    if (throttle) {
        now = g_throttle_clock.load(std::memory_order_relaxed)();
        // With the last tip at 1,000,000,000 ns, one at 1,100,000,000 is dropped and one at
        // 1,250,000,000 passes. A dropped tip is not sent later; its values remain in the caches.
        if (now < last.load(std::memory_order_relaxed) + TIP_THROTTLE_NS) return;
    }
    Q_EMIT numBlocksChanged(tip.block_height, QDateTime::fromSecsSinceEpoch(tip.block_time), verification_progress,
                            sync_type, sync_state);
    // An unthrottled tip stores 0, so the next throttled one is compared with 0 and not with the
    // time of this one.
    last.store(now, std::memory_order_relaxed);
}

void ClientModel::subscribeToCoreSignals()
{
    m_handlers.push_back(m_node.handleShowProgress([this](const std::string& title, int progress, bool) {
        Q_EMIT showProgress(QString::fromStdString(title), progress);
    }));
    m_handlers.push_back(m_node.handleNotifyNumConnectionsChanged(
        [this](int count) { Q_EMIT numConnectionsChanged(count); }));
    m_handlers.push_back(m_node.handleNotifyNetworkActiveChanged(
        [this](bool active) { Q_EMIT networkActiveChanged(active); }));
    m_handlers.push_back(m_node.handleNotifyAlertChanged([this] {
        qDebug() << "ClientModel: NotifyAlertChanged";
        Q_EMIT alertsChanged(getStatusBarWarnings());
    }));
    m_handlers.push_back(m_node.handleBannedListChanged([this] {
        qDebug() << "ClienModel: Requesting update for peer banlist";
        // The table's rows belong to its own thread. Called from a node thread, refresh() is
        // queued there instead of running here.
        QMetaObject::invokeMethod(m_ban_table_model, &BanTableModel::refresh, Qt::AutoConnection);
    }));
    m_handlers.push_back(m_node.handleNotifyBlockTip(
        [this](SynchronizationState state, interfaces::BlockTip tip, double progress) {
            TipChanged(state, tip, progress, SyncType::BlockSync);
        }));
    m_handlers.push_back(m_node.handleNotifyHeaderTip(
        [this](SynchronizationState state, interfaces::BlockTip tip, bool presync) {
            // Header notifications bring no verification progress, so 0.0 is passed.
            TipChanged(state, tip, 0.0, presync ? SyncType::HeaderPresync : SyncType::HeaderSync);
        }));
}

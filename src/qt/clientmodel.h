#ifndef VORLENT_QT_CLIENTMODEL_H
#define VORLENT_QT_CLIENTMODEL_H

#include <interfaces/node.h>
#include <sync.h>
#include <uint256.h>

#include <QDateTime>
#include <QObject>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

//! How often the client and wallet models poll the node and the wallet, in milliseconds.
inline constexpr int MODEL_UPDATE_DELAY_MS{250};
#include <vector>

class BanTableModel;
class OptionsModel;
class PeerTableModel;
class PeerTableSortProxy;
class CNetAddr;
QT_BEGIN_NAMESPACE
class QThread;
QT_END_NAMESPACE

//! The kind of tip that numBlocksChanged reports.
enum class SyncType {
    HeaderPresync,
    HeaderSync,
    BlockSync,
};

enum class BlockSource {
    None,
    Disk,
    Network,
};

/** The GUI's model of the node: cached tips, polled traffic and memory-pool figures, the
 *  peer and ban tables, and the node's notifications as Qt signals. Notifications arrive on
 *  node threads; the signals reach receivers on the GUI thread queued, and during the
 *  initial download or a reindex at most one tip per kind passes each 250 ms.
 *
 *  Owns the node subscriptions, the peer and ban tables with the peer sort proxy (children,
 *  GUI thread), and the poll thread "qt-clientmodl" whose timer sends mempoolSizeChanged and
 *  bytesChanged every MODEL_UPDATE_DELAY_MS. The node and the options model are borrowed and
 *  must outlive it, or stop() must have run. The tip caches are atomics and the best block
 *  hash sits under m_tip_mutex: both are written on node threads and read on the GUI thread.
 *  Hears nothing from other GUI objects. */
class ClientModel : public QObject
{
    Q_OBJECT

public:
    explicit ClientModel(interfaces::Node& node, OptionsModel* options_model, QObject* parent = nullptr);
    ~ClientModel() override;

    //! Drops the node subscriptions and ends the poll thread; the destructor repeats it.
    void stop();

    interfaces::Node& node() const { return m_node; }
    OptionsModel* getOptionsModel();
    PeerTableModel* getPeerTableModel();
    PeerTableSortProxy* peerTableSortProxy();
    BanTableModel* getBanTableModel();

    enum NumConnections {
        ConnectionsIn = 1,
        ConnectionsOut = 2,
        ConnectionsAll = 3,
    };
    int getNumConnections(unsigned int flags = ConnectionsAll) const;
    int getHeaderTipHeight() const;
    int64_t getHeaderTipTime() const;
    uint256 getBestBlockHash() EXCLUSIVE_LOCKS_REQUIRED(!m_tip_mutex);
    BlockSource getBlockSource() const;
    QString getStatusBarWarnings() const;
    QString formatFullVersion() const;
    QString formatSubVersion() const;
    QString formatClientStartupTime() const;
    //! The data and blocks directories as the options model read them; empty without one.
    QString dataDir() const;
    QString blocksDir() const;
    bool getProxyInfo(std::string& ip_port) const;
    std::map<CNetAddr, LocalAddressInfo> getNetLocalAddresses() const;

    void TipChanged(SynchronizationState sync_state, interfaces::BlockTip tip, double verification_progress,
                    SyncType sync_type) EXCLUSIVE_LOCKS_REQUIRED(!m_tip_mutex);

    //! The monotonic clock of the tip throttle, in nanoseconds; tests put their own in.
    using ClockFn = int64_t (*)();
    static void SetThrottleClock(ClockFn clock);

    mutable std::atomic<int> m_header_tip_height{-1};
    mutable std::atomic<int64_t> m_header_tip_time{-1};
    std::atomic<int> m_block_tip_height{-1};

Q_SIGNALS:
    void numConnectionsChanged(int count);
    void numBlocksChanged(int count, const QDateTime& blockDate, double nVerificationProgress, SyncType header,
                          SynchronizationState sync_state);
    void mempoolSizeChanged(long count, size_t mempoolSizeInBytes, size_t mempoolMaxSizeInBytes);
    void networkActiveChanged(bool networkActive);
    void alertsChanged(const QString& warnings);
    void bytesChanged(quint64 totalBytesIn, quint64 totalBytesOut);
    void message(const QString& title, const QString& message, unsigned int style);
    void showProgress(const QString& title, int nProgress);

private:
    Mutex m_tip_mutex;
    uint256 m_block_tip_hash GUARDED_BY(m_tip_mutex);
    interfaces::Node& m_node;
    std::vector<std::unique_ptr<interfaces::Handler>> m_handlers;
    OptionsModel* m_options_model;
    PeerTableModel* m_peer_table_model;
    PeerTableSortProxy* m_peer_sort_proxy;
    BanTableModel* m_ban_table_model;
    QThread* m_poll_thread;

    void subscribeToCoreSignals();
    //! Asks the node for its best header while the cache is empty.
    void FillHeaderTipCache() const;
};

#endif // VORLENT_QT_CLIENTMODEL_H

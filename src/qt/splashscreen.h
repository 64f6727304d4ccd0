#ifndef VORLENT_QT_SPLASHSCREEN_H
#define VORLENT_QT_SPLASHSCREEN_H

#include <sync.h>

#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

#include <list>
#include <memory>

class NetworkStyle;

namespace interfaces {
class Handler;
class Node;
class Wallet;
} // namespace interfaces

/** The window shown while the node starts: product, version and network, the node's latest
 *  start-up message and the progress of long steps. Q or closing it asks the node to stop. */
class SplashScreen : public QWidget
{
    Q_OBJECT

public:
    //! Without wallets_enabled it follows no wallet's loading.
    SplashScreen(const NetworkStyle* networkStyle, bool wallets_enabled);
    ~SplashScreen() override;
    //! Once, as soon as the node interface exists; a stop asked for before is passed on.
    void setNode(interfaces::Node& node);
    //! The message shown now.
    const QString& message() const { return m_message; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

public Q_SLOTS:
    void showMessage(const QString& message, int alignment, const QColor& color);
    //! Follows the progress of every wallet loaded from now on.
    void handleLoadWallet();

protected:
    bool eventFilter(QObject* obj, QEvent* ev) override;

private:
    void subscribeToCoreSignals();
    void unsubscribeFromCoreSignals();
    void requestShutdown();

    QPixmap m_image;
    QString m_message;
    QColor m_message_colour;
    int m_message_alignment{0};
    interfaces::Node* m_node{nullptr};
    const bool m_wallets_enabled;
    bool m_shutdown_requested{false};
    std::unique_ptr<interfaces::Handler> m_init_message_handler;
    std::unique_ptr<interfaces::Handler> m_progress_handler;
    std::unique_ptr<interfaces::Handler> m_init_wallet_handler;
    // The wallet lists grow on the thread that loads wallets and are emptied on the GUI
    // thread, possibly while start-up still runs: one lock covers them, the load handler's
    // replacement and the progress handlers' disconnection.
    Mutex m_wallets_mutex;
    bool m_closing GUARDED_BY(m_wallets_mutex){false};
    std::unique_ptr<interfaces::Handler> m_load_wallet_handler GUARDED_BY(m_wallets_mutex);
    std::list<std::unique_ptr<interfaces::Wallet>> m_wallets GUARDED_BY(m_wallets_mutex);
    std::list<std::unique_ptr<interfaces::Handler>> m_wallet_progress_handlers GUARDED_BY(m_wallets_mutex);
};

#endif // VORLENT_QT_SPLASHSCREEN_H

#ifndef VORLENT_QT_PAYMENTSERVER_H
#define VORLENT_QT_PAYMENTSERVER_H

#include <qt/sendcoinsrecipient.h>
#include <util/fs.h>

#include <QObject>
#include <QString>

#include <chrono>

class OptionsModel;

QT_BEGIN_NAMESPACE
class QLocalServer;
QT_END_NAMESPACE

//! The scheme of payment URIs, with its colon.
extern const QString VORLENT_IPC_PREFIX;

/** Turns payment URIs from every source (the command line, a second instance, the desktop's
 *  open requests, the main window) into payment requests or messages, and hands the URIs of
 *  a second instance of the same data directory to the first over a local socket.
 *
 *  A child of the application, on whose events it filters for the desktop's open requests;
 *  owns the local server and the connections it accepts (each deletes itself when its sender
 *  leaves). The options model is borrowed. GUI thread only (the static calls run there too,
 *  before the server is made); a hand-over is read on the GUI thread with one bounded wait
 *  for its length prefix.
 *
 *  Hears the local server's newConnection and, once the window is up, the main window's
 *  receivedURI. Until uiReady every URI is kept; then each is handled as it comes and sends
 *  receivedPaymentRequest for a valid payment or message for anything else. */
class PaymentServer : public QObject
{
    Q_OBJECT

public:
    //! Collects the payment URIs of the command line for later handling.
    static void ipcParseCommandLine(int argc, char* argv[]);
    //! Hands the collected URIs to a running instance of data_dir; true only if one took every one.
    static bool ipcSendCommandLine(const fs::path& data_dir);
    //! The local socket's name for a data directory of the selected chain.
    static QString localServerName(const fs::path& data_dir);

    //! How long the server waits for a hand-over's length prefix before it drops the
    //! connection; tests shorten it.
    static std::chrono::milliseconds s_handover_wait;

    //! Instances of one data directory (of the selected chain) meet under one socket name.
    PaymentServer(QObject* parent, const fs::path& data_dir, bool startLocalServer = true);
    ~PaymentServer() override = default;

    void setOptionsModel(OptionsModel* options_model) { m_options_model = options_model; }

Q_SIGNALS:
    void receivedPaymentRequest(SendCoinsRecipient);
    void message(const QString& title, const QString& message, unsigned int style);

public Q_SLOTS:
    //! Handles the URIs saved so far; from now on each string is handled as it comes.
    void uiReady();
    void handleURIOrFile(const QString& s);

private Q_SLOTS:
    void handleURIConnection();

protected:
    bool eventFilter(QObject* object, QEvent* event) override;

private:
    bool m_defer_uris{true};
    QLocalServer* m_uri_server{nullptr};
    OptionsModel* m_options_model{nullptr};
};

#endif // VORLENT_QT_PAYMENTSERVER_H

#include <qt/paymentserver.h>

#include <addresstype.h>
#include <key_io.h>
#include <qt/guiutil.h>

#include <QByteArray>
#include <QDataStream>
#include <QEvent>
#include <QFile>
#include <QFileOpenEvent>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QSet>
#include <QUrl>
#include <QUrlQuery>

#include <chrono>
#include <string>

const QString VORLENT_IPC_PREFIX("vorlent-kiv:");

namespace {
//! The styles of the main window's message function: a warning notification, and a modal
//! error box with an OK button.
constexpr unsigned int PAYSERVER_MSG_WARNING{1};
constexpr unsigned int PAYSERVER_MSG_ERROR{0x10000402};
//! How long a second instance waits to connect and to have its bytes written.
constexpr int PAYSERVER_CONNECT_TIMEOUT_MS{1000};
//! Both ends of a hand-over speak this stream version.
constexpr QDataStream::Version PAYSERVER_STREAM_VERSION{QDataStream::Qt_4_0};

//! URIs (and, while the server defers, any string) saved until the interface is ready.
QSet<QString>& PendingPaymentURIs()
{
    static QSet<QString> pending;
    return pending;
}

QString VipSeventyText()
{
    return PaymentServer::tr("Cannot process payment request because VIP70 is not supported.\n"
                             "Due to widespread security flaws in VIP70 it's strongly recommended that any merchant instructions to switch wallets be ignored.\n"
                             "If you are receiving this error you should request the merchant provide a VIP21 compatible URI.");
}
} // namespace

std::chrono::milliseconds PaymentServer::s_handover_wait{30000};

QString PaymentServer::localServerName(const fs::path& data_dir)
{
    const QString dir = GUIUtil::PathToQString(data_dir);
    // Qt's string hash with seed 0, written out so the name never depends on a seed that a
    // Qt build may randomise: instances of one data directory must meet under one name.
    quint32 h{0};
    for (const QChar c : dir) h = h * 31 + c.unicode();
    return QStringLiteral("VorlentQt") + QString::number(h);
}

void PaymentServer::ipcParseCommandLine(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const QString arg = QString::fromUtf8(argv[i]);
        if (arg.startsWith("-")) continue;
        if (arg.startsWith(VORLENT_IPC_PREFIX, Qt::CaseInsensitive)) PendingPaymentURIs().insert(arg);
    }
}

bool PaymentServer::ipcSendCommandLine(const fs::path& data_dir)
{
    bool sent{false};
    const QString name = localServerName(data_dir);
    for (const QString& uri : PendingPaymentURIs()) {
        auto* socket = new QLocalSocket();
        socket->connectToServer(name, QIODevice::WriteOnly);
        if (!socket->waitForConnected(PAYSERVER_CONNECT_TIMEOUT_MS)) {
            delete socket;
            return false;
        }
        QByteArray block;
        QDataStream out(&block, QIODevice::WriteOnly);
        out.setVersion(PAYSERVER_STREAM_VERSION);
        out << uri;
        socket->write(block);
        socket->flush();
        socket->waitForBytesWritten(PAYSERVER_CONNECT_TIMEOUT_MS);
        socket->disconnectFromServer();
        delete socket;
        sent = true;
    }
    return sent;
}

PaymentServer::PaymentServer(QObject* parent, const fs::path& data_dir, bool startLocalServer) : QObject(parent)
{
    if (parent) parent->installEventFilter(this);
    const QString name = localServerName(data_dir);
    // A socket file left by a crashed instance would make listening fail.
    QLocalServer::removeServer(name);
    if (startLocalServer) {
        m_uri_server = new QLocalServer(this);
        if (!m_uri_server->listen(name)) {
            QMessageBox::critical(nullptr, tr("Payment request error"), tr("Cannot start vorlent-kiv: click-to-pay handler"));
        } else {
            connect(m_uri_server, &QLocalServer::newConnection, this, &PaymentServer::handleURIConnection);
        }
    }
}

bool PaymentServer::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::FileOpen) {
        auto* file_event = static_cast<QFileOpenEvent*>(event);
        if (!file_event->file().isEmpty()) {
            handleURIOrFile(file_event->file());
        } else if (!file_event->url().isEmpty()) {
            handleURIOrFile(file_event->url().toString());
        }
        return true;
    }
    return QObject::eventFilter(object, event);
}

void PaymentServer::uiReady()
{
    m_defer_uris = false;
    const QSet<QString> pending = PendingPaymentURIs();
    for (const QString& s : pending) handleURIOrFile(s);
    PendingPaymentURIs().clear();
}

void PaymentServer::handleURIOrFile(const QString& s)
{
    if (m_defer_uris) {
        PendingPaymentURIs().insert(s);
        return;
    }
    if (s.startsWith("vorlent-kiv://", Qt::CaseInsensitive)) {
        Q_EMIT message(tr("URI handling"), tr("'vorlent-kiv://' is not a valid URI. Use 'vorlent-kiv:' instead."), PAYSERVER_MSG_ERROR);
    } else if (s.startsWith(VORLENT_IPC_PREFIX, Qt::CaseInsensitive)) {
        const QUrl uri(s, QUrl::TolerantMode);
        const QUrlQuery query(uri);
        SendCoinsRecipient recipient;
        if (GUIUtil::parseVorlentURI(s, &recipient)) {
            std::string error;
            const CTxDestination dest = DecodeDestination(recipient.address.toStdString(), error);
            if (IsValidDestination(dest)) {
                Q_EMIT receivedPaymentRequest(recipient);
            } else {
                if (query.hasQueryItem("r")) Q_EMIT message(tr("URI handling"), VipSeventyText(), PAYSERVER_MSG_WARNING);
                Q_EMIT message(tr("URI handling"), QString::fromStdString(error), PAYSERVER_MSG_ERROR);
            }
        } else {
            Q_EMIT message(tr("URI handling"),
                           tr("URI cannot be parsed! This can be caused by an invalid Vorlent address or malformed URI parameters."),
                           PAYSERVER_MSG_WARNING);
        }
        return;
    }
    if (QFile::exists(s)) {
        Q_EMIT message(tr("Payment request file handling"), VipSeventyText(), PAYSERVER_MSG_WARNING);
    }
}

void PaymentServer::handleURIConnection()
{
    QLocalSocket* connection = m_uri_server->nextPendingConnection();
    if (!connection) return;
    while (connection->bytesAvailable() < 4) {
        // One bounded wait: a sender that stalls or leaves before its length prefix loses
        // the connection, so it cannot hold the GUI thread through wait after wait.
        if (!connection->waitForReadyRead(static_cast<int>(s_handover_wait.count()))) {
            connection->abort();
            connection->deleteLater();
            return;
        }
    }
    connect(connection, &QLocalSocket::disconnected, connection, &QLocalSocket::deleteLater);
    QDataStream in(connection);
    in.setVersion(PAYSERVER_STREAM_VERSION);
    QString message;
    in >> message;
    handleURIOrFile(message);
}

/*
 * Renders one fixed picture in the constructor, then paints the node's latest message over it.
 * setNode subscribes to the node's signals; message and progress callbacks don't paint, but post
 * showMessage to the splash's own thread, which stores the text and schedules a repaint. Wallet
 * loading adds more progress sources, kept in lists that several threads share under
 * m_wallets_mutex. The callbacks hold a plain this pointer, so the destructor has to end the
 * subscriptions.
 */
#include <qt/splashscreen.h>

#include <clientversion.h>
#include <interfaces/handler.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/networkstyle.h>
#include <tinyformat.h>

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>

#include <cassert>

SplashScreen::SplashScreen(const NetworkStyle* networkStyle, bool wallets_enabled) : QWidget(), m_wallets_enabled{wallets_enabled}
{
    const float devicePixelRatio = static_cast<float>(qApp->devicePixelRatio());
    const QString titleText = PACKAGE_NAME;
    const QString versionText = QString("Version %1").arg(QString::fromStdString(FormatFullVersion()));
    const QString copyrightText = QString::fromStdString(CopyrightHolders(strprintf("Copyright (C) %i-%i ", COPYRIGHT_YEAR_FIRST, COPYRIGHT_YEAR)));
    const QString& titleAddText = networkStyle->getTitleAddText();
    const QString font = QApplication::font().toString();

    // The pixmap is sized in device pixels but painted in logical ones: at a ratio of 2 it is 960
    // by 640, while the drawing below still works in 480 by 320.
    const QSize splashSize(static_cast<int>(480 * devicePixelRatio), static_cast<int>(320 * devicePixelRatio));
    m_image = QPixmap(splashSize);
    m_image.setDevicePixelRatio(devicePixelRatio);
    QPainter pixPaint(&m_image);
    pixPaint.setPen(QColor(100, 100, 100));

    QRadialGradient gradient(QPoint(0, 0), splashSize.width() / devicePixelRatio);
    gradient.setColorAt(0, Qt::white);
    gradient.setColorAt(1, QColor(247, 247, 247));
    const QRect rGradient(QPoint(0, 0), splashSize);
    pixPaint.fillRect(rGradient, gradient);

    // The icon hangs over the top left corner: of its 430 pixels, 280 across and 308 down stay
    // visible.
    const QRect rectIcon(QPoint(-150, -122), QSize(430, 430));
    const QPixmap icon(networkStyle->getAppIcon().pixmap(QSize(1024, 1024)));
    pixPaint.drawPixmap(rectIcon, icon);

    const int imageWidth = static_cast<int>(m_image.width() / devicePixelRatio);
    pixPaint.setFont(QFont(font, 33));
    QFontMetrics fm = pixPaint.fontMetrics();
    int titleTextWidth = GUIUtil::TextWidth(fm, titleText);
    // Shrinks a title of 177 pixels or more to about 176, and the smaller texts with it: a width
    // of 352 gives 0.5, so sizes 33, 15 and 10 become 16, 7 and 5. The title is then measured
    // again, as the positions below depend on its width.
    const float fontFactor = titleTextWidth < 177 ? 1.0f : 176.0f / titleTextWidth;
    pixPaint.setFont(QFont(font, static_cast<int>(33 * fontFactor)));
    fm = pixPaint.fontMetrics();
    titleTextWidth = GUIUtil::TextWidth(fm, titleText);
    pixPaint.drawText(imageWidth - titleTextWidth - 50, 50, titleText);

    pixPaint.setFont(QFont(font, static_cast<int>(15 * fontFactor)));
    int versionBaseline = 67;
    // The version starts 2 pixels right of a title that ends 50 from the edge, so a text over 40
    // pixels wider than the title would come within 8 pixels of the edge or be cut off.
    if (GUIUtil::TextWidth(pixPaint.fontMetrics(), versionText) > titleTextWidth + 40) {
        pixPaint.setFont(QFont(font, static_cast<int>(10 * fontFactor)));
        versionBaseline = 62;
    }
    pixPaint.drawText(imageWidth - titleTextWidth - 50 + 2, versionBaseline, versionText);

    pixPaint.setFont(QFont(font, static_cast<int>(10 * fontFactor)));
    const int x = imageWidth - titleTextWidth - 50;
    const QRect copyrightRect(x, 90, m_image.width() - x - 50, m_image.height() - 90);
    pixPaint.drawText(copyrightRect, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, copyrightText);

    if (!titleAddText.isEmpty()) {
        QFont boldFont(font, static_cast<int>(10 * fontFactor));
        boldFont.setWeight(QFont::Bold);
        pixPaint.setFont(boldFont);
        const int addWidth = GUIUtil::TextWidth(pixPaint.fontMetrics(), titleAddText);
        pixPaint.drawText(imageWidth - addWidth - 10, 15, titleAddText);
    }
    pixPaint.end();

    setWindowTitle(titleText + " (VKIV)" + titleAddText);
    const QRect r(QPoint(), QSize(static_cast<int>(m_image.width() / devicePixelRatio), static_cast<int>(m_image.height() / devicePixelRatio)));
    resize(r.size());
    setFixedSize(r.size());
    move(QGuiApplication::primaryScreen()->geometry().center() - r.center());

    // The widget filters its own events, which is how eventFilter gets to see the Q key.
    installEventFilter(this);
    GUIUtil::handleCloseWindowShortcut(this);
}

SplashScreen::~SplashScreen()
{
    // The loader runs its load callbacks under its own lock and takes that lock to drop
    // one: ending the subscription first waits for a callback in flight, outside our lock.
    std::unique_ptr<interfaces::Handler> load_handler;
    {
        std::lock_guard<Mutex> lock(m_wallets_mutex);
        // A load callback that gets the lock after this returns without adding its wallet.
        m_closing = true;
        load_handler = std::move(m_load_wallet_handler);
    }
    load_handler.reset();
    m_init_wallet_handler.reset();
    if (m_node) unsubscribeFromCoreSignals();
}

void SplashScreen::setNode(interfaces::Node& node)
{
    assert(!m_node);
    m_node = &node;
    // m_node has to be set by now, because subscribing goes through it.
    subscribeToCoreSignals();
    if (m_shutdown_requested) m_node->startShutdown();
}

void SplashScreen::requestShutdown()
{
    // Remembers a request made before there is a node, for setNode to act on.
    m_shutdown_requested = true;
    if (m_node) m_node->startShutdown();
}

bool SplashScreen::eventFilter(QObject* obj, QEvent* ev)
{
    if (ev->type() == QEvent::KeyPress) {
        auto* key_event = static_cast<QKeyEvent*>(ev);
        if (key_event->key() == Qt::Key_Q) requestShutdown();
    }
    // Q isn't swallowed: the base class returns false, so the key press goes on to its normal
    // handling.
    return QObject::eventFilter(obj, ev);
}

// May be called from another thread than the widget's. The queued call copies the arguments and
// runs showMessage on the splash's thread, where widgets must be used. The slot is looked up by
// name and argument types, so renaming it still compiles but trips the assert.
static void InitMessage(SplashScreen* splash, const std::string& message)
{
    const bool invoked = QMetaObject::invokeMethod(splash, "showMessage", Qt::QueuedConnection,
                                                   Q_ARG(QString, QString::fromStdString(message)),
                                                   Q_ARG(int, Qt::AlignBottom | Qt::AlignHCenter),
                                                   Q_ARG(QColor, QColor(55, 55, 55)));
    assert(invoked);
}

// Puts the key hint and the percentage on lines of their own below the title; at a progress of 42
// the last line is 42%.
static void ShowSplashProgress(SplashScreen* splash, const std::string& title, int nProgress, bool resume_possible)
{
    InitMessage(splash, title + std::string("\n") +
                            (resume_possible ? SplashScreen::tr("(press q to shutdown and continue later)").toStdString()
                                             : SplashScreen::tr("press q to shutdown").toStdString()) +
                            strprintf("\n%d", nProgress) + "%");
}

void SplashScreen::subscribeToCoreSignals()
{
    m_init_message_handler = m_node->handleInitMessage([this](const std::string& message) { InitMessage(this, message); });
    m_progress_handler = m_node->handleShowProgress([this](const std::string& title, int progress, bool resume_possible) {
        ShowSplashProgress(this, title, progress, resume_possible);
    });
    m_init_wallet_handler = m_node->handleInitWallet([this] { handleLoadWallet(); });
}

// Registers with the wallet loader outside our lock: the loader holds its own lock while its
// callback takes ours, so holding ours here could deadlock. For the same reason the old handler is
// moved out and destroyed on return, after the lock is released.
void SplashScreen::handleLoadWallet()
{
    if (!m_wallets_enabled) return;
    {
        std::lock_guard<Mutex> lock(m_wallets_mutex);
        if (m_closing) return;
    }
    auto handler = m_node->walletLoader().handleLoadWallet([this](std::unique_ptr<interfaces::Wallet> wallet) {
        std::lock_guard<Mutex> lock(m_wallets_mutex);
        if (m_closing) return;
        // Subscribes before the wallet is moved into m_wallets, since the pointer is null
        // afterwards.
        m_wallet_progress_handlers.emplace_back(wallet->handleShowProgress([this](const std::string& title, int progress) {
            ShowSplashProgress(this, title, progress, false);
        }));
        m_wallets.emplace_back(std::move(wallet));
    });
    std::unique_ptr<interfaces::Handler> old;
    {
        std::lock_guard<Mutex> lock(m_wallets_mutex);
        old = std::move(m_load_wallet_handler);
        m_load_wallet_handler = std::move(handler);
    }
}

// Needs setNode to have run, as the node handlers are used without a null check. Wallet handlers
// are disconnected before their wallets are destroyed. Holding the lock here can't stall a
// progress callback, which just posts a message and doesn't take it.
void SplashScreen::unsubscribeFromCoreSignals()
{
    m_init_message_handler->disconnect();
    m_progress_handler->disconnect();
    std::lock_guard<Mutex> lock(m_wallets_mutex);
    for (const auto& handler : m_wallet_progress_handlers) handler->disconnect();
    m_wallet_progress_handlers.clear();
    m_wallets.clear();
}

void SplashScreen::showMessage(const QString& message, int alignment, const QColor& color)
{
    m_message = message;
    m_message_alignment = alignment;
    m_message_colour = color;
    // Schedules a repaint instead of painting at once, so of several quick messages perhaps just
    // the last is seen.
    update();
}

void SplashScreen::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    // Drawing the whole picture again wipes the previous message.
    painter.drawPixmap(0, 0, m_image);
    const QRect r = rect().adjusted(5, 5, -5, -5);
    painter.setPen(m_message_colour);
    painter.drawText(r, m_message_alignment, m_message);
}

void SplashScreen::closeEvent(QCloseEvent* event)
{
    requestShutdown();
    // Ignoring the event keeps the window open, so it can go on showing messages while the node
    // stops.
    event->ignore();
}

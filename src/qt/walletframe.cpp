/*
 * Stacks a placeholder page and one view per wallet inside a single scroll area, and routes the
 * window's calls to them. A view enters through addView, is shown by setCurrentWallet and leaves
 * through removeWallet. The map from wallet model to view decides which wallets are known, while
 * the shown view is read from the stack itself. Page switches loop over the map, so that a wallet
 * switch does not change the page; wallet operations do nothing while the placeholder shows. The
 * client model has to be set before the first view is added.
 */
#include <qt/walletframe.h>

#include <psvt.h>
#include <qt/clientmodel.h>
#include <qt/guiutil.h>
#include <qt/messagestyle.h>
#include <qt/overviewpage.h>
#include <qt/psvtoperationsdialog.h>
#include <qt/walletmodel.h>
#include <qt/walletview.h>
#include <util/fs.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>

#include <QApplication>
#include <QClipboard>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cassert>
#include <fstream>
#include <iterator>
#include <string>

namespace {
// Exclusive limit on the file that gotoLoadPSVT reads whole into memory: a file of exactly this
// many bytes is already refused.
constexpr uint64_t MAX_PSVT_FILE_BYTES{100'000'000};

// Builds a parentless overview page only to ask for its size hint; the page is gone when the
// function returns. The constructor does this once and keeps the result, so later sizeHint calls
// build nothing.
QSize OverviewSizeHint(const PlatformStyle* platform_style)
{
    OverviewPage measure(platform_style, nullptr);
    return measure.sizeHint();
}
} // namespace

WalletFrame::WalletFrame(const PlatformStyle* _platformStyle, QWidget* parent)
    : QFrame(parent), platformStyle(_platformStyle), m_size_hint(OverviewSizeHint(_platformStyle))
{
    auto* walletFrameLayout = new QHBoxLayout(this);
    setContentsMargins(0, 0, 0, 0);
    auto* pages_area = new GUIUtil::RoomScrollArea(this);
    // Set before the stack is connected and filled: adding the first page below makes the stack
    // emit currentChanged, and pageShown then uses this pointer.
    m_pages_area = pages_area;
    pages_area->setFrameShape(QFrame::NoFrame);
    // The pages' controls are the stops; the area scrolls to theirs.
    pages_area->setFocusPolicy(Qt::NoFocus);
    pages_area->setWidgetResizable(true);
    walletStack = new QStackedWidget(pages_area);
    pages_area->setWidget(walletStack);
    walletStack->installEventFilter(pages_area);
    connect(walletStack, &QStackedWidget::currentChanged, this, &WalletFrame::pageShown);
    walletFrameLayout->setContentsMargins(0, 0, 0, 0);
    walletFrameLayout->addWidget(pages_area);

    auto* no_wallet_group = new QGroupBox(walletStack);
    auto* no_wallet_layout = new QVBoxLayout(no_wallet_group);

    auto* no_wallet_label = new QLabel(tr("No wallet has been loaded.\nGo to File > Open Wallet to load a wallet.\n- OR -"));
    no_wallet_label->setAlignment(Qt::AlignCenter);
    no_wallet_layout->addWidget(no_wallet_label, 0, Qt::AlignHCenter | Qt::AlignBottom);

    auto* create_wallet_button = new QPushButton(tr("Create a new wallet"), walletStack);
    connect(create_wallet_button, &QPushButton::clicked, this, &WalletFrame::createWalletButtonClicked);
    no_wallet_layout->addWidget(create_wallet_button, 0, Qt::AlignHCenter | Qt::AlignTop);
    no_wallet_group->setLayout(no_wallet_layout);

    // The first page added becomes the current one. It is no WalletView, which is how
    // currentWalletView tells that no wallet is shown.
    walletStack->addWidget(no_wallet_group);
}

WalletFrame::~WalletFrame() = default;

// Runs for a switch between wallets, through the outer stack, and for a page switch inside an
// accepted view, through the connection made in addView.
void WalletFrame::pageShown()
{
    // The pages share one scroll area: another page opens at its own top, not at the offset
    // the last one was scrolled to.
    m_pages_area->verticalScrollBar()->setValue(0);
    m_pages_area->horizontalScrollBar()->setValue(0);
    // A page grown while hidden tells no one: the window asks again when one is shown.
    if (QWidget* view = walletStack->currentWidget()) view->updateGeometry();
    m_pages_area->updateGeometry();
}

void WalletFrame::setRoom(const QSize& room)
{
    static_cast<GUIUtil::RoomScrollArea*>(m_pages_area)->setRoom(room);
}

void WalletFrame::setClientModel(ClientModel* _clientModel)
{
    this->clientModel = _clientModel;
    for (auto i = mapWalletViews.constBegin(); i != mapWalletViews.constEnd(); ++i) {
        i.value()->setClientModel(_clientModel);
    }
}

bool WalletFrame::addView(WalletView* walletView)
{
    if (!clientModel) return false;
    if (mapWalletViews.count(walletView->getWalletModel()) > 0) return false;

    walletView->setClientModel(clientModel);
    walletView->showOutOfSyncWarning(bOutOfSync);

    // The new view opens on the page the shown wallet is on: with that one at index 2, it starts
    // at index 2 too. Without a shown wallet it starts on the overview.
    WalletView* current_wallet_view = currentWalletView();
    if (current_wallet_view) {
        walletView->setCurrentIndex(current_wallet_view->currentIndex());
    } else {
        walletView->gotoOverviewPage();
    }

    walletStack->addWidget(walletView);
    mapWalletViews[walletView->getWalletModel()] = walletView;
    // Connected after the page was chosen above, so that choosing it does not scroll the wallet
    // now on screen back to the top.
    connect(walletView, &QStackedWidget::currentChanged, this, &WalletFrame::pageShown);
    return true;
}

void WalletFrame::setCurrentWallet(WalletModel* wallet_model)
{
    if (mapWalletViews.count(wallet_model) == 0) return;

    // A hidden view must not widen the stack.
    WalletView* view_about_to_hide = currentWalletView();
    // When the wallet is already the shown one, this is the same view as below: it goes to Ignored
    // here and back to Preferred there, so this step must come first.
    if (view_about_to_hide) {
        QSizePolicy sp = view_about_to_hide->sizePolicy();
        sp.setHorizontalPolicy(QSizePolicy::Ignored);
        view_about_to_hide->setSizePolicy(sp);
    }

    WalletView* walletView = mapWalletViews.value(wallet_model);
    assert(walletView);

    QSizePolicy sp_wallet = walletView->sizePolicy();
    sp_wallet.setHorizontalPolicy(QSizePolicy::Preferred);
    walletView->setSizePolicy(sp_wallet);
    walletView->updateGeometry();

    walletStack->setCurrentWidget(walletView);

    Q_EMIT currentWalletSet();
}

void WalletFrame::removeWallet(WalletModel* wallet_model)
{
    if (mapWalletViews.count(wallet_model) == 0) return;

    // Out of the map first, so that nothing looks the view up once it is gone. removeWidget only
    // takes it off the stack, which moves to a neighbouring page if this was the current one, and
    // to the placeholder after the last wallet; the view itself has to be deleted here.
    // currentWalletSet is not sent.
    WalletView* walletView = mapWalletViews.take(wallet_model);
    walletStack->removeWidget(walletView);
    delete walletView;
}

bool WalletFrame::handlePaymentRequest(const SendCoinsRecipient& recipient)
{
    WalletView* walletView = currentWalletView();
    if (!walletView) return false;
    return walletView->handlePaymentRequest(recipient);
}

void WalletFrame::showOutOfSyncWarning(bool fShow)
{
    bOutOfSync = fShow;
    for (auto i = mapWalletViews.constBegin(); i != mapWalletViews.constEnd(); ++i) {
        i.value()->showOutOfSyncWarning(fShow);
    }
}

void WalletFrame::gotoOverviewPage()
{
    for (auto i = mapWalletViews.constBegin(); i != mapWalletViews.constEnd(); ++i) i.value()->gotoOverviewPage();
}

void WalletFrame::gotoHistoryPage()
{
    for (auto i = mapWalletViews.constBegin(); i != mapWalletViews.constEnd(); ++i) i.value()->gotoHistoryPage();
}

void WalletFrame::gotoReceiveCoinsPage()
{
    for (auto i = mapWalletViews.constBegin(); i != mapWalletViews.constEnd(); ++i) i.value()->gotoReceiveCoinsPage();
}

void WalletFrame::gotoSendCoinsPage(QString addr)
{
    for (auto i = mapWalletViews.constBegin(); i != mapWalletViews.constEnd(); ++i) i.value()->gotoSendCoinsPage(addr);
}

void WalletFrame::gotoSignMessageTab(QString addr)
{
    if (WalletView* walletView = currentWalletView()) walletView->gotoSignMessageTab(addr);
}

void WalletFrame::gotoVerifyMessageTab(QString addr)
{
    if (WalletView* walletView = currentWalletView()) walletView->gotoVerifyMessageTab(addr);
}

// Takes a PSVT from the clipboard, as Base64, or from a file, as raw bytes or Base64, and opens it
// in a dialog. Input that is refused sends a message and stops before the dialog; a cancelled file
// choice ends silently.
void WalletFrame::gotoLoadPSVT(bool from_clipboard)
{
    std::vector<unsigned char> data;

    if (from_clipboard) {
        std::string raw = QApplication::clipboard()->text().toStdString();
        auto result = DecodeBase64(raw);
        if (!result) {
            Q_EMIT message(tr("Error"), tr("Unable to decode PSVT from clipboard (invalid base64)"), MessageStyle::ERROR);
            return;
        }
        data = std::move(*result);
    } else {
        QString filename = GUIUtil::getOpenFileName(this, tr("Load Transaction Data"), QString(),
                                                    tr("Partially Signed Transaction (*.psvt)"), nullptr);
        if (filename.isEmpty()) return;
        // The name's UTF-8 bytes: a C locale's 8-bit form would name another file or none.
        const fs::path path = GUIUtil::QStringToPath(filename);
        if (GetFileSize(path, MAX_PSVT_FILE_BYTES) == MAX_PSVT_FILE_BYTES) {
            Q_EMIT message(tr("Error"), tr("PSVT file must be smaller than 100 MiB"), MessageStyle::ERROR);
            return;
        }
        std::ifstream in{path, std::ios::binary};
        data.assign(std::istreambuf_iterator<char>{in}, {});

        // The file may hold the Base64 text of the transaction, with a line end after it.
        std::string text(data.begin(), data.end());
        // Drops trailing white space: for "abcd\n" the last other character is at 3, so the text
        // is cut from 4. With nothing but white space the search gives npos, and npos + 1 wraps to
        // 0, which empties the text.
        text.erase(text.find_last_not_of(" \t\n\v\f\r") + 1);
        // When the text does not decode as Base64, data keeps the raw bytes as they were read.
        if (auto decoded = DecodeBase64(text)) data = std::move(*decoded);
    }

    std::string error;
    PartiallySignedTransaction psvtx;
    if (!DecodeRawPSVT(psvtx, MakeByteSpan(data), error)) {
        Q_EMIT message(tr("Error"), tr("Unable to decode PSVT") + "\n" + QString::fromStdString(error), MessageStyle::ERROR);
        return;
    }

    // The wallet model is null while the placeholder shows, so a PSVT can be opened with no wallet
    // loaded.
    auto* dlg = new PSVTOperationsDialog(this, currentWalletModel(), clientModel);
    dlg->openWithPSVT(psvtx);
    GUIUtil::ShowModalDialogAsynchronously(dlg);
}

void WalletFrame::encryptWallet()
{
    if (WalletView* walletView = currentWalletView()) walletView->encryptWallet();
}

void WalletFrame::backupWallet()
{
    if (WalletView* walletView = currentWalletView()) walletView->backupWallet();
}

void WalletFrame::changePassphrase()
{
    if (WalletView* walletView = currentWalletView()) walletView->changePassphrase();
}

void WalletFrame::unlockWallet()
{
    if (WalletView* walletView = currentWalletView()) walletView->unlockWallet();
}

void WalletFrame::usedSendingAddresses()
{
    if (WalletView* walletView = currentWalletView()) walletView->usedSendingAddresses();
}

void WalletFrame::usedReceivingAddresses()
{
    if (WalletView* walletView = currentWalletView()) walletView->usedReceivingAddresses();
}

WalletView* WalletFrame::currentWalletView() const
{
    // The cast gives null for the placeholder page, and the callers take that as no wallet shown.
    return qobject_cast<WalletView*>(walletStack->currentWidget());
}

WalletModel* WalletFrame::currentWalletModel() const
{
    WalletView* wallet_view = currentWalletView();
    return wallet_view ? wallet_view->getWalletModel() : nullptr;
}

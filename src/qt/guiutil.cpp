#include <qt/guiutil.h>

#include <qt/platformstyle.h>
#include <qt/qvalidatedlineedit.h>
#include <qt/sendcoinsrecipient.h>
#include <qt/vorlentaddressvalidator.h>
#include <qt/vorlentunits.h>
#include <qt/wrappingtextview.h>
#include <qt/macdockiconhandler.h>

#include <chainparams.h>
#include <common/args.h>
#include <interfaces/node.h>
#include <key_io.h>
#include <logging.h>
#include <protocol.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <util/exception.h>
#include <util/fs.h>
#include <util/time.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QKeySequence>
#include <QJsonObject>
#include <QLayout>
#include <QLocale>
#include <QMargins>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPluginLoader>
#include <QRect>
#include <QProcess>
#include <QProgressDialog>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QShowEvent>
#include <QHideEvent>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QSize>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QStyle>
#include <QStyleOption>
#include <QTableView>
#include <QSysInfo>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <QtGlobal>

#include <vector>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <limits>
#include <map>
#include <memory>

namespace GUIUtil {

QString dateTimeStr(const QDateTime& date)
{
    return QLocale::system().toString(date.date(), QLocale::ShortFormat) + QString(" ") + date.toString("hh:mm");
}

QString dateTimeStr(qint64 nTime)
{
    return dateTimeStr(QDateTime::fromSecsSinceEpoch(nTime));
}

QDateTime StartOfDay(const QDate& date)
{
    return date.startOfDay();
}

void LoadFont(const QString& file_name)
{
    const int id = QFontDatabase::addApplicationFont(file_name);
    assert(id != -1);
}

QFont fixedPitchFont(bool use_embedded_font)
{
    if (use_embedded_font) return {"Roboto Mono"};
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

qreal calculateIdealFontSize(int width, const QString& text, QFont font, qreal minPointSize, qreal font_size)
{
    while (font_size >= minPointSize) {
        font.setPointSizeF(font_size);
        QFontMetrics fm(font);
        if (TextWidth(fm, text) < width) break;
        font_size -= 0.5;
    }
    return font_size;
}

namespace {
//! The example address of the placeholder: one whose checksum fails, never a usable address.
QString DummyAddress()
{
    // Segwit version-1 texts whose checksums do not verify: an example, never a usable address.
    QString address;
    switch (Params().GetChainType()) {
    case ChainType::MAIN: address = "vk1p6my3utxpm6q6gk96tyveaz8udye9t0a8wl9hwynhmhxwgw3j94rqn90t78"; break;
    case ChainType::TESTNET:
    case ChainType::SIGNET:
    case ChainType::TESTNET4: address = "tt1p6my3utxpm6q6gk96tyveaz8udye9t0a8wl9hwynhmhxwgw3j94rqnwa7mx"; break;
    case ChainType::REGTEST: address = "vkrt1p6my3utxpm6q6gk96tyveaz8udye9t0a8wl9hwynhmhxwgw3j94rqancc27"; break;
    }
    if (IsValidDestinationString(address.toStdString())) return QString();
    return address;
}
} // namespace

void setupAddressWidget(QValidatedLineEdit* widget, QWidget* parent)
{
    parent->setFocusProxy(widget);
    widget->setFont(fixedPitchFont());
    widget->setPlaceholderText(QObject::tr("Enter a Vorlent-KIV address (e.g. %1)").arg(DummyAddress()));
    widget->setValidator(new VorlentAddressEntryValidator(parent));
    widget->setCheckValidator(new VorlentAddressCheckValidator(parent));
}

bool isDust(interfaces::Node& node, const QString& address, const CAmount& amount)
{
    const CTxDestination dest = DecodeDestination(address.toStdString());
    const CScript script = GetScriptForDestination(dest);
    const CTxOut txOut(amount, script);
    return IsDust(txOut, node.getDustRelayFee());
}

bool parseVorlentURI(const QUrl& uri, SendCoinsRecipient* out)
{
    if (!uri.isValid() || uri.scheme() != QString("vorlent-kiv")) return false;

    SendCoinsRecipient rv;
    rv.address = uri.path(QUrl::FullyDecoded);
    // A trailing slash comes from URI handlers that treat the address as a directory.
    if (rv.address.endsWith("/")) rv.address.truncate(rv.address.length() - 1);
    rv.amount = 0;

    // Values fully decoded: in Qt's pretty form an encoded "&", "=", "#" or "%" would stay
    // encoded, and a label written by formatVorlentURI would not read back as it was. The
    // pretty form's escapes are decoded here: Qt's full decoding keeps a noncharacter given
    // raw but turns an encoded one into U+FFFD per byte, so what formatVorlentURI wrote would
    // not read back either.
    const auto decoded = [](const QString& pretty) {
        const QByteArray bytes = QByteArray::fromPercentEncoding(pretty.toUtf8());
        return QString::fromUtf8(bytes.constData(), bytes.size());
    };
    const QUrlQuery uriQuery(uri);
    const QList<QPair<QString, QString>> pretty_items = uriQuery.queryItems(QUrl::PrettyDecoded);
    for (const auto& pretty_item : pretty_items) {
        const QPair<QString, QString> item{decoded(pretty_item.first), decoded(pretty_item.second)};
        bool fShouldReturnFalse = false;
        QString key = item.first;
        if (key.startsWith("req-")) {
            key.remove(0, 4);
            fShouldReturnFalse = true;
        }

        if (key == "label") {
            rv.label = item.second;
            fShouldReturnFalse = false;
        }
        if (key == "message") {
            rv.message = item.second;
            continue;
        } else if (key == "amount") {
            if (!item.second.isEmpty()) {
                if (!VorlentUnits::parse(VorlentUnit::VNT, item.second, &rv.amount)) return false;
            }
            continue;
        }

        if (fShouldReturnFalse) return false;
    }
    if (out) *out = rv;
    return true;
}

bool parseVorlentURI(QString uri, SendCoinsRecipient* out)
{
    const QUrl uriInstance(uri, QUrl::TolerantMode);
    return parseVorlentURI(uriInstance, out);
}

QString formatVorlentURI(const SendCoinsRecipient& info)
{
    const QString bech_32_prefix = QString::fromStdString(Params().Bech32HRP()) + "1";
    QString ret = QString("vorlent-kiv:%1").arg(info.address.startsWith(bech_32_prefix) ? info.address.toUpper() : info.address);
    int paramCount = 0;

    if (info.amount) {
        ret += QString("?amount=%1").arg(VorlentUnits::format(VorlentUnit::VNT, info.amount, false, VorlentUnits::SeparatorStyle::Never));
        paramCount++;
    }
    if (!info.label.isEmpty()) {
        const QString lbl(QUrl::toPercentEncoding(info.label));
        // Two fills one after the other: a "%" in the encoded text is never a placeholder.
        ret += QString("%1label=").arg(paramCount == 0 ? "?" : "&") + lbl;
        paramCount++;
    }
    if (!info.message.isEmpty()) {
        const QString msg(QUrl::toPercentEncoding(info.message));
        ret += QString("%1message=").arg(paramCount == 0 ? "?" : "&") + msg;
        paramCount++;
    }
    return ret;
}

QString HtmlEscape(const QString& str, bool fMultiLine)
{
    QString escaped = str.toHtmlEscaped();
    if (fMultiLine) escaped = escaped.replace("\n", "<br>\n");
    return escaped;
}

QStringList SplitSkippingEmpty(const QString& text, const char* separator)
{
    return text.split(QString::fromUtf8(separator), Qt::SkipEmptyParts);
}

QString HtmlEscape(const std::string& str, bool fMultiLine)
{
    return HtmlEscape(QString::fromStdString(str), fMultiLine);
}

QString MakeHtmlLink(const QString& source, const QString& link)
{
    return QString(source).replace(link, QLatin1String("<a href=\"") + link + QLatin1String("\">") + link + QLatin1String("</a>"));
}

void copyEntryData(const QAbstractItemView* view, int column, int role)
{
    const QModelIndexList selection = getEntryData(view, column);
    if (!selection.isEmpty()) setClipboard(selection.at(0).data(role).toString());
}

QList<QModelIndex> getEntryData(const QAbstractItemView* view, int column)
{
    if (!view || !view->selectionModel()) return QList<QModelIndex>();
    return view->selectionModel()->selectedRows(column);
}

bool hasEntryData(const QAbstractItemView* view, int column, int role)
{
    const QModelIndexList selection = getEntryData(view, column);
    if (selection.isEmpty()) return false;
    return !selection.at(0).data(role).toString().isEmpty();
}

void setClipboard(const QString& str)
{
    QClipboard* clipboard = QApplication::clipboard();
    clipboard->setText(str, QClipboard::Clipboard);
    if (clipboard->supportsSelection()) clipboard->setText(str, QClipboard::Selection);
}

void AddButtonShortcut(QAbstractButton* button, const QKeySequence& shortcut)
{
    QObject::connect(new QShortcut(shortcut, button), &QShortcut::activated, [button]() { button->animateClick(); });
}

void handleCloseWindowShortcut(QWidget* w)
{
    QObject::connect(new QShortcut(QKeySequence(QObject::tr("Ctrl+W")), w), &QShortcut::activated, w, &QWidget::close);
}

void bringToFront(QWidget* w)
{
    if (!w) return;
    if (QGuiApplication::platformName() == "wayland") {
        const auto flags = w->windowFlags();
        w->setWindowFlags(flags | Qt::WindowStaysOnTopHint);
        w->show();
        w->setWindowFlags(flags);
        w->show();
    } else {
        ForceActivation();
        if (w->isMinimized()) {
            w->showNormal();
        } else {
            w->show();
        }
        w->activateWindow();
        w->raise();
    }
}

namespace {
bool checkPoint(const QPoint& p, const QWidget* w)
{
    const QWidget* atW = QApplication::widgetAt(w->mapToGlobal(p));
    if (!atW) return false;
    return atW->window() == w;
}
} // namespace

bool isObscured(QWidget* w)
{
    return !(checkPoint(QPoint(0, 0), w) && checkPoint(QPoint(w->width() - 1, 0), w) &&
             checkPoint(QPoint(0, w->height() - 1), w) && checkPoint(QPoint(w->width() - 1, w->height() - 1), w) &&
             checkPoint(QPoint(w->width() / 2, w->height() / 2), w));
}

void PolishProgressDialog(QProgressDialog* dialog)
{
    const int margin = TextWidth(dialog->fontMetrics(), "X");
    dialog->resize(dialog->width() + 2 * margin, dialog->height());
    dialog->setMinimumDuration(0);
}

namespace {
QWidget* DeepestFocusProxy(QWidget* widget)
{
    QWidget* proxy = widget->focusProxy();
    while (proxy && proxy->focusProxy()) proxy = proxy->focusProxy();
    return proxy;
}

//! Qt's linking of two widgets, as for two that hand their focus to no one.
void LinkTabPlain(QWidget* first, QWidget* second)
{
    struct Saved {
        QWidget* widget;
        QWidget* proxy;
        Qt::FocusPolicy policy;
    };
    Saved saved[] = {{first, first->focusProxy(), first->focusPolicy()}, {second, second->focusProxy(), second->focusPolicy()}};
    // Qt passes over a widget that takes no focus of its own, though its proxy's does.
    for (const Saved& s : saved) {
        s.widget->setFocusProxy(nullptr);
        if (s.policy == Qt::NoFocus) s.widget->setFocusPolicy(Qt::TabFocus);
    }
    QWidget::setTabOrder(first, second);
    for (const Saved& s : saved) {
        s.widget->setFocusPolicy(s.policy);
        s.widget->setFocusProxy(s.proxy);
    }
}

//! Widgets that hand their focus on to widget and that it owns, in the chain's order.
std::vector<QWidget*> HandingBack(QWidget* widget)
{
    std::vector<QWidget*> children;
    for (QWidget* child : widget->findChildren<QWidget*>()) {
        if (!child->isWindow() && DeepestFocusProxy(child) == widget) children.push_back(child);
    }
    return children;
}

//! Whether a label shows its text as rich text, as QLabel decides it.
bool ShowsRichText(const QLabel& label)
{
    return label.textFormat() == Qt::RichText || (label.textFormat() == Qt::AutoText && Qt::mightBeRichText(label.text()));
}

//! A read-only view of a box's text in the label's font and format, unbounded in height.
WrappingTextView* BoxTextView(QMessageBox& box, const QLabel& label, const QString& text, const QString& name)
{
    auto* view = new WrappingTextView(&box);
    view->setObjectName(name);
    view->setFont(label.font());
    if (ShowsRichText(label)) {
        view->setHtml(text);
    } else {
        view->setPlainText(text);
    }
    return view;
}

/** The height a box leaves one of its labels on that screen: the screen's available height
 *  less the box's frame and everything else the box holds, at that width of the text. */
int RoomForBoxText(QMessageBox& box, QGridLayout& grid, QLabel& label, const QRect& screen, int text_width)
{
    // Measured without the label: the rest of the box as it will be laid out.
    label.hide();
    grid.invalidate();
    const int width{std::max(grid.totalSizeHint().width(), text_width)};
    const int rest{grid.hasHeightForWidth() ? grid.totalHeightForWidth(width) : grid.totalSizeHint().height()};
    label.show();
    grid.invalidate();
    const QMargins frame{WindowFrameMargins(box)};
    return screen.height() - frame.top() - frame.bottom() - rest - std::max(0, grid.verticalSpacing());
}

//! The box's properties that name the part of its text holding its values.
constexpr const char* VALUES_FROM{"vk_values_from"};
constexpr const char* VALUES_TO{"vk_values_to"};

//! A box's rich text less its line breaks at either end.
QString TrimmedBreaks(QString text)
{
    static const QRegularExpression edges{"^(\\s*<br\\s*/?>)+|(<br\\s*/?>\\s*)+$"};
    return text.remove(edges);
}

/** The height of a box's details pane once shown, and the spacing above it, for a box with a
 *  detailed text: Show Details grows the box by that much. */
int DetailsPaneHeight(QMessageBox& box, const QGridLayout& grid)
{
    if (box.detailedText().isEmpty()) return 0;
    for (QTextEdit* edit : box.findChildren<QTextEdit*>()) {
        QWidget* pane = edit->parentWidget();
        if (pane == &box || !pane || pane->parentWidget() != &box || edit->toPlainText() != box.detailedText()) continue;
        return pane->sizeHint().height() + std::max(0, grid.verticalSpacing());
    }
    return 0;
}

/** Puts a message box's text into a wrapping view that breaks words anywhere when the label
 *  would make the box wider than a message box's usual text width, or taller than the screen
 *  leaves it; the view scrolls only where the screen has no more room. The label stays,
 *  hidden, with its text, so the box still answers text() as before. The room is what the
 *  screen leaves with the details pane shown, so that Show Details keeps the box inside. */
void FitMessageBoxText(QMessageBox& box, const char* label_name, const QRect& screen)
{
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* label = box.findChild<QLabel*>(label_name, Qt::FindDirectChildrenOnly);
    if (!grid || !label || label->isHidden() || label->text().isEmpty()) return;
    const int index = grid->indexOf(label);
    if (index < 0) return;
    const bool rich{ShowsRichText(*label)};
    const QString text{label->text()};
    // The part that holds the values a person decides on, where the box names one.
    const int values_from{box.property(VALUES_FROM).isValid() ? box.property(VALUES_FROM).toInt() : -1};
    const int values_to{box.property(VALUES_TO).isValid() ? box.property(VALUES_TO).toInt() : -1};
    const bool has_values{rich && qstrcmp(label_name, "qt_msgbox_label") == 0 && values_from >= 0 && values_from < values_to &&
                          values_to <= text.size()};
    // The width Qt gives a long message, on a screen of any size.
    const int text_width = std::min(500, screen.width() / 2);
    const int details{DetailsPaneHeight(box, *grid)};
    const int room = RoomForBoxText(box, *grid, *label, screen, text_width) - details;
    QTextDocument doc;
    doc.setDefaultFont(label->font());
    doc.setDocumentMargin(0);
    if (rich) {
        doc.setHtml(text);
    } else {
        doc.setPlainText(text);
    }
    doc.setTextWidth(text_width);
    if (doc.idealWidth() <= text_width && doc.size().height() <= room) return;

    // A box that names its values may take the width the screen leaves its text beside the
    // icon, up to a long message's width: the fewer lines, the more of them in sight.
    int width{text_width};
    int wide_room{room};
    if (has_values) {
        const QRect inside{screen.marginsRemoved(WindowFrameMargins(box))};
        const QMargins margins{grid->contentsMargins()};
        const auto* icon = box.findChild<QLabel*>("qt_msgboxex_icon_label", Qt::FindDirectChildrenOnly);
        const int beside{icon && !icon->isHidden() ? icon->sizeHint().width() + std::max(0, grid->horizontalSpacing()) : 0};
        width = std::max(text_width, std::min(500, inside.width() - margins.left() - margins.right() - beside));
        wide_room = RoomForBoxText(box, *grid, *label, screen, width) - details;
    }
    const QString name{QString(label_name) + "_fitted"};
    const int line{QFontMetrics(label->font()).lineSpacing()};
    const int spacing{std::max(0, grid->verticalSpacing())};
    int row, column, rows, columns;
    grid->getItemPosition(index, &row, &column, &rows, &columns);
    label->hide();
    const auto column_of = [&](const std::vector<QWidget*>& parts) {
        auto* both = new QWidget(&box);
        auto* column_layout = new QVBoxLayout(both);
        column_layout->setContentsMargins(0, 0, 0, 0);
        for (QWidget* part : parts) column_layout->addWidget(part);
        grid->addWidget(both, row, column, rows, columns);
    };
    // Never squeezed below their lines on the way to the box's size: a squeezed view scrolls
    // to keep its cursor in sight, and would open scrolled. Each takes Tab, so that the keys
    // that scroll reach it.
    const auto settle = [&](WrappingTextView* view, int width) {
        view->setMinimumSize(width, view->heightForWidth(width));
        // Nor stretched past them: room the box has over would show a part of the next line.
        view->setMaximumHeight(view->minimumHeight());
        view->setFocusPolicy(Qt::StrongFocus);
    };
    if (has_values) {
        // The values stay together in sight and the prose around them scrolls first; where
        // the values themselves have no room, those before their first rule (a send's list of
        // recipients) scroll too, what follows it (the fee and the total) stays whole, and
        // the box's note says so.
        auto* note = box.findChild<QWidget*>(QString(label_name) + "_values_note", Qt::FindDirectChildrenOnly);
        const QString all_values{text.mid(values_from, values_to - values_from)};
        const int values_rule{all_values.indexOf("<hr")};
        WrappingTextView* prose{BoxTextView(box, *label, TrimmedBreaks(text.left(values_from) + text.mid(values_to)), name)};
        const int prose_height{prose->heightForWidth(width)};
        const int least_prose{prose->heightOfLines(width, 2)};
        WrappingTextView* values{BoxTextView(box, *label, TrimmedBreaks(all_values), QString(label_name) + "_values")};
        const int whole_height{values->heightForWidth(width)};
        const bool values_whole{whole_height + spacing + least_prose <= wide_room};
        if (note) note->setMinimumWidth(width);
        const int note_height{!values_whole && note ? note->heightForWidth(width) + spacing : 0};
        // Kept apart only while the list beside it has a few lines of room.
        WrappingTextView* kept{nullptr};
        int kept_height{0};
        if (!values_whole && values_rule > 0) {
            kept = BoxTextView(box, *label, all_values.mid(values_rule), QString(label_name) + "_values_kept");
            kept_height = kept->heightForWidth(width) + spacing;
            if (least_prose + spacing + 3 * line + kept_height + note_height <= wide_room) {
                values->setHtml(TrimmedBreaks(all_values.left(values_rule)));
            } else {
                delete kept;
                kept = nullptr;
                kept_height = 0;
            }
        }
        if (!values_whole) values->setMaximumLines(std::max(2, values->linesWithin(width, wide_room - least_prose - spacing - kept_height - note_height)));
        const int prose_room{wide_room - values->heightForWidth(width) - kept_height - spacing - note_height};
        if (prose_height > prose_room) prose->setMaximumLines(prose->linesWithin(width, prose_room));
        settle(prose, width);
        settle(values, width);
        std::vector<QWidget*> parts{prose, values};
        if (kept) {
            settle(kept, width);
            parts.push_back(kept);
        }
        if (note && !values_whole) {
            parts.push_back(note);
            note->show();
        }
        column_of(parts);
        return;
    }
    // A rich text too tall for the screen keeps what follows its first rule (a fee and total,
    // say) in sight beneath the part that scrolls, while both leave a few lines.
    const int rule{rich && doc.size().height() > room ? text.indexOf("<hr") : -1};
    if (rule > 0) {
        WrappingTextView* kept{BoxTextView(box, *label, text.mid(rule), name + "_kept")};
        const int kept_height{kept->heightForWidth(text_width)};
        WrappingTextView* view{BoxTextView(box, *label, text.left(rule), name)};
        const int head_room{room - kept_height - spacing};
        if (view->heightOfLines(text_width, 3) <= head_room) {
            view->setMaximumLines(view->linesWithin(text_width, head_room));
            settle(view, text_width);
            settle(kept, text_width);
            column_of({view, kept});
            return;
        }
        delete view;
        delete kept;
    }
    WrappingTextView* view{BoxTextView(box, *label, text, name)};
    view->setMaximumLines(view->linesWithin(text_width, room));
    settle(view, text_width);
    grid->addWidget(view, row, column, rows, columns);
}

//! Moves a window of that client area the least that brings its frame inside the available area, its top left corner first.
void MoveInside(QWidget& window, QRect client, const QRect& available)
{
    const QRect inside{available.marginsRemoved(WindowFrameMargins(window))};
    client.moveLeft(std::max(inside.left(), std::min(client.left(), inside.right() + 1 - client.width())));
    client.moveTop(std::max(inside.top(), std::min(client.top(), inside.bottom() + 1 - client.height())));
    if (client != window.geometry()) window.setGeometry(client);
}

//! The client area a window's frame leaves inside a screen's available area.
QSize RoomInside(const QMargins& frame, const QRect& available)
{
    return {available.width() - frame.left() - frame.right(), available.height() - frame.top() - frame.bottom()};
}

//! Where CentreWindow last put a window's client area, while nothing else has moved it.
const char* const CENTRED_AT{"vk_centred_at"};
//! Set on a window once its Show event has fitted it to its screen.
const char* const FITTED{"vk_fitted"};

/** Places a window of that client area as one not placed yet: a dialog over the middle of its
 *  parent's window, another window (or a dialog without a parent) in the middle of the screen,
 *  as the main window is on a first start; inside the screen either way. */
void CentreWindow(QWidget& window, QRect client, const QRect& available)
{
    const QWidget* over = qobject_cast<QDialog*>(&window) && window.parentWidget() ? window.parentWidget()->window() : nullptr;
    if (!over || !over->isVisible()) {
        client = WindowPlacement(client.size(), WindowFrameMargins(window), available);
    } else {
        client.moveCenter(over->geometry().center());
        const QRect inside{available.marginsRemoved(WindowFrameMargins(window))};
        client.moveLeft(std::max(inside.left(), std::min(client.left(), inside.right() + 1 - client.width())));
        client.moveTop(std::max(inside.top(), std::min(client.top(), inside.bottom() + 1 - client.height())));
    }
    window.setProperty(CENTRED_AT, client.topLeft());
    if (client != window.geometry()) window.setGeometry(client);
}
class WindowFitter : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Before the window's own show handling: a box sizes itself to its layout there, and a
        // dialog is centred over its parent with the size it has then. A shown window that its
        // layout makes larger is moved back inside.
        const bool grown{event->type() == QEvent::Resize && watched->isWidgetType() && static_cast<QWidget*>(watched)->isVisible()};
        if ((event->type() != QEvent::Show && !grown) || !watched->isWidgetType()) return QObject::eventFilter(watched, event);
        auto* window = static_cast<QWidget*>(watched);
        const Qt::WindowType type{window->windowType()};
        if (!window->isWindow() || (type != Qt::Window && type != Qt::Dialog)) return QObject::eventFilter(watched, event);
        QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
        if (!screen) return QObject::eventFilter(watched, event);
        if (grown) {
            // A window its layout resizes while it is being shown, before its Show event, is
            // placed by that event: moved here first, it would count as placed already and stay
            // at the top left corner instead of being centred.
            if (!window->property(FITTED).toBool()) return QObject::eventFilter(watched, event);
            if (!(window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
                // A window its layout grows after it was centred, not moved since (its lines
                // wrap at the width it was given), is centred again at its new size.
                const QVariant centred_at{window->property(CENTRED_AT)};
                if (centred_at.isValid() && centred_at.toPoint() == window->geometry().topLeft()) {
                    CentreWindow(*window, window->geometry(), screen->availableGeometry());
                } else {
                    MoveInside(*window, window->geometry(), screen->availableGeometry());
                }
            }
            return QObject::eventFilter(watched, event);
        }
        if (auto* box = qobject_cast<QMessageBox*>(window)) {
            for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
                FitMessageBoxText(*box, name, screen->availableGeometry());
            }
        }
        if (!(window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) FitWindowToScreen(*window, screen->availableGeometry());
        window->setProperty(FITTED, true);
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

void KeepMessageBoxValuesInSight(QMessageBox& box, int from, int to)
{
    box.setProperty(VALUES_FROM, from);
    box.setProperty(VALUES_TO, to);
}

QWidget* ChainTab(QWidget* first, QWidget* second)
{
    QWidget* at = first;
    const auto place = [&](QWidget* next) {
        if (at) LinkTabPlain(at, next);
        at = next;
    };
    // first's own children follow it, so that second goes after all of them.
    if (first) {
        for (QWidget* child : HandingBack(first)) place(child);
    }
    std::vector<QWidget*> containers;
    for (QWidget* parent = second->parentWidget(); parent && !parent->isWindow(); parent = parent->parentWidget()) {
        if (DeepestFocusProxy(parent) == second) containers.insert(containers.begin(), parent);
    }
    for (QWidget* container : containers) place(container);
    place(second);
    for (QWidget* child : HandingBack(second)) place(child);
    return second;
}

namespace {
class EveryButtonTabStop : public QObject
{
public:
    EveryButtonTabStop(QObject* parent, const QList<QAbstractButton*>& buttons) : QObject(parent), m_buttons(buttons) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::FocusIn) return QObject::eventFilter(watched, event);
        // The button's own handling first: it takes Tab from the others.
        watched->event(event);
        for (QAbstractButton* button : m_buttons) button->setFocusPolicy(static_cast<Qt::FocusPolicy>(button->focusPolicy() | Qt::TabFocus));
        return true;
    }

private:
    const QList<QAbstractButton*> m_buttons;
};
} // namespace

void TabToEveryButton(const QList<QAbstractButton*>& buttons)
{
    if (buttons.isEmpty()) return;
    auto* filter = new EveryButtonTabStop(buttons.front(), buttons);
    for (QAbstractButton* button : buttons) button->installEventFilter(filter);
}

void FitWindowsToScreen(QApplication& app)
{
    const QString name = QStringLiteral("window_fitter");
    if (app.findChild<QObject*>(name, Qt::FindDirectChildrenOnly)) return;
    auto* fitter = new WindowFitter(&app);
    fitter->setObjectName(name);
    app.installEventFilter(fitter);
}

QMargins WindowFrameMargins(const QWidget& window)
{
    const QRect frame{window.frameGeometry()};
    const QRect client{window.geometry()};
    const QMargins drawn{client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(), frame.bottom() - client.bottom()};
    if (window.isVisible() && drawn.top() > 0 && drawn.left() >= 0 && drawn.right() >= 0 && drawn.bottom() >= 0) return drawn;
    // Not framed yet: reserve what a title bar and a border take.
    const int border{window.style()->pixelMetric(QStyle::PM_MdiSubWindowFrameWidth, nullptr, &window)};
    const int title{window.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &window)};
    return {border, title + border, border, border};
}

QRect WindowPlacement(const QSize& size, const QMargins& frame, const QRect& available)
{
    QRect client{QPoint(0, 0), size.boundedTo(RoomInside(frame, available))};
    const QRect outer{client.marginsAdded(frame)};
    client.moveTopLeft(available.topLeft() + QPoint((available.width() - outer.width()) / 2, (available.height() - outer.height()) / 2) +
                       QPoint(frame.left(), frame.top()));
    return client;
}

void FitWindowToScreen(QWidget& window, const QRect& available)
{
    const QMargins frame{WindowFrameMargins(window)};
    const QSize room{RoomInside(frame, available)};
    bool scrolls_down{false};
    bool has_area{false};
    if (QLayout* layout = window.layout()) {
        // findChildren casts by the meta-object, which this class does not have of its own:
        // every scroll area would pass as one.
        std::vector<RoomScrollArea*> areas;
        for (QScrollArea* scroll : window.findChildren<QScrollArea*>()) {
            auto* area = dynamic_cast<RoomScrollArea*>(scroll);
            if (area && area->window() == &window) areas.push_back(area);
        }
        has_area = !areas.empty();
        // Again while the window's least size is larger than the room: a room given one area
        // changes what the window takes beside another (two tabs' areas, say).
        for (int pass = 0; pass < 3; ++pass) {
            for (RoomScrollArea* area : areas) {
                // The area leaves the rest of the window what the window's least size takes
                // beside the area's own, however deep in the window (on a tab, say) it lies.
                const QSize rest{(layout->totalMinimumSize() - area->minimumSizeHint()).expandedTo(QSize(0, 0))};
                area->setRoom(room - rest);
                if (area->widget() && area->widget()->sizeHint().height() > (room - rest).height()) scrolls_down = true;
            }
            // An area's new room reaches the window's layout through each layout between them,
            // by requests they post: taken now, before the window's size is chosen from its
            // least one.
            for (int depth = 0; has_area && depth < 8; ++depth) QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            layout->activate();
            const QSize least{layout->totalMinimumSize()};
            if (least.width() <= room.width() && least.height() <= room.height()) break;
        }
    }
    QRect client{window.geometry()};
    QSize size{client.size()};
    // The scroll bar an area's room brings takes a width of its own beside the content: the
    // window widens by it, as far as the screen lets it, rather than squeeze the content.
    if (scrolls_down) size = size.expandedTo(QSize(window.sizeHint().width(), 0));
    client.setSize(size.boundedTo(room).expandedTo(window.minimumSize()));
    if (!window.testAttribute(Qt::WA_Moved)) {
        CentreWindow(window, client, available);
        return;
    }
    MoveInside(window, client, available);
}

UpDownScrollArea::UpDownScrollArea(QWidget* parent) : ContentsHintScrollArea(parent)
{
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

QSize UpDownScrollArea::minimumSizeHint() const
{
    QSize least{QScrollArea::minimumSizeHint()};
    if (widget()) least.setWidth(std::max(least.width(), widget()->minimumSizeHint().width() + 2 * frameWidth() + verticalScrollBar()->sizeHint().width()));
    return least;
}

RoomScrollArea::RoomScrollArea(QWidget* parent) : ContentsHintScrollArea(parent) {}

void RoomScrollArea::setRoom(const QSize& room)
{
    m_room = room;
    updateGeometry();
}

QSize RoomScrollArea::minimumSizeHint() const
{
    if (!widget()) return QScrollArea::minimumSizeHint();
    QSize need{widget()->minimumSizeHint()};
    // Wrapped texts take the lines of the width the area has now: once shown, as before it
    // the area has no width of its own yet and its lines would be counted at a sliver's.
    if (isVisible() && widget()->hasHeightForWidth()) need.setHeight(std::max(need.height(), widget()->heightForWidth(std::max(width(), need.width()))));
    // Where the content scrolls up and down, its scroll bar takes a width of its own beside it:
    // else the content would scroll sideways as well.
    if (need.height() > m_room.height()) need.rwidth() += verticalScrollBar()->sizeHint().width();
    return need.boundedTo(m_room).expandedTo(QScrollArea::minimumSizeHint());
}

QSize RoomScrollArea::sizeHint() const
{
    if (!widget()) return QScrollArea::sizeHint();
    QSize want{widget()->sizeHint()};
    if (want.height() <= m_room.height() && want.width() <= m_room.width()) return want;
    // Where the content scrolls up and down, its scroll bar takes a width of its own.
    want = want.expandedTo(widget()->minimumSizeHint());
    if (want.height() > m_room.height()) want.rwidth() += verticalScrollBar()->sizeHint().width();
    return want.boundedTo(m_room).expandedTo(QScrollArea::minimumSizeHint());
}

void RoomScrollArea::resizeEvent(QResizeEvent* e)
{
    QScrollArea::resizeEvent(e);
    if (e->oldSize().width() != e->size().width()) updateGeometry();
}

void PopupMenu(QMenu* menu, const QPoint& point, QAction* at_action)
{
    // The minimal platform has no windows to show a menu in.
    if (QApplication::platformName() == "minimal") return;
    menu->popup(point, at_action);
}

QString PlainToolTip(const QString& text)
{
    if (!Qt::mightBeRichText(text)) return text;
    return "<qt>" + HtmlEscape(text, true) + "</qt>";
}

void ShowTextsAsTyped(QMessageBox& box)
{
    box.setTextFormat(Qt::PlainText);
    // Qt gives the informative text no format of its own: it would guess one.
    if (auto* informative = box.findChild<QLabel*>("qt_msgbox_informativelabel")) informative->setTextFormat(Qt::PlainText);
}

QMessageBox::StandardButton ShowPlainMessage(QMessageBox::Icon icon, QWidget* parent, const QString& title, const QString& text,
                                             QMessageBox::StandardButtons buttons, QMessageBox::StandardButton default_button)
{
    QMessageBox box{icon, title, text, buttons, parent};
    if (default_button != QMessageBox::NoButton) box.setDefaultButton(default_button);
    ShowTextsAsTyped(box);
    // As Qt's own boxes answer: Cancel when the box was closed by no button of it.
    if (box.exec() == -1) return QMessageBox::Cancel;
    return box.standardButton(box.clickedButton());
}

void ShowRefusal(QWidget* parent, const QString& title, const QString& text, const QString& cause)
{
    QMessageBox box{QMessageBox::Critical, title, text, QMessageBox::Ok, parent};
    if (!cause.isEmpty()) box.setInformativeText(cause);
    // A wallet's name and the system's cause are texts of their own, never markup.
    ShowTextsAsTyped(box);
    box.exec();
}

QString BoxTitle(const QWidget& from, const QString& action)
{
    const QString own{from.windowTitle()};
    return own.isEmpty() ? action : own;
}

void ShowModalDialogAsynchronously(QDialog* dialog)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

Qt::ConnectionType blockingGUIThreadConnection()
{
    if (QThread::currentThread() != qApp->thread()) return Qt::BlockingQueuedConnection;
    return Qt::DirectConnection;
}

bool HasPixmap(const QLabel* label)
{
    return !label->pixmap(Qt::ReturnByValue).isNull();
}

QImage GetImage(const QLabel* label)
{
    if (!HasPixmap(label)) return QImage();
    return label->pixmap(Qt::ReturnByValue).toImage();
}

QString PathToQString(const fs::path& path)
{
    return QString::fromStdString(path.ToUtf8String());
}

fs::path QStringToPath(const QString& path)
{
    return fs::PathFromString(path.toStdString());
}

QString getDefaultDataDirectory()
{
    return PathToQString(GetDefaultDataDir());
}

QString ExtractFirstSuffixFromFilter(const QString& filter)
{
    const QRegularExpression filter_re(QStringLiteral(".* \\(\\*\\.(.*)[ \\)]"), QRegularExpression::InvertedGreedinessOption);
    QString suffix;
    const QRegularExpressionMatch m = filter_re.match(filter);
    if (m.hasMatch()) suffix = m.captured(1);
    return suffix;
}

namespace {
//! The dialogs start in the given directory, else in the user's documents folder.
QString StartDirectory(const QString& dir)
{
    return dir.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) : dir;
}
} // namespace

QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selectedSuffixOut)
{
    QString selectedFilter;
    QString result = QDir::toNativeSeparators(QFileDialog::getSaveFileName(parent, caption, StartDirectory(dir), filter, &selectedFilter));

    const QString selectedSuffix = ExtractFirstSuffixFromFilter(selectedFilter);
    const QFileInfo info(result);
    if (!result.isEmpty() && info.suffix().isEmpty() && !selectedSuffix.isEmpty()) {
        if (!result.endsWith(".")) result.append(".");
        result.append(selectedSuffix);
    }
    if (selectedSuffixOut) *selectedSuffixOut = selectedSuffix;
    return result;
}

QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter, QString* selectedSuffixOut)
{
    QString selectedFilter;
    const QString result = QDir::toNativeSeparators(QFileDialog::getOpenFileName(parent, caption, StartDirectory(dir), filter, &selectedFilter));
    if (selectedSuffixOut) *selectedSuffixOut = ExtractFirstSuffixFromFilter(selectedFilter);
    return result;
}

void openDebugLogfile(const fs::path& data_dir)
{
    const fs::path pathDebug = data_dir / "debug.log";
    if (fs::exists(pathDebug)) QDesktopServices::openUrl(QUrl::fromLocalFile(PathToQString(pathDebug)));
}

bool openVorlentConf(const fs::path& pathConfig)
{
    // Opened for appending: a missing file is created empty, an existing one never changes.
    // A new file is the owner's alone, since it may come to hold the RPC password.
    const int fd = ::open(pathConfig.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);

    const QString path = PathToQString(pathConfig);
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(path))) return true;
    // Without a URL handler, the desktop's opener takes the path as one argument (no shell).
    const QString opener = QStandardPaths::findExecutable("xdg-open");
    if (opener.isEmpty()) return false;
    return QProcess::startDetached(opener, QStringList{path});
}

bool GetStartOnSystemStartup()
{
    return false;
}

bool SetStartOnSystemStartup(bool fAutoStart)
{
    return false;
}

QString formatDurationStr(std::chrono::seconds dur)
{
    const auto d{std::chrono::duration_cast<std::chrono::days>(dur)};
    const auto h{std::chrono::duration_cast<std::chrono::hours>(dur - d)};
    const auto m{std::chrono::duration_cast<std::chrono::minutes>(dur - d - h)};
    const auto s{std::chrono::duration_cast<std::chrono::seconds>(dur - d - h - m)};
    QStringList str_list;
    if (auto d2{d.count()}) str_list.append(QObject::tr("%1 d").arg(d2));
    if (auto h2{h.count()}) str_list.append(QObject::tr("%1 h").arg(h2));
    if (auto m2{m.count()}) str_list.append(QObject::tr("%1 m").arg(m2));
    const auto s2{s.count()};
    if (s2 || str_list.empty()) str_list.append(QObject::tr("%1 s").arg(s2));
    return str_list.join(" ");
}

QString FormatPeerAge(std::chrono::seconds time_connected)
{
    const auto time_now{GetTime<std::chrono::seconds>()};
    const auto age{time_now - time_connected};
    if (age >= std::chrono::hours{24}) return QObject::tr("%1 d").arg(std::chrono::duration_cast<std::chrono::hours>(age).count() / 24);
    if (age >= std::chrono::hours{1}) return QObject::tr("%1 h").arg(std::chrono::duration_cast<std::chrono::hours>(age).count());
    if (age >= std::chrono::minutes{1}) return QObject::tr("%1 m").arg(std::chrono::duration_cast<std::chrono::minutes>(age).count());
    return QObject::tr("%1 s").arg(age.count());
}

QString formatServicesStr(quint64 mask)
{
    QStringList strList;
    for (const auto& flag : serviceFlagsToStr(mask)) strList.append(QString::fromStdString(flag));
    if (strList.size()) return strList.join(", ");
    return QObject::tr("None");
}

QString formatPingTime(std::chrono::microseconds ping_time)
{
    return (ping_time == std::chrono::microseconds::max() || ping_time == std::chrono::microseconds::zero())
               ? QObject::tr("N/A")
               : QObject::tr("%1 ms").arg(QString::number(int32_t(std::chrono::duration_cast<std::chrono::milliseconds>(ping_time).count()), 10));
}

QString formatTimeOffset(int64_t time_offset)
{
    return QObject::tr("%1 s").arg(QString::number(int32_t(time_offset), 10));
}

QString formatNiceTimeOffset(qint64 secs)
{
    const int HOUR_IN_SECONDS = 60 * 60;
    const int DAY_IN_SECONDS = 24 * 60 * 60;
    const int WEEK_IN_SECONDS = 7 * 24 * 60 * 60;
    const int YEAR_IN_SECONDS = 31556952; // the average Gregorian year

    if (secs < 60) {
        // Qt fills "%n" only for counts of 0 and more; a block time ahead of the clock gives less.
        QString text = QObject::tr("%n second(s)", "", int(secs));
        if (secs < 0) text.replace("%n", QString::number(secs));
        return text;
    }
    if (secs < 2 * HOUR_IN_SECONDS) return QObject::tr("%n minute(s)", "", int(secs / 60));
    if (secs < 2 * DAY_IN_SECONDS) return QObject::tr("%n hour(s)", "", int(secs / HOUR_IN_SECONDS));
    if (secs < 2 * WEEK_IN_SECONDS) return QObject::tr("%n day(s)", "", int(secs / DAY_IN_SECONDS));
    if (secs < YEAR_IN_SECONDS) return QObject::tr("%n week(s)", "", int(secs / WEEK_IN_SECONDS));
    const qint64 years = secs / YEAR_IN_SECONDS;
    const qint64 remainder = secs % YEAR_IN_SECONDS;
    return QObject::tr("%1 and %2").arg(QObject::tr("%n year(s)", "", int(years))).arg(QObject::tr("%n week(s)", "", int(remainder / WEEK_IN_SECONDS)));
}

QString formatBytes(uint64_t bytes)
{
    if (bytes < 1'000) return QObject::tr("%1 B").arg(bytes);
    if (bytes < 1'000'000) return QObject::tr("%1 kB").arg(bytes / 1'000);
    if (bytes < 1'000'000'000) return QObject::tr("%1 MB").arg(bytes / 1'000'000);
    return QObject::tr("%1 GB").arg(bytes / 1'000'000'000);
}

QString NetworkToQString(Network net)
{
    switch (net) {
    case NET_UNROUTABLE: return QObject::tr("Unroutable");
    case NET_IPV4: return QObject::tr("IPv4", "network name");
    case NET_IPV6: return QObject::tr("IPv6", "network name");
    case NET_ONION: return QObject::tr("Onion", "network name");
    case NET_I2P: return QObject::tr("I2P", "network name");
    case NET_CJDNS: return QObject::tr("CJDNS", "network name");
    case NET_INTERNAL: return "Internal"; // not translated: never shown to a user
    case NET_MAX: assert(false);
    }
    assert(false);
}

QString ConnectionTypeToQString(ConnectionType conn_type, bool prepend_direction)
{
    QString prefix;
    if (prepend_direction) {
        prefix = (conn_type == ConnectionType::INBOUND) ? QObject::tr("Inbound") : QObject::tr("Outbound") + " ";
    }
    switch (conn_type) {
    case ConnectionType::INBOUND: return prefix;
    case ConnectionType::OUTBOUND_FULL_RELAY: return prefix + QObject::tr("Full Relay");
    case ConnectionType::BLOCK_RELAY: return prefix + QObject::tr("Block Relay");
    case ConnectionType::MANUAL: return prefix + QObject::tr("Manual");
    case ConnectionType::FEELER: return prefix + QObject::tr("Feeler");
    case ConnectionType::ADDR_FETCH: return prefix + QObject::tr("Address Fetch");
    }
    assert(false);
}

QString WalletDisplayName(const QString& name)
{
    return name.isEmpty() ? "[" + QObject::tr("default wallet") + "]" : name;
}

QString WalletDisplayName(const std::string& name)
{
    return WalletDisplayName(QString::fromStdString(name));
}

int TextWidth(const QFontMetrics& fm, const QString& text)
{
    return fm.horizontalAdvance(text);
}

QString WidestDateTimeStr(const QFontMetrics& metrics)
{
    QString widest;
    int width{-1};
    for (int month = 1; month <= 12; ++month) {
        const QString text{dateTimeStr(QDateTime(QDate(2000, month, 28), QTime(23, 58)))};
        if (TextWidth(metrics, text) > width) {
            widest = text;
            width = TextWidth(metrics, text);
        }
    }
    return widest;
}

int HeaderElisionRoom(const QHeaderView& header, const QStyleOptionHeader& section)
{
    // As the header paints a section: its style's room for the label, less the margins on both
    // sides again, and less the arrow's size where the arrow stands beside the title.
    int margin{2 * header.style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, &header)};
    const auto arrow = static_cast<Qt::Alignment>(header.style()->styleHint(QStyle::SH_Header_ArrowAlignment, nullptr, &header));
    if (section.sortIndicator != QStyleOptionHeader::None && (arrow & Qt::AlignVCenter)) {
        margin += header.style()->pixelMetric(QStyle::PM_HeaderMarkSize, nullptr, &header);
    }
    return header.style()->subElementRect(QStyle::SE_HeaderLabel, &section, &header).width() - margin;
}

int HeaderTitleWidth(const QHeaderView& header, int logical)
{
    // An eliding header cuts a title 4 pixels short of the room its style gives the title.
    const int eliding{header.textElideMode() == Qt::ElideNone ? 0 : 4};
    const int hint{header.sectionSizeHint(logical)};
    // The header's own hint keeps room for the arrow in every section.
    if (!header.model()) return hint + eliding;
    QStyleOptionHeader opt;
    opt.initFrom(&header);
    opt.orientation = header.orientation();
    opt.section = logical;
    opt.text = header.model()->headerData(logical, header.orientation()).toString();
    const bool sorted{header.isSortIndicatorShown() && header.sortIndicatorSection() == logical};
    int width{!header.isSortIndicatorShown() || sorted ? hint + eliding
                                                        : std::min(hint, header.style()->sizeFromContents(QStyle::CT_HeaderSection, &opt, QSize(), &header).width() + eliding)};
    if (header.textElideMode() == Qt::ElideNone) return width;
    // The header elides by the text's exact width, which the rounded one above can fall a
    // pixel or two short of: wide enough is where the header's own elision keeps it whole.
    if (header.orientation() == Qt::Horizontal) opt.state |= QStyle::State_Horizontal;
    if (sorted) opt.sortIndicator = header.sortIndicatorOrder() == Qt::AscendingOrder ? QStyleOptionHeader::SortDown : QStyleOptionHeader::SortUp;
    const auto whole = [&](int at) {
        // The style takes the arrow's room from the section's height: before the header is
        // shown, the height it will have.
        opt.rect = QRect(0, 0, at, header.isVisible() ? header.height() : header.sizeHint().height());
        return header.fontMetrics().elidedText(opt.text, header.textElideMode(), HeaderElisionRoom(header, opt)) == opt.text;
    };
    for (const int most{width + 16}; width < most && !whole(width);) ++width;
    return width;
}

int ColumnContentWidth(const QAbstractItemView& view, const QHeaderView& header, int column)
{
    return std::max(HeaderTitleWidth(header, column), view.sizeHintForColumn(column));
}

int ColumnWidthFor(const QAbstractItemView& view, const QStringList& texts, int width)
{
    const QFontMetrics metrics{view.font()};
    // Room beyond the cell's own text margins, as the default widths always left.
    const int padding{2 * metrics.averageCharWidth()};
    for (const QString& text : texts) width = std::max(width, TextWidth(metrics, text) + padding);
    return width;
}

void KeepLastColumnReadable(QTableView* view, std::function<int()> need, QList<int> givers, int floor)
{
    QHeaderView* header = view->horizontalHeader();
    // What each giver gave up: a wider view gets it back, so a column departs from its width
    // only while the view is narrower than it needs.
    auto taken = std::make_shared<std::map<int, int>>();
    const auto keep = [view, header, need = std::move(need), givers = std::move(givers), floor, taken] {
        // A hidden page has no width of its own yet: a narrowing then would last.
        const int last{header->logicalIndex(header->count() - 1)};
        if (last < 0 || !view->isVisible()) return;
        const int others{header->length() - header->sectionSize(last)};
        int shortfall{need() - (view->viewport()->width() - others)};
        for (const int giver : givers) {
            if (header->isSectionHidden(giver)) continue;
            int& given{(*taken)[giver]};
            if (shortfall < 0 && given > 0) {
                const int back{std::min(-shortfall, given)};
                header->resizeSection(giver, header->sectionSize(giver) + back);
                given -= back;
                shortfall += back;
                continue;
            }
            if (shortfall <= 0) continue;
            const int take{std::min(shortfall, header->sectionSize(giver) - floor)};
            if (take <= 0) continue;
            header->resizeSection(giver, header->sectionSize(giver) - take);
            given += take;
            shortfall -= take;
        }
    };
    // Queued: the header stretches its last section after a resize, then this looks again.
    QObject::connect(header, &QHeaderView::sectionResized, view, keep, Qt::QueuedConnection);
    QObject::connect(header, &QHeaderView::geometriesChanged, view, keep, Qt::QueuedConnection);
    QMetaObject::invokeMethod(view, keep, Qt::QueuedConnection);
}

void LogQtInfo()
{
    // The build kind is that of the Qt the program runs with (Debian's is shared), not a fixed text.
#ifdef QT_STATIC
    const std::string build_kind = "static";
#else
    const std::string build_kind = "shared";
#endif
    LogMessage(VLLog::Level::Info, "Qt %s (%s), plugin=%s\n", qVersion(), build_kind,
               QGuiApplication::platformName().toStdString());
    const auto static_plugins = QPluginLoader::staticPlugins();
    if (static_plugins.empty()) {
        LogMessage(VLLog::Level::Info, "No static plugins.\n");
    } else {
        LogMessage(VLLog::Level::Info, "Static plugins:\n");
        for (const QStaticPlugin& p : static_plugins) {
            QJsonObject meta_data = p.metaData();
            const std::string plugin_class = meta_data.take(QString("className")).toString().toStdString();
            const int plugin_version = meta_data.take(QString("version")).toInt();
            LogMessage(VLLog::Level::Info, " %s, version %d\n", plugin_class, plugin_version);
        }
    }
    LogMessage(VLLog::Level::Info, "Style: %s / %s\n", QApplication::style()->objectName().toStdString(),
               QApplication::style()->metaObject()->className());
    LogMessage(VLLog::Level::Info, "System: %s, %s\n", QSysInfo::prettyProductName().toStdString(),
               QSysInfo::buildAbi().toStdString());
    for (const QScreen* s : QGuiApplication::screens()) {
        LogMessage(VLLog::Level::Info, "Screen: %s %dx%d, pixel ratio=%.1f\n", s->name().toStdString(),
                   s->size().width(), s->size().height(), s->devicePixelRatio());
    }
}

void PrintSlotException(const std::exception* exception, const QObject* sender, const QObject* receiver)
{
    std::string description = sender->metaObject()->className();
    description += "->";
    description += receiver->metaObject()->className();
    PrintExceptionContinue(exception, description);
}

ToolTipToRichTextFilter::ToolTipToRichTextFilter(int _size_threshold, QObject* parent)
    : QObject(parent), size_threshold(_size_threshold)
{
}

bool ToolTipToRichTextFilter::eventFilter(QObject* obj, QEvent* evt)
{
    if (evt->type() == QEvent::ToolTipChange) {
        QWidget* widget = static_cast<QWidget*>(obj);
        const QString tooltip = widget->toolTip();
        if (tooltip.size() > size_threshold && !tooltip.startsWith("<qt") && !Qt::mightBeRichText(tooltip)) {
            // Rich text wraps; plain text tool tips do not.
            widget->setToolTip("<qt>" + HtmlEscape(tooltip, true) + "</qt>");
            return true;
        }
    }
    return QObject::eventFilter(obj, evt);
}

LabelOutOfFocusEventFilter::LabelOutOfFocusEventFilter(QObject* parent) : QObject(parent) {}

bool LabelOutOfFocusEventFilter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FocusOut) {
        auto focus_out = static_cast<QFocusEvent*>(event);
        if (focus_out->reason() != Qt::PopupFocusReason) {
            auto label = qobject_cast<QLabel*>(watched);
            if (label) {
                const auto flags = label->textInteractionFlags();
                label->setTextInteractionFlags(Qt::NoTextInteraction);
                label->setTextInteractionFlags(flags);
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

ThemedLabel::ThemedLabel(const PlatformStyle* platform_style, QWidget* parent)
    : QLabel{parent}, m_platform_style{platform_style}, m_pixmap_width{0}, m_pixmap_height{0}
{
    assert(m_platform_style);
}

void ThemedLabel::setThemedPixmap(const QString& image_filename, int width, int height)
{
    m_image_filename = image_filename;
    m_pixmap_width = width;
    m_pixmap_height = height;
    updateThemedPixmap();
}

void ThemedLabel::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::PaletteChange) updateThemedPixmap();
    QLabel::changeEvent(e);
}

void ThemedLabel::updateThemedPixmap()
{
    setPixmap(m_platform_style->SingleColorIcon(m_image_filename).pixmap(m_pixmap_width, m_pixmap_height));
}

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel{parent}
{
    setWordWrap(true);
}

QSize WrappingLabel::minimumSizeHint() const
{
    QSize hint{QLabel::minimumSizeHint()};
    if (isVisible()) hint.setHeight(std::max(hint.height(), heightForWidth(width())));
    return hint;
}

void WrappingLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    // Another width may need another number of lines; a new text asks anew by itself.
    if (event->size().width() != event->oldSize().width()) updateGeometry();
}

void WrappingLabel::showEvent(QShowEvent* event)
{
    QLabel::showEvent(event);
    updateGeometry();
}

void WrappingLabel::hideEvent(QHideEvent* event)
{
    QLabel::hideEvent(event);
    updateGeometry();
}

ClickableLabel::ClickableLabel(const PlatformStyle* platform_style, QWidget* parent) : ThemedLabel{platform_style, parent} {}

void ClickableLabel::mouseReleaseEvent(QMouseEvent* event)
{
    Q_EMIT clicked(event->pos());
}

void ClickableProgressBar::mouseReleaseEvent(QMouseEvent* event)
{
    Q_EMIT clicked(event->pos());
}

bool ItemDelegate::eventFilter(QObject* object, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        if (static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) Q_EMIT keyEscapePressed();
    }
    return QItemDelegate::eventFilter(object, event);
}

} // namespace GUIUtil

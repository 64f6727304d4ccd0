// The send and fee bump confirmations on a 640x400 screen, the logical screen of twice the
// scale on 1280x800 (test_qt.Layout.scale2) and the same screen with fonts at 1.5x
// (test_qt.Layout.dpi144): inside the screen, every value a person decides on in sight as the
// box opens, or else its buttons held until the values' view has been scrolled to its end;
// the text reached by Tab and scrolled by the keys; Show Details kept inside the screen.

#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/sendconfirmationdialog.h>
#include <test/qt/util/screen_fit.h>
#include <test/qt/util/send_page_fixture.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QScreen>
#include <QTest>
#include <QTextDocument>
#include <QTextBlock>
#include <QTextEdit>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

using namespace qt_test;

namespace {

//! The run's scale and font resolution, to tell its screenshots apart.
std::string RunTag()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return "x" + std::to_string(static_cast<int>(screen->devicePixelRatio() * 10)) + "-dpi" + std::to_string(static_cast<int>(screen->logicalDotsPerInchY()));
}

//! The box's text as plain text: the amounts of eight decimals in it, each a value.
QStringList AmountsOf(const QString& rich)
{
    QTextDocument doc;
    doc.setHtml(rich);
    QStringList amounts;
    auto found = QRegularExpression("\\d+\\.\\d{8}").globalMatch(doc.toPlainText());
    while (found.hasNext()) amounts << found.next().captured();
    amounts.removeDuplicates();
    return amounts;
}

//! The widgets Tab gives the focus to in turn, from the box's focus, once round.
std::vector<QWidget*> TabCycle(QWidget& box)
{
    std::vector<QWidget*> cycle;
    for (int i = 0; i < 16; ++i) {
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &box, Qt::Key_Tab);
        QWidget* at = QApplication::focusWidget();
        if (!at || (!cycle.empty() && at == cycle.front())) break;
        cycle.push_back(at);
    }
    return cycle;
}

/** Whether a value longer than the view's page has been seen page by page: its start in
 *  sight on one page and its end on the same or a later one (parts keeps the pages before). */
bool SeenByParts(QTextEdit& view, const QString& value, std::map<QString, std::pair<bool, bool>>& parts)
{
    const QTextCursor found{view.document()->find(value)};
    if (found.isNull()) return false;
    QTextCursor start{found};
    start.setPosition(found.selectionStart());
    const QRect shown{view.viewport()->rect()};
    auto& [start_seen, end_seen] = parts[value];
    start_seen = start_seen || shown.contains(view.cursorRect(start));
    end_seen = start_seen && shown.contains(view.cursorRect(found));
    return start_seen && end_seen;
}

/** The first line a text view, scrolled to its top, cuts through at its lower edge; empty if
 *  none. Lines of mixed sizes overlap a little: the edge may lie where one ends and the next
 *  has begun. */
QString CutLine(QTextEdit& view)
{
    const int bottom{view.viewport()->height()};
    qreal above{0};
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int i = 0; layout && i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const qreal top{layout->position().y() + line.y()};
            // A pixel of rounding either way.
            if (std::max(top, above) + 1 < bottom && top + line.height() > bottom + 1) {
                return QString("%1 (from %2 to %3 in a view of %4)").arg(block.text().mid(line.textStart(), line.textLength())).arg(top).arg(top + line.height()).arg(bottom);
            }
            above = std::max(above, top + line.height());
        }
    }
    return {};
}

/** Checks the open box as a person meets it: inside the screen; each of the values in sight,
 *  or the buttons held after the countdown with the note in sight until the values' view has
 *  been scrolled to its end by the keys, each value in sight on the way; every text view that
 *  scrolls reached by Tab and scrolled by Down and End. go is the button that answers. */
void CheckConfirmation(SendConfirmationDialog& d, const QStringList& values, QAbstractButton& go)
{
    EXPECT_EQ(AvailableAreaMisfits(d), QStringList{});
    // A view's lines are whole in it: none is cut through at its lower edge.
    for (QTextEdit* view : d.findChildren<QTextEdit*>()) {
        if (view->isVisibleTo(&d)) EXPECT_EQ(CutLine(*view), QString{}) << view->objectName().toStdString() << " cuts a line";
    }
    std::set<QString> unseen;
    for (const QString& v : values) {
        if (!InSight(d, v)) unseen.insert(v);
    }
    const auto* note = d.findChild<QLabel*>("qt_msgbox_label_values_note");
    ASSERT_NE(note, nullptr);
    for (int s = 0; s < SEND_CONFIRMATION_DELAY; ++s) QMetaObject::invokeMethod(&d, "countDown");
    const std::vector<QWidget*> cycle{TabCycle(d)};
    const auto tab_reaches = [&](QWidget* w) { return std::find(cycle.begin(), cycle.end(), w) != cycle.end(); };
    auto* values_view = d.findChild<QTextEdit*>("qt_msgbox_label_values");
    if (unseen.empty()) {
        EXPECT_TRUE(go.isEnabled());
        EXPECT_FALSE(note->isVisibleTo(&d));
    } else {
        EXPECT_FALSE(go.isEnabled()) << "enabled with " << unseen.begin()->left(40).toStdString() << " out of sight";
        EXPECT_TRUE(InSight(d, note->text()));
        ASSERT_NE(values_view, nullptr);
        ASSERT_TRUE(tab_reaches(values_view));
        while (QApplication::focusWidget() != values_view) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QApplication::processEvents();
        const QPoint go_at{go.pos()};
        QScrollBar* bar = values_view->verticalScrollBar();
        std::map<QString, std::pair<bool, bool>> parts;
        // Down a line at a time: a page's step may cut one line at every page.
        for (int step = 0; step < 500 && (!unseen.empty() || bar->value() < bar->maximum()); ++step) {
            if (step > 0) {
                EXPECT_FALSE(go.isEnabled() && bar->value() < bar->maximum());
                QTest::keyClick(values_view, Qt::Key_Down);
            }
            for (auto v = unseen.begin(); v != unseen.end();) v = InSight(d, *v) || SeenByParts(*values_view, *v, parts) ? unseen.erase(v) : std::next(v);
        }
        EXPECT_EQ(unseen, std::set<QString>{});
        EXPECT_EQ(bar->value(), bar->maximum());
        EXPECT_TRUE(go.isEnabled());
        // Its ask met, the note is gone, and no button has moved.
        EXPECT_TRUE(!note->isVisibleTo(&d) || note->text().isEmpty()) << note->text().toStdString();
        QApplication::processEvents();
        EXPECT_EQ(go.pos(), go_at);
    }
    // A text view shows when it has the keyboard focus: a frame of the highlight colour.
    for (QTextEdit* view : d.findChildren<QTextEdit*>()) {
        if (!view->isVisibleTo(&d) || view->focusPolicy() == Qt::NoFocus) continue;
        SCOPED_TRACE(view->objectName().toStdString());
        const QRgb highlight{view->palette().color(QPalette::Active, QPalette::Highlight).rgb()};
        const QPoint edge{view->viewport()->mapTo(view, QPoint(0, view->viewport()->height() / 2))};
        view->setFocus(Qt::TabFocusReason);
        EXPECT_EQ(view->grab().toImage().pixel(edge), highlight);
        go.setFocus(Qt::TabFocusReason);
        EXPECT_NE(view->grab().toImage().pixel(edge), highlight);
    }
    for (QTextEdit* view : d.findChildren<QTextEdit*>()) {
        QScrollBar* bar = view->verticalScrollBar();
        if (!view->isVisibleTo(&d) || bar->maximum() == 0) continue;
        SCOPED_TRACE(view->objectName().toStdString());
        EXPECT_TRUE(tab_reaches(view));
        bar->setValue(0);
        QTest::keyClick(view, Qt::Key_Down);
        EXPECT_GT(bar->value(), 0);
        QTest::keyClick(view, Qt::Key_End);
        EXPECT_EQ(bar->value(), bar->maximum());
        QTest::keyClick(view, Qt::Key_Home);
        EXPECT_EQ(bar->value(), 0);
    }
}

} // namespace

TEST(SendConfirmFit, EveryValueIsInSightOrScrolledToBeforeTheButtonsWork)
{
    const ScreenOfSize small{QSize(640, 400)};
    struct Recipient {
        QString label;
        CAmount amount;
        bool subtract;
    };
    struct Case {
        const char* what;
        bool watch_only;
        std::vector<Recipient> recipients;
    };
    const Case cases[] = {
        {"one", false, {{"one", COIN / 2, false}}},
        {"watch-only", true, {{"one", COIN / 2, false}}},
        {"subtract-fee", false, {{"one", COIN / 2, true}}},
        {"label-200", false, {{QString("label ").repeated(34).left(200), COIN / 2, false}}},
        {"five", false, {{"r1", COIN / 10, false}, {"r2", COIN / 5, false}, {"r3", COIN * 3 / 10, false}, {"r4", COIN * 2 / 5, false}, {"r5", COIN / 2, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SendPageFixture f(false, [&](FakeWalletState& s) { s.private_keys_disabled = c.watch_only; });
        f.options->setOption(OptionsModel::EnablePSVTControls, true);
        QStringList values{"Transaction fee", "Total Amount"};
        QStringList addresses;
        for (size_t i = 0; i < c.recipients.size(); ++i) {
            SendCoinsEntry* entry = i == 0 ? f.Entries()[0] : f.page->addEntry();
            addresses << SendPagePayee();
            f.Fill(entry, addresses.back(), c.recipients[i].amount, c.recipients[i].label, c.recipients[i].subtract);
            values << addresses.back() << c.recipients[i].label;
        }
        bool seen{false};
        OnNextModalOf<SendConfirmationDialog>([&](SendConfirmationDialog* d) {
            seen = true;
            [&] {
                // Each recipient's amount as sent (after the fee where it pays it), the fee, the total.
                const QStringList amounts{AmountsOf(d->text())};
                EXPECT_EQ(amounts.size(), static_cast<qsizetype>(c.recipients.size()) + 2) << amounts.join('|').toStdString();
                values << amounts;
                QAbstractButton* go = d->button(c.watch_only ? QMessageBox::Save : QMessageBox::Yes);
                ASSERT_NE(go, nullptr);
                CheckConfirmation(*d, values, *go);
                Screenshot(*d, ("confirm-" + RunTag() + "-" + c.what).c_str());
                EXPECT_TRUE(d->detailedText().isEmpty());
            }();
            d->button(QMessageBox::Cancel)->click();
        });
        f.page->form()->sendButton->click();
        EXPECT_TRUE(seen);
    }
}

TEST(SendConfirmFit, TheFeeBumpsAmountsAreWholeAndInSight)
{
    const ScreenOfSize small{QSize(640, 400)};
    for (const bool coin_control : {false, true}) {
        SCOPED_TRACE(coin_control ? "with the coin control warning" : "without");
        SendPageFixture f(coin_control);
        f.options->setOption(OptionsModel::EnablePSVTControls, true);
        f.send->create_bump = [](std::vector<bilingual_str>&, CAmount& old_fee, CAmount& new_fee, CMutableTransaction& mtx) {
            old_fee = 3526;
            new_fee = 7052;
            mtx.vin.emplace_back(COutPoint{Txid::FromUint256(uint256::ONE), 0});
            return true;
        };
        bool seen{false};
        OnNextModalOf<SendConfirmationDialog>([&](SendConfirmationDialog* d) {
            seen = true;
            [&] {
                const QStringList amounts{AmountsOf(d->text())};
                ASSERT_EQ(amounts, (QStringList{"0.00003526", "0.00007052"}));
                // An amount and its unit on one line.
                Settle(*d);
                for (const QString& a : amounts) {
                    // A box that fits shows its own label, which breaks no word.
                    const auto* label = d->findChild<QLabel*>("qt_msgbox_label");
                    bool shown{label && label->isVisibleTo(d)};
                    for (QTextEdit* view : d->findChildren<QTextEdit*>()) {
                        const QTextCursor found{view->document()->find(a + " VKIV")};
                        if (found.isNull() || !view->isVisibleTo(d)) continue;
                        shown = true;
                        QTextCursor start{found};
                        start.setPosition(found.selectionStart());
                        EXPECT_EQ(view->cursorRect(start).top(), view->cursorRect(found).top()) << a.toStdString() << " breaks";
                    }
                    EXPECT_TRUE(shown) << a.toStdString();
                }
                // Nor where the text has less room than the amounts want: a narrower screen, or a
                // box the screen squeezes, widens the table rather than break an amount (a table's
                // cell squeezed below its width broke one anywhere, its number too).
                QTextDocument narrow;
                narrow.setHtml(d->text());
                narrow.setTextWidth(QFontMetrics(narrow.defaultFont()).horizontalAdvance("0.00003526 VKIV") / 2);
                narrow.size(); // lays it out
                for (const QString& a : amounts) {
                    const QTextCursor found{narrow.find(a + " VKIV")};
                    ASSERT_FALSE(found.isNull()) << a.toStdString();
                    const QTextBlock block{found.block()};
                    const QTextLayout* layout = block.layout();
                    EXPECT_EQ(layout->lineForTextPosition(found.selectionStart() - block.position()).lineNumber(),
                              layout->lineForTextPosition(found.selectionEnd() - block.position()).lineNumber())
                        << a.toStdString() << " breaks in a narrow text";
                }
                CheckConfirmation(*d, QStringList{"Current fee:", "Increase:", "New fee:"} + amounts, *d->button(QMessageBox::Yes));
                Screenshot(*d, ("confirm-" + RunTag() + "-fee-bump" + (coin_control ? "-warning" : "")).c_str());
            }();
            d->button(QMessageBox::Cancel)->click();
        });
        uint256 new_hash;
        EXPECT_FALSE(f.model->bumpFee(uint256::ONE, new_hash));
        EXPECT_TRUE(seen);
    }
}

// A box with a detailed text on the small screen: Show Details grows it inside the screen, and
// its list scrolls to the last line.
TEST(SendConfirmFit, ShowDetailsKeepsTheBoxInsideTheScreen)
{
    const ScreenOfSize small{QSize(640, 400)};
    SendPageFixture f; // the keys' context for the payees
    QStringList lines;
    for (int i = 1; i <= 5; ++i) lines << QString("0.%1 VKIV to 'r%2' (%3)").arg(i * 10'000'000, 8, 10, QChar('0')).arg(i).arg(SendPagePayee());
    const QString prose{"Do you want to create this transaction?<br /><span style='font-size:10pt;'>" + QString("Please, review it. ").repeated(12) + "</span>"};
    const QString text{prose + "<br /><br />" + lines.join("<br />") + "<hr /><b>Total Amount</b>: <b>1.50000000 VKIV</b>"};
    auto* d = new SendConfirmationDialog("Confirm send coins", text, "", lines.join("\n\n"), SEND_CONFIRMATION_DELAY, true, false);
    d->setAttribute(Qt::WA_DeleteOnClose);
    d->keepValuesInSight(prose.size(), text.size());
    bool seen{false};
    OnNextModalOf<SendConfirmationDialog>([&](SendConfirmationDialog* box) {
        seen = true;
        [&] {
            const auto inside = [box] {
                Settle(*box);
                return box->screen()->availableGeometry().contains(box->geometry().marginsAdded(GUIUtil::WindowFrameMargins(*box)));
            };
            EXPECT_TRUE(inside());
            QAbstractButton* details{nullptr};
            for (QAbstractButton* b : box->buttons()) {
                if (box->buttonRole(b) == QMessageBox::ActionRole) details = b;
            }
            ASSERT_NE(details, nullptr);
            details->click();
            EXPECT_TRUE(inside()) << box->width() << "x" << box->height();
            QTextEdit* list{nullptr};
            for (QTextEdit* e : box->findChildren<QTextEdit*>()) {
                if (e->toPlainText() == box->detailedText()) list = e;
            }
            ASSERT_NE(list, nullptr);
            ASSERT_TRUE(list->isVisibleTo(box));
            list->verticalScrollBar()->setValue(list->verticalScrollBar()->maximum());
            EXPECT_TRUE(InSight(*box, lines.back().mid(lines.back().indexOf('('))));
            Screenshot(*box, ("confirm-" + RunTag() + "-details").c_str());
        }();
        box->button(QMessageBox::Cancel)->click();
    });
    d->exec();
    EXPECT_TRUE(seen);
}

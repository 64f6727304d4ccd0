/*
 * Checks the HTML that describes one wallet transaction, the status text for a depth, the merchant
 * name read out of a payment request, and the dialog that shows the description. The description
 * tests build transactions in a fake wallet's shared state, track them with a status and value
 * map, and render them through DescFixture::Html. Expected rows are put together with DescRow and
 * DescAmount and searched for in the result, often several in one string so that their order is
 * checked too. Within a test later transactions spend coins received earlier, so the blocks depend
 * on the order they stand in.
 */
#include <qt/transactiondesc.h>

#include <primitives/coin.h>
#include <qt/transactiondescdialog.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/vorlentunits.h>
#include <test/qt/util/history_fixture.h>

#include <QDialogButtonBox>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <string>

using namespace qt_test;

namespace {
// The net amount rows are the ones expected with plus set; the credit, debit, total and fee rows
// use the default.
QString DescAmount(CAmount a, bool plus = false)
{
    return VorlentUnits::formatHtmlWithUnit(VorlentUnits::Unit::VNT, a, plus);
}

// The value goes in as it stands, so a caller expecting escaped text must pass it escaped already,
// as the merchant row does with "Shop &lt;b&gt;Ltd&lt;/b&gt;".
QString DescRow(const QString& label, const QString& value)
{
    return "<b>" + label + ":</b> " + value + "<br>";
}

// Renders a tracked transaction the way the details view would: it decomposes the wallet's entry
// into records, picks the one for the wanted output and hands it to toHTML with the fixture's
// node.
struct DescFixture : HistoryFixture {
    QString Html(const CTransactionRef& tx, int output = 0)
    {
        // A bare record with the right hash stands ready for a transaction that has no row for
        // this output, so toHTML can still look it up in the wallet.
        TransactionRecord rec(tx->GetHash().ToUint256(), 0);
        // at() throws for a transaction that was not tracked, so Track or Receive has to come
        // before Html.
        const auto records = TransactionRecord::decomposeTransaction(state->txs.at(tx->GetHash().ToUint256()).wtx);
        for (const auto& r : records) {
            // The last match wins. A payment to self makes a debit row and a credit row that both
            // carry output 0, so the credit row is the one described.
            if (r.outputIndex == output) rec = r;
        }
        // The wallet is made anew over the shared state on each call, so a status or label changed
        // between two calls shows in the second.
        FakeWallet wallet{state};
        return TransactionDesc::toHTML(node, wallet, &rec, VorlentUnits::Unit::VNT);
    }
};

//! The certificate-type field and two common names, issuer then subject, as a request holds them.
std::string DescRequest(const std::string& type_field, uint8_t string_type, const std::string& subject, int length = -1)
{
    // The same marker goes before both names. A reader has to take the second occurrence, the
    // subject; the "issuer only" case below holds just one and must find nothing.
    const std::string cn{0x06, 0x03, 0x55, 0x04, 0x03};
    std::string pr = "\x0a\x02" "ok" + type_field + "\x30\x10" + cn + "\x13\x06" "Issuer" + "\x31\x0a" + cn;
    pr += char(string_type);
    // A negative length writes the subject's true size. Any other value is written as one byte
    // whatever the subject holds, so 5 with "Shop" claims one byte more than there is.
    pr += char(length < 0 ? subject.size() : length);
    return pr + subject;
}
// The second byte is the length of the text after it: 0x0b for the eleven characters of
// "x509+sha256", 0x09 for the nine of "x509+sha1".
const std::string DESC_SHA256{"\x12\x0b" "x509+sha256"};
const std::string DESC_SHA1{"\x12\x09" "x509+sha1"};
} // namespace

// The rows sit on the limits: 5 still reads as unconfirmed and 6 as confirmed, and a negative
// depth reads as the confirmations of the conflicting transaction. The row with depth 1 in the
// memory pool shows that the pool is no longer mentioned after the first confirmation.
TEST(TransactionDesc, StatusTextOfEachDepth)
{
    struct Case {
        int depth;
        bool in_mempool;
        bool abandoned;
        const char* text;
    };
    const Case cases[] = {
        {-2, false, false, "conflicted with a transaction with 2 confirmations"},
        {0, true, false, "0/unconfirmed, in memory pool"},
        {0, false, false, "0/unconfirmed, not in memory pool"},
        {0, false, true, "0/unconfirmed, not in memory pool, abandoned"},
        {1, true, false, "1/unconfirmed"},
        {5, false, false, "5/unconfirmed"},
        {6, false, false, "6 confirmations"},
        {250, false, false, "250 confirmations"},
    };
    for (const auto& c : cases) {
        // The initializer is positional: the third value is the depth, the sixth the trusted flag,
        // the seventh the abandoned flag and the ninth whether it is in the main chain.
        interfaces::WalletTxStatus s{0, 0, c.depth, 0, 0, true, c.abandoned, false, true};
        EXPECT_EQ(TransactionDesc::FormatTxStatus(s, c.in_mempool), c.text);
    }
}

// Several of the transactions here spend the same receipt of 10 COIN. The fake wallet does not
// object, which lets every block start from the same round amount.
TEST(TransactionDesc, DescribesReceiptsSendsSelfPaymentsAndMixedInputs)
{
    DescFixture f;
    auto& s = *f.state;
    const QString lab = Addr(f.labelled);
    // A key of the wallet that gets no address book entry is what makes an output count as change.
    const CTxDestination change = s.AddKey();
    const CTxDestination known = HistoryForeign(1);
    // The label holds markup on purpose, so a place that forgets to escape it shows up in the
    // checks below.
    s.address_book[known] = {"Ann <b>shop</b>", wallet::AddressPurpose::SEND};

    // A receipt to a labelled own address, without a "from": unknown sender, the own address.
    const auto coin = f.Receive(f.labelled, 10 * COIN, 1'600'000'000, 1);
    // Block height 90 and depth 11; the depth is what the "11 confirmations" row comes from.
    s.txs[coin->GetHash().ToUint256()].status = {90, 0, 11, 0, 0, true, false, false, true};
    {
        const QString html = f.Html(coin);
        EXPECT_TRUE(html.startsWith("<html><font face='verdana, arial, helvetica, sans-serif'>"));
        EXPECT_TRUE(html.endsWith("</font></html>"));
        EXPECT_TRUE(html.contains(DescRow("Status", "11 confirmations")));
        EXPECT_TRUE(html.contains(DescRow("Date", GUIUtil::dateTimeStr(1'600'000'000))));
        EXPECT_TRUE(html.contains(DescRow("From", "unknown") + "<b>To:</b> " + lab + " (own address, label: Salary)<br>")) << html.toStdString();
        EXPECT_TRUE(html.contains(DescRow("Credit", DescAmount(10 * COIN))));
        EXPECT_TRUE(html.contains(DescRow("Net amount", DescAmount(10 * COIN, true))));
        EXPECT_TRUE(html.contains(DescRow("Transaction ID", QString::fromStdString(coin->GetHash().ToString()))));
        EXPECT_TRUE(html.contains("<b>Transaction total size:</b> " + QString::number(coin->GetTotalSize()) + " bytes<br>"));
        EXPECT_TRUE(html.contains("<b>Transaction virtual size:</b> "));
        EXPECT_TRUE(html.contains(DescRow("Output index", "0")));
        EXPECT_FALSE(html.contains("Debug information"));
        EXPECT_FALSE(html.contains("Generated coins"));
    }
    // A receipt to an own address the address book does not hold: no source lines at all.
    const CTxDestination bookless = s.AddKey();
    const auto quiet = f.Receive(bookless, 1 * COIN, 1'600'000'001, 2);
    EXPECT_FALSE(f.Html(quiet).contains("<b>From:</b>"));
    EXPECT_FALSE(f.Html(quiet).contains("<b>To:</b>"));

    // A send to a labelled foreign address with change: its To line, Debit, the fee.
    const auto send = HistoryTx({COutPoint(coin->GetHash(), 0)}, {{HistoryPay(known), 3 * COIN}, {HistoryPay(change), 69 * COIN / 10}});
    s.Track(send, 1'600'000'100);
    {
        const QString html = f.Html(send);
        // Searching for the To line and the Debit row as one string also proves that nothing
        // stands between them.
        EXPECT_TRUE(html.contains("<b>To:</b> Ann &lt;b&gt;shop&lt;/b&gt; " + Addr(known) + "<br>" + DescRow("Debit", DescAmount(-3 * COIN)))) << html.toStdString();
        EXPECT_FALSE(html.contains(Addr(change))) << "an own output of an own send is skipped";
        EXPECT_TRUE(html.contains(DescRow("Transaction fee", DescAmount(-COIN / 10))));
        EXPECT_TRUE(html.contains(DescRow("Net amount", DescAmount(-(3 * COIN + COIN / 10), true))));
        EXPECT_FALSE(html.contains("Total debit"));
        EXPECT_FALSE(html.contains("Ann <b>"));
    }
    // A "to" text: shown once with its label, no per-output To lines.
    const auto to_text = HistoryTx({COutPoint(coin->GetHash(), 0)}, {{HistoryPay(known), 9 * COIN}});
    s.Track(to_text, 1'600'000'150, {{"to", EncodeDestination(known)}});
    {
        const QString html = f.Html(to_text);
        // The single To line comes from the value map; the output to the same address must not add
        // a second.
        EXPECT_EQ(html.count("<b>To:</b>"), 1);
        EXPECT_TRUE(html.contains("<b>To:</b> Ann &lt;b&gt;shop&lt;/b&gt; " + Addr(known) + "<br>"));
    }
    // To self: every output skipped; the totals and the fee.
    const auto self = HistoryTx({COutPoint(coin->GetHash(), 0)}, {{HistoryPay(f.labelled), 4 * COIN}, {HistoryPay(change), 599 * COIN / 100}});
    s.Track(self, 1'600'000'200);
    {
        const QString html = f.Html(self);
        EXPECT_FALSE(html.contains("<b>To:</b>"));
        EXPECT_FALSE(html.contains("<b>Debit:</b>"));
        EXPECT_TRUE(html.contains(DescRow("Total debit", DescAmount(-4 * COIN)) + DescRow("Total credit", DescAmount(4 * COIN)) +
                                  DescRow("Transaction fee", DescAmount(-COIN / 100))))
            << html.toStdString();
    }
    // Own and foreign inputs: a Debit per own input, a Credit per own output; no totals or fee.
    const auto coin2 = f.Receive(f.labelled, 2 * COIN, 1'600'000'300, 3);
    // Own inputs of 10 and 2 around a foreign one, with 0.5 coming back: the net is 0.5 - 12 =
    // -11.5. What the foreign input was worth is not known to the wallet, so no fee can be worked
    // out.
    const auto mixed = HistoryTx({COutPoint(coin->GetHash(), 0), HistoryOutside(4), COutPoint(coin2->GetHash(), 0)},
                                 {{HistoryPay(known), 11 * COIN}, {HistoryPay(f.labelled), COIN / 2}});
    s.Track(mixed, 1'600'000'400);
    {
        const QString html = f.Html(mixed);
        EXPECT_TRUE(html.contains(DescRow("Debit", DescAmount(-10 * COIN)) + DescRow("Debit", DescAmount(-2 * COIN)) + DescRow("Credit", DescAmount(COIN / 2))))
            << html.toStdString();
        EXPECT_FALSE(html.contains("Total debit"));
        EXPECT_FALSE(html.contains("Transaction fee"));
        EXPECT_TRUE(html.contains(DescRow("Net amount", DescAmount(-(23 * COIN / 2), true))));
    }
    // A watch-only send.
    const auto watched_coin = f.Receive(f.watched, 3 * COIN, 1'600'000'500, 5);
    const auto watched_send = HistoryTx({COutPoint(watched_coin->GetHash(), 0)}, {{HistoryPay(known), 2 * COIN}});
    s.Track(watched_send, 1'600'000'600);
    EXPECT_TRUE(f.Html(watched_send).contains(DescRow("From", "watch-only")));
}

TEST(TransactionDesc, CoinbaseMessagesOrderFormAndDebugSection)
{
    DescFixture f;
    auto& s = *f.state;
    // An immature coinbase: the wallet reports no credit yet.
    const auto mined = HistoryTx({}, {{HistoryPay(f.labelled), 50 * COIN}, {HistoryPay(HistoryForeign(3)), COIN}}, 4);
    // The reference is kept because the status is edited in place further down, each edit being
    // followed by a fresh rendering.
    auto& m = s.Track(mined, 1'600'000'000);
    m.wtx.credit = 0;
    m.status = {95, 91, 10, 0, 0, true, false, true, true};
    {
        const QString html = f.Html(mined);
        EXPECT_TRUE(html.contains(DescRow("Source", "Generated")));
        // With the wallet's credit at 0, the amount has to come from the outputs: the own 50
        // counts, the foreign 1 does not.
        EXPECT_TRUE(html.contains("<b>Credit:</b> " + DescAmount(50 * COIN) + " (matures in 91 more block(s))<br>")) << html.toStdString();
        EXPECT_TRUE(html.contains("<br>Generated coins must mature 101 blocks before they can be spent."));
    }
    // Being off the main chain decides first: one block is still left to maturity, yet no maturity
    // text may appear.
    m.status.is_in_main_chain = false;
    m.status.blocks_to_maturity = 1;
    EXPECT_TRUE(f.Html(mined).contains("<b>Credit:</b> (not accepted)<br>"));
    EXPECT_TRUE(f.Html(mined).contains("(matures in") == false);
    m.status.is_in_main_chain = true;
    EXPECT_TRUE(f.Html(mined).contains("(matures in 1 more block(s))"));

    // Texts from the wallet and its users are escaped; line feeds break lines; several
    // messages of the order form each get their block, in order; time 0 gives an empty date.
    s.address_book[f.labelled].label = "<b>pay</b>";
    const auto tx = HistoryTx({HistoryOutside(1)}, {{HistoryPay(f.labelled), 2 * COIN}});
    // The time 0 is what leaves the Date row empty, while the three value map entries each carry
    // markup to be escaped.
    auto& e = s.Track(tx, 0, {{"from", "<script>x</script>"}, {"message", "first <b>line</b>\nsecond"}, {"comment", "<script>alert(1)</script>"}});
    // The order form is a list of pairs, so a key may occur twice. Both "Message" entries must
    // show in their order, and a key the description does not know is dropped.
    e.order_form = {{"Message", "one <i>"}, {"Other", "ignored"}, {"Message", "two"},
                    {"PaymentRequest", DescRequest(DESC_SHA256, 0x0c, "Shop <b>Ltd</b>")}};
    {
        const QString html = f.Html(tx);
        EXPECT_TRUE(html.contains(DescRow("Date", "")));
        EXPECT_TRUE(html.contains(DescRow("From", "&lt;script&gt;x&lt;/script&gt;")));
        // A line feed becomes a break and stays behind it, hence "<br>" followed by "\n" in the
        // expected text.
        EXPECT_TRUE(html.contains("<br><b>Message:</b><br>first &lt;b&gt;line&lt;/b&gt;<br>\nsecond<br><br><b>Comment:</b><br>&lt;script&gt;alert(1)&lt;/script&gt;<br>"))
            << html.toStdString();
        // indexOf gives -1 when the text is missing, so the two comparisons below check presence
        // as well as order.
        const int one = html.indexOf("<br><b>Message:</b><br>one &lt;i&gt;<br>");
        const int two = html.indexOf("<br><b>Message:</b><br>two<br>");
        EXPECT_GT(one, 0);
        EXPECT_GT(two, one);
        EXPECT_FALSE(html.contains("ignored"));
        EXPECT_TRUE(html.contains(DescRow("Merchant", "Shop &lt;b&gt;Ltd&lt;/b&gt; (Certificate was not verified)")));
        EXPECT_FALSE(html.contains("<script>"));
        EXPECT_FALSE(html.contains("<b>pay"));
    }

    // The debug section only with a log category on; inputs whose coin is spent have no item.
    const auto spend = HistoryTx({COutPoint(tx->GetHash(), 0), HistoryOutside(7)}, {{HistoryPay(HistoryForeign(2)), COIN}});
    s.Track(spend, 1'600'000'100);
    EXPECT_FALSE(f.Html(spend).contains("Debug information"));
    f.node.log_categories = 1;
    // Only the first input gets a coin in the node's unspent set. The second has none, which is
    // why exactly one list item is expected.
    f.node.unspent[COutPoint(tx->GetHash(), 0)] = Coin(tx->vout[0], 5, false);
    {
        const QString html = f.Html(spend);
        const int debug = html.indexOf("<hr><br>Debug information<br><br>");
        ASSERT_GT(debug, 0);
        // The checks look at the debug part alone, since a Debit row may also stand in the main
        // description above it.
        const QString tail = html.mid(debug);
        EXPECT_TRUE(tail.contains(DescRow("Debit", DescAmount(-2 * COIN))));
        EXPECT_TRUE(tail.contains("<br><b>Transaction:</b><br>" + GUIUtil::HtmlEscape(spend->ToString(), true) + "<br><b>Inputs:</b><ul>"));
        EXPECT_TRUE(tail.contains("<li>&lt;b&gt;pay&lt;/b&gt; " + Addr(f.labelled) + " Amount=" + DescAmount(2 * COIN) + " IsMine=true IsWatchOnly=false</li></ul>"))
            << tail.toStdString();
        EXPECT_EQ(tail.count("<li>"), 1);
    }
}

// A transaction the wallet dropped since its row was made: a plain notice, nothing read of it.
TEST(TransactionDesc, ATransactionNoLongerInTheWalletReadsAsSuch)
{
    DescFixture f;
    // No tracked transaction has this hash. The record gets an address all the same, to show that
    // its own fields are not used to fill the text.
    TransactionRecord rec(HistoryBlock(9), 5);
    rec.address = Addr(f.labelled).toStdString();
    FakeWallet wallet{f.state};
    const QString html = TransactionDesc::toHTML(f.node, wallet, &rec, VorlentUnits::Unit::VNT);
    EXPECT_EQ(html, "<html><font face='verdana, arial, helvetica, sans-serif'>This transaction is no longer in the wallet.</font></html>");
}

// The merchant name is read only from inside the request: every length is checked against
// the bytes left, a long-form length ends the walk.
TEST(TransactionDesc, PaymentRequestMerchantNeverReadsPastTheRequest)
{
    struct Case {
        const char* what;
        std::string request;
        bool found;
        const char* merchant;
    };
    const std::string cn{0x06, 0x03, 0x55, 0x04, 0x03};
    std::string at_type_end = DescRequest(DESC_SHA256, 0x13, "");
    // With an empty subject the request ends in the string type and a zero length, so cutting one
    // byte removes the length.
    at_type_end.resize(at_type_end.size() - 1); // ends after the string type
    std::string at_cn_end = DESC_SHA1 + cn + "\x13\x01" "I" + cn;
    const Case cases[] = {
        {"sha256, printable string", DescRequest(DESC_SHA256, 0x13, "Vorlent Shop"), true, "Vorlent Shop"},
        {"sha1, UTF-8 string", DescRequest(DESC_SHA1, 0x0c, "Caf\xc3\xa9"), true, "Caf\u00e9"},
        {"name to the last byte", DescRequest(DESC_SHA256, 0x13, "End"), true, "End"},
        {"empty name", DescRequest(DESC_SHA256, 0x13, ""), true, ""},
        {"no certificate type", DescRequest("\x12\x04none", 0x13, "Shop"), false, ""},
        {"issuer only", DESC_SHA256 + cn + "\x13\x06" "Issuer", false, ""},
        {"another string type", DescRequest(DESC_SHA256, 0x16, "Shop"), false, ""},
        {"length past the end by one", DescRequest(DESC_SHA256, 0x13, "Shop", 5), false, ""},
        {"length far past the end", DescRequest(DESC_SHA256, 0x13, "Shop", 0x7f), false, ""},
        {"long-form length 0x80", DescRequest(DESC_SHA256, 0x13, "Shop", 0x80), false, ""},
        {"long-form length 0x81 with a length byte", DescRequest(DESC_SHA256, 0x13, std::string("\x04") + "Shop", 0x81), false, ""},
        {"long-form length 0xff", DescRequest(DESC_SHA256, 0x13, "Shop", 0xff), false, ""},
        {"ends after the string type", at_type_end, false, ""},
        {"ends after the subject's attribute type", at_cn_end, false, ""},
        {"empty", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy of exactly the request's size, so that AddressSanitizer sees a read past it.
        const auto bytes = std::make_unique<char[]>(c.request.size() + 1);
        std::copy(c.request.begin(), c.request.end(), bytes.get());
        const std::string exact(bytes.get(), c.request.size());
        // A request without a readable merchant must leave the caller's string as it was, so it
        // starts with a text no case would produce.
        QString merchant = "untouched";
        EXPECT_EQ(GetPaymentRequestMerchant(exact, merchant), c.found);
        EXPECT_EQ(merchant, c.found ? QString::fromUtf8(c.merchant) : QString("untouched"));
    }
}

TEST(TransactionDescDialog, ShowsTheDetailsOfARowReadOnlyAndClosesItself)
{
    HistoryFixture f;
    const auto tx = f.Receive(f.labelled, 12 * COIN, 1'600'000'000, 1);
    f.state->txs[tx->GetHash().ToUint256()].status = {90, 0, 3, 0, 0, true, false, false, true};
    f.state->txs[tx->GetHash().ToUint256()].wtx.value_map = {{"message", "Rent for <March>\nthank you"}};
    f.Open();
    // The dialog deletes itself on close, so it is made with new and watched by a QPointer, which
    // turns null once the object is gone.
    QPointer<TransactionDescDialog> dialog = new TransactionDescDialog(f.Table().index(0, 0));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    EXPECT_EQ(dialog->windowTitle(), "Details for " + QString::fromStdString(tx->GetHash().ToString()));
    EXPECT_EQ(dialog->objectName(), "TransactionDescDialog");
    auto* text = dialog->findChild<QTextEdit*>("detailText");
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->isReadOnly());
    // The literal "<March>" in the plain text proves the escaping: unescaped it would have been
    // parsed as a tag and vanished.
    EXPECT_TRUE(text->toPlainText().contains("Rent for <March>"));
    EXPECT_TRUE(text->toPlainText().contains("Credit:"));
    EXPECT_EQ(text->toolTip(), "This pane shows a detailed description of the transaction");
    EXPECT_EQ(dialog->size(), QSize(620, 250));
    dialog->show();
    Screenshot(*dialog, "transaction_details");
    auto* box = dialog->findChild<QDialogButtonBox*>("buttonBox");
    ASSERT_TRUE(box);
    ASSERT_EQ(box->buttons().size(), 1);
    box->button(QDialogButtonBox::Close)->click();
    // The deletion is only posted at this point, so the result can still be read; sending the
    // deferred deletes below then destroys the dialog.
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog.isNull());

    // An index without a model: an empty title part and pane.
    TransactionDescDialog empty{QModelIndex()};
    EXPECT_EQ(empty.windowTitle(), "Details for ");
    EXPECT_TRUE(empty.findChild<QTextEdit*>("detailText")->toPlainText().isEmpty());
}

/*
 * Builds the HTML that describes one wallet transaction. toHTML fetches the details from the
 * wallet and appends the parts in order: status and date, parties, amounts, messages, identifiers,
 * order form and, when logging is on, debug data. The sign of the net amount, credit less debit,
 * steers both PartiesHtml and AmountsHtml, and the latter leaves payments out of the wallet to
 * SentAmountsHtml. Row and Block insert their values as they are, so free text has to be escaped
 * before it reaches them.
 */
#include <qt/transactiondesc.h>

#include <consensus/consensus.h>
#include <primitives/coin.h>
#include <interfaces/node.h>
#include <interfaces/wallet.h>
#include <key_io.h>
#include <policy/policy.h>
#include <qt/guiutil.h>
#include <qt/transactionrecord.h>
#include <wallet/types.h>

#include <string>

using wallet::ISMINE_ALL;
using wallet::ISMINE_NO;
using wallet::ISMINE_SPENDABLE;
using wallet::ISMINE_WATCH_ONLY;
using wallet::IsMineType;

// A negative depth counts the confirmations of a conflicting transaction: -3 reads as a conflict
// with 3 confirmations. From 1 to just below RecommendedConfirmations the count still shows as
// unconfirmed. Mempool and abandoned state matter at depth 0 alone.
QString TransactionDesc::FormatTxStatus(const interfaces::WalletTxStatus& status, bool in_mempool)
{
    const int depth = status.depth_in_main_chain;
    if (depth < 0) return tr("conflicted with a transaction with %1 confirmations").arg(-depth);
    if (depth == 0) {
        QString s = in_mempool ? tr("0/unconfirmed, in memory pool") : tr("0/unconfirmed, not in memory pool");
        if (status.is_abandoned) s += QLatin1String(", ") + tr("abandoned");
        return s;
    }
    if (depth < TransactionRecord::RecommendedConfirmations) return tr("%1/unconfirmed").arg(depth);
    return tr("%1 confirmations").arg(depth);
}

// Searches the request's raw bytes instead of parsing it, and verifies no certificate. merchant is
// written on success alone; on false it keeps what it held.
bool GetPaymentRequestMerchant(const std::string& pr, QString& merchant)
{
    // Only a request signed with an X.509 certificate names a merchant.
    if (pr.find(std::string({0x12, 0x0b}) + "x509+sha256") == std::string::npos &&
        pr.find(std::string({0x12, 0x09}) + "x509+sha1") == std::string::npos) {
        return false;
    }
    // The common-name attribute type; the issuer's name comes before the subject's.
    static const std::string common_name{0x06, 0x03, 0x55, 0x04, 0x03};
    const size_t issuer = pr.find(common_name);
    if (issuer == std::string::npos) return false;
    const size_t subject = pr.find(common_name, issuer + common_name.size());
    if (subject == std::string::npos) return false;
    // Type and length bytes, then the name: each must lie inside the request.
    const size_t type_pos = subject + common_name.size();
    // The match ended at type_pos, so that is at most pr.size() and the subtraction can't wrap
    // around.
    if (pr.size() - type_pos < 2) return false;
    const uint8_t type = uint8_t(pr[type_pos]);
    // ASN.1 PrintableString or UTF8String. The first is plain ASCII, so both can be read as UTF-8.
    if (type != 0x13 && type != 0x0c) return false;
    // Without the cast a byte of 0x80 or above would turn negative where char is signed, and then
    // into a huge size.
    const size_t len = uint8_t(pr[type_pos + 1]);
    if (len >= 0x80) return false; // a long-form length: not a name this walk can read
    const size_t name_pos = type_pos + 2;
    // Compares with the bytes left: with 10 left, a length of 12 is refused. A length of 0 passes
    // and gives an empty name.
    if (len > pr.size() - name_pos) return false;
    merchant = QString::fromUtf8(pr.data() + name_pos, int(len));
    return true;
}

namespace {
// Escapes neither argument: value may hold markup, such as a formatted amount, so plain text must
// come in escaped.
QString Row(const QString& label, const QString& value)
{
    return "<b>" + label + ":</b> " + value + "<br>";
}

QString Block(const QString& label, const QString& value)
{
    return "<br><b>" + label + ":</b><br>" + value + "<br>";
}

//! The address book's label of d; empty without an entry.
std::string LabelOf(interfaces::Wallet& wallet, const CTxDestination& d)
{
    std::string label;
    if (!wallet.getAddress(d, &label, nullptr, nullptr)) return {};
    return label;
}

// The escaped label and a space, ready to stand before an address; nothing at all without a label,
// so no stray space appears.
QString LabelSpace(interfaces::Wallet& wallet, const CTxDestination& d)
{
    const std::string label = LabelOf(wallet, d);
    return label.empty() ? QString() : GUIUtil::HtmlEscape(label) + " ";
}

//! The transaction's stored value of key; empty when it has none.
std::string ValueOf(const interfaces::WalletTx& wtx, const char* key)
{
    const auto it = wtx.value_map.find(key);
    return it == wtx.value_map.end() ? std::string{} : it->second;
}

QString Amount(VorlentUnit unit, CAmount value) { return VorlentUnits::formatHtmlWithUnit(unit, value); }
} // namespace

//! Who paid and who was paid, as far as the wallet knows.
QString TransactionDesc::PartiesHtml(interfaces::Wallet& wallet, const interfaces::WalletTx& wtx, const TransactionRecord* rec, CAmount net)
{
    // The first case that fits wins: coinbase, stored sender, receipt. A payment out of the wallet
    // without a stored sender gets no row here; its recipients come from the stored "to" below or
    // from SentAmountsHtml.
    QString html;
    if (wtx.is_coinbase) {
        html += Row(tr("Source"), tr("Generated"));
    } else if (!ValueOf(wtx, "from").empty()) {
        html += Row(tr("From"), GUIUtil::HtmlEscape(ValueOf(wtx, "from")));
    } else if (net > 0) {
        // A receipt: the receiving address, when the address book knows it.
        const CTxDestination address = DecodeDestination(rec->address);
        if (IsValidDestination(address)) {
            std::string name;
            IsMineType ismine;
            // name and ismine are used on success alone. An address the book doesn't know adds no
            // rows.
            if (wallet.getAddress(address, &name, &ismine, nullptr)) {
                html += Row(tr("From"), tr("unknown"));
                html += "<b>" + tr("To") + ":</b> ";
                html += GUIUtil::HtmlEscape(rec->address);
                const QString owned = ismine == ISMINE_SPENDABLE ? tr("own address") : tr("watch-only");
                if (!name.empty()) {
                    html += " (" + owned + ", " + tr("label") + ": " + GUIUtil::HtmlEscape(name) + ")";
                } else {
                    html += " (" + owned + ")";
                }
                html += "<br>";
            }
        }
    }

    const std::string to = ValueOf(wtx, "to");
    if (!to.empty()) {
        html += "<b>" + tr("To") + ":</b> " + LabelSpace(wallet, DecodeDestination(to)) + GUIUtil::HtmlEscape(to) + "<br>";
    }
    return html;
}

QString TransactionDesc::AmountsHtml(interfaces::Wallet& wallet, const interfaces::WalletTx& wtx, const interfaces::WalletTxStatus& status,
                                     CAmount net, VorlentUnit unit)
{
    const CTransaction& tx = *wtx.transaction;
    const CAmount credit = wtx.credit;
    QString html;
    // A coinbase without credit so far: the amount is summed from the outputs, as wtx.credit is 0.
    // Outside the main chain there is no maturity to count down, so no amount is shown.
    if (wtx.is_coinbase && credit == 0) {
        CAmount immature = 0;
        for (const CTxOut& txout : tx.vout) immature += wallet.getCredit(txout, ISMINE_ALL);
        html += "<b>" + tr("Credit") + ":</b> ";
        if (status.is_in_main_chain) {
            html += Amount(unit, immature) + " (" + tr("matures in %n more block(s)", "", status.blocks_to_maturity) + ")";
        } else {
            html += "(" + tr("not accepted") + ")";
        }
        html += "<br>";
    } else if (net > 0) {
        // Received on balance: one row with the net amount. A net of 0 goes to the sent branch
        // instead.
        html += Row(tr("Credit"), Amount(unit, net));
    } else {
        html += SentAmountsHtml(wallet, wtx, unit);
    }
    return html;
}

//! A transaction the wallet paid from: per output, then totals and fee when all inputs are its own.
QString TransactionDesc::SentAmountsHtml(interfaces::Wallet& wallet, const interfaces::WalletTx& wtx, VorlentUnit unit)
{
    const CTransaction& tx = *wtx.transaction;
    const CAmount credit = wtx.credit;
    const CAmount debit = wtx.debit;
    const std::string to = ValueOf(wtx, "to");
    QString html;
    // The smallest ownership value among the inputs decides. One input that isn't the wallet's
    // brings it to zero, which leads to the last branch; without inputs it stays ISMINE_SPENDABLE.
    IsMineType all_from_me = ISMINE_SPENDABLE;
    for (const IsMineType mine : wtx.inputs_mine) {
        if (all_from_me > mine) all_from_me = mine;
    }
    IsMineType all_to_me = ISMINE_SPENDABLE;
    for (const IsMineType mine : wtx.outputs_mine) {
        if (all_to_me > mine) all_to_me = mine;
    }

    if (all_from_me) {
        if (all_from_me & ISMINE_WATCH_ONLY) html += Row(tr("From"), tr("watch-only"));
        for (size_t i = 0; i < tx.vout.size(); ++i) {
            const CTxOut& txout = tx.vout[i];
            const IsMineType to_self = wtx.outputs_mine[i];
            // With spendable inputs, change and other spendable outputs back to the wallet are
            // left out. With watch-only inputs they are listed.
            if (to_self == ISMINE_SPENDABLE && all_from_me == ISMINE_SPENDABLE) continue;

            CTxDestination address;
            // With a stored "to" PartiesHtml has already named the recipient. A script that yields
            // no address gets just the amount rows.
            if (to.empty() && ExtractDestination(txout.scriptPubKey, address)) {
                html += "<b>" + tr("To") + ":</b> " + LabelSpace(wallet, address);
                html += GUIUtil::HtmlEscape(EncodeDestination(address));
                if (to_self == ISMINE_SPENDABLE) {
                    html += " (" + tr("own address") + ")";
                } else if (to_self & ISMINE_WATCH_ONLY) {
                    html += " (" + tr("watch-only") + ")";
                }
                html += "<br>";
            }
            html += Row(tr("Debit"), Amount(unit, -txout.nValue));
            // An output back to the wallet is both debited and credited, so its two rows cancel
            // out.
            if (to_self) html += Row(tr("Credit"), Amount(unit, txout.nValue));
        }

        if (all_to_me) {
            // What the wallet paid itself, without change. An input of 10 with outputs of 6 and 3,
            // the 3 being change, has debit 10 and credit 9: the totals show 6, and the fee below
            // is 10 - 9 = 1.
            const CAmount nValue = credit - wtx.change;
            html += Row(tr("Total debit"), Amount(unit, -nValue));
            html += Row(tr("Total credit"), Amount(unit, nValue));
        }

        // Holds in this branch because all inputs are the wallet's, so debit covers the whole
        // input side.
        const CAmount fee = debit - tx.GetValueOut();
        if (fee > 0) html += Row(tr("Transaction fee"), Amount(unit, -fee));
    } else {
        // Own and foreign inputs: only the wallet's own parts are known.
        for (size_t i = 0; i < tx.vin.size(); ++i) {
            // inputs_mine runs parallel to tx.vin, as outputs_mine does to tx.vout: entry i
            // belongs to input or output i.
            if (wtx.inputs_mine[i]) html += Row(tr("Debit"), Amount(unit, -wallet.getDebit(tx.vin[i], ISMINE_ALL)));
        }
        for (size_t i = 0; i < tx.vout.size(); ++i) {
            if (wtx.outputs_mine[i]) html += Row(tr("Credit"), Amount(unit, wallet.getCredit(tx.vout[i], ISMINE_ALL)));
        }
    }
    return html;
}

//! What a debugging user sees: the wallet's parts, the raw transaction and the coins it spends.
QString TransactionDesc::DebugHtml(interfaces::Node& node, interfaces::Wallet& wallet, const CTransaction& tx, VorlentUnit unit)
{
    QString html;
    html += "<hr><br>" + tr("Debug information") + "<br><br>";
    for (const CTxIn& txin : tx.vin) {
        if (wallet.txinIsMine(txin)) html += Row(tr("Debit"), Amount(unit, -wallet.getDebit(txin, ISMINE_ALL)));
    }
    for (const CTxOut& txout : tx.vout) {
        if (wallet.txoutIsMine(txout)) html += Row(tr("Credit"), Amount(unit, wallet.getCredit(txout, ISMINE_ALL)));
    }

    html += "<br><b>" + tr("Transaction") + ":</b><br>";
    html += GUIUtil::HtmlEscape(tx.ToString(), true);

    html += "<br><b>" + tr("Inputs") + ":</b>";
    html += "<ul>";
    for (const CTxIn& txin : tx.vin) {
        // Asks the node for the unspent coin. One already spent isn't found and gets no entry, so
        // the list can be shorter than tx.vin, or empty.
        const std::optional<Coin> coin = node.getUnspentOutput(txin.prevout);
        if (!coin) continue;
        html += "<li>";
        const CTxOut& vout = coin->out;
        CTxDestination address;
        if (ExtractDestination(vout.scriptPubKey, address)) {
            html += LabelSpace(wallet, address);
            html += QString::fromStdString(EncodeDestination(address));
        }
        const IsMineType mine = wallet.txoutIsMine(vout);
        html = html + " " + tr("Amount") + "=" + Amount(unit, vout.nValue);
        html = html + " IsMine=" + ((mine & ISMINE_SPENDABLE) ? tr("true") : tr("false"));
        html = html + " IsWatchOnly=" + ((mine & ISMINE_WATCH_ONLY) ? tr("true") : tr("false")) + "</li>";
    }
    html += "</ul>";
    return html;
}

QString TransactionDesc::toHTML(interfaces::Node& node, interfaces::Wallet& wallet, TransactionRecord* rec, VorlentUnit unit)
{
    int num_blocks;
    interfaces::WalletTxStatus status;
    interfaces::WalletOrderForm order_form;
    bool in_mempool;
    // Also fills status, order_form and in_mempool, which aren't read until wtx.transaction is
    // known to be set.
    const interfaces::WalletTx wtx = wallet.getWalletTxDetails(rec->hash, status, order_form, in_mempool, num_blocks);

    QString html;
    html.reserve(4000);
    html += "<html><font face='verdana, arial, helvetica, sans-serif'>";
    if (!wtx.transaction) {
        // Removed since the row was made: nothing of it can be read any more.
        html += tr("This transaction is no longer in the wallet.");
        html += "</font></html>";
        return html;
    }
    const CTransaction& tx = *wtx.transaction;
    const int64_t time = wtx.time;
    // Above 0 the wallet gained. Credit 3 and debit 10 give -7, which takes the sent branch of
    // AmountsHtml.
    const CAmount net = wtx.credit - wtx.debit;
    const auto value = [&](const char* key) { return ValueOf(wtx, key); };

    html += Row(tr("Status"), FormatTxStatus(status, in_mempool));
    // A time of 0 gives an empty date instead of one in 1970.
    html += Row(tr("Date"), time ? GUIUtil::dateTimeStr(time) : QString());

    html += PartiesHtml(wallet, wtx, rec, net);
    html += AmountsHtml(wallet, wtx, status, net, unit);

    html += Row(tr("Net amount"), VorlentUnits::formatHtmlWithUnit(unit, net, true));

    if (!value("message").empty()) html += Block(tr("Message"), GUIUtil::HtmlEscape(value("message"), true));
    if (!value("comment").empty()) html += Block(tr("Comment"), GUIUtil::HtmlEscape(value("comment"), true));

    html += Row(tr("Transaction ID"), rec->getTxHash());
    html += "<b>" + tr("Transaction total size") + ":</b> " + QString::number(tx.GetTotalSize()) + " bytes<br>";
    html += "<b>" + tr("Transaction virtual size") + ":</b> " + QString::number(GetVirtualTransactionSize(tx, 0, 0)) + " bytes<br>";
    html += Row(tr("Output index"), QString::number(rec->getOutputIndex()));

    // Entries with other keys are passed over, and so is a payment request that yields no
    // merchant.
    for (const auto& [key, text] : order_form) {
        if (key == "Message") {
            html += Block(tr("Message"), GUIUtil::HtmlEscape(text, true));
        } else if (key == "PaymentRequest") {
            QString merchant;
            if (GetPaymentRequestMerchant(text, merchant)) {
                // The name comes from the request's own bytes, so the finished sentence is escaped
                // as a whole.
                html += Row(tr("Merchant"), GUIUtil::HtmlEscape(tr("%1 (Certificate was not verified)").arg(merchant)));
            }
        }
    }

    if (wtx.is_coinbase) {
        html += "<br>" +
                   tr("Generated coins must mature %1 blocks before they can be spent. When you generated this block, it was broadcast to the "
                      "network to be added to the block chain. If it fails to get into the chain, its state will change to \"not "
                      "accepted\" and it won't be spendable. This may occasionally happen if another node generates a block within a few "
                      "seconds of yours.")
                       .arg(QString::number(COINBASE_MATURITY + 1)) +
                   "<br>";
    }

    // Any enabled log category brings in the debug part, which asks the node for a coin per input.
    if (node.getLogCategories() != 0) html += DebugHtml(node, wallet, tx, unit);

    html += "</font></html>";
    return html;
}

#ifndef VORLENT_TEST_QT_UTIL_HISTORY_FIXTURE_H
#define VORLENT_TEST_QT_UTIL_HISTORY_FIXTURE_H

#include <primitives/transaction.h>
#include <core_io.h>
#include <qt/guiutil.h>
#include <qt/optionsmodel.h>
#include <qt/transactiontablemodel.h>
#include <script/script.h>
#include <test/qt/util/wallet_fixture.h>

#include <QAbstractItemModelTester>
#include <QMutex>
#include <QStringList>

#include <memory>
#include <utility>
#include <vector>

namespace qt_test {

//! A block hash of its own for each n.
inline uint256 HistoryBlock(uint8_t n)
{
    uint256 h;
    h.data()[0] = n;
    h.data()[31] = 0xb1;
    return h;
}

//! A key-hash destination of nobody the wallet knows.
inline CTxDestination HistoryForeign(uint8_t n)
{
    uint160 h;
    h.data()[0] = n;
    h.data()[19] = 0x7c;
    return PKHash(h);
}

//! An outpoint of a transaction the wallet does not hold.
inline COutPoint HistoryOutside(uint8_t n)
{
    uint256 h;
    h.data()[0] = n;
    h.data()[30] = 0xee;
    return COutPoint(Txid::FromUint256(h), 0);
}

//! A transaction spending ins and paying outs; a coinbase when ins is empty.
inline CTransactionRef HistoryTx(const std::vector<COutPoint>& ins, const std::vector<std::pair<CScript, CAmount>>& outs, uint32_t lock = 0)
{
    CMutableTransaction tx;
    tx.nLockTime = lock;
    if (ins.empty()) {
        tx.vin.emplace_back(COutPoint());
        tx.vin[0].scriptSig = CScript() << lock << OP_0;
    }
    for (const auto& in : ins) tx.vin.emplace_back(in);
    for (const auto& [script, value] : outs) tx.vout.emplace_back(value, script);
    return MakeTransactionRef(std::move(tx));
}

inline CScript HistoryPay(const CTxDestination& dest)
{
    return GetScriptForDestination(dest);
}

/** Records the Qt messages of the process while it lives (the model tester's "FAIL!" lines,
 *  the table's warnings), and forwards nothing. */
class QtMessages
{
public:
    QtMessages()
    {
        s_current = this;
        m_previous = qInstallMessageHandler(&QtMessages::Handle);
    }
    ~QtMessages()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }
    QStringList All() const
    {
        QMutexLocker lock(&m_mutex);
        return m_messages;
    }
    QStringList Matching(const QString& part) const { return All().filter(part); }

private:
    static void Handle(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (!s_current) return;
        QMutexLocker lock(&s_current->m_mutex);
        s_current->m_messages.append(message);
    }
    static inline QtMessages* s_current{nullptr};
    QtMessageHandler m_previous;
    mutable QMutex m_mutex;
    QStringList m_messages;
};

/** A fake wallet with a labelled and an unlabelled own address and a watched foreign one,
 *  its wallet model over an options model, and Qt's model tester on the history table. */
struct HistoryFixture : WalletFixture {
    QtMessages messages;
    std::unique_ptr<OptionsModel> options{std::make_unique<OptionsModel>(node, GuiOptions{})};
    std::shared_ptr<FakeWalletState> state{loader.AddLoaded("history")};
    CTxDestination labelled;
    CTxDestination unlabelled;
    CTxDestination watched{HistoryForeign(200)};
    std::unique_ptr<WalletModel> model;
    std::unique_ptr<QAbstractItemModelTester> tester;

    HistoryFixture()
    {
        client = std::make_unique<ClientModel>(node, options.get());
        node.best_block_hash = HistoryBlock(1);
        labelled = state->AddKey();
        state->address_book[labelled] = {"Salary", wallet::AddressPurpose::RECEIVE};
        unlabelled = state->AddKey();
        state->address_book[unlabelled] = {"", wallet::AddressPurpose::RECEIVE};
        state->watch_only.push_back(watched);
    }
    ~HistoryFixture()
    {
        tester.reset();
        model.reset();
        client.reset();
    }
    void Open() { OpenWith(std::make_unique<FakeWallet>(state)); }
    void OpenWith(std::unique_ptr<interfaces::Wallet> wallet)
    {
        model = std::make_unique<WalletModel>(std::move(wallet), *client, nullptr);
        tester = std::make_unique<QAbstractItemModelTester>(&Table(), QAbstractItemModelTester::FailureReportingMode::Warning);
    }
    TransactionTableModel& Table() { return *model->getTransactionTableModel(); }
    //! A receipt of value to dest from outside the wallet.
    CTransactionRef Receive(const CTxDestination& dest, CAmount value, int64_t time, uint8_t n)
    {
        const auto tx = HistoryTx({HistoryOutside(n)}, {{HistoryPay(dest), value}});
        state->Track(tx, time);
        return tx;
    }
    //! The model tester reported nothing.
    QStringList TesterFailures() const { return messages.Matching("FAIL!"); }
};

} // namespace qt_test

#endif // VORLENT_TEST_QT_UTIL_HISTORY_FIXTURE_H

// Opening a wallet's history in the GUI and following a new block, over the GUI tests' fake
// wallet.
//
// GuiTxTable/Load: a transaction table model built over a wallet of 20,000 transactions.
// GuiTxTable/DecomposeFloor: the same wallet's getWalletTxs copy and decomposeTransaction of
// each into one vector of records, the work no load avoids. x_floor is Load's time over the
// floor's, each side timed in turns in the same iteration; ns_floor is the floor's time per
// transaction.
//
// GuiTxTable/NewBlock: a new tip under the history page's proxy (dynamic filtering, sorted by
// date) while a view shows 30 rows: the table announces its status and address columns, the
// proxy filters every row again (its filter reads the status), and the view fetches its 30
// rows. x_2000 is the time with 20,000 transactions over the time with 2,000, timed in turns;
// linear work gives about 10.
//
// GuiTxTable/SortByDate: the history page's proxy sorting the 20,000 rows by date, each round
// the other way; x_keys is its time over a stable sort of the same date keys with the proxy's
// comparison, timed in turns.
#include "qt_app.h"
#include "timing.h"

#include <chainparams.h>
#include <key.h>
#include <qt/clientmodel.h>
#include <qt/transactionfilterproxy.h>
#include <qt/transactionrecord.h>
#include <qt/transactiontablemodel.h>
#include <qt/walletmodel.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/fake_wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {
constexpr int TXS{20'000};

/** A wallet of n receipts to its own keys, a tenth of them unconfirmed. */
std::shared_ptr<qt_test::FakeWalletState> History(int n)
{
    SelectParams(ChainType::MAIN);
    ECC_Context ecc; // for the wallet's keys, made here and not used after
    auto state = std::make_shared<qt_test::FakeWalletState>();
    std::vector<CTxDestination> own;
    for (int k = 0; k < 50; ++k) {
        own.push_back(state->AddKey());
        state->address_book[own.back()] = {k % 2 ? "label " + std::to_string(k) : "", wallet::AddressPurpose::RECEIVE};
    }
    for (int i = 0; i < n; ++i) {
        CMutableTransaction tx;
        uint256 prev;
        for (int b = 0; b < 4; ++b) prev.data()[b] = uint8_t(i >> (8 * b));
        prev.data()[31] = 0x5b;
        tx.vin.emplace_back(COutPoint(Txid::FromUint256(prev), 0));
        tx.vout.emplace_back(CAmount(1000 + i), GetScriptForDestination(own[i % own.size()]));
        auto& entry = state->Track(MakeTransactionRef(std::move(tx)), 1'700'000'000 + i);
        const int depth = i % 10 == 0 ? 0 : 1 + i % 200;
        entry.status = {depth ? 500 - depth : 2147483647, 0, depth, unsigned(i), 0, true, false, false, depth > 0};
    }
    return state;
}

double DecomposeFloor(interfaces::Wallet& wallet)
{
    return BestThreadSeconds([&] {
        std::vector<TransactionRecord> rows;
        for (const auto& wtx : wallet.getWalletTxs()) {
            for (auto& rec : TransactionRecord::decomposeTransaction(wtx)) rows.push_back(std::move(rec));
        }
        benchmark::DoNotOptimize(rows.data());
    });
}

uint256 BenchTip(int n)
{
    uint256 h;
    h.data()[0] = uint8_t(n);
    h.data()[1] = uint8_t(n >> 8);
    h.data()[31] = 0x7e;
    return h;
}

/** A wallet model, its history table and the history page's proxy over n transactions. */
struct HistoryPage {
    qt_test::FakeNode node;
    ClientModel client{node, nullptr};
    std::unique_ptr<WalletModel> model;
    TransactionFilterProxy proxy;
    int tip{1};

    explicit HistoryPage(int n)
    {
        node.best_block_hash = BenchTip(tip);
        model = std::make_unique<WalletModel>(std::make_unique<qt_test::FakeWallet>(History(n)), client, nullptr);
        proxy.setSourceModel(model->getTransactionTableModel());
        proxy.setDynamicSortFilter(true);
        proxy.setSortRole(Qt::EditRole);
        proxy.sort(TransactionTableModel::DateColumn, Qt::DescendingOrder);
        ShowRows();
    }
    ~HistoryPage() { client.stop(); }
    //! What a 30-row view paints: every column's display and decoration of its rows.
    void ShowRows()
    {
        for (int r = 0; r < 30 && r < proxy.rowCount(); ++r) {
            for (int c = 0; c < 6; ++c) {
                const QModelIndex idx = proxy.index(r, c);
                benchmark::DoNotOptimize(idx.data(Qt::DisplayRole));
                benchmark::DoNotOptimize(idx.data(Qt::ForegroundRole));
            }
        }
    }
    double NewBlock()
    {
        return BestThreadSeconds([&] {
            node.block_tip.Fire(SynchronizationState{2}, interfaces::BlockTip{++tip, 1'700'000'000 + tip, BenchTip(tip)}, 1.0);
            model->getTransactionTableModel()->updateConfirmations();
            ShowRows();
        });
    }
};

void GuiTxTable_Load(benchmark::State& state)
{
    const int n = BenchSize(TXS, 100);
    BenchApp();
    qt_test::FakeNode node;
    ClientModel client{node, nullptr};
    WalletModel model{std::make_unique<qt_test::FakeWallet>(History(n)), client, nullptr};
    std::vector<double> ratios;
    double floor_seconds{0};
    for (auto _ : state) {
        const double t_load = BestThreadSeconds([&] {
            TransactionTableModel table{nullptr, &model};
            benchmark::DoNotOptimize(table.rowCount());
        });
        const double t_floor = DecomposeFloor(model.wallet());
        ratios.push_back(t_load / t_floor);
        floor_seconds = t_floor;
    }
    client.stop();
    state.counters["x_floor"] = MedianRatio(ratios);
    state.counters["ns_floor"] = floor_seconds * 1e9 / n;
}

void GuiTxTable_DecomposeFloor(benchmark::State& state)
{
    qt_test::FakeWallet wallet{History(BenchSize(TXS, 100))};
    for (auto _ : state) benchmark::DoNotOptimize(DecomposeFloor(wallet));
}

void GuiTxTable_NewBlock(benchmark::State& state)
{
    BenchApp();
    HistoryPage small{BenchSize(TXS / 10, 10)};
    HistoryPage large{BenchSize(TXS, 100)};
    std::vector<double> ratios;
    double large_seconds{0};
    for (auto _ : state) {
        const double t_small = small.NewBlock();
        const double t_large = large.NewBlock();
        ratios.push_back(t_large / t_small);
        large_seconds = t_large;
    }
    state.counters["x_2000"] = MedianRatio(ratios);
    state.counters["ms_20000"] = large_seconds * 1e3;
}

void GuiTxTable_SortByDate(benchmark::State& state)
{
    BenchApp();
    HistoryPage page{BenchSize(TXS, 100)};
    std::vector<QString> keys;
    for (int r = 0; r < page.proxy.rowCount(); ++r) {
        keys.push_back(page.proxy.index(r, TransactionTableModel::DateColumn).data(Qt::EditRole).toString());
    }
    bool proxy_up{true};
    bool keys_up{true};
    std::vector<double> ratios;
    double sort_seconds{0};
    for (auto _ : state) {
        const double t_sort = BestThreadSeconds([&] {
            page.proxy.sort(TransactionTableModel::DateColumn, proxy_up ? Qt::AscendingOrder : Qt::DescendingOrder);
            proxy_up = !proxy_up;
        });
        const double t_keys = BestThreadSeconds([&] {
            std::stable_sort(keys.begin(), keys.end(), [&](const QString& a, const QString& b) {
                return keys_up ? QString::compare(a, b, Qt::CaseSensitive) < 0 : QString::compare(b, a, Qt::CaseSensitive) < 0;
            });
            keys_up = !keys_up;
        });
        ratios.push_back(t_sort / t_keys);
        sort_seconds = t_sort;
    }
    state.counters["x_keys"] = MedianRatio(ratios);
    state.counters["ms_20000"] = sort_seconds * 1e3;
}
} // namespace

BENCHMARK(GuiTxTable_Load)->Name("GuiTxTable/Load")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
BENCHMARK(GuiTxTable_DecomposeFloor)->Name("GuiTxTable/DecomposeFloor")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
BENCHMARK(GuiTxTable_NewBlock)->Name("GuiTxTable/NewBlock")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));
BENCHMARK(GuiTxTable_SortByDate)->Name("GuiTxTable/SortByDate")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));

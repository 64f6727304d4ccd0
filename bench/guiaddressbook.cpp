// Loading a wallet's address book into the GUI's table, against the work the load cannot avoid.
//
// GuiAddressBook/Load: an address table model built over a wallet of 10,000 address-book
// entries (the fake wallet of the GUI tests). GuiAddressBook/LoadFloor: the same entries'
// getAddresses copy, EncodeDestination of each and one std::sort by address text. x_floor is
// Load's time over the floor's, each side timed in turns in the same iteration; ns_floor is the
// floor's time per entry.
#include "qt_app.h"
#include "timing.h"

#include <chainparams.h>
#include <key_io.h>
#include <qt/addresstablemodel.h>
#include <qt/clientmodel.h>
#include <qt/walletmodel.h>
#include <test/qt/util/fake_node.h>
#include <test/qt/util/fake_wallet.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {
constexpr int ENTRIES{10'000};

std::shared_ptr<qt_test::FakeWalletState> Book(int entries)
{
    SelectParams(ChainType::MAIN);
    auto state = std::make_shared<qt_test::FakeWalletState>();
    for (int i = 0; i < entries; ++i) {
        uint160 hash;
        for (int b = 0; b < 4; ++b) hash.data()[b] = uint8_t(i >> (8 * b));
        hash.data()[19] = 0x33;
        state->address_book[PKHash(hash)] = {"label " + std::to_string(i), wallet::AddressPurpose::SEND};
    }
    return state;
}

double Floor(interfaces::Wallet& wallet)
{
    return BestThreadSeconds([&] {
        std::vector<std::string> rows;
        for (const auto& entry : wallet.getAddresses()) rows.push_back(EncodeDestination(entry.destination));
        std::sort(rows.begin(), rows.end());
        benchmark::DoNotOptimize(rows.data());
    });
}

void GuiAddressBook_Load(benchmark::State& state)
{
    const int entries = BenchSize(ENTRIES, 100);
    auto book = Book(entries);
    BenchApp();
    qt_test::FakeNode node;
    ClientModel client{node, nullptr};
    WalletModel model{std::make_unique<qt_test::FakeWallet>(book), client, nullptr};
    std::vector<double> ratios;
    double floor_seconds{0};
    for (auto _ : state) {
        const double t_load = BestThreadSeconds([&] {
            AddressTableModel table{&model, false};
            benchmark::DoNotOptimize(table.rowCount());
        });
        const double t_floor = Floor(model.wallet());
        ratios.push_back(t_load / t_floor);
        floor_seconds = t_floor;
    }
    client.stop();
    state.counters["x_floor"] = MedianRatio(ratios);
    state.counters["ns_floor"] = floor_seconds * 1e9 / entries;
}

void GuiAddressBook_LoadFloor(benchmark::State& state)
{
    const int entries = BenchSize(ENTRIES, 100);
    qt_test::FakeWallet wallet{Book(entries)};
    for (auto _ : state) benchmark::DoNotOptimize(Floor(wallet));
}
} // namespace

BENCHMARK(GuiAddressBook_Load)->Name("GuiAddressBook/Load")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(9, 1));
BENCHMARK(GuiAddressBook_LoadFloor)->Name("GuiAddressBook/LoadFloor")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(9, 1));

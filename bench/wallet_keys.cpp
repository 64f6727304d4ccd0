// Key managers against the bare key work they cannot avoid, each timed in turns in the same
// iterations on this thread's processor time.
//
// LegacyKeys/TopUp: the first top-up of a fresh unencrypted split HD legacy wallet: 1,000 external and 1,000
// internal keys, four records each, in one transaction on an in-memory SQLite database, against
// the bare work its derivation prescribes per key (the master key from the seed, three
// hardened derivation steps, the child's public key and its check), timed in turns in the
// same iterations.
//
// WalletKeys/TopUp: the first top-up of a manager over a generated P2WPKH descriptor holding its
// master key, look-ahead 1,000, against 1,000 public derivations from the cached parent key.
//
// WalletKeys/Unlock: the decryption check of a manager holding 1,000 encrypted keys, the first
// (every key) against 1,000 bare decryptions and a later one (the first key) against one.
#include <chainparams.h>
#include <crypto/aes.h>
#include <hash.h>
#include <key.h>
#include <pubkey.h>
#include <util/chaintype.h>
#include <wallet/crypter.h>
#include <wallet/scriptpubkeyman.h>
#include <wallet/sqlite.h>
#include <wallet/walletdb.h>
#include <wallet/walletutil.h>

#include <benchmark/benchmark.h>

#include "timing.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace {
/** A wallet at the latest version as its managers see it, over an in-memory database; with a
 *  master key it is encrypted and unlocked. */
class BenchWalletStorage final : public wallet::WalletStorage
{
public:
    explicit BenchWalletStorage(uint64_t flags, wallet::CKeyingMaterial master_key = {}) : m_flags(flags), m_master_key(std::move(master_key)) {}

    std::unique_ptr<wallet::WalletDatabase> m_db{
        std::make_unique<wallet::SQLiteDatabase>(fs::PathFromString(":memory:"), fs::PathFromString(":memory:"), wallet::DatabaseOptions{}, true)};
    uint64_t m_flags;
    wallet::CKeyingMaterial m_master_key;

    std::string GetDisplayName() const override { return "[bench]"; }
    wallet::WalletDatabase& GetDatabase() const override { return *m_db; }
    bool IsWalletFlagSet(uint64_t flag) const override { return (m_flags & flag) != 0; }
    void UnsetBlankWalletFlag(wallet::WalletBatch&) override {}
    bool CanSupportFeature(wallet::WalletFeature feature) const override { return wallet::IsFeatureSupported(wallet::FEATURE_LATEST, feature); }
    void SetMinVersion(wallet::WalletFeature, wallet::WalletBatch*) override {}
    bool WithEncryptionKey(std::function<bool(const wallet::CKeyingMaterial&)> cb) const override { return cb(m_master_key); }
    bool HasEncryptionKeys() const override { return !m_master_key.empty(); }
    bool IsLocked() const override { return false; }
    void TopUpCallback(const std::set<CScript>&, wallet::ScriptPubKeyMan*) override {}
};

constexpr unsigned int POOL{1000};
constexpr uint32_t HARDENED{0x80000000};

CKey BenchSeed()
{
    CKey key;
    const std::vector<unsigned char> secret(32, 0x11);
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

void LegacyTopUp(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    ECC_Context ecc;
    const unsigned int pool{BenchSize(POOL, 5u)};
    const CKey seed{BenchSeed()};

    std::vector<double> ratios;
    for (auto _ : state) {
        state.PauseTiming();
        BenchWalletStorage storage{0};
        wallet::LegacyScriptPubKeyMan spkm{storage, pool};
        spkm.SetHDSeed(spkm.DeriveNewSeed(seed));
        state.ResumeTiming();
        const double t0{ThreadSeconds()};
        if (!spkm.TopUp(pool)) std::abort();
        const double t1{ThreadSeconds()};
        state.PauseTiming();
        if (spkm.GetKeyPoolSize() != 2 * pool) std::abort();

        const double t2{ThreadSeconds()};
        bool ok{true};
        for (uint32_t branch = 0; branch < 2; ++branch) {
            for (uint32_t i = 0; i < pool; ++i) {
                CExtKey master, account, chain, child;
                master.SetSeed(MakeByteSpan(seed));
                ok &= master.Derive(account, HARDENED) && account.Derive(chain, HARDENED | branch) && chain.Derive(child, HARDENED | i);
                const CPubKey pubkey{child.key.GetPubKey()};
                ok &= child.key.VerifyPubKey(pubkey);
            }
        }
        const double reference_seconds{ThreadSeconds() - t2};
        if (!ok) std::abort();
        ratios.push_back((t1 - t0) / reference_seconds);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2 * pool);
    state.counters["x_bare_derivation"] = MedianRatio(std::move(ratios));
}
CExtKey BenchMaster()
{
    CExtKey master;
    const std::vector<std::byte> seed(32, std::byte{0x01});
    master.SetSeed(seed);
    return master;
}

void DescriptorTopUp(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    ECC_Context ecc;
    const unsigned int look_ahead{BenchSize(POOL, 5u)};
    const CExtKey master{BenchMaster()};
    // The parent of the receiving keys, m/84'/1'/0'/0, as the descriptor's cache holds it.
    CExtKey account, purpose, coin, branch;
    if (!master.Derive(purpose, HARDENED | 84) || !purpose.Derive(coin, HARDENED | 1) || !coin.Derive(account, HARDENED) || !account.Derive(branch, 0)) std::abort();
    const CExtPubKey parent{branch.Neuter()};

    std::vector<double> ratios;
    for (auto _ : state) {
        state.PauseTiming();
        BenchWalletStorage storage{wallet::WALLET_FLAG_DESCRIPTORS};
        wallet::WalletDescriptor desc = wallet::GenerateWalletDescriptor(master.Neuter(), OutputType::BECH32, false);
        wallet::DescriptorScriptPubKeyMan spkm{storage, desc, look_ahead};
        spkm.AddDescriptorKey(master.key, master.key.GetPubKey());
        state.ResumeTiming();
        const double t0{ThreadSeconds()};
        if (!spkm.TopUp()) std::abort();
        const double t1{ThreadSeconds()};
        state.PauseTiming();
        if (spkm.GetEndRange() != int32_t(look_ahead)) std::abort();

        const double t2{ThreadSeconds()};
        bool ok{true};
        for (uint32_t i = 0; i < look_ahead; ++i) {
            CExtPubKey child;
            ok &= parent.Derive(child, i);
        }
        const double reference_seconds{ThreadSeconds() - t2};
        if (!ok) std::abort();
        ratios.push_back((t1 - t0) / reference_seconds);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * look_ahead);
    state.counters["x_bare_derive"] = MedianRatio(std::move(ratios));
}

/** What a bare unlock does for one key. */
bool BareDecrypt(const wallet::CKeyingMaterial& master_key, const CPubKey& pubkey, const std::vector<unsigned char>& crypted)
{
    const uint256 iv{pubkey.GetHash()};
    AES256CBCDecrypt dec(master_key.data(), iv.begin(), true);
    std::vector<unsigned char, secure_allocator<unsigned char>> plain(crypted.size());
    const int len{dec.Decrypt(crypted.data(), crypted.size(), plain.data())};
    if (len != 32) return false;
    CKey key;
    key.Set(plain.begin(), plain.begin() + len, pubkey.IsCompressed());
    return key.VerifyPubKey(pubkey);
}

void DescriptorUnlock(benchmark::State& state)
{
    SelectParams(ChainType::REGTEST);
    ECC_Context ecc;
    const int count{BenchSize(1000, 5)};
    const wallet::CKeyingMaterial master_key(32, 0x5a);
    std::vector<std::tuple<CKeyID, CPubKey, std::vector<unsigned char>>> keys;
    for (int i = 0; i < count; ++i) {
        const CKey key{GenerateRandomKey()};
        const CPubKey pubkey{key.GetPubKey()};
        std::vector<unsigned char> crypted;
        if (!wallet::EncryptSecret(master_key, {UCharCast(key.begin()), UCharCast(key.end())}, pubkey.GetHash(), crypted)) std::abort();
        keys.emplace_back(pubkey.GetID(), pubkey, std::move(crypted));
    }
    const CExtKey master{BenchMaster()};

    std::vector<double> first_ratios, later_ratios;
    for (auto _ : state) {
        state.PauseTiming();
        BenchWalletStorage storage{wallet::WALLET_FLAG_DESCRIPTORS, master_key};
        wallet::WalletDescriptor desc = wallet::GenerateWalletDescriptor(master.Neuter(), OutputType::BECH32, false);
        wallet::DescriptorScriptPubKeyMan spkm{storage, desc, 1};
        for (const auto& [id, pubkey, crypted] : keys) {
            if (!spkm.AddCryptedKey(id, pubkey, crypted)) std::abort();
        }
        state.ResumeTiming();
        const double t0{ThreadSeconds()};
        const bool first{spkm.CheckDecryptionKey(master_key)};
        const double t1{ThreadSeconds()};
        const bool later{spkm.CheckDecryptionKey(master_key)};
        const double t2{ThreadSeconds()};
        state.PauseTiming();
        if (!first || !later) std::abort();

        const double t3{ThreadSeconds()};
        bool ok{true};
        for (const auto& [id, pubkey, crypted] : keys) ok &= BareDecrypt(master_key, pubkey, crypted);
        const double t4{ThreadSeconds()};
        ok &= BareDecrypt(master_key, std::get<1>(*keys.begin()), std::get<2>(*keys.begin()));
        const double t5{ThreadSeconds()};
        if (!ok) std::abort();
        first_ratios.push_back((t1 - t0) / (t4 - t3));
        later_ratios.push_back((t2 - t1) / (t5 - t4));
        state.ResumeTiming();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * count);
    state.counters["x_bare_first"] = MedianRatio(std::move(first_ratios));
    state.counters["x_bare_later"] = MedianRatio(std::move(later_ratios));
}
} // namespace

BENCHMARK(DescriptorTopUp)->Name("WalletKeys/TopUp")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
BENCHMARK(DescriptorUnlock)->Name("WalletKeys/Unlock")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(10, 1));
BENCHMARK(LegacyTopUp)->Name("LegacyKeys/TopUp")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(5, 1));

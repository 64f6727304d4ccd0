// Builds pools from stdin and prints the mini-miner's bump fees, for the brute-force model
// in tools/ to compare with its own. An outpoint is "cID" (a confirmed one, distinct per
// ID) or "K:N" (output N of the K-th transaction of the current pool, from 0).
//
//   pool                      a fresh, empty pool
//   tx FEE PAD DELTA IN...    a transaction of three outputs spending IN, with a script
//                             padded by PAD bytes, paying FEE and prioritised by DELTA;
//                             prints "tx K TXID VSIZE MODIFIED_FEE" (TXID: hex of its bytes)
//   ask RATE OUT...           at RATE kel per 1,000 vB, on fresh mini-miners: prints
//                             "bump OUT FEE" per answer of CalculateBumpFees, "again N" for
//                             the size of a second call, then "total FEE" or "total none"
#include <node/mini_miner.h>
#include <policy/feerate.h>
#include <test/node/txmempool_fixture.h>
#include <txmempool.h>
#include <util/strencodings.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

class MiniProbePool
{
public:
    COutPoint Parse(const std::string& text)
    {
        if (text.at(0) == 'c') return m_confirmed.emplace(PoolConfirmed(uint32_t(std::stoul(text.substr(1)))), text).first->first;
        const size_t colon = text.find(':');
        return PoolOut(m_txs.at(std::stoul(text.substr(0, colon))), uint32_t(std::stoul(text.substr(colon + 1))));
    }
    std::string Name(const COutPoint& out) const
    {
        for (size_t k = 0; k < m_txs.size(); ++k) {
            if (m_txs[k]->GetHash() == out.hash) return std::to_string(k) + ":" + std::to_string(out.n);
        }
        const auto it = m_confirmed.find(out);
        return it == m_confirmed.end() ? "?" : it->second;
    }

    void Add(CAmount fee, size_t pad, CAmount delta, const std::vector<std::string>& ins)
    {
        std::vector<COutPoint> outs;
        for (const auto& in : ins) outs.push_back(Parse(in));
        const CTransactionRef tx = PoolTx(outs, 3, 2, pad);
        PoolAdd(*m_pool, PoolEntry(tx, fee));
        if (delta != 0) m_pool->PrioritiseTransaction(tx->GetHash().ToUint256(), delta);
        std::lock_guard lock{m_pool->cs};
        const auto it = m_pool->GetIter(tx->GetHash().ToUint256()).value();
        std::printf("tx %zu %s %lld %lld\n", m_txs.size(), HexStr(tx->GetHash().ToUint256()).c_str(),
                    static_cast<long long>(it->GetTxSize()), static_cast<long long>(it->GetModifiedFee()));
        m_txs.push_back(tx);
    }

    void Ask(const CFeeRate& rate, const std::vector<std::string>& names)
    {
        std::vector<COutPoint> outs;
        for (const auto& n : names) outs.push_back(Parse(n));
        node::MiniMiner fees{*m_pool, outs};
        for (const auto& [out, fee] : fees.CalculateBumpFees(rate)) std::printf("bump %s %lld\n", Name(out).c_str(), static_cast<long long>(fee));
        std::printf("again %zu\n", fees.CalculateBumpFees(rate).size());
        node::MiniMiner total{*m_pool, outs};
        const auto sum = total.CalculateTotalBumpFees(rate);
        if (sum) {
            std::printf("total %lld\n", static_cast<long long>(*sum));
        } else {
            std::printf("total none\n");
        }
    }

private:
    std::unique_ptr<CTxMemPool> m_pool{MakeTestPool()};
    std::vector<CTransactionRef> m_txs;
    std::map<COutPoint, std::string> m_confirmed;
};

} // namespace

int main()
{
    std::unique_ptr<MiniProbePool> pool;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        std::vector<std::string> rest;
        if (cmd == "pool") {
            pool = std::make_unique<MiniProbePool>();
        } else if (cmd == "tx") {
            long long fee, delta;
            size_t pad;
            in >> fee >> pad >> delta;
            for (std::string s; in >> s;) rest.push_back(s);
            pool->Add(fee, pad, delta, rest);
        } else if (cmd == "ask") {
            long long rate;
            in >> rate;
            for (std::string s; in >> s;) rest.push_back(s);
            pool->Ask(CFeeRate{rate}, rest);
        } else if (!cmd.empty()) {
            std::fprintf(stderr, "unknown command: %s\n", cmd.c_str());
            return 2;
        }
    }
    std::fflush(stdout);
    return 0;
}

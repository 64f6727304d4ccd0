// The ZeroMQ publishers on one stored block of 2,000 one-input two-output P2WPKH spends, all
// five topics on one ipc:// endpoint, a SUB socket draining it on another thread:
//
// Zmq/PublishBlock: the interface's BlockConnected and UpdatedBlockTip calls (hashtx and rawtx
// per transaction, the sequence's "C", hashblock and rawblock) against the same frames sent
// with bare libzmq calls on an identical socket, the bodies made in the run (each transaction
// serialised, the raw block read through the same reader). Timed in turns.
//
// Zmq/SerialiseBlock: serialising every transaction of the block alone, reported beside it:
// the library's sends of 4,000 small messages take several times that, so a bar against
// serialisation would measure the library.
#include "stored_block.h"
#include "timing.h"

#include <chain.h>
#include <crypto/common.h>
#include <kernel/chain.h>
#include <kernel/cs_main.h>
#include <node/blockstorage.h>
#include <primitives/block.h>
#include <random.h>
#include <script/script.h>
#include <streams.h>
#include <test/init/rpc_test_node.h>
#include <test/zmq/zmq_test_util.h>
#include <undo.h>
#include <validationinterface.h>
#include <zmq/zmqnotificationinterface.h>

#include <zmq.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A named namespace, not an anonymous one: unity builds compile the benchmark files together.
namespace zmq_bench {

constexpr int ZMQ_SPENDS{2000};

/** A SUB socket connected to an address, reading everything on a thread of its own. */
class Drain
{
public:
    Drain(void* context, const std::string& address)
    {
        m_socket = zmq_socket(context, ZMQ_SUB);
        zmq_setsockopt(m_socket, ZMQ_SUBSCRIBE, "", 0);
        if (zmq_connect(m_socket, address.c_str()) != 0) std::abort();
        m_thread = std::thread{[this] {
            zmq_pollitem_t item{m_socket, 0, ZMQ_POLLIN, 0};
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            while (!m_stop.load()) {
                if (zmq_poll(&item, 1, 10) != 1) continue;
                while (zmq_msg_recv(&msg, m_socket, ZMQ_DONTWAIT) >= 0) {
                }
            }
            zmq_msg_close(&msg);
            const int linger{0};
            zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
            zmq_close(m_socket);
        }};
    }
    ~Drain()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void* m_socket;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

/** A publisher socket set up as the notifiers set theirs up, with bare sends of three frames. */
class BarePublisher
{
public:
    BarePublisher(void* context, const std::string& address)
    {
        m_socket = zmq_socket(context, ZMQ_PUB);
        const int hwm{1000}, keepalive{1}, ipv6{0};
        zmq_setsockopt(m_socket, ZMQ_SNDHWM, &hwm, sizeof(hwm));
        zmq_setsockopt(m_socket, ZMQ_TCP_KEEPALIVE, &keepalive, sizeof(keepalive));
        zmq_setsockopt(m_socket, ZMQ_IPV6, &ipv6, sizeof(ipv6));
        if (zmq_bind(m_socket, address.c_str()) != 0) std::abort();
    }
    ~BarePublisher()
    {
        const int linger{0};
        zmq_setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        zmq_close(m_socket);
    }
    void Send(const char* topic, const void* body, size_t size, uint32_t& counter)
    {
        unsigned char seq[4];
        WriteLE32(seq, counter++);
        zmq_send(m_socket, topic, std::strlen(topic), ZMQ_SNDMORE);
        zmq_send(m_socket, body, size, ZMQ_SNDMORE);
        zmq_send(m_socket, seq, sizeof(seq), 0);
    }

private:
    void* m_socket;
};

/** A stored block of one-input two-output P2WPKH spends beside genesis, on a node of its own. */
struct ZmqStoredBlock {
    rpc_test::RpcTestNode node{StoredBlockNodeOptions()};
    std::shared_ptr<CBlock> block{std::make_shared<CBlock>()};
    const CBlockIndex* index{nullptr};

    ZmqStoredBlock()
    {
        FastRandomContext rng{/*fDeterministic=*/true};
        CBlockUndo undo;
        block->vtx.push_back(StoredBlockCoinbase(rng));
        for (int i = 0; i < BenchSize(ZMQ_SPENDS, 20); ++i) {
            CMutableTransaction tx;
            tx.vin.push_back(StoredBlockWitnessInput(rng, 0));
            tx.vout.emplace_back(CAmount(120000 + i), CScript() << OP_0 << rng.RandomBytes(20));
            tx.vout.emplace_back(CAmount(79000), CScript() << OP_0 << rng.RandomBytes(20));
            CTxUndo txundo;
            txundo.vprevout.emplace_back(CTxOut{CAmount(200000 + i), CScript() << OP_0 << rng.RandomBytes(20)}, 1, false);
            block->vtx.push_back(MakeTransactionRef(std::move(tx)));
            undo.vtxundo.push_back(std::move(txundo));
        }
        index = StoreBesideGenesis(node.Chainman().m_blockman, node.Params(), *block, undo);
    }

    CZMQNotificationInterface::BlockReader Reader() const
    {
        return [this](std::vector<uint8_t>& raw, const CBlockIndex& entry) {
            FlatFilePos pos;
            {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                pos = entry.GetDataPos();
            }
            return node.Chainman().m_blockman.ReadRawBlockFromDisk(raw, pos);
        };
    }
    std::string Ipc(const std::string& name) const { return "ipc://" + fs::PathToString(node.DataDir() / name); }
};

void PublishBlock(benchmark::State& state)
{
    ZmqStoredBlock s;
    const std::string address{s.Ipc("zmq")};
    zmq_test::ForcedArgs args{{{"-zmqpubhashblock", {address}}, {"-zmqpubhashtx", {address}}, {"-zmqpubrawblock", {address}},
                               {"-zmqpubrawtx", {address}}, {"-zmqpubsequence", {address}}}};
    std::unique_ptr<CZMQNotificationInterface> iface{CZMQNotificationInterface::Create(s.Reader())};
    if (!iface) std::abort();
    CValidationInterface& listener{*iface};
    const CBlockIndex* genesis{s.index->pprev};
    const std::shared_ptr<const CBlock> block{s.block};

    void* context{zmq_ctx_new()};
    {
        BarePublisher bare{context, s.Ipc("bare")};
        Drain drain_iface{context, address};
        Drain drain_bare{context, s.Ipc("bare")};
        const CZMQNotificationInterface::BlockReader reader{s.Reader()};
        uint32_t hashtx{0}, rawtx{0}, sequence{0}, hashblock{0}, rawblock{0};
        Turns(state, "x_publish_vs_bare",
            [&] {
                listener.BlockConnected(ChainstateRole::NORMAL, block, s.index);
                listener.UpdatedBlockTip(s.index, genesis, /*fInitialDownload=*/false);
            },
            [&] {
                for (const CTransactionRef& tx : block->vtx) {
                    unsigned char id[32];
                    std::reverse_copy(tx->GetHash().ToUint256().begin(), tx->GetHash().ToUint256().end(), id);
                    bare.Send("hashtx", id, sizeof(id), hashtx);
                    DataStream ss;
                    ss << SER_WITH_WITNESS(*tx);
                    bare.Send("rawtx", ss.data(), ss.size(), rawtx);
                }
                unsigned char hash[33];
                const uint256 block_hash{s.index->GetBlockHash()};
                std::reverse_copy(block_hash.begin(), block_hash.end(), hash);
                hash[32] = 'C';
                bare.Send("sequence", hash, 33, sequence);
                bare.Send("hashblock", hash, 32, hashblock);
                std::vector<uint8_t> raw;
                if (!reader(raw, *s.index)) std::abort();
                bare.Send("rawblock", raw.data(), raw.size(), rawblock);
            });
        if (iface->GetActiveNotifiers().size() != 5) std::abort();
        state.counters["messages"] = double(2 * block->vtx.size() + 3);
    }
    iface.reset();
    zmq_ctx_term(context);
}

void SerialiseBlock(benchmark::State& state)
{
    ZmqStoredBlock s;
    for (auto _ : state) {
        for (const CTransactionRef& tx : s.block->vtx) {
            DataStream ss;
            ss << SER_WITH_WITNESS(*tx);
            benchmark::DoNotOptimize(ss.data());
        }
    }
}

} // namespace zmq_bench

BENCHMARK(zmq_bench::PublishBlock)->Name("Zmq/PublishBlock")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(60, 1));
BENCHMARK(zmq_bench::SerialiseBlock)->Name("Zmq/SerialiseBlock")->Unit(benchmark::kMillisecond)->Iterations(BenchSize(200, 1));

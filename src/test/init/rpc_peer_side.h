#ifndef VORLENT_TEST_INIT_RPC_PEER_SIDE_H
#define VORLENT_TEST_INIT_RPC_PEER_SIDE_H

// The peer-to-peer side of an RPC test node: address, ban and connection managers and a peer
// manager over the node's own chain and pool, listening on a 127.0.0.x port, moved only by
// the test's steps, with raw v1 peers as the far ends.

#include <addrman.h>
#include <banman.h>
#include <net.h>
#include <net_processing.h>
#include <netgroup.h>
#include <test/init/rpc_test_node.h>
#include <test/net/peerman_test_util.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace rpc_test {

struct PeerSideOptions {
    std::string ip{"127.0.0.1"};
    ServiceFlags services{peerman_test::V1_SERVICES};
    //! Granted to every inbound peer of the listening socket, as -whitebind grants them.
    NetPermissionFlags listen_perms{NetPermissionFlags::None};
    //! The listening socket is the onion service's target: its peers are onion peers.
    bool onion_bind{false};
    std::vector<bool> asmap{};
    uint64_t max_upload_target{0};
    //! Outbound slots, which addconnection needs; a started manager has them.
    int outbound_slots{0};
    //! Two nodes that talk need seeds of their own: equal seeds give equal version nonces.
    uint64_t seed{7};
};

/** Gives the node's context the address, ban and connection managers and the peer manager a
 *  running node has, listening on the options' address and moved only by Step; takes them
 *  down first. */
class PeerSide
{
public:
    explicit PeerSide(RpcTestNode& node, PeerSideOptions options = {}) : m_node{node}
    {
        node::NodeContext& ctx{node.m_context};
        ctx.netgroupman = std::make_unique<NetGroupManager>(options.asmap);
        ctx.addrman = std::make_unique<AddrMan>(*ctx.netgroupman, /*deterministic=*/true, /*consistency_check_ratio=*/0);
        ctx.banman = std::make_unique<BanMan>(node.DataDir() / "banlist", nullptr, 24 * 60 * 60);
        ctx.connman = std::make_unique<CConnman>(options.seed, options.seed + 1, *ctx.addrman, *ctx.netgroupman, node.Params());
        PeerManager::Options opts;
        opts.deterministic_random = true;
        ctx.peerman = PeerManager::make(*ctx.connman, *ctx.addrman, ctx.banman.get(), *ctx.chainman, *ctx.mempool, *ctx.warnings, opts);
        ctx.validation_signals->RegisterValidationInterface(ctx.peerman.get());
        const CBlockIndex* tip{node.Tip()};
        ctx.peerman->SetBestBlock(tip->nHeight, std::chrono::seconds{tip->GetBlockTime()});
        in_addr a4{};
        EXPECT_EQ(inet_pton(AF_INET, options.ip.c_str(), &a4), 1);
        const CService bind{a4, 0};
        CConnman::Options copts;
        copts.local_services = options.services;
        copts.msgproc = ctx.peerman.get();
        copts.ban_manager = ctx.banman.get();
        copts.send_buffer_max = 1000 * 1000;
        copts.receive_flood_size = 5000 * 1000;
        copts.max_outbound_limit = options.max_upload_target;
        copts.auto_outbound = false;
        copts.dns_seed = false;
        copts.max_auto_connections = 125;
        ctx.connman->ApplyOptions(copts);
        EXPECT_TRUE(ConnmanHooks::Bind(*ctx.connman, bind, CConnman::BIND_NONE, options.listen_perms));
        if (options.onion_bind) {
            // The target is the bound address with its port, known only once bound.
            copts.onion_targets = {CService{a4, Port()}};
            ctx.connman->ApplyOptions(copts);
        }
        if (options.outbound_slots > 0) {
            connman_test::OutboundSlotsOwner(*ctx.connman) = std::make_unique<CCountingSemaphore>(options.outbound_slots);
        }
    }
    ~PeerSide()
    {
        node::NodeContext& ctx{m_node.m_context};
        ctx.connman->StopNodes();
        m_node.SyncEvents();
        ctx.validation_signals->UnregisterValidationInterface(ctx.peerman.get());
        ctx.connman.reset();
        g_socks5_interrupt.reset();
        ctx.peerman.reset();
        ctx.banman.reset();
        ctx.addrman.reset();
        ctx.netgroupman.reset();
    }
    PeerSide(const PeerSide&) = delete;
    PeerSide& operator=(const PeerSide&) = delete;

    CConnman& Connman() const { return *m_node.m_context.connman; }
    uint16_t Port() const { return connman_test::ListenPort(Connman()); }
    void Step() const
    {
        connman_test::DisconnectNodes(Connman());
        connman_test::SocketHandler(Connman(), std::chrono::milliseconds{0});
        connman_test::MessageHandlerPass(Connman());
    }
    /** Steps this side, and the other sides given, until done holds; whether it held. */
    bool StepUntil(const std::function<bool()>& done, const std::vector<const PeerSide*>& others = {}) const
    {
        for (int i = 0; i < peerman_test::STEPS; ++i) {
            if (done()) return true;
            Step();
            for (const PeerSide* other : others) other->Step();
        }
        return done();
    }
    /** Matched by address and port: sockets from different source addresses may share a port. */
    CNode* NodeOf(const peerman_test::WirePeer& peer) const
    {
        const CService local{peer.LocalAddress()};
        for (CNode* n : connman_test::Nodes(Connman())) {
            if (static_cast<const CService&>(n->m_addr) == local) return n;
        }
        return nullptr;
    }
    /** The handshake of an inbound raw peer; its id on the node, or -1. Returns once the
     *  node's first ping is out, so that everything it sends for the verack is. */
    NodeId Handshake(peerman_test::WirePeer& peer, const peerman_test::VersionFields& fields = {}) const
    {
        peer.Send("version", fields.Payload());
        if (!StepUntil([&] { return peer.Has("verack"); })) return -1;
        peer.Send("verack");
        CNode* in{NodeOf(peer)};
        if (!in || !StepUntil([&] { return in->m_successfully_connected.load() && peer.Has("ping"); })) return -1;
        return in->GetId();
    }

private:
    RpcTestNode& m_node;
};

} // namespace rpc_test

#endif // VORLENT_TEST_INIT_RPC_PEER_SIDE_H

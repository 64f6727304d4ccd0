// The legacy imports' rescan over a chain one of whose blocks cannot be read: the batch's results
// rewritten for the requests born before the failure, and the single imports' error, with what
// they imported kept.
#include <test/walletrpc/wallet_rpc_node.h>

#include <key.h>
#include <key_io.h>
#include <tinyformat.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace wallet;
using walletrpc_test::JsonArgs;
using walletrpc_test::WalletRpcNode;

namespace {
// Only the public half leaves this function and the private key is dropped with the local, so a
// wallet given the result can watch its address but never sign for it.
CPubKey LegacyImportKey()
{
    CKey key;
    key.MakeNewKey(/*fCompressed=*/true);
    return key.GetPubKey();
}

std::string LegacyImportAddress(const CPubKey& pubkey) { return EncodeDestination(PKHash(pubkey)); }

// Splices both arguments into the JSON text unescaped. The rest must be one or more complete
// members without a trailing comma, since a comma already precedes it; text that doesn't parse
// fails the test here rather than later in the import.
UniValue LegacyImportRequest(const std::string& address, const std::string& rest)
{
    UniValue request;
    EXPECT_TRUE(request.read(strprintf(R"({"scriptPubKey": {"address": "%s"}, %s})", address, rest)));
    return request;
}
} // namespace

TEST(LegacyImportRpc, RescanFailingAtABlockFailsTheRequestsBornBeforeIt)
{
    WalletRpcNode node{walletrpc_test::WalletRpcNodeOptions{.args = {{"-deprecatedrpc", "create_bdb"}}}};
    // Created blank and without descriptors, so the wallet starts with no keys of its own and the
    // imports below supply them.
    node.Call("createwallet", JsonArgs("legacy", false, true, UniValue{}, false, false));
    node.SyncEvents();
    node.Flush();
    const CBlockIndex* damaged{node.Lookup(node.Chain().getBlockHash(50))};
    node.DamageBlockInFile(*damaged);
    const int64_t failed_time{int64_t{damaged->nMaxTime}};
    // The first timestamp whose request survives the failure. With a failed time of 1000000 and
    // the 7200 second window this is 1007201, while 1007200 still counts as within the window and
    // fails.
    const int64_t scanned{failed_time + TIMESTAMP_WINDOW + 1};

    std::vector<CPubKey> keys;
    std::vector<std::string> addresses;
    for (int i = 0; i < 5; ++i) {
        keys.push_back(LegacyImportKey());
        addresses.push_back(LegacyImportAddress(keys.back()));
    }
    UniValue requests{UniValue::VType::Array};
    requests.push_back(LegacyImportRequest(addresses[0], R"("timestamp": 0, "watchonly": true)"));
    requests.push_back(LegacyImportRequest(addresses[1], strprintf(R"("timestamp": %d, "watchonly": true)", scanned)));
    requests.push_back(LegacyImportRequest(addresses[2], strprintf(R"("timestamp": %d, "watchonly": true)", scanned - 1)));
    // Timestamp 0 lies before the failure too, yet this request has to keep its own address error
    // instead of the rescan's.
    requests.push_back(LegacyImportRequest("nonsense", R"("timestamp": 0)"));
    // A warning of its own, and a raw timestamp below 1.
    requests.push_back(LegacyImportRequest(addresses[4], strprintf(R"("timestamp": -7, "pubkeys": ["%s"])", HexStr(keys[4]))));
    const UniValue results{node.CallWallet("legacy", "importmulti", JsonArgs(requests))};
    ASSERT_EQ(results.size(), 5u);
    // Builds the whole expected result, with the request's timestamp as given and the damaged
    // block's maximum time. The comparison is of the exact text, so a leftover warnings member
    // would fail it.
    const auto rescan_failed = [&](int64_t timestamp) {
        return strprintf(R"({"success":false,"error":{"code":-1,"message":"Rescan failed for key with creation timestamp %d. There was an error reading a )"
                         R"(block from time %d, which is after or within 7200 seconds of key creation, and could contain transactions pertaining to the )"
                         R"(key. As a result, transactions and coins using this key may not appear in the wallet. This error could be caused by pruning )"
                         R"(or data corruption (see vorlentd log for details) and could be dealt with by downloading and rescanning the relevant blocks )"
                         R"((see -reindex option and rescanblockchain RPC)."}})",
                         timestamp, failed_time);
    };
    EXPECT_EQ(results[0].write(), rescan_failed(0));
    EXPECT_EQ(results[1].write(), R"({"success":true})");
    // Together with the next result this pins the boundary: one second separates success from
    // failure.
    EXPECT_EQ(results[2].write(), rescan_failed(scanned - 1));
    EXPECT_EQ(results[3].write(), R"({"success":false,"error":{"code":-5,"message":"Invalid address \"nonsense\""}})");
    // Its missing-keys warning goes with the result it had.
    EXPECT_EQ(results[4].write(), rescan_failed(-7));

    // Every address imported stays, the rewritten ones too.
    const std::shared_ptr<CWallet> wallet{node.GetWallet("legacy")};
    {
        std::lock_guard<RecursiveMutex> lock{wallet->m_wallet_mutex};
        // Index 3 is left out because its request carried "nonsense", so the address generated for
        // that slot was never sent to the wallet.
        for (const size_t i : {0, 1, 2, 4}) {
            EXPECT_NE(wallet->IsMine(DecodeDestination(addresses[i])), ISMINE_NO) << i;
        }
    }
    // The failed rescan must still clear its scanning mark, and the single import below starts
    // another rescan on the same wallet.
    EXPECT_FALSE(wallet->m_scanning);

    // A single import reports the short scan, and keeps what it imported.
    const std::string single{LegacyImportAddress(LegacyImportKey())};
    const UniValue error{node.Error("importaddress", JsonArgs(single, "kept"), walletrpc_test::WalletUri("legacy"))};
    EXPECT_EQ(error.write(), R"({"code":-4,"message":"Rescan was unable to fully rescan the blockchain. Some transactions may be missing."})");
    // Looked up by label, so both the address and its label must have outlived the error.
    EXPECT_EQ(node.CallWallet("legacy", "getaddressesbylabel", JsonArgs("kept")).getKeys(), std::vector<std::string>{single});
    EXPECT_FALSE(wallet->m_scanning);
}

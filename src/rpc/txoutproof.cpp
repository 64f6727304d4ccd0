/*
 * Makes and checks proofs that transactions are part of a block. gettxoutproof finds one block
 * that holds all the wanted ids and serializes a CMerkleBlock for them; verifytxoutproof reads
 * such a proof back, recomputes the Merkle root and asks the active chain whether it knows the
 * block. Block index and chain lookups run under cs_main, which gettxoutproof takes in short
 * scopes so that slow work stays outside.
 */
#include <rpc/txoutproof.h>

#include <chain.h>
#include <coins.h>
#include <index/txindex.h>
#include <merkleblock.h>
#include <node/blockstorage.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <streams.h>
#include <sync.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <validation.h>

#include <set>
#include <string>
#include <vector>

namespace {

RPCHelpMan gettxoutproof()
{
    return RPCHelpMan{"gettxoutproof",
        "Returns a hex-encoded proof that \"txid\" was included in a block.\n"
        "\nNOTE: By default this function only works sometimes. This is when there is an\n"
        "unspent output in the utxo for this transaction. To make it always work,\n"
        "you need to maintain a transaction index, using the -txindex command line option or\n"
        "specify the block in which the transaction is included manually (by blockhash).\n",
        {
            {"txids", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "The txids to filter",
                {
                    {"txid", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "A transaction hash"},
                }},
            {"blockhash", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "If specified, looks for txid in the block with this hash"},
        },
        RPCResult{RPCResult::Type::STR, "data", "A string that is a serialized, hex-encoded data for the proof."},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const UniValue& txids{request.params[0].get_array()};
            if (txids.empty()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Parameter 'txids' cannot be empty");
            std::set<Txid> wanted;
            for (size_t i = 0; i < txids.size(); ++i) {
                const Txid txid{Txid::FromUint256(ParseHashV(txids[i], "txid"))};
                // insert reports false for an id that is already there. The order of the set, not
                // that of the request, then decides which id is tried first below.
                if (!wanted.insert(txid).second) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid parameter, duplicated txid: " + txids[i].get_str());
                }
            }

            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const CBlockIndex* pblockindex{nullptr};
            // The block is sought in three ways, in this order: the given hash, an unspent output
            // of a wanted transaction, the transaction index. A given hash settles the matter: an
            // unknown one throws and the other ways are not tried. Such a block need not be in the
            // active chain, though verifytxoutproof refuses a proof for one outside it.
            if (!request.params[1].isNull()) {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                const uint256 hash{ParseHashV(request.params[1], "blockhash")};
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash);
                if (!pblockindex) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found");
            } else {
                std::lock_guard<RecursiveMutex> lock{cs_main};
                Chainstate& active = chainman.ActiveChainstate();
                // The first id in set order that still has an unspent output decides.
                for (const Txid& txid : wanted) {
                    const Coin& coin{AccessByTxid(active.CoinsTip(), txid)};
                    if (!coin.IsSpent()) {
                        // The coin comes from the active chain's own set, so its height leads to
                        // the block of that chain which created it.
                        pblockindex = active.m_chain[coin.nHeight];
                        break;
                    }
                }
            }

            // Waiting for the index and reading the block happen without cs_main.
            if (!pblockindex) {
                // Lets the index catch up with the chain first; otherwise a transaction in a
                // recent block could be reported as not yet in a block. The pointer is null when
                // no index runs.
                if (g_txindex) g_txindex->BlockUntilSyncedToCurrentChain();
                uint256 hash_block;
                // Only the first wanted id is looked up. The others have to be in the same block,
                // which the count further down enforces.
                const CTransactionRef tx{node::GetTransaction(nullptr, nullptr, wanted.begin()->ToUint256(), hash_block, chainman.m_blockman)};
                if (!tx || hash_block.IsNull()) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Transaction not yet in block");
                std::lock_guard<RecursiveMutex> lock{cs_main};
                pblockindex = chainman.m_blockman.LookupBlockIndex(hash_block);
                if (!pblockindex) throw JSONRPCError(RPC_ERR_INTERNAL, "Transaction index corrupt");
            }

            CBlock block;
            if (!chainman.m_blockman.ReadBlockFromDisk(block, *pblockindex)) {
                throw JSONRPCError(RPC_ERR_INTERNAL, "Can't read block from disk");
            }
            size_t found{0};
            for (const CTransactionRef& tx : block.vtx) found += wanted.count(tx->GetHash());
            // All ids must come from this one block. With two ids, one in block 100 and one in
            // block 200, found is 1 against a set size of 2, and the call throws.
            if (found != wanted.size()) {
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Not all transactions found in specified or retrieved block");
            }

            DataStream proof;
            // The wanted set tells CMerkleBlock which transactions to mark as matches;
            // ExtractMatches in verifytxoutproof gets them back.
            proof << CMerkleBlock{block, wanted};
            return HexStr(proof);
        }};
}

RPCHelpMan verifytxoutproof()
{
    return RPCHelpMan{"verifytxoutproof",
        "Verifies that a proof points to a transaction in a block, returning the transaction it commits to\n"
        "and throwing an RPC error if the block is not in our best chain\n",
        {
            {"proof", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "The hex-encoded proof generated by gettxoutproof"},
        },
        RPCResult{RPCResult::Type::ARR, "", "",
            {
                {RPCResult::Type::STR_HEX, "txid", "The txid(s) which the proof commits to, or empty array if the proof cannot be validated."},
            }},
        RPCExamples{""},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::vector<unsigned char> bytes{ParseHexV(request.params[0], "proof")};
            CMerkleBlock merkle_block;
            SpanReader{bytes} >> merkle_block;

            UniValue result{UniValue::VType::Array};
            std::vector<uint256> matches;
            std::vector<unsigned int> positions;
            // ExtractMatches fills matches and returns the root it computed. Only when that equals
            // the root in the header do the matches mean anything, so a mismatch returns the empty
            // array before the chain is consulted.
            if (merkle_block.txn.ExtractMatches(matches, positions) != merkle_block.header.hashMerkleRoot) return result;

            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            std::lock_guard<RecursiveMutex> lock{cs_main};
            const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(merkle_block.header.GetHash())};
            // A matching root only shows that the proof agrees with its own header, which a client
            // could have made up. The header must therefore belong to a block of the active chain,
            // and one whose transaction count is known, as the count is compared next.
            if (!pindex || !chainman.ActiveChain().Contains(pindex) || pindex->nTx == 0) {
                throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Block not found in chain");
            }
            // A proof that claims another transaction count than the block has proves nothing.
            if (pindex->nTx == merkle_block.txn.GetNumTransactions()) {
                for (const uint256& hash : matches) result.push_back(hash.GetHex());
            }
            return result;
        }};
}

} // namespace

void RegisterTxoutProofRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"blockchain", &gettxoutproof},
        {"blockchain", &verifytxoutproof},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}

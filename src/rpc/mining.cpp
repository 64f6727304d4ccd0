#include <rpc/mining.h>

#include <arith_uint256.h>
#include <chain.h>
#include <chainparams.h>
#include <common/args.h>
#include <consensus/amount.h>
#include <consensus/consensus.h>
#include <consensus/merkle.h>
#include <consensus/params.h>
#include <consensus/validation.h>
#include <core_io.h>
#include <deploymentinfo.h>
#include <interfaces/mining.h>
#include <kernel/cs_main.h>
#include <key_io.h>
#include <net.h>
#include <node/context.h>
#include <node/miner.h>
#include <node/warnings.h>
#include <pow.h>
#include <primitives/block.h>
#include <primitives/transaction.h>
#include <rpc/blockchain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/server_util.h>
#include <rpc/util.h>
#include <script/descriptor.h>
#include <script/script.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/check.h>
#include <util/signalinterrupt.h>
#include <util/strencodings.h>
#include <util/time.h>
#include <validation.h>
#include <validationinterface.h>
#include <versionbits.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

using node::NodeContext;

namespace {

using Type = RPCArg::Type;
using RType = RPCResult::Type;

// --- Prioritisation -------------------------------------------------------------------------

RPCHelpMan prioritisetransaction()
{
    return RPCHelpMan{"prioritisetransaction", "Accepts the transaction into mined blocks at a higher (or lower) priority\n",
        {
            {"txid", Type::STR_HEX, RPCArg::Optional::REQUIRED, "The transaction id."},
            {"dummy", Type::NUM, RPCArg::Optional::OMITTABLE,
             "API-Compatibility for previous API. Must be zero or null.\n"
             "                  DEPRECATED. For forward compatibility use named arguments and omit this parameter."},
            {"fee_delta", Type::NUM, RPCArg::Optional::REQUIRED,
             "The fee value (in kelmaris) to add (or subtract, if negative).\n"
             "                  Note, that this value is not a fee rate. It is a value to modify absolute fee of the TX.\n"
             "                  The fee is not actually paid, only the algorithm for selecting transactions into a block\n"
             "                  considers the transaction as it would have paid a higher (or lower) fee."},
        },
        RPCResult{RType::BOOL, "", "Returns true"},
        RPCExamples{HelpExampleCli("prioritisetransaction", "\"txid\" 0.0 10000") + HelpExampleRpc("prioritisetransaction", "\"txid\", 0.0, 10000")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            const uint256 txid{ParseHashV(request.params[0], "txid")};
            const std::optional<double> dummy{self.ArgValue<std::optional<double>>(1)};
            const CAmount fee_delta{request.params[2].getInt<int64_t>()};
            if (dummy && *dummy != 0) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Priority is no longer supported, dummy argument to prioritisetransaction must be 0.");
            }
            EnsureAnyMemPool(request.context).PrioritiseTransaction(txid, fee_delta);
            return true;
        }};
}

RPCHelpMan getprioritisedtransactions()
{
    return RPCHelpMan{"getprioritisedtransactions",
        "Returns a map of all user-created (see prioritisetransaction) fee deltas by txid, and whether the tx is present in mempool.", {},
        RPCResult{RType::OBJ_ANY_KEYS, "", "prioritisation keyed by txid",
            {
                {RType::OBJ, "<transactionid>", "",
                    {
                        {RType::NUM, "fee_delta", "transaction fee delta in kelmaris"},
                        {RType::BOOL, "in_mempool", "whether this transaction is currently in mempool"},
                        {RType::NUM, "modified_fee", /*optional=*/true, "modified fee in kelmaris. Only returned if in_mempool=true"},
                    }},
            }},
        RPCExamples{HelpExampleCli("getprioritisedtransactions", "") + HelpExampleRpc("getprioritisedtransactions", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const NodeContext& node = EnsureAnyNodeContext(request.context);
            const CTxMemPool& pool = EnsureMemPool(node);
            UniValue rpc_result(UniValue::VType::Object);
            for (const CTxMemPool::delta_info& delta : pool.GetPrioritisedTransactions()) {
                UniValue result(UniValue::VType::Object);
                result.pushKV("fee_delta", delta.delta);
                result.pushKV("in_mempool", delta.in_mempool);
                if (delta.in_mempool) result.pushKV("modified_fee", *delta.modified_fee);
                rpc_result.pushKV(delta.txid.GetHex(), std::move(result));
            }
            return rpc_result;
        }};
}

// --- Hash rate and mining information ---------------------------------------------------

std::string MiningExamples(const std::string& name, const std::string& args)
{
    return HelpExampleCli(name, args) + HelpExampleRpc(name, args);
}

/** Chain work over the spread of the block times of the window ending at height (tip at -1). */
UniValue GetNetworkHashPS(int lookup, int height, const CChain& active_chain) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    if (lookup < -1 || lookup == 0) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid nblocks. Must be a positive number or -1.");
    if (height < -1 || height > active_chain.Height()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Block does not exist at specified height");
    const CBlockIndex* pb{height >= 0 ? active_chain[height] : active_chain.Tip()};
    if (!pb || !pb->nHeight) return 0;
    if (lookup == -1) lookup = int(pb->nHeight % Params().GetConsensus().difficulty_adjustment_interval() + 1);
    if (lookup > pb->nHeight) lookup = pb->nHeight;

    const CBlockIndex* pb0{pb};
    int64_t min_time{pb0->GetBlockTime()};
    int64_t max_time{min_time};
    for (int i = 0; i < lookup; ++i) {
        pb0 = pb0->pprev;
        const int64_t time{pb0->GetBlockTime()};
        min_time = std::min(time, min_time);
        max_time = std::max(time, max_time);
    }
    if (min_time == max_time) return 0;
    arith_uint256 work_diff{pb->nChainWork};
    work_diff -= pb0->nChainWork;
    return work_diff.getdouble() / double(max_time - min_time);
}

RPCHelpMan getnetworkhashps()
{
    return RPCHelpMan{"getnetworkhashps",
        "\nReturns the estimated network hashes per second based on the last n blocks.\n"
        "Pass in [blocks] to override # of blocks, -1 specifies since last difficulty change.\n"
        "Pass in [height] to estimate the network speed at the time when a certain block was found.\n",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Default{120},
             "The number of previous blocks to calculate estimate from, or -1 for blocks since last difficulty change."},
            {"height", RPCArg::Type::NUM, RPCArg::Default{-1}, "To estimate at the time of the given height."},
        },
        RPCResult{RPCResult::Type::NUM, "", "Hashes per second estimated"},
        RPCExamples{MiningExamples("getnetworkhashps", "")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            return GetNetworkHashPS(self.ArgValue<int>(0), self.ArgValue<int>(1), chainman.ActiveChain());
        }};
}

RPCHelpMan getmininginfo()
{
    const bool deprecated_warnings{IsDeprecatedRPCEnabled("warnings")};
    return RPCHelpMan{"getmininginfo", "\nReturns a json object containing mining-related information.", {},
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::NUM, "blocks", "The current block"},
                {RPCResult::Type::NUM, "currentblockweight", /*optional=*/true,
                 "The block weight of the last assembled block (only present if a block was ever assembled)"},
                {RPCResult::Type::NUM, "currentblocktx", /*optional=*/true,
                 "The number of block transactions of the last assembled block (only present if a block was ever assembled)"},
                {RPCResult::Type::NUM, "difficulty", "The current difficulty"},
                {RPCResult::Type::NUM, "networkhashps", "The network hashes per second"},
                {RPCResult::Type::NUM, "pooledtx", "The size of the mempool"},
                {RPCResult::Type::STR, "chain", "current network name (main, main-kiv, test-kiv, testnet4, signet, regtest)"},
                deprecated_warnings
                    ? RPCResult{RPCResult::Type::STR, "warnings", "any network and blockchain warnings (DEPRECATED)"}
                    : RPCResult{RPCResult::Type::ARR, "warnings",
                                "any network and blockchain warnings (run with `-deprecatedrpc=warnings` to return the latest warning as a single string)",
                                {{RPCResult::Type::STR, "", "warning"}}},
            }},
        RPCExamples{MiningExamples("getmininginfo", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const NodeContext& node = EnsureAnyNodeContext(request.context);
            const CTxMemPool& mempool = EnsureMemPool(node);
            ChainstateManager& chainman = EnsureChainman(node);
            std::lock_guard<RecursiveMutex> lock{::cs_main};
            const CChain& active_chain = chainman.ActiveChain();

            UniValue obj(UniValue::VType::Object);
            obj.pushKV("blocks", active_chain.Height());
            if (node::BlockAssembler::m_last_block_weight) obj.pushKV("currentblockweight", *node::BlockAssembler::m_last_block_weight);
            if (node::BlockAssembler::m_last_block_num_txs) obj.pushKV("currentblocktx", *node::BlockAssembler::m_last_block_num_txs);
            obj.pushKV("difficulty", GetDifficulty(*CHECK_NONFATAL(active_chain.Tip())));
            obj.pushKV("networkhashps", getnetworkhashps().HandleRequest(request));
            obj.pushKV("pooledtx", uint64_t{mempool.size()});
            obj.pushKV("chain", chainman.GetParams().GetChainTypeString());
            obj.pushKV("warnings", node::GetWarningsForRpc(*CHECK_NONFATAL(node.warnings), IsDeprecatedRPCEnabled("warnings")));
            return obj;
        }};
}

// --- Block templates --------------------------------------------------------------------

//! A template's size limit: serialised bytes with witness data.
constexpr int64_t TEMPLATE_SIZE_LIMIT{4'000'000};
//! The try budget of the generation commands.
constexpr uint64_t DEFAULT_MAX_TRIES{1'000'000};

/** The one template every request is served from until the tip moves, or the pool changed
 *  and it is older than five seconds. */
struct BlockTemplateCache {
    const CBlockIndex* pindexPrev{nullptr};
    uint32_t nUpdatesAtBuild{0};
    int64_t nBuildTime{0};
    std::unique_ptr<node::CBlockTemplate> pCachedTemplate;
};

BlockTemplateCache& TemplateCache() EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    static BlockTemplateCache cache;
    return cache;
}

std::string DeploymentRuleName(Consensus::DeploymentPos pos)
{
    const VBDeploymentInfo& info{VersionBitsDeploymentInfo[pos]};
    std::string name{info.name};
    if (!info.template_may_ignore) name.insert(name.begin(), '!');
    return name;
}

UniValue ProposalResult(ChainstateManager& chainman, interfaces::Mining& miner, const UniValue& request_object, const uint256& tip)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const UniValue& dataval{request_object.find_value("data")};
    if (!dataval.isStr()) throw JSONRPCError(RPC_ERR_TYPE, "Missing data String key for proposal");
    CBlock block;
    if (!DecodeHexBlk(block, dataval.get_str())) throw JSONRPCError(RPC_ERR_DESERIALIZATION, "Block decode failed");
    const uint256 hash{block.GetHash()};
    if (const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(hash)}) {
        if (pindex->nStatus & BLOCK_FAILED_MASK) return "duplicate-invalid";
        if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS_CHECKED) return "duplicate";
        return "duplicate-inconclusive";
    }
    if (block.hashPrevBlock != tip) return "inconclusive-not-best-prevblk";
    BlockValidationState state;
    miner.testBlockValidity(block, /*check_merkle_root=*/true, state);
    return ValidationStateToResult(state);
}

/** The template object of the cache's template on its parent; may refuse on the rules. */
UniValue TemplateToJSON(ChainstateManager& chainman, const BlockTemplateCache& cache, const uint256& tip, const std::set<std::string>& client_rules)
    EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    const Consensus::Params& consensus{chainman.GetParams().GetConsensus()};
    const CBlockIndex* pindexPrev{cache.pindexPrev};
    CBlock& block{cache.pCachedTemplate->block};
    node::UpdateTime(&block, consensus, pindexPrev);
    block.nNonce = 0;
    const bool pre_segwit{pindexPrev->nHeight + 1 < consensus.segwit_height};

    UniValue capabilities(UniValue::VType::Array);
    capabilities.push_back("proposal");

    UniValue transactions(UniValue::VType::Array);
    std::map<uint256, int64_t> positions;
    int64_t i{0};
    for (const CTransactionRef& tx : block.vtx) {
        const uint256 txid{tx->GetHash().ToUint256()};
        positions[txid] = i++;
        if (tx->IsCoinBase()) continue;
        UniValue entry(UniValue::VType::Object);
        entry.pushKV("data", EncodeHexTx(*tx));
        entry.pushKV("txid", txid.GetHex());
        entry.pushKV("hash", tx->GetWitnessHash().GetHex());
        UniValue deps(UniValue::VType::Array);
        for (const CTxIn& in : tx->vin) {
            if (const auto it{positions.find(in.prevout.hash.ToUint256())}; it != positions.end()) deps.push_back(it->second);
        }
        entry.pushKV("depends", std::move(deps));
        const int64_t index_in_template{i - 1};
        entry.pushKV("fee", cache.pCachedTemplate->tx_fees[index_in_template]);
        int64_t sigops{cache.pCachedTemplate->tx_sigops_costs[index_in_template]};
        if (pre_segwit) {
            CHECK_NONFATAL(sigops % WITNESS_SCALE_FACTOR == 0);
            sigops /= WITNESS_SCALE_FACTOR;
        }
        entry.pushKV("sigops", sigops);
        entry.pushKV("weight", GetTransactionWeight(*tx));
        transactions.push_back(std::move(entry));
    }

    UniValue rules(UniValue::VType::Array);
    rules.push_back("csv");
    if (!pre_segwit) rules.push_back("!segwit");
    if (consensus.is_signet) rules.push_back("!signet");
    UniValue vbavailable(UniValue::VType::Object);
    for (int j = 0; j < int(Consensus::MAX_VERSION_BITS_DEPLOYMENTS); ++j) {
        const auto pos{Consensus::DeploymentPos(j)};
        const VBDeploymentInfo& info{VersionBitsDeploymentInfo[pos]};
        const bool client_knows{client_rules.contains(info.name)};
        switch (chainman.m_versionbitscache.State(pindexPrev, consensus, pos)) {
        case ThresholdState::DEFINED:
        case ThresholdState::FAILED:
            break;
        case ThresholdState::LOCKED_IN:
            block.nVersion |= int32_t(chainman.m_versionbitscache.Mask(consensus, pos));
            [[fallthrough]];
        case ThresholdState::STARTED:
            vbavailable.pushKV(DeploymentRuleName(pos), consensus.deployments[pos].version_bit);
            if (!client_knows && !info.template_may_ignore) block.nVersion &= ~int32_t(chainman.m_versionbitscache.Mask(consensus, pos));
            break;
        case ThresholdState::ACTIVE:
            rules.push_back(DeploymentRuleName(pos));
            if (!client_knows && !info.template_may_ignore) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, strprintf("Support for '%s' rule requires explicit client support", info.name));
            }
            break;
        }
    }

    UniValue result(UniValue::VType::Object);
    result.pushKV("capabilities", std::move(capabilities));
    result.pushKV("version", block.nVersion);
    result.pushKV("rules", std::move(rules));
    result.pushKV("vbavailable", std::move(vbavailable));
    result.pushKV("vbrequired", 0);
    result.pushKV("previousblockhash", block.hashPrevBlock.GetHex());
    result.pushKV("transactions", std::move(transactions));
    result.pushKV("coinbaseaux", UniValue(UniValue::VType::Object));
    result.pushKV("coinbasevalue", block.vtx[0]->vout[0].nValue);
    result.pushKV("longpollid", tip.GetHex() + strprintf("%u", cache.nUpdatesAtBuild));
    result.pushKV("target", arith_uint256().SetCompact(block.nBits).GetHex());
    result.pushKV("mintime", pindexPrev->GetMedianTimePast() + 1);
    UniValue mutable_parts(UniValue::VType::Array);
    for (const char* part : {"time", "transactions", "prevblock"}) mutable_parts.push_back(part);
    result.pushKV("mutable", std::move(mutable_parts));
    result.pushKV("noncerange", "00000000ffffffff");
    int64_t sigop_limit{MAX_BLOCK_SIGOPS_COST};
    int64_t size_limit{TEMPLATE_SIZE_LIMIT};
    if (pre_segwit) {
        CHECK_NONFATAL(sigop_limit % WITNESS_SCALE_FACTOR == 0);
        sigop_limit /= WITNESS_SCALE_FACTOR;
        CHECK_NONFATAL(size_limit % WITNESS_SCALE_FACTOR == 0);
        size_limit /= WITNESS_SCALE_FACTOR;
    }
    result.pushKV("sigoplimit", sigop_limit);
    result.pushKV("sizelimit", size_limit);
    if (!pre_segwit) result.pushKV("weightlimit", int64_t{MAX_BLOCK_WEIGHT});
    result.pushKV("curtime", block.GetBlockTime());
    result.pushKV("bits", strprintf("%08x", block.nBits));
    result.pushKV("height", int64_t{pindexPrev->nHeight} + 1);
    if (consensus.is_signet) result.pushKV("signet_challenge", HexStr(consensus.signet_challenge));
    if (!cache.pCachedTemplate->coinbase_commitment.empty()) {
        result.pushKV("default_witness_commitment", HexStr(cache.pCachedTemplate->coinbase_commitment));
    }
    return result;
}

RPCHelpMan getblocktemplate()
{
    return RPCHelpMan{"getblocktemplate",
        "\nIf the request parameters include a 'mode' key, that is used to explicitly select between the default 'template' request or a 'proposal'.\n"
        "It returns data needed to construct a block to work on.\n"
        "For the full description, see VIPs 22, 23, 9 and 145:\n"
        "    VIP 22 (template requests)\n"
        "    VIP 23 (proposals and long polls)\n"
        "    VIP 9 (version bits)\n"
        "    VIP 141 (witness data)\n",
        {
            {"template_request", RPCArg::Type::OBJ, RPCArg::Optional::REQUIRED, "Format of the template",
                {
                    {"mode", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "This must be set to \"template\", \"proposal\" (see VIP 23), or omitted"},
                    {"capabilities", RPCArg::Type::ARR, RPCArg::Optional::OMITTABLE, "A list of strings",
                        {
                            {"str", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "client side supported feature, 'longpoll', 'coinbasevalue', 'proposal', 'serverlist', 'workid'"},
                        }},
                    {"rules", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED, "A list of strings",
                        {
                            {"segwit", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "(literal) indicates client side segwit support"},
                            {"str", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "other client side supported softfork deployment"},
                        }},
                    {"longpollid", RPCArg::Type::STR, RPCArg::Optional::OMITTABLE, "delay processing request until the result would vary significantly from the \"longpollid\" of a prior template"},
                    {"data", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, "proposed block data to check, encoded in hexadecimal; valid only for mode=\"proposal\""},
                },
                RPCArgOptions{.oneline_description = "template_request"}},
        },
        {
            RPCResult{"If the proposal was accepted with mode=='proposal'", RPCResult::Type::JSON_NULL, "", ""},
            RPCResult{"If the proposal was not accepted with mode=='proposal'", RPCResult::Type::STR, "", "According to VIP22"},
            RPCResult{"Otherwise", RPCResult::Type::OBJ, "", "",
                {
                    {RPCResult::Type::NUM, "version", "The preferred block version"},
                    {RPCResult::Type::ARR, "rules", "specific block rules that are to be enforced",
                        {{RPCResult::Type::STR, "", "name of a rule the client must understand to some extent; see VIP 9 for format"}}},
                    {RPCResult::Type::OBJ_ANY_KEYS, "vbavailable", "set of pending, supported versionbit (VIP 9) softfork deployments",
                        {{RPCResult::Type::NUM, "rulename", "identifies the bit number as indicating acceptance and readiness for the named softfork rule"}}},
                    {RPCResult::Type::ARR, "capabilities", "", {{RPCResult::Type::STR, "value", "A supported feature, for example 'proposal'"}}},
                    {RPCResult::Type::NUM, "vbrequired", "bit mask of versionbits the server requires set in submissions"},
                    {RPCResult::Type::STR, "previousblockhash", "The hash of current highest block"},
                    {RPCResult::Type::ARR, "transactions", "contents of non-coinbase transactions that should be included in the next block",
                        {
                            {RPCResult::Type::OBJ, "", "",
                                {
                                    {RPCResult::Type::STR_HEX, "data", "transaction data encoded in hexadecimal (byte-for-byte)"},
                                    {RPCResult::Type::STR_HEX, "txid", "transaction id encoded in little-endian hexadecimal"},
                                    {RPCResult::Type::STR_HEX, "hash", "hash encoded in little-endian hexadecimal (including witness data)"},
                                    {RPCResult::Type::ARR, "depends", "array of numbers",
                                        {{RPCResult::Type::NUM, "", "transactions before this one (by 1-based index in 'transactions' list) that must be present in the final block if this one is"}}},
                                    {RPCResult::Type::NUM, "fee", "difference in value between transaction inputs and outputs (in kelmaris); for coinbase transactions, this is a negative Number of the total collected block fees (ie, not including the block subsidy); if key is not present, fee is unknown and clients MUST NOT assume there isn't one"},
                                    {RPCResult::Type::NUM, "sigops", "total SigOps cost, as counted for purposes of block limits; if key is not present, sigop cost is unknown and clients MUST NOT assume it is zero"},
                                    {RPCResult::Type::NUM, "weight", "total transaction weight, as counted for purposes of block limits"},
                                }},
                        }},
                    {RPCResult::Type::OBJ_ANY_KEYS, "coinbaseaux", "data that should be included in the coinbase's scriptSig content",
                        {{RPCResult::Type::STR_HEX, "key", "values must be in the coinbase (keys may be ignored)"}}},
                    {RPCResult::Type::NUM, "coinbasevalue", "maximum allowable input to coinbase transaction, including the generation award and transaction fees (in kelmaris)"},
                    {RPCResult::Type::STR, "longpollid", "an id to include with a request to longpoll on an update to this template"},
                    {RPCResult::Type::STR, "target", "The hash target"},
                    {RPCResult::Type::TIMESTAMP, "mintime", "The minimum timestamp appropriate for the next block time, expressed in " + UNIX_EPOCH_TIME},
                    {RPCResult::Type::ARR, "mutable", "list of ways the block template may be changed",
                        {{RPCResult::Type::STR, "value", "A way the block template may be changed, e.g. 'time', 'transactions', 'prevblock'"}}},
                    {RPCResult::Type::STR_HEX, "noncerange", "A range of valid nonces"},
                    {RPCResult::Type::NUM, "sigoplimit", "limit of sigops in blocks"},
                    {RPCResult::Type::NUM, "sizelimit", "limit of block size"},
                    {RPCResult::Type::NUM, "weightlimit", /*optional=*/true, "limit of block weight"},
                    {RPCResult::Type::TIMESTAMP, "curtime", "current timestamp in " + UNIX_EPOCH_TIME},
                    {RPCResult::Type::STR, "bits", "compressed target of next block"},
                    {RPCResult::Type::NUM, "height", "The height of the next block"},
                    {RPCResult::Type::STR_HEX, "signet_challenge", /*optional=*/true, "Only on signet"},
                    {RPCResult::Type::STR_HEX, "default_witness_commitment", /*optional=*/true, "a valid witness commitment for the unmodified block template"},
                }},
        },
        RPCExamples{HelpExampleCli("getblocktemplate", "'{\"rules\": [\"segwit\"]}'") +
                    HelpExampleRpc("getblocktemplate", "{\"rules\": [\"segwit\"]}")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            NodeContext& node = EnsureAnyNodeContext(request.context);
            ChainstateManager& chainman = EnsureChainman(node);
            interfaces::Mining& miner = EnsureMining(node);
            std::unique_lock<RecursiveMutex> cs_main_lock{::cs_main};
            uint256 tip{CHECK_NONFATAL(miner.getTipHash()).value()};

            std::string mode{"template"};
            UniValue lpval{UniValue::VType::Null};
            std::set<std::string> client_rules;
            if (!request.params[0].isNull()) {
                const UniValue& oparam{request.params[0].get_obj()};
                const UniValue& modeval{oparam.find_value("mode")};
                if (modeval.isStr()) {
                    mode = modeval.get_str();
                } else if (!modeval.isNull()) {
                    throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid mode");
                }
                lpval = oparam.find_value("longpollid");
                if (mode == "proposal") return ProposalResult(chainman, miner, oparam, tip);
                const UniValue& rules{oparam.find_value("rules")};
                if (rules.isArray()) {
                    for (const UniValue& rule : rules.getValues()) {
                        // Reported as a plain failure, not as an argument type error.
                        if (!rule.isStr()) {
                            throw JSONRPCError(RPC_ERR_MISC, strprintf("JSON value of type %s is not of expected type string", uvTypeName(rule.getType())));
                        }
                        client_rules.insert(rule.get_str());
                    }
                }
            }
            if (mode != "template") throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid mode");

            if (!miner.isTestChain()) {
                const CConnman& connman = EnsureConnman(node);
                if (connman.GetNodeCount(ConnectionDirection::Both) == 0) {
                    throw JSONRPCError(RPC_ERR_NOT_CONNECTED, "Vorlent-Kiv Zuve is not connected!");
                }
                if (miner.isInitialBlockDownload()) {
                    throw JSONRPCError(RPC_ERR_INITIAL_DOWNLOAD, "Vorlent-Kiv Zuve is in initial sync and waiting for blocks...");
                }
            }

            BlockTemplateCache& cache{TemplateCache()};
            if (!lpval.isNull()) {
                uint256 watched_tip;
                uint32_t watched_count;
                if (lpval.isStr()) {
                    const std::string& lpstr{lpval.get_str()};
                    watched_tip = ParseHashV(lpstr.substr(0, 64), "longpollid");
                    watched_count = LongPollCount(std::string_view{lpstr}.substr(std::min<size_t>(64, lpstr.size())));
                } else {
                    watched_tip = tip;
                    watched_count = cache.nUpdatesAtBuild;
                }
                {
                    REVERSE_LOCK(cs_main_lock);
                    WaitForLongPoll(watched_tip, watched_count, miner, std::chrono::minutes{1}, std::chrono::seconds{10});
                }
                tip = CHECK_NONFATAL(miner.getTipHash()).value();
                if (!IsRPCRunning()) throw JSONRPCError(RPC_ERR_NOT_CONNECTED, "Shutting down");
            }

            const Consensus::Params& consensus{chainman.GetParams().GetConsensus()};
            if (consensus.is_signet && !client_rules.contains("signet")) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "getblocktemplate must be called with the signet rule set (call with {\"rules\": [\"segwit\", \"signet\"]})");
            }
            if (!client_rules.contains("segwit")) {
                throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "getblocktemplate must be called with the segwit rule set (call with {\"rules\": [\"segwit\"]})");
            }

            if (!cache.pindexPrev || cache.pindexPrev->GetBlockHash() != tip ||
                (miner.getTransactionsUpdated() != cache.nUpdatesAtBuild && GetTime() - cache.nBuildTime > 5)) {
                cache.pindexPrev = nullptr;
                cache.nUpdatesAtBuild = miner.getTransactionsUpdated();
                const CBlockIndex* pindexPrevNew{chainman.m_blockman.LookupBlockIndex(tip)};
                cache.nBuildTime = GetTime();
                cache.pCachedTemplate = miner.createNewBlock(CScript{} << OP_TRUE);
                if (!cache.pCachedTemplate) throw JSONRPCError(RPC_ERR_OUT_OF_MEMORY, "Out of memory");
                cache.pindexPrev = pindexPrevNew;
            }
            CHECK_NONFATAL(cache.pindexPrev);
            return TemplateToJSON(chainman, cache, tip, client_rules);
        }};
}

// --- Block and header submission ---------------------------------------------------------

/** Keeps the last BlockChecked state of one block while registered. */
class submitblock_StateCatcher final : public CValidationInterface
{
public:
    uint256 hash;
    bool found{false};
    BlockValidationState state;

    explicit submitblock_StateCatcher(const uint256& hash_in) : hash{hash_in} {}

protected:
    void BlockChecked(const CBlock& block, const BlockValidationState& state_in) override
    {
        if (block.GetHash() != hash) return;
        found = true;
        state = state_in;
    }
};

RPCHelpMan submitblock()
{
    return RPCHelpMan{"submitblock",
        "\nAttempts to submit new block to network.\nSee VIP 22 for the full description.\n",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hex-encoded block data to submit"},
            {"dummy", RPCArg::Type::STR, RPCArg::DefaultText{"ignored"}, "dummy value, for compatibility with VIP22. This value is ignored."},
        },
        {
            RPCResult{"If the block was accepted", RPCResult::Type::JSON_NULL, "", ""},
            RPCResult{"Otherwise", RPCResult::Type::STR, "", "According to VIP22"},
        },
        RPCExamples{MiningExamples("submitblock", "\"mydata\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            auto blockptr{std::make_shared<CBlock>()};
            CBlock& block{*blockptr};
            if (!DecodeHexBlk(block, request.params[0].get_str())) throw JSONRPCError(RPC_ERR_DESERIALIZATION, "Block decode failed");
            if (block.vtx.empty() || !block.vtx[0]->IsCoinBase()) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "Block does not start with a coinbase");
            }
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            const uint256 hash{block.GetHash()};
            {
                std::lock_guard<RecursiveMutex> lock{::cs_main};
                if (const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(hash)}) {
                    if (pindex->nStatus & BLOCK_FAILED_MASK) return "duplicate-invalid";
                    if ((pindex->nStatus & BLOCK_VALID_MASK) >= BLOCK_VALID_SCRIPTS_CHECKED) return "duplicate";
                }
            }
            {
                std::lock_guard<RecursiveMutex> lock{::cs_main};
                if (const CBlockIndex* pindex{chainman.m_blockman.LookupBlockIndex(block.hashPrevBlock)}) {
                    chainman.UpdateUncommittedBlockStructures(block, pindex);
                }
            }
            NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);

            bool new_block{false};
            auto sc{std::make_shared<submitblock_StateCatcher>(hash)};
            CHECK_NONFATAL(chainman.m_options.event_signals)->RegisterSharedValidationInterface(sc);
            const bool accepted{miner.processNewBlock(blockptr, &new_block)};
            CHECK_NONFATAL(chainman.m_options.event_signals)->UnregisterSharedValidationInterface(sc);
            if (accepted && !new_block) return "duplicate";
            if (!sc->found) return "inconclusive";
            return ValidationStateToResult(sc->state);
        }};
}

RPCHelpMan submitheader()
{
    return RPCHelpMan{"submitheader",
        "\nDecode the given hexdata as a header and submit it as a candidate chain tip if valid."
        "\nThrows when the header is invalid.\n",
        {
            {"hexdata", RPCArg::Type::STR_HEX, RPCArg::Optional::REQUIRED, "the hex-encoded block header data"},
        },
        RPCResult{RPCResult::Type::JSON_NULL, "", "None"},
        RPCExamples{MiningExamples("submitheader", "\"aabbcc\"")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            CBlockHeader h;
            if (!DecodeHexBlockHeader(h, request.params[0].get_str())) {
                throw JSONRPCError(RPC_ERR_DESERIALIZATION, "Block header decode failed");
            }
            ChainstateManager& chainman = EnsureAnyChainman(request.context);
            {
                std::lock_guard<RecursiveMutex> lock{::cs_main};
                if (!chainman.m_blockman.LookupBlockIndex(h.hashPrevBlock)) {
                    throw JSONRPCError(RPC_ERR_VERIFY, "Must submit previous header (" + h.hashPrevBlock.GetHex() + ") first");
                }
            }
            BlockValidationState state;
            chainman.ProcessNewBlockHeaders({h}, /*min_pow_checked=*/true, state);
            if (state.IsValid()) return UniValue{};
            if (state.IsError()) throw JSONRPCError(RPC_ERR_VERIFY, state.ToString());
            throw JSONRPCError(RPC_ERR_VERIFY, state.GetRejectReason());
        }};
}

// --- Generation -----------------------------------------------------------------------------

} // namespace

bool mineBlock(ChainstateManager& chainman, interfaces::Mining& miner, CBlock&& block, uint64_t& max_tries,
               std::shared_ptr<const CBlock>& block_out, bool process_new_block)
{
    block_out.reset();
    block.hashMerkleRoot = BlockMerkleRoot(block);
    if (max_tries == 0) return false;
    const Consensus::Params& consensus{chainman.GetConsensus()};
    while (block.nNonce < std::numeric_limits<uint32_t>::max()) {
        if (CheckProofOfWork(block.GetHash(), block.nBits, consensus)) break;
        if (chainman.m_interrupt) return false;
        ++block.nNonce;
        if (--max_tries == 0) return false;
    }
    if (chainman.m_interrupt) return false;
    if (block.nNonce == std::numeric_limits<uint32_t>::max()) return true;
    block_out = std::make_shared<const CBlock>(std::move(block));
    if (!process_new_block) return true;
    if (!miner.processNewBlock(block_out, nullptr)) throw JSONRPCError(RPC_ERR_INTERNAL, "ProcessNewBlock, block not accepted");
    return true;
}

namespace {

UniValue mineBlocksToScript(ChainstateManager& chainman, interfaces::Mining& miner, const CScript& script, int nGenerate, uint64_t& max_tries)
{
    UniValue block_hashes(UniValue::VType::Array);
    while (nGenerate > 0 && !chainman.m_interrupt) {
        std::unique_ptr<node::CBlockTemplate> block_template{miner.createNewBlock(script)};
        if (!block_template) throw JSONRPCError(RPC_ERR_INTERNAL, "Couldn't create new block");
        std::shared_ptr<const CBlock> block_out;
        if (!mineBlock(chainman, miner, std::move(block_template->block), max_tries, block_out, /*process_new_block=*/true)) break;
        if (block_out) {
            --nGenerate;
            block_hashes.push_back(block_out->GetHash().GetHex());
        }
    }
    return block_hashes;
}

/** True with the script of a descriptor text; false with the parser's text for no descriptor. */
bool getScriptFromDescriptor(const std::string& descriptor, CScript& script, std::string& error)
{
    FlatSigningProvider key_provider;
    const std::unique_ptr<Descriptor> desc{Parse(descriptor, key_provider, error, /*require_checksum=*/false)};
    if (!desc) return false;
    if (desc->IsRange()) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Ranged descriptor not accepted. Maybe pass through deriveaddresses first?");
    FlatSigningProvider provider;
    std::vector<CScript> scripts;
    if (!desc->Expand(0, key_provider, scripts, provider)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Cannot derive script without private keys");
    CHECK_NONFATAL(scripts.size() > 0 && scripts.size() <= 4);
    // A combo of a compressed key expands to P2PK, P2PKH, P2WPKH and P2SH-P2WPKH: pay P2WPKH;
    // of an uncompressed one to P2PK and P2PKH: pay P2PKH.
    if (scripts.size() == 1) {
        script = scripts.at(0);
    } else if (scripts.size() == 4) {
        script = scripts.at(2);
    } else {
        script = scripts.at(1);
    }
    return true;
}

RPCHelpMan generatetodescriptor()
{
    return RPCHelpMan{"generatetodescriptor", "Mine to a specified descriptor and return the block hashes.",
        {
            {"num_blocks", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "How many blocks are generated."},
            {"descriptor", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The descriptor to send the newly generated vkiv to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{int64_t(DEFAULT_MAX_TRIES)}, "How many iterations to try."},
        },
        RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated", {{RPCResult::Type::STR_HEX, "", "blockhash"}}},
        RPCExamples{"\nGenerate 11 blocks to mydesc\n" + HelpExampleCli("generatetodescriptor", "11 \"mydesc\"")},
        [](const RPCHelpMan& self, const JSONRPCRequest& request) -> UniValue {
            const int num_blocks{self.ArgValue<int>(self.GetParamIndex("num_blocks"))};
            uint64_t max_tries{self.ArgValue<uint64_t>(self.GetParamIndex("maxtries"))};
            const std::string& descriptor{self.ArgValue<const std::string&>(self.GetParamIndex("descriptor"))};
            CScript script;
            std::string error;
            if (!getScriptFromDescriptor(descriptor, script, error)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, error);
            NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            ChainstateManager& chainman = EnsureChainman(node);
            return mineBlocksToScript(chainman, miner, script, num_blocks, max_tries);
        }};
}

RPCHelpMan generate()
{
    return RPCHelpMan{"generate", "has been replaced by the -generate cli option. Refer to -help for more information.", {}, {}, RPCExamples{""},
        [](const RPCHelpMan& self, const JSONRPCRequest&) -> UniValue { throw JSONRPCError(RPC_ERR_METHOD_NOT_FOUND, self.ToString()); }};
}

RPCHelpMan generatetoaddress()
{
    return RPCHelpMan{"generatetoaddress", "Mine to a specified address and return the block hashes.",
        {
            {"nblocks", RPCArg::Type::NUM, RPCArg::Optional::REQUIRED, "How many blocks are generated."},
            {"address", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The address to send the newly generated vkiv to."},
            {"maxtries", RPCArg::Type::NUM, RPCArg::Default{int64_t(DEFAULT_MAX_TRIES)}, "How many iterations to try."},
        },
        RPCResult{RPCResult::Type::ARR, "", "hashes of blocks generated", {{RPCResult::Type::STR_HEX, "", "blockhash"}}},
        RPCExamples{"\nGenerate 11 blocks to myaddress\n" + HelpExampleCli("generatetoaddress", "11 \"myaddress\"") +
                    "If you are using the wallet, you can get a new address to send the newly generated vkiv to with:\n" +
                    HelpExampleCli("getnewaddress", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const int num_generate{request.params[0].getInt<int>()};
            // A negative budget is widened with its sign: 2^64 less its magnitude.
            uint64_t max_tries{request.params[2].isNull() ? DEFAULT_MAX_TRIES : uint64_t(int64_t{request.params[2].getInt<int>()})};
            const CTxDestination destination{DecodeDestination(request.params[1].get_str())};
            if (!IsValidDestination(destination)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Error: Invalid address");
            NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            ChainstateManager& chainman = EnsureChainman(node);
            const CScript script{GetScriptForDestination(destination)};
            return mineBlocksToScript(chainman, miner, script, num_generate, max_tries);
        }};
}

RPCHelpMan generateblock()
{
    return RPCHelpMan{"generateblock", "Mine a set of ordered transactions to a specified address or descriptor and return the block hash.",
        {
            {"output", RPCArg::Type::STR, RPCArg::Optional::REQUIRED, "The address or descriptor to send the newly generated vkiv to."},
            {"transactions", RPCArg::Type::ARR, RPCArg::Optional::REQUIRED,
             "An array of hex strings which are either txids or raw transactions.\n"
             "Txids must reference transactions currently in the mempool.\n"
             "All transactions must be valid and in valid order, otherwise the block will be rejected.",
                {
                    {"rawtx/txid", RPCArg::Type::STR_HEX, RPCArg::Optional::OMITTABLE, ""},
                }},
            {"submit", RPCArg::Type::BOOL, RPCArg::Default{true}, "Whether to submit the block before the RPC call returns or to return it as hex."},
        },
        RPCResult{RPCResult::Type::OBJ, "", "",
            {
                {RPCResult::Type::STR_HEX, "hash", "hash of generated block"},
                {RPCResult::Type::STR_HEX, "hex", /*optional=*/true, "hex of generated block, only present when submit=false"},
            }},
        RPCExamples{"\nGenerate a block to myaddress, with txs rawtx and mempool_txid\n" +
                    HelpExampleCli("generateblock", R"("myaddress" '["rawtx", "mempool_txid"]')")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::string& address_or_descriptor{request.params[0].get_str()};
            CScript coinbase_script;
            std::string error;
            if (!getScriptFromDescriptor(address_or_descriptor, coinbase_script, error)) {
                const CTxDestination destination{DecodeDestination(address_or_descriptor)};
                if (!IsValidDestination(destination)) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, "Error: Invalid address or descriptor");
                coinbase_script = GetScriptForDestination(destination);
            }
            NodeContext& node = EnsureAnyNodeContext(request.context);
            interfaces::Mining& miner = EnsureMining(node);
            const CTxMemPool& mempool = EnsureMemPool(node);

            std::vector<CTransactionRef> txs;
            for (const UniValue& element : request.params[1].get_array().getValues()) {
                const std::string& str{element.get_str()};
                if (str.size() == 64 && IsHex(str)) {
                    CTransactionRef tx{mempool.get(ParseHashV(element, "txid"))};
                    if (!tx) throw JSONRPCError(RPC_ERR_INVALID_ADDRESS_OR_KEY, strprintf("Transaction %s not in mempool.", str));
                    txs.push_back(std::move(tx));
                } else {
                    CMutableTransaction mtx;
                    if (!DecodeHexTx(mtx, str, /*try_no_witness=*/false, /*try_witness=*/true)) {
                        throw JSONRPCError(RPC_ERR_DESERIALIZATION, strprintf("Transaction decode failed for %s. Make sure the tx has at least one input.", str));
                    }
                    txs.push_back(MakeTransactionRef(std::move(mtx)));
                }
            }
            const bool process_new_block{request.params[2].isNull() || request.params[2].get_bool()};
            CBlock block;
            ChainstateManager& chainman = EnsureChainman(node);
            {
                std::lock_guard<RecursiveMutex> lock{::cs_main};
                std::unique_ptr<node::CBlockTemplate> block_template{miner.createNewBlock(coinbase_script, {.use_mempool = false})};
                if (!block_template) throw JSONRPCError(RPC_ERR_INTERNAL, "Couldn't create new block");
                block = block_template->block;
                CHECK_NONFATAL(block.vtx.size() == 1);
                block.vtx.insert(block.vtx.end(), txs.begin(), txs.end());
                node::RegenerateCommitments(block, chainman);
                BlockValidationState state;
                if (!miner.testBlockValidity(block, /*check_merkle_root=*/false, state)) {
                    throw JSONRPCError(RPC_ERR_VERIFY, strprintf("testBlockValidity failed: %s", state.ToString()));
                }
            }
            std::shared_ptr<const CBlock> block_out;
            uint64_t max_tries{DEFAULT_MAX_TRIES};
            if (!mineBlock(chainman, miner, std::move(block), max_tries, block_out, process_new_block) || !block_out) {
                throw JSONRPCError(RPC_ERR_MISC, "Failed to make block.");
            }
            UniValue obj(UniValue::VType::Object);
            obj.pushKV("hash", block_out->GetHash().GetHex());
            if (!process_new_block) {
                DataStream block_ser;
                block_ser << SER_WITH_WITNESS(*block_out);
                obj.pushKV("hex", HexStr(block_ser));
            }
            return obj;
        }};
}

} // namespace

UniValue ValidationStateToResult(const BlockValidationState& state)
{
    if (state.IsValid()) return UniValue{};
    if (state.IsError()) throw JSONRPCError(RPC_ERR_VERIFY, state.ToString());
    if (state.IsInvalid()) {
        const std::string reason{state.GetRejectReason()};
        return reason.empty() ? "rejected" : reason;
    }
    return "valid?";
}

void ClearBlockTemplateCache()
{
    std::lock_guard<RecursiveMutex> lock{::cs_main};
    TemplateCache() = BlockTemplateCache{};
}

uint32_t LongPollCount(std::string_view text) { return uint32_t(ParseIntLocaleIndependent<int64_t>(text)); }

void WaitForLongPoll(const uint256& watched_tip, uint32_t watched_count, interfaces::Mining& miner, std::chrono::milliseconds first,
                     std::chrono::milliseconds later)
{
    auto deadline{std::chrono::steady_clock::now() + first};
    std::unique_lock<Mutex> lock{g_best_block_mutex};
    while (g_best_block == watched_tip && IsRPCRunning()) {
        if (g_best_block_cv.wait_until(lock, deadline) == std::cv_status::timeout) {
            if (miner.getTransactionsUpdated() != watched_count) break;
            deadline += later;
        }
    }
}

void RegisterMiningRPCCommands(CRPCTable& t)
{
    static const CRPCCommand commands[]{
        {"mining", &getnetworkhashps},
        {"mining", &getmininginfo},
        {"mining", &prioritisetransaction},
        {"mining", &getprioritisedtransactions},
        {"mining", &getblocktemplate},
        {"mining", &submitblock},
        {"mining", &submitheader},
        {"hidden", &generatetoaddress},
        {"hidden", &generatetodescriptor},
        {"hidden", &generateblock},
        {"hidden", &generate},
    };
    for (const CRPCCommand& c : commands) t.appendCommand(c.name, &c);
}

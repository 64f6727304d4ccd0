/*
 * Serves read-only chain, mempool and index data over HTTP by URI prefix. StartREST registers a
 * table of prefixes, and a matching request runs through RunEndpoint, which turns an exception
 * from an endpoint into a 500 reply. An endpoint first refuses to work during warm-up, then splits
 * the output format off the URI, validates its arguments, looks up chain data under cs_main and
 * replies after the lock is released. Helpers that fail send the error reply themselves and hand
 * back null, nullopt or false, so their caller must return false at once without replying again.
 */
#include <rest.h>

#include <blockfilter.h>
#include <chain.h>
#include <chainparams.h>
#include <clientversion.h>
#include <coins.h>
#include <core_io.h>
#include <flatfile.h>
#include <httpserver.h>
#include <index/blockfilterindex.h>
#include <index/txindex.h>
#include <kernel/cs_main.h>
#include <logging.h>
#include <node/blockstorage.h>
#include <node/context.h>
#include <node/transaction.h>
#include <primitives/block.h>
#include <rpc/blockchain.h>
#include <rpc/mempool.h>
#include <rpc/request.h>
#include <rpc/server.h>
#include <rpc/util.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <tinyformat.h>
#include <txmempool.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <validation.h>

#include <array>
#include <exception>
#include <functional>
#include <ios>
#include <mutex>
#include <utility>

namespace {

using Lock = std::lock_guard<RecursiveMutex>;

struct FormatSuffix {
    RestDataFormat format;
    const char* suffix;
};

// The NONE row makes a bare trailing dot count as no format: "abc." yields the parameter "abc" and
// NONE. ListDataFormats skips that row, so a new format added here is both recognised and
// advertised, but it also needs a case in the switches below.
constexpr std::array<FormatSuffix, 4> REST_FORMAT_SUFFIXES{{
    {RestDataFormat::NONE, ""},
    {RestDataFormat::BIN, "bin"},
    {RestDataFormat::HEX, "hex"},
    {RestDataFormat::JSON, "json"},
}};

/** Every reply but a success goes out here: text, then "\r\n". Returns false for the endpoint to return. */
bool ReplyRestError(HTTPRequest* req, int status, const std::string& message)
{
    // The header goes first because WriteReply sends the response. The constant false lets callers
    // write the refusal and their own return in one statement.
    req->WriteHeader("Content-Type", "text/plain");
    req->WriteReply(status, message + "\r\n");
    return false;
}

// A 404 rather than a 400. The list comes from the suffix table and reads ".bin, .hex, .json".
bool ReplyUnservedFormat(HTTPRequest* req) { return ReplyRestError(req, 404, "output format not found (available: " + ListDataFormats() + ")"); }
bool ReplyJsonOnly(HTTPRequest* req) { return ReplyRestError(req, 404, "output format not found (available: json)"); }

// Mirror of ReplyRestError: sends a 200 and returns true, so an endpoint can end with it. The body
// goes out unchanged, so text callers add their own final newline.
bool ReplyOk(HTTPRequest* req, const char* content_type, std::span<const std::byte> body)
{
    req->WriteHeader("Content-Type", content_type);
    req->WriteReply(200, body);
    return true;
}
bool ReplyOk(HTTPRequest* req, const char* content_type, std::string_view body) { return ReplyOk(req, content_type, std::as_bytes(std::span{body})); }

/** bin: the bytes; hex: their hex and "\n"; json: the value compact and "\n"; else the refusal. */
bool ReplyByFormat(HTTPRequest* req, RestDataFormat format, std::span<const std::byte> bytes, const std::function<UniValue()>& json)
{
    // The json callable runs only in the JSON case, so endpoints can put costly decoding in it and
    // bin or hex requests never pay for it. If it throws, no header has been written yet and
    // RunEndpoint can still reply.
    switch (format) {
    case RestDataFormat::BIN:
        return ReplyOk(req, "application/octet-stream", bytes);
    case RestDataFormat::HEX:
        return ReplyOk(req, "text/plain", HexStr(bytes) + "\n");
    case RestDataFormat::JSON: {
        // In pieces: a long result written ahead (a verbose block) goes out as it stands. Made
        // before the header, which a failure's reply must not carry.
        std::vector<std::string> pieces = json().writePieces("\n");
        req->WriteHeader("Content-Type", "application/json");
        req->WriteOwnedReply(200, std::move(pieces));
        return true;
    }
    case RestDataFormat::NONE:
        break;
    }
    // Reached for NONE, that is, for a URI without a suffix whose parameter was otherwise valid.
    // Endpoints using this function therefore refuse a bad hash or an unknown block before they
    // refuse the missing format.
    return ReplyUnservedFormat(req);
}

// Comes first in the endpoints, before chain state is touched, because that state may not be
// loaded until warm-up ends. The status text tells the client which start-up step is running.
bool RequireWarmupDone(HTTPRequest* req)
{
    std::string status;
    if (RPCIsInWarmup(&status)) return ReplyRestError(req, 503, "Service temporarily unavailable: " + status);
    return true;
}

// The line and function are passed in so that the text names the place that found the problem, not
// this helper.
std::string InternalBugText(const char* what, int line, const char* func)
{
    return strprintf("%s:%d (%s)\nInternal bug detected: %s\nYou may report this issue here: %s\n", VLLog::detail::SourceRelative(__FILE__),
                     line, func, what, PACKAGE_BUGREPORT);
}

// The pointer form of any_cast gives null on a type mismatch instead of throwing. The context must
// hold exactly a node::NodeContext*; a different type, an empty context and a stored null pointer
// all come out as null here, and the callers turn that into a reply.
node::NodeContext* NodeOf(const std::any& context)
{
    node::NodeContext* const* node = std::any_cast<node::NodeContext*>(&context);
    return node ? *node : nullptr;
}

// On null the 500 has already been sent, so the caller only returns false.
node::NodeContext* GetNodeContext(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node{NodeOf(context)};
    if (!node) ReplyRestError(req, 500, InternalBugText("Node context not found!", __LINE__, __func__));
    return node;
}

// The returned pointer is borrowed from the node context, which keeps ownership. Null means that
// the 500 has been sent.
ChainstateManager* GetChainman(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node{NodeOf(context)};
    if (!node || !node->chainman) {
        ReplyRestError(req, 500, InternalBugText("Chainman disabled or instance not found!", __LINE__, __func__));
        return nullptr;
    }
    return node->chainman.get();
}

// Answers 404 where GetChainman answers 500, because running without a mempool is treated as a
// setting of the node and not as an internal error. Call it before taking locks, since it may
// write a reply.
CTxMemPool* GetRestMempool(const std::any& context, HTTPRequest* req)
{
    node::NodeContext* node{NodeOf(context)};
    if (!node || !node->mempool) {
        ReplyRestError(req, 404, "Mempool disabled or instance not found");
        return nullptr;
    }
    return node->mempool.get();
}

/** A transaction or block hash of a URI: 64 hex digits in display order. */
std::optional<uint256> ParseRestHash(const std::string& text)
{
    // Both tests must pass before the conversion, which reports no errors of its own. The length
    // test also refuses shortened hashes, so "00ff" is invalid rather than padded.
    if (text.size() != 64 || !IsHex(text)) return std::nullopt;
    uint256 hash;
    hash.SetHexDeprecated(text);
    return hash;
}

/** The query parameter, or fallback when absent; nothing after the 400 for a URI that does not parse. */
std::optional<std::string> QueryOr(HTTPRequest* req, const std::string& key, const std::string& fallback)
{
    // An absent parameter gives the fallback, while nullopt means that the 400 is already out.
    // Callers must keep the two apart and not replace nullopt by a default.
    try {
        return req->GetQueryParameter(key).value_or(fallback);
    } catch (const std::runtime_error& e) {
        ReplyRestError(req, 400, e.what());
        return std::nullopt;
    }
}

/** The entries from start along the active chain, at most count; none when start is off it. */
std::vector<const CBlockIndex*> ActiveRun(const CChain& chain, const CBlockIndex* start, unsigned int count) EXCLUSIVE_LOCKS_REQUIRED(::cs_main)
{
    // A null start, from a hash that is not in the block index, gives an empty run just like a
    // block off the active chain. With the tip at height 100, a start at 98 and a count of 5, the
    // run is 98, 99, 100, because the chain has no entry at 101 and the loop stops on null. The
    // reservation relies on the count having been limited by ParseRestCount.
    std::vector<const CBlockIndex*> run;
    run.reserve(count);
    for (const CBlockIndex* entry{start}; entry && chain.Contains(entry) && run.size() < count; entry = chain[entry->nHeight + 1]) {
        run.push_back(entry);
    }
    return run;
}

// An unknown suffix stays in the parameter, so "<hash>.xyz" fails as an invalid hash with 400,
// while a bare "<hash>" is looked up and then refused for its format with 404.
bool RestTx(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RequireWarmupDone(req)) return false;
    std::string param;
    const RestDataFormat format{ParseDataFormat(param, uri_part)};
    const std::optional<uint256> hash{ParseRestHash(param)};
    if (!hash) return ReplyRestError(req, 400, "Invalid hash: " + param);
    // Lets the index catch up with the current chain first, so that a transaction in a freshly
    // connected block can be found. The result is dropped because the lookup is worth trying even
    // when the index still lags.
    if (g_txindex) (void)g_txindex->BlockUntilSyncedToCurrentChain();
    node::NodeContext* node{GetNodeContext(context, req)};
    if (!node) return false;
    // The lookup reads no block file without a block, but takes the block storage along.
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    uint256 block_hash;
    // The null first argument means that no particular block is searched, which leaves the mempool
    // and the transaction index as sources. Without either, a confirmed transaction is reported as
    // not found.
    const CTransactionRef tx{node::GetTransaction(nullptr, node->mempool.get(), *hash, block_hash, chainman->m_blockman)};
    if (!tx) return ReplyRestError(req, 404, param + " not found");
    DataStream bytes;
    // Serialised only for the formats that send bytes; JSON is built from the transaction itself.
    if (format == RestDataFormat::BIN || format == RestDataFormat::HEX) bytes << SER_WITH_WITNESS(*tx);
    return ReplyByFormat(req, format, bytes, [&] {
        UniValue object{UniValue::VType::Object};
        TxToUniv(*tx, block_hash, object, /*include_hex=*/true);
        return object;
    });
}

// Shared by both block endpoints, which differ only in how much the JSON tells about transactions.
// The verbosity has no effect on bin and hex.
bool ServeBlock(const std::any& context, HTTPRequest* req, const std::string& uri_part, TxVerbosity verbosity)
{
    if (!RequireWarmupDone(req)) return false;
    std::string param;
    const RestDataFormat format{ParseDataFormat(param, uri_part)};
    const std::optional<uint256> hash{ParseRestHash(param)};
    if (!hash) return ReplyRestError(req, 400, "Invalid hash: " + param);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const CBlockIndex* tip;
    const CBlockIndex* entry;
    FlatFilePos pos;
    {
        // Tip, entry and file position are taken under one hold of cs_main so that they belong
        // together. The lock ends before the disk read, which would otherwise hold up validation
        // for as long as the read takes.
        Lock lock{cs_main};
        tip = chainman->ActiveChain().Tip();
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
        if (!entry) return ReplyRestError(req, 404, param + " not found");
        // Told apart from an unknown hash so that the client learns that the block exists but its
        // data was deleted here.
        if (chainman->m_blockman.IsBlockPruned(*entry)) return ReplyRestError(req, 404, param + " not available (pruned data)");
        pos = entry->GetDataPos();
    }
    std::vector<uint8_t> raw;
    // The block's file can be pruned between the release of the lock and this read, so a failure
    // is an ordinary 404 and not an internal error.
    if (!chainman->m_blockman.ReadRawBlockFromDisk(raw, pos)) return ReplyRestError(req, 404, param + " not found");
    // The stored bytes already are the serialised block, so bin and hex send them without
    // decoding. Only JSON decodes them; damaged data then throws and ends as the 500 of
    // RunEndpoint.
    return ReplyByFormat(req, format, std::as_bytes(std::span{raw}), [&] {
        CBlock block;
        SpanReader{raw} >> SER_WITH_WITNESS(block);
        return blockToJSON(chainman->m_blockman, block, *tip, *entry, verbosity, /*write_only=*/true);
    });
}

bool RestBlock(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    return ServeBlock(context, req, uri_part, TxVerbosity::SHOW_DETAILS_AND_PREVOUT);
}

bool RestBlockNoTxDetails(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    return ServeBlock(context, req, uri_part, TxVerbosity::SHOW_TXID);
}

/** A run of entries along the active chain: how many and from which block. */
struct RunRequest {
    unsigned int count;
    uint256 hash;
};

/** The run of pieces {hash} with the count from the query, or {count, hash}; nothing after
 *  the reply for a bad shape, query, count or hash. */
std::optional<RunRequest> ParseRunRequest(HTTPRequest* req, const std::vector<std::string>& pieces, const std::string& shape_error)
{
    // One piece is the query form, "<hash>" with "?count=5"; two pieces are the path form,
    // "5/<hash>", in which the query is not read at all. The count is checked before the hash, so
    // a request with both wrong reports the count.
    std::string count_text, hash_text;
    if (pieces.size() == 1) {
        std::optional<std::string> count{QueryOr(req, "count", REST_DEFAULT_COUNT)};
        if (!count) return std::nullopt;
        count_text = std::move(*count);
        hash_text = pieces[0];
    } else if (pieces.size() == 2) {
        count_text = pieces[0];
        hash_text = pieces[1];
    } else {
        ReplyRestError(req, 400, shape_error);
        return std::nullopt;
    }
    const std::optional<unsigned int> count{ParseRestCount(count_text)};
    if (!count) {
        ReplyRestError(req, 400, strprintf("Header count is invalid or out of acceptable range (1-%u): %s", REST_MAX_HEADERS, count_text));
        return std::nullopt;
    }
    const std::optional<uint256> hash{ParseRestHash(hash_text)};
    if (!hash) {
        ReplyRestError(req, 400, "Invalid hash: " + hash_text);
        return std::nullopt;
    }
    return RunRequest{*count, *hash};
}

// An unknown hash or a block off the active chain is not an error here: the run is empty and the
// reply is a 200 with no headers.
bool RestHeaders(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RequireWarmupDone(req)) return false;
    std::string param;
    const RestDataFormat format{ParseDataFormat(param, uri_part)};
    const std::optional<RunRequest> run{ParseRunRequest(req, SplitString(param, '/'), "Invalid URI format. Expected /rest/headers/<hash>.<ext>?count=<count>")};
    if (!run) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const CBlockIndex* tip;
    std::vector<const CBlockIndex*> headers;
    {
        // The tip and the run come from one hold of the lock, so the JSON below describes the
        // headers relative to the chain they were taken from.
        Lock lock{cs_main};
        const CChain& chain{chainman->ActiveChain()};
        tip = chain.Tip();
        headers = ActiveRun(chain, chainman->m_blockman.LookupBlockIndex(run->hash), run->count);
    }
    DataStream bytes;
    if (format == RestDataFormat::BIN || format == RestDataFormat::HEX) {
        // Headers follow each other with no count in front; the client derives their number from
        // the length of the body.
        for (const CBlockIndex* entry : headers) bytes << entry->GetBlockHeader();
    }
    return ReplyByFormat(req, format, bytes, [&] {
        UniValue array{UniValue::VType::Array};
        // The tip is dereferenced only when there is an entry. An entry comes from the active
        // chain, so the chain then has a tip, while on an empty chain the loop body never runs.
        for (const CBlockIndex* entry : headers) array.push_back(blockheaderToJSON(*tip, *entry));
        return array;
    });
}

// Maps a height on the active chain to a block hash. The answer can change with a reorganisation,
// so it holds only for the moment of the lookup.
bool RestBlockHashByHeight(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RequireWarmupDone(req)) return false;
    std::string param;
    const RestDataFormat format{ParseDataFormat(param, uri_part)};
    int32_t height;
    if (!ParseInt32(param, &height) || height < 0) return ReplyRestError(req, 400, "Invalid height: " + SanitizeString(param));
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    uint256 hash;
    {
        Lock lock{cs_main};
        const CChain& chain{chainman->ActiveChain()};
        // Must precede the indexing below, which gives null above the tip. An empty chain has
        // height -1, so even height 0 is refused there.
        if (height > chain.Height()) return ReplyRestError(req, 404, "Block height out of range");
        hash = chain[height]->GetBlockHash();
    }
    // Does not use ReplyByFormat because hex here is the display form of the hash, whose byte
    // order is the reverse of the stored bytes that bin sends. Going through the shared function
    // would turn the hex answer around.
    switch (format) {
    case RestDataFormat::BIN:
        return ReplyOk(req, "application/octet-stream", std::as_bytes(std::span<const unsigned char>{hash.begin(), hash.size()}));
    case RestDataFormat::HEX:
        return ReplyOk(req, "text/plain", hash.GetHex() + "\n");
    case RestDataFormat::JSON: {
        UniValue object{UniValue::VType::Object};
        object.pushKV("blockhash", hash.GetHex());
        return ReplyOk(req, "application/json", object.write() + "\n");
    }
    case RestDataFormat::NONE:
        break;
    }
    return ReplyUnservedFormat(req);
}

/** The index of a filter type name; nothing after the 400 for an unknown name or a disabled index. */
BlockFilterIndex* FilterIndexOf(HTTPRequest* req, const std::string& name)
{
    BlockFilterType type;
    // The type is only meaningful after a true result, so the name is refused before the type is
    // used to find the index.
    if (!BlockFilterTypeByName(name, type)) {
        ReplyRestError(req, 400, "Unknown filtertype " + name);
        return nullptr;
    }
    BlockFilterIndex* index{GetBlockFilterIndex(type)};
    if (!index) ReplyRestError(req, 400, "Index is not enabled for filtertype " + name);
    return index;
}

// The reasons are tried from the most harmless on: a block that never joined the chain has no
// filter to expect, and an index still catching up explains a gap. Corruption is claimed only when
// both are ruled out.
bool ReplyFilterNotFound(HTTPRequest* req, bool connected, bool synced)
{
    const char* why{!connected ? " Block was not connected to active chain." :
                    !synced    ? " Block filters are still in the process of being indexed." :
                                 " This error is unexpected and indicates index corruption."};
    return ReplyRestError(req, 404, std::string{"Filter not found."} + why);
}

bool RestBlockFilter(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RequireWarmupDone(req)) return false;
    std::string param;
    const RestDataFormat format{ParseDataFormat(param, uri_part)};
    const std::vector<std::string> pieces{SplitString(param, '/')};
    if (pieces.size() != 2) return ReplyRestError(req, 400, "Invalid URI format. Expected /rest/blockfilter/<filtertype>/<blockhash>");
    const std::optional<uint256> hash{ParseRestHash(pieces[1])};
    if (!hash) return ReplyRestError(req, 400, "Invalid hash: " + pieces[1]);
    BlockFilterIndex* index{FilterIndexOf(req, pieces[0])};
    if (!index) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    const CBlockIndex* entry;
    bool connected;
    {
        // The entry and its validity are read under the lock. The validity is kept in a flag
        // because it is needed later, after the lock is gone, to explain a failed lookup.
        Lock lock{cs_main};
        entry = chainman->m_blockman.LookupBlockIndex(*hash);
        if (!entry) return ReplyRestError(req, 404, pieces[1] + " not found");
        connected = entry->HasValidity(BLOCK_VALID_SCRIPTS_CHECKED);
    }
    // The wait stands outside the cs_main scope, as the work it waits for may need that lock. A
    // false result does not end the request, since the wanted filter may already be indexed; it
    // only selects the reason given on failure.
    const bool synced{index->BlockUntilSyncedToCurrentChain()};
    BlockFilter filter;
    if (!index->LookupFilter(entry, filter)) return ReplyFilterNotFound(req, connected, synced);
    DataStream bytes;
    if (format == RestDataFormat::BIN || format == RestDataFormat::HEX) bytes << filter;
    return ReplyByFormat(req, format, bytes, [&] {
        UniValue object{UniValue::VType::Object};
        object.pushKV("filter", HexStr(filter.GetEncodedFilter()));
        return object;
    });
}

// Takes "<type>/<hash>" with the count in the query, or "<type>/<count>/<hash>". The type is
// removed so that the rest has the shape ParseRunRequest knows from the headers endpoint; a type
// alone leaves no pieces and gets the shape error there.
bool RestBlockFilterHeaders(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RequireWarmupDone(req)) return false;
    std::string param;
    const RestDataFormat format{ParseDataFormat(param, uri_part)};
    std::vector<std::string> pieces{SplitString(param, '/')};
    const std::string shape_error{"Invalid URI format. Expected /rest/blockfilterheaders/<filtertype>/<blockhash>.<ext>?count=<count>"};
    if (pieces.empty() || pieces.size() > 3) return ReplyRestError(req, 400, shape_error);
    // Copied before the erase below, which would otherwise replace or destroy the piece it refers
    // to.
    const std::string type_name{pieces[0]};
    pieces.erase(pieces.begin());
    const std::optional<RunRequest> run{ParseRunRequest(req, pieces, shape_error)};
    if (!run) return false;
    BlockFilterIndex* index{FilterIndexOf(req, type_name)};
    if (!index) return false;
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    std::vector<const CBlockIndex*> entries;
    {
        Lock lock{cs_main};
        entries = ActiveRun(chainman->ActiveChain(), chainman->m_blockman.LookupBlockIndex(run->hash), run->count);
    }
    const bool synced{index->BlockUntilSyncedToCurrentChain()};
    std::vector<uint256> headers;
    headers.reserve(entries.size());
    for (const CBlockIndex* entry : entries) {
        uint256 header;
        // Connected is a constant because ActiveRun yields only blocks of the active chain. One
        // missing header fails the whole request, so a client never gets a run with a gap.
        if (!index->LookupFilterHeader(entry, header)) return ReplyFilterNotFound(req, /*connected=*/true, synced);
        headers.push_back(header);
    }
    DataStream bytes;
    if (format == RestDataFormat::BIN || format == RestDataFormat::HEX) {
        for (const uint256& header : headers) bytes << header;
    }
    return ReplyByFormat(req, format, bytes, [&] {
        UniValue array{UniValue::VType::Array};
        // GetHex prints in display order, while the hex format prints the stored bytes, so the
        // same header reads byte-reversed between json and hex.
        for (const uint256& header : headers) array.push_back(header.GetHex());
        return array;
    });
}

/** A JSON-RPC request for a command run on the endpoint's behalf. */
JSONRPCRequest CommandRequest(const std::any& context)
{
    JSONRPCRequest request;
    request.context = context;
    // Commands expect an array even when called without arguments; callers append to it.
    request.params = UniValue{UniValue::VType::Array};
    return request;
}

// The registered prefix has no trailing slash, so the remaining URI is ".json" and only its format
// matters. The command's own result is passed on unchanged, and an error it throws is answered by
// RunEndpoint.
bool RestChainInfo(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RequireWarmupDone(req)) return false;
    std::string param;
    if (ParseDataFormat(param, uri_part) != RestDataFormat::JSON) return ReplyJsonOnly(req);
    const UniValue info{getblockchaininfo().HandleRequest(CommandRequest(context))};
    return ReplyOk(req, "application/json", info.write() + "\n");
}

/** A flag query parameter: "true" or "false" exactly; nothing after the 400. */
std::optional<bool> FlagQuery(HTTPRequest* req, const std::string& key, const char* fallback)
{
    // The fallback passes through the same comparisons as client input, so it must be "true" or
    // "false" as well.
    const std::optional<std::string> text{QueryOr(req, key, fallback)};
    if (!text) return std::nullopt;
    if (*text == "true") return true;
    if (*text == "false") return false;
    ReplyRestError(req, 400, strprintf("The \"%s\" query parameter must be either \"true\" or \"false\".", key));
    return std::nullopt;
}

// Errors are reported in a fixed order: the URI shape, then a missing mempool, then the format.
// The two query flags are read for "contents" only; "info" ignores them.
bool RestMempool(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RequireWarmupDone(req)) return false;
    std::string param;
    const RestDataFormat format{ParseDataFormat(param, uri_part)};
    if (param != "info" && param != "contents") return ReplyRestError(req, 400, "Invalid URI format. Expected /rest/mempool/<info|contents>.json");
    const CTxMemPool* mempool{GetRestMempool(context, req)};
    if (!mempool) return false;
    if (format != RestDataFormat::JSON) return ReplyJsonOnly(req);
    UniValue answer;
    if (param == "info") {
        answer = MempoolInfoToJSON(*mempool);
    } else {
        const std::optional<bool> verbose{FlagQuery(req, "verbose", "true")};
        if (!verbose) return false;
        const std::optional<bool> sequence{FlagQuery(req, "mempool_sequence", "false")};
        if (!sequence) return false;
        // Because verbose defaults to true, "?mempool_sequence=true" alone is refused; the client
        // has to send "verbose=false" with it.
        if (*verbose && *sequence) {
            return ReplyRestError(req, 400, "Verbose results cannot contain mempool sequence values. (hint: set \"verbose=false\")");
        }
        answer = MempoolToJSON(*mempool, *verbose, *sequence);
    }
    return ReplyOk(req, "application/json", answer.write() + "\n");
}

// Registered under two prefixes. With the slash the remaining URI is "<hash>.json", without it
// ".json", which leaves an empty parameter and runs the command without a block argument.
bool RestDeploymentInfo(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RequireWarmupDone(req)) return false;
    std::string param;
    if (ParseDataFormat(param, uri_part) != RestDataFormat::JSON) return ReplyJsonOnly(req);
    JSONRPCRequest request{CommandRequest(context)};
    if (!param.empty()) {
        const std::optional<uint256> hash{ParseRestHash(param)};
        if (!hash) return ReplyRestError(req, 400, "Invalid hash: " + param);
        ChainstateManager* chainman{GetChainman(context, req)};
        if (!chainman) return false;
        {
            Lock lock{cs_main};
            // Checked ahead of the command so that an unknown block is a 400. Thrown from the
            // command, the same mistake would come out as the 500 of RunEndpoint.
            if (!chainman->m_blockman.LookupBlockIndex(*hash)) return ReplyRestError(req, 400, "Block not found");
        }
        request.params.push_back(param);
    }
    // The command runs before any header is written, so that a failure's reply is plain text.
    const UniValue info{getdeploymentinfo().HandleRequest(request)};
    return ReplyOk(req, "application/json", info.write() + "\n");
}

/** One found output of an unspent-output answer. */
struct RestUtxo {
    uint32_t height;
    CTxOut out;
};

// Outpoints come from the URI or, for bin and hex, from the request body. The reply holds one hit
// flag per requested outpoint, in request order, followed by the found outputs only, so a client
// matches outputs to its request through the flags.
bool RestGetUtxos(const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    if (!RequireWarmupDone(req)) return false;
    std::string param;
    const RestDataFormat format{ParseDataFormat(param, uri_part)};
    const std::vector<std::string> pieces{RestUtxoUriPieces(param)};
    std::string body{req->ReadBody()};
    if (body.empty() && pieces.empty()) return ReplyRestError(req, 400, "Error: empty request");
    RestOutpoints request;
    if (!pieces.empty()) {
        std::optional<RestOutpoints> parsed{ParseRestUtxoUri(pieces)};
        if (!parsed) return ReplyRestError(req, 400, "Parse error");
        // Catches a URI that consists of "checkmempool" alone, which parses well but names no
        // outpoint.
        if (parsed->outpoints.empty()) return ReplyRestError(req, 400, "Error: empty request");
        request = std::move(*parsed);
    }
    switch (format) {
    case RestDataFormat::JSON:
        // JSON takes its outpoints from the URI only, so a body without URI pieces counts as an
        // empty request.
        if (pieces.empty()) return ReplyRestError(req, 400, "Error: empty request");
        break;
    case RestDataFormat::HEX:
    case RestDataFormat::BIN: {
        // Hex is decoded into the same variable first, so that both formats share the checks and
        // the parsing below.
        if (format == RestDataFormat::HEX) {
            const std::vector<unsigned char> decoded{TryParseHex<unsigned char>(body).value_or(std::vector<unsigned char>{})};
            body.assign(decoded.begin(), decoded.end());
        }
        if (body.empty()) break;
        // Either source alone is fine. Refusing both avoids having to choose between two lists or
        // two mempool flags.
        if (!pieces.empty()) return ReplyRestError(req, 400, "Combination of URI scheme inputs and raw post data is not allowed");
        try {
            // Replaces the whole request, so the mempool flag comes from the body too. Data that
            // ends too early throws and becomes a 400 here, before RunEndpoint would make it a
            // 500.
            request = ReadRestUtxoBody(std::as_bytes(std::span{body}));
        } catch (const std::ios_base::failure&) {
            return ReplyRestError(req, 400, "Parse error");
        }
        break;
    }
    case RestDataFormat::NONE:
        return ReplyUnservedFormat(req);
    }
    // A reference into the request, which must not be reassigned from here on.
    const std::vector<COutPoint>& outpoints{request.outpoints};
    // Checked before any lookup, which bounds the work done while cs_main is held.
    if (outpoints.size() > REST_MAX_OUTPOINTS) {
        return ReplyRestError(req, 400, strprintf("Error: max outpoints exceeded (max: %d, tried: %d)", REST_MAX_OUTPOINTS, outpoints.size()));
    }
    // Rounded up to whole bytes: 8 outpoints need (8 + 7) / 8 = 1 byte and 9 need 2. The bytes
    // start at zero, so only hits have to set bits.
    std::vector<unsigned char> bitmap((outpoints.size() + 7) / 8);
    ChainstateManager* chainman{GetChainman(context, req)};
    if (!chainman) return false;
    std::vector<bool> hits;
    std::vector<RestUtxo> found;
    // These values remain for an empty chain: height -1 and a zero tip hash.
    int32_t height{-1};
    uint256 tip_hash;
    // Fills the hits, the found outputs, the height and the tip hash under one hold of cs_main, so
    // the reported tip is the one the outputs were checked against. The caller takes the locks,
    // since the mempool case needs a second one.
    auto lookup = [&](const CCoinsView& view, const CTxMemPool* mempool) EXCLUSIVE_LOCKS_REQUIRED(::cs_main) {
        for (const COutPoint& outpoint : outpoints) {
            Coin coin;
            // An output spent by a mempool transaction still exists in the view, so the spent test
            // has to come first. With a null mempool only the confirmed state counts, and such an
            // output is a hit.
            const bool hit{!(mempool && mempool->isSpent(outpoint)) && view.GetCoin(outpoint, coin)};
            hits.push_back(hit);
            if (hit) found.push_back({coin.nHeight, coin.out});
        }
        const CChain& chain{chainman->ActiveChain()};
        height = chain.Height();
        if (chain.Tip()) tip_hash = chain.Tip()->GetBlockHash();
    };
    if (request.check_mempool) {
        // Fetched before locking because a missing mempool sends a reply.
        const CTxMemPool* mempool{GetRestMempool(context, req)};
        if (!mempool) return false;
        // cs_main is taken before the mempool's lock; taking them in the opposite order elsewhere
        // could deadlock. Both are held through the lookup so that the pool and the chain cannot
        // drift apart between outpoints.
        Lock lock{cs_main};
        std::lock_guard<RecursiveMutex> pool_lock{mempool->cs};
        // Layers the mempool over the confirmed coins, so outputs created by unconfirmed
        // transactions are found too.
        const CCoinsViewMemPool view{&chainman->ActiveChainstate().CoinsTip(), *mempool};
        lookup(view, mempool);
    } else {
        Lock lock{cs_main};
        lookup(chainman->ActiveChainstate().CoinsTip(), nullptr);
    }
    std::string bitmap_text;
    for (size_t i = 0; i < hits.size(); ++i) {
        // Bits fill each byte from the lowest up: hits yes, no, yes give 1 + 4 = 5, while the text
        // for JSON reads "101" from left to right. The ninth outpoint is bit 0 of the second byte.
        bitmap[i / 8] |= static_cast<unsigned char>(hits[i]) << (i % 8);
        bitmap_text += hits[i] ? '1' : '0';
    }
    DataStream bytes;
    if (format == RestDataFormat::BIN || format == RestDataFormat::HEX) {
        // The order is the wire format. The bitmap is written as a vector and so carries its own
        // length, and the number of found outputs follows it.
        bytes << height << tip_hash << bitmap;
        WriteCompactSize(bytes, found.size());
        // Each output is preceded by four zero bytes and its height; clients step over the zeros,
        // so they must stay.
        for (const RestUtxo& utxo : found) bytes << uint32_t{0} << utxo.height << utxo.out;
    }
    return ReplyByFormat(req, format, bytes, [&] {
        UniValue object{UniValue::VType::Object};
        object.pushKV("chainHeight", height);
        object.pushKV("chaintipHash", tip_hash.GetHex());
        object.pushKV("bitmap", bitmap_text);
        UniValue utxos{UniValue::VType::Array};
        for (const RestUtxo& utxo : found) {
            UniValue entry{UniValue::VType::Object};
            entry.pushKV("height", static_cast<int32_t>(utxo.height));
            entry.pushKV("value", ValueFromAmount(utxo.out.nValue));
            UniValue script{UniValue::VType::Object};
            ScriptToUniv(utxo.out.scriptPubKey, script, /*include_hex=*/true, /*include_address=*/true);
            entry.pushKV("scriptPubKey", std::move(script));
            utxos.push_back(std::move(entry));
        }
        object.pushKV("utxos", std::move(utxos));
        return object;
    });
}

using RestEndpoint = bool (*)(const std::any& context, HTTPRequest* req, const std::string& uri_part);

// The row is copied into the registered callback, but the prefix is only a pointer, so it must
// point to text that lives as long as the program, such as a literal.
struct RestHandler {
    const char* prefix;
    RestEndpoint handler;
};

// Dispatch takes the first prefix that starts a URI, so the longer of two nested prefixes
// stands first.
constexpr std::array<RestHandler, 12> REST_HANDLERS{{
    {"/rest/tx/", RestTx},
    {"/rest/block/notxdetails/", RestBlockNoTxDetails},
    {"/rest/block/", RestBlock},
    {"/rest/blockfilter/", RestBlockFilter},
    {"/rest/blockfilterheaders/", RestBlockFilterHeaders},
    {"/rest/chaininfo", RestChainInfo},
    {"/rest/mempool/", RestMempool},
    {"/rest/headers/", RestHeaders},
    {"/rest/getutxos", RestGetUtxos},
    {"/rest/deploymentinfo/", RestDeploymentInfo},
    {"/rest/deploymentinfo", RestDeploymentInfo},
    {"/rest/blockhashbyheight/", RestBlockHashByHeight},
}};

/** What an endpoint throws (a damaged stored block, a failing command body) ends its request
 *  with a 500, never the worker's generic handling. */
bool RunEndpoint(const RestHandler& row, const std::any& context, HTTPRequest* req, const std::string& uri_part)
{
    std::string message;
    try {
        return row.handler(context, req, uri_part);
    } catch (const UniValue& error) {
        // Commands report errors by throwing a JSON object, which the std::exception handler would
        // not catch. The type test matters because get_str on a missing or non-text message would
        // throw again from inside this handler.
        const UniValue& text{error.find_value("message")};
        message = text.isStr() ? text.get_str() : "unknown error";
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown error";
    }
    // The URI comes from the client, so characters that could disturb the log are filtered out
    // first.
    LogMessage(VLLog::Level::Error, "REST request for %s failed: %s\n", SanitizeString(row.prefix + uri_part), message);
    // A request takes one reply only. If the endpoint failed after sending its own, the error is
    // just logged.
    if (!req->ReplySent()) ReplyRestError(req, 500, message);
    return false;
}

} // namespace

// Fills the parameter on every path, with the query cut off. "ab.json?count=5" gives "ab" and
// JSON, "ab" gives "ab" and NONE, and "ab.xyz" stays whole with NONE, because only a known suffix
// is erased.
RestDataFormat ParseDataFormat(std::string& param, const std::string& str_req)
{
    param = str_req.substr(0, str_req.rfind('?'));
    const size_t dot{param.rfind('.')};
    if (dot == std::string::npos) return RestDataFormat::NONE;
    const std::string_view suffix{std::string_view{param}.substr(dot + 1)};
    for (const FormatSuffix& row : REST_FORMAT_SUFFIXES) {
        if (suffix == row.suffix) {
            param.erase(dot);
            return row.format;
        }
    }
    return RestDataFormat::NONE;
}

std::string ListDataFormats()
{
    std::string list;
    for (const FormatSuffix& row : REST_FORMAT_SUFFIXES) {
        if (*row.suffix == '\0') continue;
        list += std::string{"."} + row.suffix + ", ";
    }
    // Drops the ", " after the last entry.
    return list.substr(0, list.size() - 2);
}

std::optional<unsigned int> ParseRestCount(std::string_view text)
{
    // Parsed in 64 bits and narrowed only after the range test. Otherwise 4294967297 could wrap
    // round to 1 and pass. Signs, blanks and trailing text make the parse fail.
    const std::optional<uint64_t> count{ToIntegral<uint64_t>(text)};
    if (!count || *count < 1 || *count > REST_MAX_HEADERS) return std::nullopt;
    return static_cast<unsigned int>(*count);
}

// The getutxos prefix ends without a slash, so the parameter starts with one, and the first
// character is dropped before splitting. "/checkmempool/<txid>-0" gives "checkmempool" and
// "<txid>-0"; an empty parameter or a lone "/" gives no pieces.
std::vector<std::string> RestUtxoUriPieces(const std::string& param)
{
    if (param.size() < 2) return {};
    return SplitString(std::string_view{param}.substr(1), '/');
}

// One malformed piece rejects the whole list. An empty list of outpoints is a valid result here,
// and the caller has to refuse it.
std::optional<RestOutpoints> ParseRestUtxoUri(const std::vector<std::string>& pieces)
{
    RestOutpoints request;
    size_t first{0};
    // The keyword counts only in first place. Further on it has no "-" and fails as an outpoint.
    if (!pieces.empty() && pieces[0] == "checkmempool") {
        request.check_mempool = true;
        first = 1;
    }
    for (size_t i = first; i < pieces.size(); ++i) {
        const std::vector<std::string> parts{SplitString(pieces[i], '-')};
        // Exactly one dash is allowed, so "<txid>--1" splits into three parts and is refused.
        if (parts.size() != 2) return std::nullopt;
        const std::optional<uint256> txid{ParseRestHash(parts[0])};
        const std::optional<uint32_t> n{ToIntegral<uint32_t>(parts[1])};
        if (!txid || !n) return std::nullopt;
        request.outpoints.emplace_back(Txid::FromUint256(*txid), *n);
    }
    return request;
}

RestOutpoints ReadRestUtxoBody(std::span<const std::byte> body)
{
    RestOutpoints request;
    SpanReader reader{body};
    // The mempool flag comes first, then the outpoints with their count. The order is fixed by
    // what clients send, and reading past the end throws.
    reader >> request.check_mempool >> request.outpoints;
    return request;
}

void StartREST(const std::any& context)
{
    for (const RestHandler& row : REST_HANDLERS) {
        // False asks for a prefix match instead of an exact one. Registration follows the table
        // order, on which nested prefixes depend. The callback keeps its own copies of the context
        // and the row, but the node the context points to must outlive the registration.
        RegisterHTTPHandler(row.prefix, false, [context, row](HTTPRequest* req, const std::string& uri_part) {
            return RunEndpoint(row, context, req, uri_part);
        });
    }
}

// Nothing to interrupt: the endpoints run on the HTTP server's threads, and this code starts none.
void InterruptREST() {}

void StopREST()
{
    // The prefix and the match flag must be the same as at registration for the entry to be found.
    for (const RestHandler& row : REST_HANDLERS) UnregisterHTTPHandler(row.prefix, false);
}

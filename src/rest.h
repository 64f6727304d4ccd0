#ifndef VORLENT_REST_H
#define VORLENT_REST_H

// Read-only chain data over the HTTP server under "/rest/": transactions, blocks, headers,
// block hashes by height, block filters and their headers, unspent outputs, and the chain,
// mempool and deployment summaries. No authentication of its own: whoever the server admits
// may ask, so every path, suffix, query and body is outside input. Each URI ends in a format
// suffix: raw bytes (.bin), hexadecimal text (.hex) or JSON (.json).

#include <primitives/transaction.h>

#include <any>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

enum class RestDataFormat {
    NONE = 0,
    BIN = 1,
    HEX = 2,
    JSON = 3,
};

//! Requests with more outpoints are refused.
static constexpr unsigned int REST_MAX_OUTPOINTS{15};
//! The most headers (or filter headers) one request may ask for.
static constexpr unsigned int REST_MAX_HEADERS{2000};
//! The header count when the "count" query parameter is absent.
static constexpr const char* REST_DEFAULT_COUNT{"5"};

/** Splits the rest of a URI into the object part (param, the query cut off) and the format of
 *  its suffix; an unknown suffix stays in param and gives NONE, as does a lone trailing ".",
 *  which is removed. */
RestDataFormat ParseDataFormat(std::string& param, const std::string& str_req);
/** The selectable suffixes: ".bin, .hex, .json". */
std::string ListDataFormats();

/** A header count as a URI gives it: decimal digits only, from 1 to REST_MAX_HEADERS. */
std::optional<unsigned int> ParseRestCount(std::string_view text);

/** The outpoints of an unspent-output request and whether the pool counts. */
struct RestOutpoints {
    bool check_mempool{false};
    std::vector<COutPoint> outpoints;
};
/** The URI pieces of an unspent-output request (param after its first character, split at
 *  "/"); none for a param of fewer than two characters. */
std::vector<std::string> RestUtxoUriPieces(const std::string& param);
/** The flag and outpoints of the URI pieces; nothing when a piece is not txid "-" index. */
std::optional<RestOutpoints> ParseRestUtxoUri(const std::vector<std::string>& pieces);
/** The flag byte and the outpoint vector of a request body; bytes after it are ignored.
 *  Throws std::ios_base::failure on a body that is short or has a bad count. Memory grows only
 *  with the bytes actually present. */
RestOutpoints ReadRestUtxoBody(std::span<const std::byte> body);

/**
 * Registers the endpoints with the HTTP server (prefix matches, in a fixed order). context
 * holds the `node::NodeContext*` every endpoint reaches the node through; each registration
 * keeps a copy. Called once, before the server serves.
 */
void StartREST(const std::any& context);
/** Nothing to interrupt: the endpoints hold no state between requests. */
void InterruptREST();
/** Removes the registrations; "/rest/" requests then get the server's own 404. */
void StopREST();

#endif // VORLENT_REST_H

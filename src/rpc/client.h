#ifndef VORLENT_RPC_CLIENT_H
#define VORLENT_RPC_CLIENT_H

#include <span.h>
#include <univalue/univalue.h>

#include <string>
#include <vector>

/** A command argument that a client passes as JSON: the parameter (or options member) at a position. */
struct RPCArgConversionRow {
    std::string methodName;
    int paramIdx;
    std::string paramName;
};

/** The constant rows of the conversion table, in their order. */
Span<const RPCArgConversionRow> RPCConversionRows();

/**
 * The words of a call as JSON parameters: a word at a position the table lists is parsed as
 * JSON, every other word stays a string. Throws std::runtime_error on a word that must be
 * parsed and is not JSON.
 */
UniValue RPCConvertValues(const std::string& method, const std::vector<std::string>& args);

#endif // VORLENT_RPC_CLIENT_H

#ifndef VK_BENCH_WALLET_IMPORT_CALL_H
#define VK_BENCH_WALLET_IMPORT_CALL_H

#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <wallet/context.h>

#include <string>

/** One importdescriptors call of the requests on the wallet's endpoint, run as the HTTP server
 *  runs it; its result. */
inline UniValue CallImportDescriptors(const RPCHelpMan& command, wallet::WalletContext& context, const std::string& wallet_name, const UniValue& requests)
{
    JSONRPCRequest request;
    request.method = "importdescriptors";
    request.params = UniValue{UniValue::VType::Array};
    request.params.push_back(requests);
    request.uri = "/wallet/" + wallet_name;
    request.context = &context;
    return command.HandleRequest(request);
}

#endif // VK_BENCH_WALLET_IMPORT_CALL_H

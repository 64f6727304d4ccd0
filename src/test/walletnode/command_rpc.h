#ifndef VORLENT_TEST_WALLETNODE_COMMAND_RPC_H
#define VORLENT_TEST_WALLETNODE_COMMAND_RPC_H

// Wallet commands run through their definitions as the dispatcher runs them, on wallets a test
// made itself and put into a wallet context of its own.
//
// Usage:
//     walletnode_test::CommandRpc rpc{node};   // a context over node.Chain()
//     rpc.Load(wallet);                        // now "/wallet/<name>" finds it
//     CommandAnswer a{rpc.Call("name", getbalance(), {"*"})};   // result, or code and message

#include <interfaces/chain.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <univalue/univalue.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace walletnode_test {
/** The outcome of one call: the result, or the error's code and message. */
struct CommandAnswer {
    UniValue result;
    int code{0};
    std::string message;
};

class CommandRpc
{
public:
    explicit CommandRpc(interfaces::Chain& chain) { m_context.chain = &chain; }
    template <typename Node>
    explicit CommandRpc(Node& node) : CommandRpc{node.Chain()}
    {
    }
    ~CommandRpc()
    {
        std::lock_guard<Mutex> lock(m_context.loaded_wallets_mutex);
        m_context.loaded_wallets.clear();
    }

    void Load(const std::shared_ptr<wallet::CWallet>& wallet)
    {
        std::lock_guard<Mutex> lock(m_context.loaded_wallets_mutex);
        m_context.loaded_wallets.push_back(wallet);
    }
    void Unload(const std::shared_ptr<wallet::CWallet>& wallet)
    {
        std::lock_guard<Mutex> lock(m_context.loaded_wallets_mutex);
        std::erase(m_context.loaded_wallets, wallet);
    }

    /** With write_only the command is told, as the HTTP server tells it, that the result is
     *  only written out. */
    CommandAnswer Call(const std::string& wallet, const RPCHelpMan& command, std::vector<UniValue> params = {}, bool write_only = false)
    {
        JSONRPCRequest request;
        request.write_only = write_only;
        request.method = command.m_name;
        request.params = UniValue{UniValue::VType::Array};
        for (UniValue& p : params) request.params.push_back(std::move(p));
        request.uri = "/wallet/" + wallet;
        request.context = &m_context;
        CommandAnswer answer;
        try {
            answer.result = command.HandleRequest(request);
        } catch (const UniValue& error) {
            answer.code = error["code"].getInt<int>();
            answer.message = error["message"].get_str();
        }
        return answer;
    }

private:
    wallet::WalletContext m_context;
};
} // namespace walletnode_test

#endif // VORLENT_TEST_WALLETNODE_COMMAND_RPC_H

// The commands that rescan a range of the stored chain for a wallet's transactions and that
// stop such a scan.
#include <wallet/rpc/rescan.h>

#include <interfaces/chain.h>
#include <rpc/protocol.h>
#include <rpc/request.h>
#include <rpc/util.h>
#include <sync.h>
#include <uint256.h>
#include <univalue/univalue.h>
#include <util/check.h>
#include <wallet/rpc/util.h>
#include <wallet/wallet.h>

#include <memory>
#include <mutex>
#include <optional>

namespace wallet {
// Kept apart from rescanblockchain so that the declaration in the header gives other code the same
// description. Both keys are declared as present in each result, which matches the response built
// after a successful scan: an absent stop height is sent as null, not by dropping the key.
RPCResult RescanBlockchainResult()
{
    return RPCResult{RPCResult::Type::OBJ, "", "",
        {
            {RPCResult::Type::NUM, "start_height", "The block height where the rescan started (the requested height or 0)"},
            // Null is declared by skipping the type check: the result types have no "number or null".
            {RPCResult::Type::NUM, "stop_height", /*optional=*/false,
             "The height of the last rescanned block, or null when the call scanned none (after a reorganisation whose blocks the wallet had already processed).",
             {}, /*skip_type_check=*/true},
        }};
}

// The command waits for the chain, reserves the wallet for one scan, checks the heights under the
// wallet mutex, then scans without that guard. The reservation is a local object handed to the
// scan, so it has to outlive it; the same holds for the key hold taken after it.
RPCHelpMan rescanblockchain()
{
    return RPCHelpMan{"rescanblockchain",
        "\nRescans the local block chain for wallet related transactions.\n"
        "Note: Use \"getwalletinfo\" to query the scanning progress.\n"
        "The rescan is significantly faster on a descriptor wallet when block filters are available\n"
        "(start-up option \"-blockfilterindex=1\").\n",
        {
            {"start_height", RPCArg::Type::NUM, RPCArg::Default{0}, "block height where the rescan should start"},
            {"stop_height", RPCArg::Type::NUM, RPCArg::Optional::OMITTABLE, "the last block height that should be scanned. If none is provided it will rescan up to the tip at return time of this call."},
        },
        RescanBlockchainResult(),
        RPCExamples{HelpExampleCli("rescanblockchain", "100000 120000") + HelpExampleRpc("rescanblockchain", "100000, 120000")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // Done before the heights are checked, so that the wallet's last processed block,
            // which bounds them, is recent.
            wallet.BlockUntilSyncedToCurrentChain();

            WalletRescanReserver reserver{wallet};
            if (!reserver.reserve(/*with_passphrase=*/true)) {
                throw JSONRPCError(RPC_ERR_WALLET, "Wallet is currently rescanning. Abort existing rescan or wait.");
            }
            EnsureWalletFollowsChain(wallet, reserver);
            // Held through the scan, which may need the keys: no relock may wipe them meanwhile.
            CWallet::MasterKeyHold relock{wallet};

            // The defaults stand when an argument is missing or null: start at block 0, and no
            // stop height, which is passed on unset instead of being replaced by the present tip.
            int start_height{0};
            std::optional<int> stop_height;
            uint256 start_block;
            {
                // This block holds the mutex just for the checks and the lookup of the start
                // block. The heights and both chain queries refer to one last processed block,
                // which therefore must not change between them. The guard ends before the scan
                // starts.
                std::lock_guard<RecursiveMutex> lock{wallet.m_wallet_mutex};
                EnsureWalletIsUnlocked(wallet);
                const int tip_height{wallet.m_last_block_processed_height};

                if (!request.params[0].isNull()) {
                    start_height = request.params[0].getInt<int>();
                    // Both ends are allowed. With the wallet at height 800, a start of 0 or 800
                    // passes, while -1 and 801 are refused.
                    if (start_height < 0 || start_height > tip_height) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid start_height");
                }
                if (!request.params[1].isNull()) {
                    stop_height = request.params[1].getInt<int>();
                    if (*stop_height < 0 || *stop_height > tip_height) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "Invalid stop_height");
                    // Equal heights pass and give a range of one block: 100 and 100 covers block
                    // 100. Without a start height this cannot fail, because the start is then 0
                    // and negative stops were refused above.
                    if (*stop_height < start_height) throw JSONRPCError(RPC_ERR_INVALID_PARAMETER, "stop_height must be greater than start_height");
                }
                // Asked before the scan starts, so that a range whose block data is gone is
                // refused as a whole instead of failing halfway.
                if (!wallet.chain().hasBlocks(wallet.m_last_block_processed_hash, start_height, stop_height)) {
                    throw JSONRPCError(RPC_ERR_MISC, "Can't rescan beyond pruned data. Use RPC call getblockchaininfo to determine your pruned height.");
                }
                // Turns the height into the hash that the scan starts from, along the wallet's own
                // chain. The height was checked against that same block, so a failure here is an
                // internal error; it is thrown to the caller and does not end the process.
                CHECK_NONFATAL(wallet.chain().findAncestorByHeight(wallet.m_last_block_processed_hash, start_height, interfaces::FoundBlock().hash(start_block)));
            }

            const CWallet::ScanResult result{wallet.ScanForWalletTransactions(start_block, start_height, stop_height, reserver, /*fUpdate=*/true, /*save_progress=*/false)};
            // Both unsuccessful outcomes leave by an exception, so the response below is built for
            // a finished scan.
            switch (result.status) {
            case CWallet::ScanResult::SUCCESS:
                break;
            case CWallet::ScanResult::FAILURE:
                throw JSONRPCError(RPC_ERR_MISC, "Rescan failed. Potentially corrupted data files.");
            case CWallet::ScanResult::USER_ABORT:
                throw JSONRPCError(RPC_ERR_MISC, "Rescan aborted.");
            }
            UniValue response{UniValue::VType::Object};
            response.pushKV("start_height", start_height);
            response.pushKV("stop_height", result.last_scanned_height ? UniValue{*result.last_scanned_height} : UniValue{});
            return response;
        }};
}

// Works from another RPC thread while a scan runs: it sets a flag on the wallet and returns
// without waiting for the scan to end. It takes neither the wallet mutex nor a scan reservation.
RPCHelpMan abortrescan()
{
    return RPCHelpMan{"abortrescan",
        "\nStops the wallet's current rescan, as started by an import command or rescanblockchain.\n"
        "Use \"getwalletinfo\" to see whether one runs.\n",
        {},
        RPCResult{RPCResult::Type::BOOL, "", "Whether an abort was requested"},
        RPCExamples{"\nImport a private key\n" + HelpExampleCli("importprivkey", "\"mykey\"") + "\nAbort the running wallet rescan\n" +
                    HelpExampleCli("abortrescan", "") + "\nAs a JSON-RPC call\n" + HelpExampleRpc("abortrescan", "")},
        [](const RPCHelpMan&, const JSONRPCRequest& request) -> UniValue {
            const std::shared_ptr<CWallet> pwallet{GetWalletForJSONRPCRequest(request)};
            CWallet& wallet{*pwallet};
            // False covers two cases: no scan is running, or an abort was already asked for. A
            // second call during the same abort therefore returns false.
            if (!wallet.m_scanning || wallet.m_abort_rescan) return false;
            wallet.m_abort_rescan = true;
            return true;
        }};
}
} // namespace wallet

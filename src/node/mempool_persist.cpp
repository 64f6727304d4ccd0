#include <node/mempool_persist.h>

#include <common/args.h>
#include <consensus/amount.h>
#include <logging.h>
#include <primitives/transaction.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <sync.h>
#include <txmempool.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/replace_file.h>
#include <util/signalinterrupt.h>
#include <util/time.h>
#include <validation.h>

#include <cassert>
#include <chrono>
#include <cstddef>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace node {
bool LoadMempool(CTxMemPool& pool, const fs::path& load_path, Chainstate& active_chainstate, ImportMempoolOptions&& opts)
{
    if (load_path.empty()) return false;
    assert(opts.open_file);

    AutoFile file{opts.open_file(load_path, "rb")};
    if (file.IsNull()) {
        LogMessage(VLLog::Level::Warning, "Failed to open mempool file. Continuing anyway.\n");
        return false;
    }

    int64_t count{0};
    int64_t expired{0};
    int64_t failed{0};
    int64_t already_there{0};
    int64_t unbroadcast{0};
    const auto now{NodeClock::now()};

    try {
        uint64_t version;
        file >> version;
        std::vector<std::byte> xor_key;
        if (version == MEMPOOL_DUMP_VERSION) {
            file >> xor_key;
        } else if (version != MEMPOOL_DUMP_VERSION_NO_XOR_KEY) {
            return false;
        }
        file.SetXor(xor_key);

        uint64_t total_txns_to_load;
        file >> total_txns_to_load;
        uint64_t txns_tried{0};
        LogMessage(VLLog::Level::Info, "Loading %u mempool transactions from file...\n", total_txns_to_load);
        int next_tenth_to_report{0};
        const int64_t cutoff{std::chrono::duration_cast<std::chrono::seconds>((now - pool.m_opts.expiry).time_since_epoch()).count()};
        while (txns_tried < total_txns_to_load) {
            const int percentage_done = static_cast<int>(100.0 * txns_tried / total_txns_to_load);
            if (next_tenth_to_report < percentage_done / 10) {
                LogMessage(VLLog::Level::Info, "Progress loading mempool transactions from file: %d%% (tried %u, %u remaining)\n",
                           percentage_done, txns_tried, total_txns_to_load - txns_tried);
                next_tenth_to_report = percentage_done / 10;
            }
            ++txns_tried;

            CTransactionRef tx;
            int64_t nTime;
            int64_t nFeeDelta;
            file >> SER_WITH_WITNESS(tx);
            file >> nTime;
            file >> nFeeDelta;

            if (opts.use_current_time) {
                nTime = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
            }

            // Applied before the expiry test: a record that expires or fails keeps its delta.
            if (nFeeDelta != 0 && opts.apply_fee_delta_priority) pool.PrioritiseTransaction(tx->GetHash().ToUint256(), nFeeDelta);
            if (nTime > cutoff) {
                std::lock_guard<RecursiveMutex> main_lock{cs_main};
                const auto& accepted = AcceptToMemoryPool(active_chainstate, tx, nTime, /*bypass_limits=*/false, /*test_accept=*/false);
                if (accepted.m_result_type == MempoolAcceptResult::ResultType::VALID) {
                    ++count;
                } else {
                    // Another thread may have added it meanwhile.
                    if (pool.exists(GenTxid::Txid(tx->GetHash().ToUint256()))) {
                        ++already_there;
                    } else {
                        ++failed;
                    }
                }
            } else {
                ++expired;
            }
            if (active_chainstate.m_chainman.m_interrupt) return false;
        }

        std::map<uint256, CAmount> mapDeltas;
        file >> mapDeltas;
        if (opts.apply_fee_delta_priority) {
            for (const auto& [txid, delta] : mapDeltas) pool.PrioritiseTransaction(txid, delta);
        }

        std::set<uint256> unbroadcast_txids;
        file >> unbroadcast_txids;
        if (opts.apply_unbroadcast_set) {
            unbroadcast = static_cast<int64_t>(unbroadcast_txids.size());
            for (const auto& txid : unbroadcast_txids) {
                // The file may name transactions that did not make it back into the pool.
                if (pool.get(txid) != nullptr) pool.AddUnbroadcastTx(txid);
            }
        }
    } catch (const std::exception& e) {
        LogMessage(VLLog::Level::Error, "Failed to deserialize mempool data on file: %s. Continuing anyway.\n", e.what());
        return false;
    }

    LogMessage(VLLog::Level::Info, "Imported mempool transactions from file: %i succeeded, %i failed, %i expired, %i already there, %i waiting for initial broadcast\n",
               count, failed, expired, already_there, unbroadcast);
    return true;
}

bool DumpMempool(const CTxMemPool& pool, const fs::path& dump_path, FopenFn mockable_fopen_function, bool skip_file_commit)
{
    assert(mockable_fopen_function);
    const auto start{std::chrono::steady_clock::now()};

    // A shutdown dump and an RPC dump never interleave on the same temporary file. It guards
    // the file, no data in memory.
    static Mutex dump_mutex;
    std::lock_guard dump_lock{dump_mutex};

    std::map<uint256, CAmount> mapDeltas;
    std::vector<TxMempoolInfo> vinfo;
    std::set<uint256> unbroadcast_txids;
    {
        std::lock_guard<RecursiveMutex> pool_lock{pool.cs};
        mapDeltas = pool.FeeDeltas();
        vinfo = pool.infoAll();
        unbroadcast_txids = pool.GetUnbroadcastTxs();
    }

    const auto mid{std::chrono::steady_clock::now()};

    fs::path temp_path{dump_path};
    temp_path += ".new";
    std::string write_failure; // the file layer's own text, which the log line carries
    const auto write = [&](AutoFile& file) {
        try {
            const uint64_t version{pool.m_opts.persist_v1_dat ? MEMPOOL_DUMP_VERSION_NO_XOR_KEY : MEMPOOL_DUMP_VERSION};
            file << version;

            // The key only keeps the bytes of arbitrary transactions from lying plainly on disk;
            // it is no secret, as it stands in the header. All zeros leave version 1 unchanged.
            std::vector<std::byte> xor_key(8);
            if (version == MEMPOOL_DUMP_VERSION) {
                FastRandomContext{}.fillrand(xor_key);
                file << xor_key;
            }
            file.SetXor(xor_key);

            const uint64_t mempool_transactions_to_write(vinfo.size());
            file << mempool_transactions_to_write;
            LogMessage(VLLog::Level::Info, "Writing %u mempool transactions to file...\n", mempool_transactions_to_write);
            for (const auto& i : vinfo) {
                file << SER_WITH_WITNESS(*i.tx);
                file << int64_t{i.m_time.count()};
                file << int64_t{i.nFeeDelta};
                mapDeltas.erase(i.tx->GetHash().ToUint256());
            }

            file << mapDeltas;

            LogMessage(VLLog::Level::Info, "Writing %d unbroadcast transactions to file.\n", unbroadcast_txids.size());
            file << unbroadcast_txids;
        } catch (const std::exception& e) {
            write_failure = e.what();
            throw;
        }
    };
    // Without a commit nothing is synced, the directory neither; the stream's buffer then
    // reaches the file only at the close, whose failure is a cut file all the same.
    util::ReplaceOptions options;
    options.sync = !skip_file_commit;
    options.open = mockable_fopen_function;
    const auto error = util::ReplaceFile(dump_path, temp_path, write, options);
    if (error) {
        // Nothing could be created: no line, as ever.
        if (error->step == util::ReplaceStep::Open) return false;
        std::string failure;
        switch (error->step) {
        case util::ReplaceStep::Open:
        case util::ReplaceStep::Write: failure = write_failure.empty() ? error->message : write_failure; break;
        case util::ReplaceStep::Sync: failure = "Commit failed"; break;
        case util::ReplaceStep::Close: failure = "Close failed"; break;
        case util::ReplaceStep::Rename: failure = "Rename failed"; break;
        case util::ReplaceStep::SyncDirectory: failure = error->message; break;
        }
        LogMessage(VLLog::Level::Error, "Failed to dump mempool: %s. Continuing anyway.\n", failure);
        return false;
    }
    try {
        const auto last{std::chrono::steady_clock::now()};
        LogMessage(VLLog::Level::Info, "Dumped mempool: %.3fs to copy, %.3fs to dump, %d bytes dumped to file\n",
                   std::chrono::duration<double>(mid - start).count(), std::chrono::duration<double>(last - mid).count(),
                   fs::file_size(dump_path));
    } catch (const std::exception& e) {
        LogMessage(VLLog::Level::Error, "Failed to dump mempool: %s. Continuing anyway.\n", e.what());
        return false;
    }
    return true;
}

bool ShouldPersistMempool(const ArgsManager& argsman)
{
    return argsman.GetBoolArg("-persistmempool", DEFAULT_PERSIST_MEMPOOL);
}

fs::path MempoolPath(const ArgsManager& argsman)
{
    return argsman.GetDataDir(/*net_specific=*/true) / "mempool.dat";
}
} // namespace node

#ifndef VORLENT_POLICY_FEES_H
#define VORLENT_POLICY_FEES_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <uint256.h>
#include <util/fs.h>
#include <validationinterface.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <sync.h>
#include <set>
#include <string>
#include <vector>

class AutoFile;
class FastRandomContext;

/** The time horizons of the estimator; the values are fixed. */
enum class FeeEstimateHorizon {
    Short = 0,
    Medium = 1,
    Long = 2,
};

/** "short", "medium" or "long". */
std::string StringForFeeEstimateHorizon(FeeEstimateHorizon horizon);

/** Why an estimate is what it is. The estimator sets 1 to 4; the wallet the others. */
enum class FeeReason {
    None = 0,
    HalfTarget = 1,
    Target = 2,
    DoubleTarget = 3,
    ConservativeDoubleTarget = 4,
    MempoolMinFee = 5,
    PayTxFeeSet = 6,
    FallbackFee = 7,
    MinimumRequiredFee = 8,
};

/** A range of adjacent fee-rate buckets with its statistics. */
struct FeeBucketRange {
    double startRange = -1;
    double endRange = -1;
    double withinTarget = 0;
    double totalConfirmed = 0;
    double inMempool = 0;
    double leftMempool = 0;
};

/** The detail of one estimate. */
struct EstimationResult {
    FeeBucketRange pass;
    FeeBucketRange fail;
    double decay = 0;
    unsigned int scale = 0;
};

/**
 * Decaying statistics of one time horizon: per fee-rate bucket, how many tracked
 * transactions confirmed within each number of periods, how many left the pool
 * unconfirmed, and exact counts of those still waiting. No lock of its own: the owning
 * estimator's mutex guards every call. It keeps references to the estimator's
 * boundaries and never changes them.
 */
class TxConfirmStats
{
public:
    TxConfirmStats(const std::vector<double>& buckets, const std::map<double, unsigned int>& bucketMap,
                   unsigned int periods, double decay, unsigned int scale);

    /** Slot rows for MaxTrackedConfirms, each of bucketCount counts; existing counts stay. */
    void resizeInMemoryCounters(size_t bucketCount);
    /** Records a transaction entering the pool at best seen height; its bucket. */
    unsigned int TrackNewTx(unsigned int height, double feerate);
    /** blocksToConfirm >= 1 (1: the next block). */
    void RecordConfirmation(int blocksToConfirm, double feerate);
    /** Retires the slot of a newly seen height into the old counts. */
    void ClearBlockSlot(unsigned int height);
    /** One block's decay. */
    void UpdateMovingAverages();
    /** Forgets a tracked transaction; one that left unconfirmed counts as failed in every
     *  full period it waited. */
    void removeTx(unsigned int entryHeight, unsigned int nBestSeenHeight, unsigned int bucketIndex, bool removedForBlock);
    /** The average rate of the lowest bucket range meeting the threshold, -1 for none.
     *  1 <= confTarget <= MaxTrackedConfirms. */
    double EstimateMedianVal(int confTarget, double sufficientTxs, double successThreshold, unsigned int bestHeight,
                             EstimationResult* result) const;
    unsigned int MaxTrackedConfirms() const { return scale * confAvg.size(); }

    void Write(AutoFile& file) const;
    /** Replaces this object's tables with the file's; throws std::runtime_error (with the
     *  reason) or a stream error, leaving the object unusable. */
    void Read(AutoFile& file, int fileVersion, size_t bucketCount);

private:
    const std::vector<double>& buckets;
    const std::map<double, unsigned int>& bucketMap;
    std::vector<double> txCountAvg;
    std::vector<std::vector<double>> confAvg;
    std::vector<std::vector<double>> failAvg;
    std::vector<double> feerateSumAvg;
    double decay;
    unsigned int scale;
    std::vector<std::vector<int>> unconfByBlock;
    std::vector<int> unconfOld;

    unsigned int BucketOf(double feerate) const;
};

/** The detail of a smart estimate. */
struct FeeCalculation {
    EstimationResult estimation;
    FeeReason reason = FeeReason::None;
    int desiredTarget = 0;
    int returnedTarget = 0;
};

/**
 * Learns from the pool and block events which fee rates confirm how fast, and answers
 * fee-rate questions for confirmation targets. Thread-safe: every public call takes the
 * estimator's mutex. It never fails towards its callers: problems are logged and give an
 * empty estimate (rate 0).
 */
class CBlockPolicyEstimator : public CValidationInterface
{
public:
    /** Hours after which a file counts as stale. */
    static constexpr int64_t MAX_FILE_AGE_HOURS = 60;

    /** Builds empty statistics, then loads the file when it is there, fresh enough
     *  (or read_stale_estimates) and sound; otherwise starts empty. */
    CBlockPolicyEstimator(const fs::path& estimation_filepath, bool read_stale_estimates);
    /** Does not write the file: the owner calls Flush before. */
    virtual ~CBlockPolicyEstimator();

    void processTransaction(const NewMempoolTransactionInfo& tx);
    void processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block, unsigned int nBlockHeight);

    /** The rate 0 when there is no answer. */
    CFeeRate estimateRawFee(int confTarget, double successThreshold, FeeEstimateHorizon horizon,
                            EstimationResult* result = nullptr) const;
    /** The rate 0 when there is no answer; feeCalc gets the targets and the winning detail. */
    CFeeRate estimateSmartFee(int confTarget, FeeCalculation* feeCalc, bool conservative) const;
    unsigned int HighestTargetTracked(FeeEstimateHorizon horizon) const;

    /** Writes the file content at the file's position; false after a write error. */
    bool Write(AutoFile& fileout) const;
    /** Installs the file content when all of it checks out; false (nothing changed) otherwise. */
    bool Read(AutoFile& filein);

    /** Counts every tracked transaction out as having left the pool unconfirmed. */
    void FlushUnconfirmed();
    /** Replaces the file with the current statistics; an old file survives a failed write. */
    void FlushFeeEstimates();
    /** FlushUnconfirmed, then FlushFeeEstimates (shutdown). */
    void Flush();

protected:
    void TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t mempool_sequence) override;
    void TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason reason, uint64_t mempool_sequence) override;
    void MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                            unsigned int nBlockHeight) override;

private:
    struct TrackedTxInfo {
        unsigned int entryHeight = 0;
        unsigned int bucketIndex = 0;
    };

    const fs::path estimationFilePath;
    mutable Mutex estimatorMutex;

    unsigned int nBestSeenHeight GUARDED_BY(estimatorMutex) = 0;
    unsigned int firstRecordedHeight GUARDED_BY(estimatorMutex) = 0;
    unsigned int historicalFirst GUARDED_BY(estimatorMutex) = 0;
    unsigned int historicalBest GUARDED_BY(estimatorMutex) = 0;

    std::map<uint256, TrackedTxInfo> mempoolTxMap GUARDED_BY(estimatorMutex);

    std::unique_ptr<TxConfirmStats> mediumStats PT_GUARDED_BY(estimatorMutex);
    std::unique_ptr<TxConfirmStats> shortStats PT_GUARDED_BY(estimatorMutex);
    std::unique_ptr<TxConfirmStats> longStats PT_GUARDED_BY(estimatorMutex);

    unsigned int trackedSinceBlock GUARDED_BY(estimatorMutex) = 0;
    unsigned int untrackedSinceBlock GUARDED_BY(estimatorMutex) = 0;

    std::vector<double> buckets GUARDED_BY(estimatorMutex);
    std::map<double, unsigned int> bucketMap GUARDED_BY(estimatorMutex);

    bool processBlockTx(unsigned int nBlockHeight, const RemovedMempoolTransactionInfo& tx) EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    bool _removeTx(const uint256& hash, bool removedForBlock) EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    double estimateCombinedFee(unsigned int confTarget, double successThreshold, bool checkShorterHorizon,
                               EstimationResult* result) const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    double estimateConservativeFee(unsigned int doubleTarget, EstimationResult* result) const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    unsigned int BlockSpan() const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    unsigned int HistoricalBlockSpan() const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    unsigned int MaxUsableTarget() const EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    /** What one read of the file did. */
    enum class FileRead { Installed, OldFormat, Failed };
    FileRead ReadFile(AutoFile& filein);
    /** False when the file is of an old format and was skipped (nothing installed). */
    bool ReadLocked(AutoFile& filein) EXCLUSIVE_LOCKS_REQUIRED(estimatorMutex);
    void LoadFile(bool read_stale_estimates);
};

/** Blurs the minimum fee rate announced to peers onto a coarse, slightly random grid.
 *  round may be called from any thread. */
class FeeFilterRounder
{
public:
    /** min_incremental_fee is the grid's step base in kel per 1000 virtual bytes; rng is
     *  owned by the caller and must outlive the rounder. */
    FeeFilterRounder(const CFeeRate& min_incremental_fee, FastRandomContext& rng);

    /** The grid point at or above amount (one time in three) or the one below; the largest
     *  point above the grid, 0 for amounts <= 0. */
    CAmount round(CAmount current_min_fee);

private:
    const std::set<double> feeSet;
    Mutex randMutex;
    FastRandomContext& rng GUARDED_BY(randMutex);
};

#endif // VORLENT_POLICY_FEES_H

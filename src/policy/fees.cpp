/*
 * Estimates the fee rate a transaction needs to confirm within a number of blocks, from how long
 * earlier pool transactions waited. Three TxConfirmStats of different memory and reach receive the
 * same events: an arrival is counted as pending in a fee-rate bucket, and later turns into a
 * confirmation or, if it waited long enough, a failure. A new block first ages the averages, then
 * adds its confirmations. Estimates scan the buckets from the highest rate down and combine
 * several targets and horizons. estimatorMutex guards the shared state, and a file carries the
 * averages between runs.
 */
#include <policy/fees.h>

#include <clientversion.h>
#include <logging.h>
#include <random.h>
#include <serialize.h>
#include <streams.h>
#include <util/replace_file.h>
#include <util/serfloat.h>
#include <util/time.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <system_error>

namespace {
// Boundary of the catch-all last bucket. It is finite, as ReadLocked demands of boundaries, yet
// above every rate a CAmount can hold.
constexpr double INF_FEERATE = 1e99;
// Boundaries in kel per 1,000 virtual bytes, each 5% above the last: 1000, 1050, 1102.5 and so on.
// That gives 189 up to 1e7, and 190 buckets with the last one.
constexpr double MIN_BUCKET_FEERATE = 1000;
constexpr double MAX_BUCKET_FEERATE = 1e7;
constexpr double FEE_SPACING = 1.05;

// Periods times scale is the furthest target of a horizon: 12 x 1 = 12, 24 x 2 = 48 and 42 x 24 =
// 1008 blocks.
constexpr unsigned int SHORT_BLOCK_PERIODS = 12;
constexpr unsigned int SHORT_SCALE = 1;
// The decays are applied once per block. A count halves after about 18 blocks at .962, 144 at
// .9952 and 1004 at .99931.
constexpr double SHORT_DECAY = .962;
constexpr unsigned int MED_BLOCK_PERIODS = 24;
constexpr unsigned int MED_SCALE = 2;
constexpr double MED_DECAY = .9952;
constexpr unsigned int LONG_BLOCK_PERIODS = 42;
constexpr unsigned int LONG_SCALE = 24;
constexpr double LONG_DECAY = .99931;

// Shares of transactions that must have confirmed in time, for half the target, the target itself
// and twice the target. The more time is allowed, the higher the share demanded.
constexpr double HALF_SUCCESS_PCT = .6;
constexpr double SUCCESS_PCT = .85;
constexpr double DOUBLE_SUCCESS_PCT = .95;
constexpr double SUFFICIENT_FEETXS = 0.1;
constexpr double SUFFICIENT_TXS_SHORT = 0.5;

constexpr unsigned int OLDEST_ESTIMATE_HISTORY = 6 * 1008;
constexpr unsigned int MAX_CONFIRMS_TRACKED = 1008;

// First word of the file. A lower one marks an old format that is skipped; one above
// CLIENT_VERSION is refused as too new.
constexpr int32_t FILE_VERSION_REQUIRED = 149900;
constexpr unsigned int MAX_FEERATE_BUCKETS = 1000;

constexpr double MAX_FILTER_FEERATE = 1e7;
constexpr double FEE_FILTER_SPACING = 1.1;

// Estimates come from file data; one at or past 2^63 has no CAmount and counts as none.
constexpr double ESTIMATE_LIMIT = 9223372036854775808.0;

CFeeRate EstimateToRate(double estimate)
{
    // The first test catches -1, the value for no answer. The second is a negated comparison so
    // that NaN gives 0 as well; llround has no usable result for either NaN or a value past the
    // limit.
    if (estimate < 0 || !(estimate < ESTIMATE_LIMIT)) return CFeeRate(0);
    return CFeeRate(std::llround(estimate));
}

double FeeRateOf(CAmount fee, int64_t vsize)
{
    // Going through CFeeRate truncates to whole kel: a fee of 1000 for 141 bytes gives 7092.
    // Arrival and confirmation both use this, so an unchanged fee and size fall into the same
    // bucket.
    return static_cast<double>(CFeeRate(fee, static_cast<uint32_t>(vsize)).GetFeePerK());
}

[[noreturn]] void Corrupt(const char* what)
{
    throw std::runtime_error(what);
}

void WriteDouble(AutoFile& file, double value) { ser_writedata64(file, EncodeDouble(value)); }

double ReadFiniteDouble(AutoFile& file)
{
    const double value = DecodeDouble(ser_readdata64(file));
    // Every average is a decayed sum of counts or rates, none of them negative: a negative one
    // is damage (a flipped sign bit) that would otherwise skew every answer unseen.
    if (!std::isfinite(value) || value < 0) Corrupt("Corrupt estimates file. Averages must be finite and not negative");
    return value;
}

void WriteDoubles(AutoFile& file, const std::vector<double>& values)
{
    WriteCompactSize(file, values.size());
    for (const double v : values) WriteDouble(file, v);
}

/** A table row whose announced length is checked before anything is allocated for it. */
std::vector<double> ReadRow(AutoFile& file, size_t expected, const char* mismatch)
{
    if (ReadCompactSize(file) != expected) Corrupt(mismatch);
    std::vector<double> row(expected);
    for (double& v : row) v = ReadFiniteDouble(file);
    return row;
}
} // namespace

std::string StringForFeeEstimateHorizon(FeeEstimateHorizon horizon)
{
    switch (horizon) {
    case FeeEstimateHorizon::Short: return "short";
    case FeeEstimateHorizon::Medium: return "medium";
    case FeeEstimateHorizon::Long: return "long";
    }
    assert(false);
}

TxConfirmStats::TxConfirmStats(const std::vector<double>& defaultBuckets,
                               const std::map<double, unsigned int>& defaultBucketMap,
                               unsigned int maxPeriods, double _decay, unsigned int _scale)
    : buckets(defaultBuckets), bucketMap(defaultBucketMap), decay(_decay), scale(_scale)
{
    assert(_scale != 0 && "_scale must be non-zero");
    confAvg.assign(maxPeriods, std::vector<double>(buckets.size(), 0));
    failAvg.assign(maxPeriods, std::vector<double>(buckets.size(), 0));
    txCountAvg.assign(buckets.size(), 0);
    feerateSumAvg.assign(buckets.size(), 0);
    resizeInMemoryCounters(buckets.size());
}

// Pending counts have one row per recent block height, used as a ring, and unconfOld for whatever
// is older than the ring reaches.
void TxConfirmStats::resizeInMemoryCounters(size_t bucketCount)
{
    unconfByBlock.resize(MaxTrackedConfirms());
    for (auto& row : unconfByBlock) row.resize(bucketCount);
    unconfOld.resize(bucketCount);
}

// A bucket holds the rates above the previous boundary up to and including its own. With the
// built-in list 1000 falls into bucket 0 and 1001 into bucket 1, which ends at 1050.
unsigned int TxConfirmStats::BucketOf(double feerate) const
{
    // A rate above a loaded list's last boundary goes to the last bucket.
    auto it = bucketMap.lower_bound(feerate);
    if (it == bucketMap.end()) it = std::prev(it);
    return it->second;
}

unsigned int TxConfirmStats::TrackNewTx(unsigned int nBlockHeight, double feerate)
{
    const unsigned int bucketindex = BucketOf(feerate);
    // With 12 rows, heights 100 and 112 share row 4, so ClearBlockSlot must empty a row before
    // arrivals of the new height are counted in it.
    const unsigned int blockIndex = nBlockHeight % unconfByBlock.size();
    unconfByBlock[blockIndex][bucketindex]++;
    return bucketindex;
}

void TxConfirmStats::RecordConfirmation(int blocksToConfirm, double feerate)
{
    assert(blocksToConfirm >= 1);
    const unsigned int bucketindex = BucketOf(feerate);
    // Rounded up to whole periods. Row i counts confirmations within i + 1 periods, so a
    // confirmation raises its own row and all later ones: with scale 2, 3 blocks are 2 periods and
    // rows 1 and up grow. One that took longer than the table covers raises no row but still
    // counts in the totals.
    const unsigned int periodsToConfirm = (static_cast<unsigned int>(blocksToConfirm) + scale - 1) / scale;
    for (size_t i = periodsToConfirm; i <= confAvg.size(); i++) {
        confAvg[i - 1][bucketindex]++;
    }
    txCountAvg[bucketindex]++;
    feerateSumAvg[bucketindex] += feerate;
}

void TxConfirmStats::ClearBlockSlot(unsigned int nBlockHeight)
{
    const unsigned int blockIndex = nBlockHeight % unconfByBlock.size();
    for (size_t j = 0; j < buckets.size(); j++) {
        // The row still holds arrivals from one full turn of the ring ago. They are moved, not
        // dropped, because they are still waiting and must keep counting against success.
        unconfOld[j] += unconfByBlock[blockIndex][j];
        unconfByBlock[blockIndex][j] = 0;
    }
}

void TxConfirmStats::UpdateMovingAverages()
{
    assert(confAvg.size() == failAvg.size());
    // Row by row: every block decays them all, and a row is contiguous where a column is not.
    // The factor is read once, so that the stores into a row need not reload it.
    const double factor{decay};
    const auto decay_all = [factor](std::vector<double>& row) {
        for (double& value : row) value *= factor;
    };
    for (unsigned int i = 0; i < confAvg.size(); i++) {
        decay_all(confAvg[i]);
        decay_all(failAvg[i]);
    }
    // Rate sum and count shrink by the same factor, so their quotient, the bucket's average rate,
    // is unchanged by ageing.
    decay_all(feerateSumAvg);
    decay_all(txCountAvg);
}

void TxConfirmStats::removeTx(unsigned int entryHeight, unsigned int nBestSeenHeight, unsigned int bucketindex, bool removedForBlock)
{
    int blocksAgo = 0;
    // An entry height above the best one wraps in unsigned arithmetic and turns negative in the
    // cast, which the next test catches. Before the first block the age counts as 0.
    if (nBestSeenHeight != 0) blocksAgo = static_cast<int>(nBestSeenHeight - entryHeight);
    if (blocksAgo < 0) {
        LogCategoryMessage(VLLog::ESTIMATEFEE, VLLog::Level::Debug, "Blockpolicy error, blocks ago is negative for mempool tx\n");
        return;
    }
    // By this age ClearBlockSlot has moved the count: with 12 rows, an arrival at height 100 goes
    // to unconfOld when block 112 comes, exactly when blocksAgo reaches 12.
    if (blocksAgo >= static_cast<int>(unconfByBlock.size())) {
        if (unconfOld[bucketindex] > 0) {
            unconfOld[bucketindex]--;
        } else {
            LogCategoryMessage(VLLog::ESTIMATEFEE, VLLog::Level::Debug,
                               "Blockpolicy error, mempool tx removed from >25 blocks,bucketIndex=%u already\n", bucketindex);
        }
    } else {
        const unsigned int blockIndex = entryHeight % unconfByBlock.size();
        if (unconfByBlock[blockIndex][bucketindex] > 0) {
            unconfByBlock[blockIndex][bucketindex]--;
        } else {
            LogCategoryMessage(VLLog::ESTIMATEFEE, VLLog::Level::Debug,
                               "Blockpolicy error, mempool tx removed from blockIndex=%u,bucketIndex=%u already\n", blockIndex, bucketindex);
        }
    }
    // Leaving without a block is a failure for the targets already outlived, and no evidence
    // before one full period. With scale 2, leaving after 5 blocks gives 5 / 2 = 2 periods and
    // raises rows 0 and 1.
    if (!removedForBlock && static_cast<unsigned int>(blocksAgo) >= scale) {
        const unsigned int periodsAgo = static_cast<unsigned int>(blocksAgo) / scale;
        for (size_t i = 0; i < periodsAgo && i < failAvg.size(); i++) {
            failAvg[i][bucketindex]++;
        }
    }
}

// Merges buckets from the highest rate down until a range holds enough transactions to judge, and
// keeps the lowest range that reached the success share. The answer is the average rate of the
// bucket holding that range's median transaction, or -1. confTarget must lie between 1 and
// MaxTrackedConfirms: it selects a table row unchecked here, so callers test it.
double TxConfirmStats::EstimateMedianVal(int confTarget, double sufficientTxVal, double successBreakPoint,
                                         unsigned int nBlockHeight, EstimationResult* result) const
{
    double nConf = 0;
    double totalNum = 0;
    int extraNum = 0;
    double failNum = 0;
    // Rounded up like the recording side: with scale 24, target 25 reads period 2, which covers
    // confirmations within 48 blocks.
    const unsigned int periodTarget = (static_cast<unsigned int>(confTarget) + scale - 1) / scale;
    const unsigned int maxbucketindex = buckets.size() - 1;
    const unsigned int slots = unconfByBlock.size();
    const unsigned int maxConfirms = MaxTrackedConfirms();

    unsigned int curNearBucket = maxbucketindex;
    unsigned int bestNearBucket = maxbucketindex;
    unsigned int curFarBucket = maxbucketindex;
    unsigned int bestFarBucket = maxbucketindex;

    bool foundAnswer = false;
    bool passing = true;
    bool newBucketRange = true;
    // Counts since the last check, while totalNum covers the whole range since the last success.
    double partialNum = 0;
    FeeBucketRange passBucket;
    FeeBucketRange failBucket;

    const auto set_range = [&](FeeBucketRange& range, unsigned int a, unsigned int b) {
        const unsigned int lo = std::min(a, b);
        const unsigned int hi = std::max(a, b);
        range.startRange = lo > 0 ? buckets[lo - 1] : 0;
        range.endRange = buckets[hi];
        range.withinTarget = nConf;
        range.totalConfirmed = totalNum;
        range.inMempool = extraNum;
        range.leftMempool = failNum;
    };

    for (int bucket = static_cast<int>(maxbucketindex); bucket >= 0; --bucket) {
        if (newBucketRange) {
            curNearBucket = bucket;
            newBucketRange = false;
        }
        curFarBucket = bucket;
        nConf += confAvg[periodTarget - 1][bucket];
        partialNum += txCountAvg[bucket];
        totalNum += txCountAvg[bucket];
        failNum += failAvg[periodTarget - 1][bucket];
        // Transactions that have already waited confTarget blocks or more count against success;
        // younger ones may still make it and are left out. At height 200 with target 3 and 12
        // rows, this adds arrivals from heights 197 down to 189, and unconfOld adds the older
        // ones.
        for (unsigned int confct = confTarget; confct < maxConfirms; confct++) {
            extraNum += unconfByBlock[(nBlockHeight - confct) % slots][bucket];
        }
        extraNum += unconfOld[bucket];
        // A steady n transactions per block add up to n / (1 - decay) in a decayed sum. The medium
        // horizon therefore needs 0.1 / 0.0048, about 20.8, and the short one 0.5 / 0.038, about
        // 13.2.
        if (partialNum < sufficientTxVal / (1 - decay)) continue;
        partialNum = 0;
        // The check above ensures that totalNum is positive. For example, 17 in time out of 18
        // confirmed, 1 failed and 1 still waiting is 17 / 20 = 0.85, which just passes at .85.
        const double curPct = nConf / (totalNum + failNum + extraNum);
        if (curPct < successBreakPoint) {
            // The first failure after a success is the one reported. The range is not closed, so
            // lower buckets keep joining it and may still lift it over the threshold.
            if (passing) {
                set_range(failBucket, curNearBucket, curFarBucket);
                passing = false;
            }
            continue;
        }
        // Failures above a passing range no longer matter; what remains at the end describes the
        // buckets below the answer.
        failBucket = FeeBucketRange();
        foundAnswer = true;
        passing = true;
        passBucket.withinTarget = nConf;
        passBucket.totalConfirmed = totalNum;
        passBucket.inMempool = extraNum;
        passBucket.leftMempool = failNum;
        nConf = 0;
        totalNum = 0;
        failNum = 0;
        extraNum = 0;
        bestNearBucket = curNearBucket;
        bestFarBucket = curFarBucket;
        newBucketRange = true;
    }

    double median = -1;
    double txSum = 0;
    const unsigned int minBucket = std::min(bestNearBucket, bestFarBucket);
    const unsigned int maxBucket = std::max(bestNearBucket, bestFarBucket);
    for (unsigned int j = minBucket; j <= maxBucket; j++) txSum += txCountAvg[j];
    if (foundAnswer && txSum != 0) {
        txSum = txSum / 2;
        // Walks up to the bucket where half the count is reached. With counts 4, 10 and 6 the half
        // is 10; the first bucket leaves 6, and the second holds 10 and is chosen. txSum stays
        // above 0, so the chosen bucket has a count to divide by.
        for (unsigned int j = minBucket; j <= maxBucket; j++) {
            if (txCountAvg[j] < txSum) {
                txSum -= txCountAvg[j];
            } else {
                median = feerateSumAvg[j] / txCountAvg[j];
                break;
            }
        }
        passBucket.startRange = minBucket ? buckets[minBucket - 1] : 0;
        passBucket.endRange = buckets[maxBucket];
    }

    // The scan ended in a range too thin to be judged; it is reported as the failing one.
    if (passing && !newBucketRange) set_range(failBucket, curNearBucket, curFarBucket);

    const auto pct = [](const FeeBucketRange& r) -> float {
        const double total = r.totalConfirmed + r.inMempool + r.leftMempool;
        return total != 0 ? 100 * r.withinTarget / total : 0;
    };
    LogCategoryMessage(VLLog::ESTIMATEFEE, VLLog::Level::Debug,
                       "FeeEst: %d > %.0f%% decay %.5f: feerate: %g from (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out) "
                       "Fail: (%g - %g) %.2f%% %.1f/(%.1f %d mem %.1f out)\n",
                       confTarget, 100.0 * successBreakPoint, decay, median, passBucket.startRange, passBucket.endRange,
                       pct(passBucket), passBucket.withinTarget, passBucket.totalConfirmed, passBucket.inMempool,
                       passBucket.leftMempool, failBucket.startRange, failBucket.endRange, pct(failBucket),
                       failBucket.withinTarget, failBucket.totalConfirmed, failBucket.inMempool, failBucket.leftMempool);

    if (result) {
        result->pass = passBucket;
        result->fail = failBucket;
        result->decay = decay;
        result->scale = scale;
    }
    return median;
}

// Read expects exactly this order. Pending counts are not stored, which is why Flush turns them
// into failures first.
void TxConfirmStats::Write(AutoFile& fileout) const
{
    WriteDouble(fileout, decay);
    ser_writedata32(fileout, scale);
    WriteDoubles(fileout, feerateSumAvg);
    WriteDoubles(fileout, txCountAvg);
    WriteCompactSize(fileout, confAvg.size());
    for (const auto& row : confAvg) WriteDoubles(fileout, row);
    WriteCompactSize(fileout, failAvg.size());
    for (const auto& row : failAvg) WriteDoubles(fileout, row);
}

// Overwrites the object as it goes, so an exception leaves it half filled. ReadLocked therefore
// reads into new objects and installs them once all three are complete.
void TxConfirmStats::Read(AutoFile& filein, int /*nFileVersion*/, size_t numBuckets)
{
    // Every count is checked at its compact size, before anything is allocated for it, so
    // a small hostile file cannot make large tables.
    decay = DecodeDouble(ser_readdata64(filein));
    if (!(decay > 0 && decay < 1)) Corrupt("Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)");
    scale = ser_readdata32(filein);
    if (scale == 0) Corrupt("Corrupt estimates file. Scale must be non-zero");
    feerateSumAvg = ReadRow(filein, numBuckets, "Corrupt estimates file. Mismatch in feerate average bucket count");
    txCountAvg = ReadRow(filein, numBuckets, "Corrupt estimates file. Mismatch in tx count bucket count");

    const uint64_t maxPeriods = ReadCompactSize(filein);
    const uint64_t maxConfirms = uint64_t{scale} * maxPeriods;
    if (maxConfirms <= 0 || maxConfirms > MAX_CONFIRMS_TRACKED) {
        Corrupt("Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms");
    }
    confAvg.clear();
    confAvg.reserve(maxPeriods);
    for (uint64_t i = 0; i < maxPeriods; i++) {
        confAvg.push_back(ReadRow(filein, numBuckets, "Corrupt estimates file. Mismatch in feerate conf average bucket count"));
    }
    if (ReadCompactSize(filein) != maxPeriods) Corrupt("Corrupt estimates file. Mismatch in confirms tracked for failures");
    failAvg.clear();
    failAvg.reserve(maxPeriods);
    for (uint64_t i = 0; i < maxPeriods; i++) {
        failAvg.push_back(ReadRow(filein, numBuckets, "Corrupt estimates file. Mismatch in one of failure average bucket counts"));
    }

    // The file may bring another number of periods or buckets than the constructor got, so the
    // pending counters have to be sized again.
    resizeInMemoryCounters(numBuckets);
    LogCategoryMessage(VLLog::ESTIMATEFEE, VLLog::Level::Debug, "Reading estimates: %u buckets counting confirms up to %u blocks\n",
                       numBuckets, maxConfirms);
}

CBlockPolicyEstimator::CBlockPolicyEstimator(const fs::path& estimation_filepath, bool read_stale_estimates)
    : estimationFilePath{estimation_filepath}
{
    static_assert(MIN_BUCKET_FEERATE > 0, "Min feerate must be nonzero");
    size_t bucketIndex = 0;
    for (double bucketBoundary = MIN_BUCKET_FEERATE; bucketBoundary <= MAX_BUCKET_FEERATE; bucketBoundary *= FEE_SPACING, bucketIndex++) {
        buckets.push_back(bucketBoundary);
        bucketMap[bucketBoundary] = bucketIndex;
    }
    buckets.push_back(INF_FEERATE);
    bucketMap[INF_FEERATE] = bucketIndex;
    assert(bucketMap.size() == buckets.size());

    mediumStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, MED_BLOCK_PERIODS, MED_DECAY, MED_SCALE);
    shortStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, SHORT_BLOCK_PERIODS, SHORT_DECAY, SHORT_SCALE);
    longStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, LONG_BLOCK_PERIODS, LONG_DECAY, LONG_SCALE);

    // Comes last because a missing, stale or unreadable file leaves the empty tables built above
    // in use.
    LoadFile(read_stale_estimates);
}

CBlockPolicyEstimator::~CBlockPolicyEstimator() = default;

void CBlockPolicyEstimator::LoadFile(bool read_stale_estimates)
{
    AutoFile est_file{fsbridge::fopen(estimationFilePath, "rb")};
    if (est_file.IsNull()) {
        LogMessage(VLLog::Level::Info, "%s is not found. Continue anyway.\n", fs::PathToString(estimationFilePath));
        return;
    }
    // A file time that cannot be read makes the file stale: its age is unknown.
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(estimationFilePath, ec);
    bool stale = false;
    if (ec) {
        LogMessage(VLLog::Level::Info, "Fee estimation file %s has no readable time (%s); it counts as too old.\n",
                   fs::PathToString(estimationFilePath), ec.message());
        stale = true;
    } else {
        // Whole hours, rounded down: a file less than an hour past the limit still counts as
        // fresh.
        const auto age = std::chrono::duration_cast<std::chrono::hours>(std::filesystem::file_time_type::clock::now() - written);
        if (age.count() > MAX_FILE_AGE_HOURS) {
            stale = true;
            if (!read_stale_estimates) {
                LogMessage(VLLog::Level::Info,
                           "Fee estimation file %s too old (age=%lld > %lld hours) and will not be used to avoid serving stale estimates.\n",
                           fs::PathToString(estimationFilePath), static_cast<long long>(age.count()),
                           static_cast<long long>(MAX_FILE_AGE_HOURS));
            }
        }
    }
    if (stale && !read_stale_estimates) return;
    switch (ReadFile(est_file)) {
    case FileRead::Installed: break;
    case FileRead::OldFormat:
        // The format line does not name the file; a random first word lands here too.
        LogMessage(VLLog::Level::Info, "Fee estimates in %s are of an unknown old format and are not used. Continue anyway.\n",
                   fs::PathToString(estimationFilePath));
        break;
    case FileRead::Failed:
        LogMessage(VLLog::Level::Error, "Failed to read fee estimates from %s. Continue anyway.\n", fs::PathToString(estimationFilePath));
        break;
    }
}

void CBlockPolicyEstimator::TransactionAddedToMempool(const NewMempoolTransactionInfo& tx, uint64_t /*mempool_sequence*/)
{
    processTransaction(tx);
}

void CBlockPolicyEstimator::TransactionRemovedFromMempool(const CTransactionRef& tx, MemPoolRemovalReason /*reason*/,
                                                          uint64_t /*mempool_sequence*/)
{
    std::lock_guard lock{estimatorMutex};
    // Whatever the reason for the removal, it counts as leaving unconfirmed.
    _removeTx(tx->GetHash().ToUint256(), false);
}

void CBlockPolicyEstimator::MempoolTransactionsRemovedForBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                                               unsigned int nBlockHeight)
{
    processBlock(txs_removed_for_block, nBlockHeight);
}

// Returns false for a transaction that was not tracked and changes nothing then; processBlockTx
// relies on this to skip those.
bool CBlockPolicyEstimator::_removeTx(const uint256& hash, bool removedForBlock)
{
    AssertLockHeld(estimatorMutex);
    const auto pos = mempoolTxMap.find(hash);
    if (pos == mempoolTxMap.end()) return false;
    const TrackedTxInfo info = pos->second;
    mediumStats->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, removedForBlock);
    shortStats->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, removedForBlock);
    longStats->removeTx(info.entryHeight, nBestSeenHeight, info.bucketIndex, removedForBlock);
    mempoolTxMap.erase(pos);
    return true;
}

void CBlockPolicyEstimator::processTransaction(const NewMempoolTransactionInfo& tx)
{
    std::lock_guard lock{estimatorMutex};
    const unsigned int txHeight = tx.txHeight;
    const uint256& hash = tx.m_tx->GetHash().ToUint256();
    if (mempoolTxMap.count(hash)) {
        LogCategoryMessage(VLLog::ESTIMATEFEE, VLLog::Level::Debug, "Blockpolicy error mempool tx %s already being tracked\n",
                           hash.ToString());
        return;
    }
    // An arrival at another height than the best one seen here would give a misleading waiting
    // time, and its ring row may stand for a different height.
    if (txHeight != nBestSeenHeight) return;
    // The fee rate of such a transaction need not explain when it confirms; one with parents in
    // the pool, for instance, also waits for them.
    if (tx.m_mempool_limit_bypassed || tx.m_submitted_in_package || !tx.m_chainstate_is_current || !tx.m_has_no_mempool_parents) {
        untrackedSinceBlock++;
        return;
    }
    trackedSinceBlock++;
    const double feeRate = FeeRateOf(tx.m_fee, tx.m_virtual_transaction_size);
    TrackedTxInfo& info = mempoolTxMap[hash];
    info.entryHeight = txHeight;
    const unsigned int bucketIndex = mediumStats->TrackNewTx(txHeight, feeRate);
    info.bucketIndex = bucketIndex;
    const unsigned int bucketIndex2 = shortStats->TrackNewTx(txHeight, feeRate);
    assert(bucketIndex == bucketIndex2);
    const unsigned int bucketIndex3 = longStats->TrackNewTx(txHeight, feeRate);
    assert(bucketIndex == bucketIndex3);
}

bool CBlockPolicyEstimator::processBlockTx(unsigned int nBlockHeight, const RemovedMempoolTransactionInfo& tx)
{
    AssertLockHeld(estimatorMutex);
    // Passing true lowers the pending counts without recording a failure. This runs before the
    // height test so that the entry is gone even if the confirmation is not counted.
    if (!_removeTx(tx.m_tx->GetHash().ToUint256(), true)) return false;
    // Entered at height 100 and mined in block 101 gives 1. A result below 1 would trip the
    // assertion in RecordConfirmation.
    const int blocksToConfirm = static_cast<int>(nBlockHeight - tx.m_height);
    if (blocksToConfirm <= 0) {
        LogCategoryMessage(VLLog::ESTIMATEFEE, VLLog::Level::Debug, "Blockpolicy error Transaction had negative blocksToConfirm\n");
        return false;
    }
    const double feeRate = FeeRateOf(tx.m_fee, tx.m_vsize);
    mediumStats->RecordConfirmation(blocksToConfirm, feeRate);
    shortStats->RecordConfirmation(blocksToConfirm, feeRate);
    longStats->RecordConfirmation(blocksToConfirm, feeRate);
    return true;
}

void CBlockPolicyEstimator::processBlock(const std::vector<RemovedMempoolTransactionInfo>& txs_removed_for_block,
                                         unsigned int nBlockHeight)
{
    std::lock_guard lock{estimatorMutex};
    // The averages age at most once per height, so a block replacing another at a height already
    // seen is ignored whole.
    if (nBlockHeight <= nBestSeenHeight) return;
    // Set before the removals below, which measure a transaction's age against it.
    nBestSeenHeight = nBlockHeight;

    mediumStats->ClearBlockSlot(nBlockHeight);
    shortStats->ClearBlockSlot(nBlockHeight);
    longStats->ClearBlockSlot(nBlockHeight);
    // Ageing comes before this block's confirmations are added, so they enter at full weight.
    mediumStats->UpdateMovingAverages();
    shortStats->UpdateMovingAverages();
    longStats->UpdateMovingAverages();

    unsigned int countedTxs = 0;
    for (const auto& tx : txs_removed_for_block) {
        if (processBlockTx(nBlockHeight, tx)) countedTxs++;
    }
    if (firstRecordedHeight == 0 && countedTxs > 0) {
        firstRecordedHeight = nBestSeenHeight;
        LogCategoryMessage(VLLog::ESTIMATEFEE, VLLog::Level::Debug, "Blockpolicy first recorded height %u\n", firstRecordedHeight);
    }
    LogCategoryMessage(VLLog::ESTIMATEFEE, VLLog::Level::Debug,
                       "Blockpolicy estimates updated by %u of %u block txs, since last block %u of %u tracked, mempool map size %u, "
                       "max target %u from %s\n",
                       countedTxs, txs_removed_for_block.size(), trackedSinceBlock, trackedSinceBlock + untrackedSinceBlock,
                       mempoolTxMap.size(), MaxUsableTarget(), HistoricalBlockSpan() > BlockSpan() ? "historical" : "current");
    trackedSinceBlock = 0;
    untrackedSinceBlock = 0;
}

CFeeRate CBlockPolicyEstimator::estimateRawFee(int confTarget, double successThreshold, FeeEstimateHorizon horizon,
                                               EstimationResult* result) const
{
    TxConfirmStats* stats = nullptr;
    double sufficientTxs = SUFFICIENT_FEETXS;
    switch (horizon) {
    case FeeEstimateHorizon::Short:
        stats = shortStats.get();
        sufficientTxs = SUFFICIENT_TXS_SHORT;
        break;
    case FeeEstimateHorizon::Medium: stats = mediumStats.get(); break;
    case FeeEstimateHorizon::Long: stats = longStats.get(); break;
    }
    assert(stats);

    std::lock_guard lock{estimatorMutex};
    // A rate of 0 stands for no estimate; result is left untouched on these early returns.
    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > stats->MaxTrackedConfirms()) return CFeeRate(0);
    if (successThreshold > 1) return CFeeRate(0);
    const double median = stats->EstimateMedianVal(confTarget, sufficientTxs, successThreshold, nBestSeenHeight, result);
    return EstimateToRate(median);
}

unsigned int CBlockPolicyEstimator::HighestTargetTracked(FeeEstimateHorizon horizon) const
{
    std::lock_guard lock{estimatorMutex};
    switch (horizon) {
    case FeeEstimateHorizon::Short: return shortStats->MaxTrackedConfirms();
    case FeeEstimateHorizon::Medium: return mediumStats->MaxTrackedConfirms();
    case FeeEstimateHorizon::Long: return longStats->MaxTrackedConfirms();
    }
    assert(false);
}

unsigned int CBlockPolicyEstimator::BlockSpan() const
{
    if (firstRecordedHeight == 0) return 0;
    assert(nBestSeenHeight >= firstRecordedHeight);
    return nBestSeenHeight - firstRecordedHeight;
}

unsigned int CBlockPolicyEstimator::HistoricalBlockSpan() const
{
    if (historicalFirst == 0) return 0;
    assert(historicalBest >= historicalFirst);
    // The difference cannot wrap: ReadLocked accepts no historicalBest above the file's best
    // height, and nBestSeenHeight only grows in processBlock.
    if (nBestSeenHeight - historicalBest > OLDEST_ESTIMATE_HISTORY) return 0;
    return historicalBest - historicalFirst;
}

unsigned int CBlockPolicyEstimator::MaxUsableTarget() const
{
    // A target counts as usable only with twice as many blocks of history: 300 recorded blocks
    // allow targets up to 150.
    return std::min(longStats->MaxTrackedConfirms(), std::max(BlockSpan(), HistoricalBlockSpan()) / 2);
}

// Asks the shortest horizon that reaches confTarget and gives -1 when none does. The caller holds
// estimatorMutex.
double CBlockPolicyEstimator::estimateCombinedFee(unsigned int confTarget, double successThreshold, bool checkShorterHorizon,
                                                  EstimationResult* result) const
{
    double estimate = -1;
    if (confTarget >= 1 && confTarget <= longStats->MaxTrackedConfirms()) {
        if (confTarget <= shortStats->MaxTrackedConfirms()) {
            estimate = shortStats->EstimateMedianVal(confTarget, SUFFICIENT_TXS_SHORT, successThreshold, nBestSeenHeight, result);
        } else if (confTarget <= mediumStats->MaxTrackedConfirms()) {
            estimate = mediumStats->EstimateMedianVal(confTarget, SUFFICIENT_FEETXS, successThreshold, nBestSeenHeight, result);
        } else {
            estimate = longStats->EstimateMedianVal(confTarget, SUFFICIENT_FEETXS, successThreshold, nBestSeenHeight, result);
        }
        // A rate that confirms within a shorter horizon's furthest target also does so within a
        // longer one, so the lower estimate wins. For target 100, 5000 from the long horizon gives
        // way to 4000 from the medium one at 48 blocks.
        if (checkShorterHorizon) {
            EstimationResult tempResult;
            if (confTarget > mediumStats->MaxTrackedConfirms()) {
                const double medMax = mediumStats->EstimateMedianVal(mediumStats->MaxTrackedConfirms(), SUFFICIENT_FEETXS,
                                                                     successThreshold, nBestSeenHeight, &tempResult);
                if (medMax > 0 && (estimate == -1 || medMax < estimate)) {
                    estimate = medMax;
                    if (result) *result = tempResult;
                }
            }
            if (confTarget > shortStats->MaxTrackedConfirms()) {
                const double shortMax = shortStats->EstimateMedianVal(shortStats->MaxTrackedConfirms(), SUFFICIENT_TXS_SHORT,
                                                                      successThreshold, nBestSeenHeight, &tempResult);
                if (shortMax > 0 && (estimate == -1 || shortMax < estimate)) {
                    estimate = shortMax;
                    if (result) *result = tempResult;
                }
            }
        }
    }
    return estimate;
}

// Takes the higher answer of the longer horizons at the strictest share, so a brief dip in rates
// does not pull it down. With the built-in shapes a doubleTarget of 10 asks medium and long, 30
// asks long alone, and 60 gives -1. The caller holds estimatorMutex.
double CBlockPolicyEstimator::estimateConservativeFee(unsigned int doubleTarget, EstimationResult* result) const
{
    double estimate = -1;
    EstimationResult tempResult;
    // The gates compare with the next shorter horizon, which with the built-in shapes tracks
    // fewer confirmations; a loaded file may shape the horizons otherwise, so the horizon
    // asked must also track the target itself.
    if (doubleTarget <= shortStats->MaxTrackedConfirms() && doubleTarget <= mediumStats->MaxTrackedConfirms()) {
        estimate = mediumStats->EstimateMedianVal(doubleTarget, SUFFICIENT_FEETXS, DOUBLE_SUCCESS_PCT, nBestSeenHeight, result);
    }
    if (doubleTarget <= mediumStats->MaxTrackedConfirms() && doubleTarget <= longStats->MaxTrackedConfirms()) {
        const double longEstimate =
            longStats->EstimateMedianVal(doubleTarget, SUFFICIENT_FEETXS, DOUBLE_SUCCESS_PCT, nBestSeenHeight, &tempResult);
        if (longEstimate > estimate) {
            estimate = longEstimate;
            if (result) *result = tempResult;
        }
    }
    return estimate;
}

// Answers with the highest of three estimates, so that a longer target with a stricter share can
// raise a shorter one's result. Target 6 asks for 3 blocks at 60%, 6 at 85% and 12 at 95%. A
// conservative call also consults the longer horizons, as does one where all three gave nothing.
CFeeRate CBlockPolicyEstimator::estimateSmartFee(int confTarget, FeeCalculation* feeCalc, bool conservative) const
{
    std::lock_guard lock{estimatorMutex};
    if (feeCalc) {
        feeCalc->desiredTarget = confTarget;
        feeCalc->returnedTarget = confTarget;
    }
    if (confTarget <= 0 || static_cast<unsigned int>(confTarget) > longStats->MaxTrackedConfirms()) return CFeeRate(0);
    // Target 1 is answered as 2, whose half is still a valid target.
    if (confTarget == 1) confTarget = 2;
    const unsigned int maxUsableEstimate = MaxUsableTarget();
    if (static_cast<unsigned int>(confTarget) > maxUsableEstimate) confTarget = maxUsableEstimate;
    if (feeCalc) feeCalc->returnedTarget = confTarget;
    // With fewer than 4 blocks of history the usable limit is 0 or 1 and there is no answer;
    // returnedTarget already shows that limit.
    if (confTarget <= 1) return CFeeRate(0);

    EstimationResult tempResult;
    double median = -1;
    const double halfEst = estimateCombinedFee(confTarget / 2, HALF_SUCCESS_PCT, true, &tempResult);
    if (feeCalc) {
        feeCalc->estimation = tempResult;
        feeCalc->reason = FeeReason::HalfTarget;
    }
    median = halfEst;
    const double actualEst = estimateCombinedFee(confTarget, SUCCESS_PCT, true, &tempResult);
    if (actualEst > median) {
        median = actualEst;
        if (feeCalc) {
            feeCalc->estimation = tempResult;
            feeCalc->reason = FeeReason::Target;
        }
    }
    // Twice the target may lie beyond the longest horizon; the result is then -1 and the higher
    // earlier estimate stands. The conservative mode skips the shorter horizons here, which could
    // only lower an existing estimate.
    const double doubleEst = estimateCombinedFee(2 * confTarget, DOUBLE_SUCCESS_PCT, !conservative, &tempResult);
    if (doubleEst > median) {
        median = doubleEst;
        if (feeCalc) {
            feeCalc->estimation = tempResult;
            feeCalc->reason = FeeReason::DoubleTarget;
        }
    }
    if (conservative || median == -1) {
        const double consEst = estimateConservativeFee(2 * confTarget, &tempResult);
        if (consEst > median) {
            median = consEst;
            if (feeCalc) {
                feeCalc->estimation = tempResult;
                feeCalc->reason = FeeReason::ConservativeDoubleTarget;
            }
        }
    }
    return EstimateToRate(median);
}

bool CBlockPolicyEstimator::Write(AutoFile& fileout) const
{
    try {
        std::lock_guard lock{estimatorMutex};
        ser_writedata32(fileout, static_cast<uint32_t>(FILE_VERSION_REQUIRED));
        ser_writedata32(fileout, static_cast<uint32_t>(CLIENT_VERSION));
        ser_writedata32(fileout, nBestSeenHeight);
        // The loaded history is kept until this run has seen more than half as much: against 1008
        // historical blocks it takes 505 new ones.
        if (BlockSpan() > HistoricalBlockSpan() / 2) {
            ser_writedata32(fileout, firstRecordedHeight);
            ser_writedata32(fileout, nBestSeenHeight);
        } else {
            ser_writedata32(fileout, historicalFirst);
            ser_writedata32(fileout, historicalBest);
        }
        WriteDoubles(fileout, buckets);
        mediumStats->Write(fileout);
        shortStats->Write(fileout);
        longStats->Write(fileout);
    } catch (const std::exception&) {
        LogMessage(VLLog::Level::Warning, "CBlockPolicyEstimator::Write(): unable to write policy estimator data (non-fatal)\n");
        return false;
    }
    return true;
}

// An old format also returns true although nothing was installed.
bool CBlockPolicyEstimator::Read(AutoFile& filein) { return ReadFile(filein) != FileRead::Failed; }

CBlockPolicyEstimator::FileRead CBlockPolicyEstimator::ReadFile(AutoFile& filein)
{
    try {
        std::lock_guard lock{estimatorMutex};
        return ReadLocked(filein) ? FileRead::Installed : FileRead::OldFormat;
    } catch (const std::exception& e) {
        LogMessage(VLLog::Level::Warning, "CBlockPolicyEstimator::Read(): unable to read policy estimator data (non-fatal): %s\n", e.what());
        return FileRead::Failed;
    }
}

// Members are replaced only after the last table has been read, so an exception while parsing
// leaves the current estimates in force.
bool CBlockPolicyEstimator::ReadLocked(AutoFile& filein)
{
    AssertLockHeld(estimatorMutex);
    const int nVersionRequired = static_cast<int32_t>(ser_readdata32(filein));
    const int nVersionThatWrote = static_cast<int32_t>(ser_readdata32(filein));
    if (nVersionRequired > CLIENT_VERSION) {
        throw std::runtime_error(strprintf("up-version (%d) fee estimate file", nVersionRequired));
    }
    const unsigned int nFileBestSeenHeight = ser_readdata32(filein);
    if (nVersionRequired < FILE_VERSION_REQUIRED) {
        LogMessage(VLLog::Level::Info, "%s: incompatible old fee estimation data (non-fatal). Version: %d\n", "Read", nVersionRequired);
        return false;
    }
    const unsigned int nFileHistoricalFirst = ser_readdata32(filein);
    const unsigned int nFileHistoricalBest = ser_readdata32(filein);
    // HistoricalBlockSpan subtracts these unsigned heights and depends on this order.
    if (nFileHistoricalFirst > nFileHistoricalBest || nFileHistoricalBest > nFileBestSeenHeight) {
        Corrupt("Corrupt estimates file. Historical block range for estimates is invalid");
    }

    // The boundaries become ordered-map keys: they must be finite and never descend
    // (equal neighbours are allowed; the later index wins in the map).
    const uint64_t numBuckets = ReadCompactSize(filein);
    if (numBuckets <= 1 || numBuckets > MAX_FEERATE_BUCKETS) {
        Corrupt("Corrupt estimates file. Must have between 2 and 1000 feerate buckets");
    }
    std::vector<double> fileBuckets(numBuckets);
    for (double& b : fileBuckets) b = DecodeDouble(ser_readdata64(filein));
    for (size_t i = 0; i < fileBuckets.size(); i++) {
        if (!std::isfinite(fileBuckets[i]) || (i > 0 && fileBuckets[i] < fileBuckets[i - 1])) {
            Corrupt("Corrupt estimates file. Feerate bucket boundaries must be finite and ascending");
        }
    }

    // The file's tables replace every table of these whole, so they start without periods:
    // a file refused early then costs no tables of the built-in size.
    auto fileMediumStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, 0, MED_DECAY, MED_SCALE);
    auto fileShortStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, 0, SHORT_DECAY, SHORT_SCALE);
    auto fileLongStats = std::make_unique<TxConfirmStats>(buckets, bucketMap, 0, LONG_DECAY, LONG_SCALE);
    fileMediumStats->Read(filein, nVersionThatWrote, numBuckets);
    fileShortStats->Read(filein, nVersionThatWrote, numBuckets);
    fileLongStats->Read(filein, nVersionThatWrote, numBuckets);

    // Bucket list, map and tables have to change together under the lock, since bucket indexes are
    // valid only for the list they were made with.
    buckets = std::move(fileBuckets);
    bucketMap.clear();
    for (unsigned int i = 0; i < buckets.size(); i++) bucketMap[buckets[i]] = i;
    mediumStats = std::move(fileMediumStats);
    shortStats = std::move(fileShortStats);
    longStats = std::move(fileLongStats);
    nBestSeenHeight = nFileBestSeenHeight;
    historicalFirst = nFileHistoricalFirst;
    historicalBest = nFileHistoricalBest;
    return true;
}

void CBlockPolicyEstimator::FlushUnconfirmed()
{
    const auto startclear = std::chrono::steady_clock::now();
    std::lock_guard lock{estimatorMutex};
    const size_t num_entries = mempoolTxMap.size();
    // Starts from begin() each time because _removeTx erases the entry.
    while (!mempoolTxMap.empty()) {
        _removeTx(mempoolTxMap.begin()->first, false);
    }
    const auto endclear = std::chrono::steady_clock::now();
    LogCategoryMessage(VLLog::ESTIMATEFEE, VLLog::Level::Debug, "Recorded %u unconfirmed txs from mempool in %.3fs\n", num_entries,
                       std::chrono::duration<double>(endclear - startclear).count());
}

void CBlockPolicyEstimator::FlushFeeEstimates()
{
    // The file is replaced whole: a crash or a full disk during the write leaves the old
    // file, never a cut one that the next start would refuse. Whatever else sits on the
    // temporary name stays, as the replace removes only a file it made.
    fs::path tmp = estimationFilePath;
    tmp += ".new";
    const auto error = util::ReplaceFile(estimationFilePath, tmp, [this](AutoFile& file) {
        // Write reports failure by its return value, so it is turned into an exception to make the
        // replacement fail.
        if (!Write(file)) throw std::runtime_error("estimates not written");
    });
    if (error) {
        LogMessage(VLLog::Level::Error, "Failed to write fee estimates to %s. Continue anyway.\n", fs::PathToString(estimationFilePath));
        return;
    }
    LogMessage(VLLog::Level::Info, "Flushed fee estimates to %s.\n", fs::PathToString(estimationFilePath.filename()));
}

void CBlockPolicyEstimator::Flush()
{
    // This goes first so that the written averages include the transactions still waiting as
    // failures.
    FlushUnconfirmed();
    FlushFeeEstimates();
}

FeeFilterRounder::FeeFilterRounder(const CFeeRate& minIncrementalFee, FastRandomContext& rng_in)
    : feeSet{[&] {
          std::set<double> set{0};
          // At least 1, because multiplying a start of 0 would never pass the upper limit and the
          // loop would not end. An incremental rate of 1000 gives 500, 550, 605 and so on.
          const CAmount minFeeLimit = std::max(CAmount(1), minIncrementalFee.GetFeePerK() / 2);
          for (double bucketBoundary = minFeeLimit; bucketBoundary <= MAX_FILTER_FEERATE; bucketBoundary *= FEE_FILTER_SPACING) {
              set.insert(bucketBoundary);
          }
          return set;
      }()},
      rng{rng_in}
{
}

CAmount FeeFilterRounder::round(CAmount currentMinFee)
{
    if (currentMinFee <= 0) return 0;
    auto it = feeSet.lower_bound(static_cast<double>(currentMinFee));
    if (it == feeSet.end()) {
        it = std::prev(it);
    } else if (it != feeSet.begin()) {
        std::lock_guard lock{randMutex};
        // One call in three keeps the boundary at or above the fee, the others take the one below.
        // With boundaries 500 and 550, a fee of 520 becomes 550 or, twice as often, 500. The 0 in
        // the set means a positive fee has a lower neighbour.
        if (rng.Random32() % 3 != 0) --it;
    }
    return static_cast<CAmount>(*it);
}

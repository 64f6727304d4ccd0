// The fee estimator's file and the edges of its event handling; the estimator's arithmetic
// is compared with an independent model by tools/fee_estimator_model.py.
#include <common/args.h>
#include <chainparams.h>
#include <policy/fees.h>
#include <policy/fees_args.h>
#include <primitives/transaction.h>
#include <random.h>
#include <test/node/fee_estimates_image.h>
#include <test/util/file_size_limit.h>
#include <test/util/log_capture.h>
#include <test/util/tempdir.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <set>
#include <sys/stat.h>
#include <time.h>

namespace fees_test {
using namespace fee_file_test;
using test_util::TempDir;

// The id becomes the output index in the only input, so the same id builds the same transaction
// again, with the same hash. The tests rely on this: a transaction is added once through Added and
// rebuilt from its id when its block confirms it.
CTransactionRef FeeTestTx(uint32_t id)
{
    CMutableTransaction mtx;
    mtx.vin.emplace_back(COutPoint(Txid{}, id));
    mtx.vout.emplace_back(1, CScript());
    return MakeTransactionRef(mtx);
}

// The last four flags are one fixed choice under which the estimator does count the transaction:
// RatesFindTheirBucketOfALoadedList expects one added this way to turn up in the written file.
NewMempoolTransactionInfo Added(uint32_t id, CAmount fee, int64_t vsize, unsigned int height)
{
    return {FeeTestTx(id), fee, vsize, height, false, false, true, true};
}

/** Feeds blocks best+1 .. best+blocks: each adds 20 transactions at the height before it; the
 *  upper half of the rates confirms in the next block, the lower half three blocks later. */
void Feed(CBlockPolicyEstimator& est, unsigned int best, unsigned int blocks, uint32_t& next_id)
{
    // What is needed to rebuild a transaction at its confirmation: entry is the height it was
    // added at, due the height of the block that takes it.
    struct Pending {
        uint32_t id;
        CAmount fee;
        unsigned int entry, due;
    };
    // This list lives for one call. The slow halves of the last two blocks are due after the final
    // height, so a run of two or more blocks leaves 20 transactions unconfirmed in the estimator,
    // and a later Feed does not confirm them.
    std::vector<Pending> pending;
    for (unsigned int h = best + 1; h <= best + blocks; h++) {
        for (int i = 0; i < 20; i++) {
            // The fees run from 1000 (i = 0) to 353,697 (i = 19). The slow half ends at 80,137 and
            // the fast half begins at 98,700, so a wide gap separates the two. With 1000 virtual
            // bytes the fee is also the rate per 1000 virtual bytes.
            const CAmount fee = 1000 + 977 * i * i; // for 1000 virtual bytes
            est.processTransaction(Added(next_id, fee, 1000, h - 1));
            // For h = 5 the entry height is 4; the fast half is due at 5, one block after entry,
            // and the slow half at 7, three blocks after.
            pending.push_back({next_id++, fee, h - 1, h + (i >= 10 ? 0 : 2)});
        }
        std::vector<RemovedMempoolTransactionInfo> confirmed;
        // The predicate also collects: a transaction that is due is copied into confirmed and then
        // dropped from pending. That works because it runs once for each element.
        std::erase_if(pending, [&](const Pending& p) {
            if (p.due > h) return false;
            confirmed.push_back({FeeTestTx(p.id), p.fee, 1000, p.entry});
            return true;
        });
        // The block comes after this height's additions, since half of them confirm in it. Heights
        // must continue from the estimator's best block, which is why callers pass best.
        est.processBlock(confirmed, h);
    }
}

/** Every raw answer of the three horizons for a spread of targets and thresholds, and the
 *  smart answers for targets 1..60 in both modes. */
std::vector<std::string> Answers(const CBlockPolicyEstimator& est)
{
    std::vector<std::string> out;
    // The same targets go to all three horizons, also those beyond what a horizon tracks, such as
    // 24 and 48 for a short horizon of 12, so the answers at the limits are compared too.
    for (int h = 0; h < 3; h++) {
        for (int target : {1, 2, 6, 12, 24, 48}) {
            for (double threshold : {0.6, 0.85, 0.95}) {
                EstimationResult r;
                const CFeeRate rate = est.estimateRawFee(target, threshold, static_cast<FeeEstimateHorizon>(h), &r);
                // 17 significant digits tell any two different doubles apart, so equal lines mean
                // equal values and not merely close ones.
                out.push_back(strprintf("raw %d %d %g: %d %.17g %.17g %.17g %.17g", h, target, threshold, rate.GetFeePerK(), r.pass.startRange,
                                        r.pass.withinTarget, r.pass.inMempool, r.fail.totalConfirmed));
            }
        }
    }
    for (bool conservative : {false, true}) {
        for (int target = 1; target <= 60; target++) {
            FeeCalculation calc;
            const CFeeRate rate = est.estimateSmartFee(target, &calc, conservative);
            // The reason and the returned target are kept beside the rate: two estimators could
            // agree on a rate and still have found it by different ways.
            out.push_back(strprintf("smart %d %d: %d %d %d", conservative, target, rate.GetFeePerK(), static_cast<int>(calc.reason),
                                    calc.returnedTarget));
        }
    }
    return out;
}

// Puts the prefix that Read logs in front of a reason. Tests look for exactly one such line, which
// shows both that the read failed and that it failed for the expected reason.
std::string ReadFailure(const std::string& text)
{
    return "CBlockPolicyEstimator::Read(): unable to read policy estimator data (non-fatal): " + text;
}

/** An estimator with data of its own, read from nothing. */
class FeeFileTest : public ::testing::Test
{
protected:
    // Must stay above path, whose initializer uses it: members are initialized in the order of
    // their declaration.
    TempDir dir;
    fs::path path = dir.path() / "fee_estimates.dat";
    // Passed by reference through each Feed of a test, so that ids go on counting and a later
    // transaction is not the same as an earlier one.
    uint32_t next_id = 1;

    // The constructor first loads whatever file lies at path, so the estimator starts empty only
    // where the test has not put a usable file there. Blocks 1 to `blocks` are then fed on top.
    std::unique_ptr<CBlockPolicyEstimator> Fed(unsigned int blocks = 40)
    {
        auto est = std::make_unique<CBlockPolicyEstimator>(path, false);
        Feed(*est, 0, blocks, next_id);
        return est;
    }
};

TEST_F(FeeFileTest, WrittenFileReadsBackToTheSameAnswersAndCarriesTheSpan)
{
    auto first = Fed(40);
    LogCapture log;
    first->Flush(); // the unconfirmed ones are counted out first, as at shutdown
    EXPECT_EQ(log.Matching("Flushed fee estimates to fee_estimates.dat.").size(), 1u);
    // The header and 190 boundaries take 21 + 8 * 190 = 1541 bytes. Each horizon has 12 bytes of
    // decay and scale, two vectors of 1 + 1520 bytes and two one-byte row counts, 3056 in all. The
    // 24 + 12 + 42 periods have two rows each of 1521 bytes. Together: 1541 + 3 * 3056 + 156 *
    // 1521 = 247,985.
    EXPECT_EQ(std::filesystem::file_size(path), 247985u);
    // The file is written under this temporary name first and must have been moved to its final
    // one.
    EXPECT_FALSE(fs::exists(dir.path() / "fee_estimates.dat.new"));
    const Bytes written = Written(*first);

    // The loaded span answers as this run's did; written right away, the same bytes come out.
    CBlockPolicyEstimator second(path, false);
    EXPECT_EQ(Answers(second), Answers(*first));
    EXPECT_EQ(Written(second), written);

    // This run's span replaces the loaded one once it is more than half as long.
    const uint32_t loaded_first = written[12] | written[13] << 8, loaded_best = written[16] | written[17] << 8;
    // Heights are stored as four bytes, lowest first: the span's first height at offset 12, its
    // last at 16. Two bytes are enough for the small heights here. Blocks 1 to 40 make a span of
    // 39, and half of it in whole numbers is 19.
    ASSERT_EQ(loaded_best - loaded_first, 39u);
    Feed(second, loaded_best, 20, next_id); // first recorded at loaded_best + 1, span 19
    Bytes now = Written(second);
    // Blocks 41 to 60 span 19, which is not more than 19, so the loaded span is still the one
    // written.
    EXPECT_EQ((now[12] | now[13] << 8), loaded_first);
    Feed(second, loaded_best + 20, 1, next_id); // span 20 > 39 / 2
    now = Written(second);
    // Block 61 raises this run's span to 61 - 41 = 20, and from here the file carries 41 to 61.
    EXPECT_EQ((now[12] | now[13] << 8), loaded_best + 1);
    EXPECT_EQ((now[16] | now[17] << 8), loaded_best + 21);
}

// One way to spoil an otherwise valid image: change edits it before it is serialized, and error is
// the reason expected after the prefix of ReadFailure.
struct RejectedFileCase {
    const char* name;
    std::function<void(FileImage&)> change;
    std::string error;
};

// Reads each bad file into an estimator that already has data. Only then would a half-installed
// file show, as a difference between the bytes written before and after.
TEST_F(FeeFileTest, RejectedContentLeavesTheEstimatorAsItWas)
{
    const std::string range = "Corrupt estimates file. Historical block range for estimates is invalid";
    const std::string count = "Corrupt estimates file. Must have between 2 and 1000 feerate buckets";
    const std::string decay = "Corrupt estimates file. Decay must be between 0 and 1 (non-inclusive)";
    // The two spaces after "file." belong to the text that is searched for.
    const std::string confirms = "Corrupt estimates file.  Must maintain estimates for between 1 and 1008 (one week) confirms";
    const std::string boundaries = "Corrupt estimates file. Feerate bucket boundaries must be finite and ascending";
    // Only the beginning of the message, which goes on with "and not negative";
    // DamagedFilesAreNamedWhenIgnored looks for the full text.
    const std::string averages = "Corrupt estimates file. Averages must be finite";
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Each change should break one rule only. For too many confirms both tables grow to 43 rows,
    // as 24 * 43 = 1032 exceeds 1008 while differing row counts would be another error. The bucket
    // count cases leave the tables at their old width and still expect the count message, so the
    // count has to be checked before the tables.
    const std::vector<RejectedFileCase> cases{
        {"newer format", [](FileImage& f) { f.required = 280304; }, "up-version (280304) fee estimate file"},
        {"span backwards", [](FileImage& f) { f.best = 10, f.span_first = 5, f.span_best = 4; }, range},
        {"span past best", [](FileImage& f) { f.best = 10, f.span_first = 1, f.span_best = 11; }, range},
        {"one bucket", [](FileImage& f) { f.buckets.resize(1); }, count},
        {"1001 buckets", [](FileImage& f) { f.buckets.assign(1001, 1000); }, count},
        {"decay 0", [](FileImage& f) { f.medium.decay = 0; }, decay},
        {"decay 1", [](FileImage& f) { f.shortH.decay = 1; }, decay},
        {"decay NaN", [nan](FileImage& f) { f.longH.decay = nan; }, decay},
        {"scale 0", [](FileImage& f) { f.shortH.scale = 0; }, "Corrupt estimates file. Scale must be non-zero"},
        {"24 x 43 periods", [](FileImage& f) { f.longH.conf.resize(43, f.longH.conf[0]), f.longH.fail.resize(43, f.longH.fail[0]); }, confirms},
        {"no periods", [](FileImage& f) { f.medium.conf.clear(), f.medium.fail.clear(); }, confirms},
        {"sums one short", [](FileImage& f) { f.medium.fsum.pop_back(); }, "Corrupt estimates file. Mismatch in feerate average bucket count"},
        {"counts one long", [](FileImage& f) { f.shortH.txc.push_back(0); }, "Corrupt estimates file. Mismatch in tx count bucket count"},
        {"confirmed row short", [](FileImage& f) { f.longH.conf[5].pop_back(); }, "Corrupt estimates file. Mismatch in feerate conf average bucket count"},
        {"failure periods", [](FileImage& f) { f.medium.fail.pop_back(); }, "Corrupt estimates file. Mismatch in confirms tracked for failures"},
        {"failure row long", [](FileImage& f) { f.shortH.fail[11].push_back(0); }, "Corrupt estimates file. Mismatch in one of failure average bucket counts"},
        {"NaN boundary", [nan](FileImage& f) { f.buckets[7] = nan; }, boundaries},
        {"infinite boundary", [inf](FileImage& f) { f.buckets.back() = inf; }, boundaries},
        {"descending boundaries", [](FileImage& f) { std::swap(f.buckets[3], f.buckets[4]); }, boundaries},
        {"NaN sum", [nan](FileImage& f) { f.medium.fsum[0] = nan; }, averages},
        {"infinite count", [inf](FileImage& f) { f.shortH.txc[189] = -inf; }, averages},
        {"NaN confirmed", [nan](FileImage& f) { f.longH.conf[41][100] = nan; }, averages},
        {"infinite failure", [inf](FileImage& f) { f.medium.fail[0][0] = inf; }, averages},
    };
    // One estimator serves all cases: each refused read must leave it intact for the next.
    auto est = Fed();
    const Bytes before = Written(*est);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileImage image;
        // Differs from the estimator's own best height of 40, so a height taken over by a refused
        // read would change the written bytes.
        image.best = 100;
        c.change(image);
        LogCapture log;
        AutoFile file = FileOf(image.Serialize());
        EXPECT_FALSE(est->Read(file));
        EXPECT_EQ(log.Matching(ReadFailure(c.error)).size(), 1u);
        EXPECT_EQ(Written(*est), before);
    }
}

// Cuts a valid file at the borders of its fields, then replaces the boundary count by odd
// encodings. Each must be refused with its own message and leave the estimator's data alone.
TEST_F(FeeFileTest, BrokenEncodingsAndEveryCutAreRefused)
{
    FileImage image;
    image.best = 100;
    const Bytes whole = image.Serialize();
    // The start of every field: the header, then per vector its count and its first value.
    std::vector<size_t> starts{0, 4, 8, 12, 16, 20, 21};
    // Byte 20 is the boundary count, which fits one byte because it is below 253. With 190
    // boundaries of 8 bytes the first horizon starts at 21 + 1520 = 1541.
    size_t pos = 21 + 8 * whole[20];
    // The order in which the horizons lie in the file: medium, short, long.
    for (const HorizonImage* h : {&image.medium, &image.shortH, &image.longH}) {
        starts.push_back(pos);     // decay
        starts.push_back(pos + 8); // scale
        pos += 12;
        // Notes where a vector's count and first value start, then steps over the vector. The
        // count is taken as one byte, which holds for fewer than 253 values.
        const auto vec = [&](size_t n) {
            starts.push_back(pos);
            starts.push_back(pos + 1);
            pos += 1 + 8 * n;
        };
        vec(h->fsum.size());
        vec(h->txc.size());
        for (const auto* table : {&h->conf, &h->fail}) {
            starts.push_back(pos++);
            for (size_t i = 0; i < table->size(); i++) {
                // Remembered so that a middle row's two starts can be dropped again. vec must
                // still run for such a row, because it moves pos forward.
                const size_t before_row = starts.size();
                vec((*table)[i].size());
                // The first and the last row stand for the others.
                if (i != 0 && i + 1 != table->size()) starts.resize(before_row);
            }
        }
    }
    // Proves that the walk matches the real layout; otherwise the cuts would not fall on field
    // borders.
    ASSERT_EQ(pos, whole.size());
    // Leaves out the very last byte of the file.
    starts.push_back(whole.size() - 1);

    auto est = Fed();
    const Bytes before = Written(*est);
    for (size_t start : starts) {
        SCOPED_TRACE(start);
        // A cut is the number of bytes kept: start ends the file just before a field, start + 1
        // ends it one byte later, inside the field where that is longer than a byte.
        for (size_t cut : {start, start + 1}) {
            // For the last start, start + 1 is the whole file, which is valid and would be read.
            if (cut >= whole.size()) continue;
            LogCapture log;
            AutoFile file = FileOf(Bytes(whole.begin(), whole.begin() + cut));
            EXPECT_FALSE(est->Read(file));
            EXPECT_EQ(log.Matching(ReadFailure("AutoFile::read: end of file")).size(), 1u);
        }
    }
    EXPECT_EQ(Written(*est), before);

    struct Encoding {
        const char* name;
        Bytes count; // in place of the boundary count
        std::string error;
    };
    // A leading 253 announces a two-byte number and 254 a four-byte one, lowest byte first. 190
    // would fit in one byte, so the long form is refused. 0x02000001 is one above the size limit;
    // 0x02000000, which is 33,554,432, just passes it and is then stopped by the bucket limit.
    const std::vector<Encoding> encodings{
        {"190 in three bytes", {253, 190, 0}, "non-canonical ReadCompactSize()"},
        {"past the size limit", {254, 0x01, 0x00, 0x00, 0x02}, "ReadCompactSize(): size too large"},
        {"33,554,432 boundaries", {254, 0x00, 0x00, 0x00, 0x02}, "Corrupt estimates file. Must have between 2 and 1000 feerate buckets"},
    };
    for (const auto& e : encodings) {
        SCOPED_TRACE(e.name);
        // Only the count at byte 20 is exchanged; all bytes after it are kept as they were.
        Bytes bytes(whole.begin(), whole.begin() + 20);
        bytes.insert(bytes.end(), e.count.begin(), e.count.end());
        bytes.insert(bytes.end(), whole.begin() + 21, whole.end());
        LogCapture log;
        AutoFile file = FileOf(bytes);
        EXPECT_FALSE(est->Read(file));
        EXPECT_EQ(log.Matching(ReadFailure(e.error)).size(), 1u);
        EXPECT_EQ(Written(*est), before);
    }
}

struct AcceptedFileCase {
    const char* name;
    std::function<void(FileImage&)> change;
    // The highest target of a horizon is its scale times its periods: the built-in shapes give 1 *
    // 12, 2 * 24 and 24 * 42.
    unsigned int short_max, medium_max, long_max;
};

/** Re-shapes every table of a horizon for the image's bucket count. */
void Reshape(FileImage& f, HorizonImage& h, double decay, uint32_t scale, size_t periods)
{
    // The bucket count is read here, so f.buckets must be set before the call. Values already put
    // into the horizon are lost.
    h = HorizonImage(decay, scale, periods, f.buckets.size());
}

// The counterpart of the refused files: shapes at the edge of what is allowed replace all of the
// estimator's tables, whatever shape those had.
TEST_F(FeeFileTest, AcceptedShapesAreInstalledWhole)
{
    const auto buckets = [](std::vector<double> b) {
        // The list is captured by value, because the returned function runs long after the
        // argument is gone.
        return [b](FileImage& f) {
            f.buckets = b;
            Reshape(f, f.medium, 0.9952, 2, 24);
            Reshape(f, f.shortH, 0.962, 1, 12);
            Reshape(f, f.longH, 0.99931, 24, 42);
        };
    };
    std::vector<double> thousand;
    for (int i = 0; i < 1000; i++) thousand.push_back(1000 + i);
    // Covers the inclusive limits of 2 and 1000 buckets and of 1008 confirms, reached as 1 * 1008
    // and as 1008 * 1. Equal neighbours among the boundaries are allowed; only a descending pair
    // is refused.
    const std::vector<AcceptedFileCase> cases{
        {"built-in", [](FileImage&) {}, 12, 48, 1008},
        {"span 0 to 0", [](FileImage& f) { f.span_first = f.span_best = 0; }, 12, 48, 1008},
        {"2 buckets", buckets({1000, 2000}), 12, 48, 1008},
        {"1000 buckets", buckets(thousand), 12, 48, 1008},
        {"equal boundaries", buckets({1000, 1000, 2000}), 12, 48, 1008},
        {"other horizons", [](FileImage& f) {
             Reshape(f, f.shortH, 0.5, 5, 3);
             Reshape(f, f.medium, 0.999, 1, 1008);
             Reshape(f, f.longH, 1e-9, 1008, 1);
         }, 15, 1008, 1008},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileImage image;
        // Set before the change, so that a case can override the span.
        image.best = 500, image.span_first = 100, image.span_best = 400;
        c.change(image);
        // Set after the change, since Reshape replaces the tables. One mark in a different table
        // of each horizon shows when tables are mixed up or dropped; the indexes exist even with
        // two buckets.
        image.medium.fsum[0] = 12.5, image.shortH.conf.back().back() = 3.25, image.longH.fail[0][1] = 0.125;
        auto est = Fed();
        AutoFile file = FileOf(image.Serialize());
        ASSERT_TRUE(est->Read(file));
        // The first height recorded by this run stays: its span of 499 blocks is written.
        image.span_first = 1, image.span_best = 500;
        // The run began at height 1 and the file brings the best height to 500. 499 is more than
        // half of the loaded span of 300, so the run's own span is written.
        EXPECT_EQ(Written(*est), image.Serialize());
        EXPECT_EQ(est->HighestTargetTracked(FeeEstimateHorizon::Short), c.short_max);
        EXPECT_EQ(est->HighestTargetTracked(FeeEstimateHorizon::Medium), c.medium_max);
        EXPECT_EQ(est->HighestTargetTracked(FeeEstimateHorizon::Long), c.long_max);
    }
}

// An old version number is no error: Read returns true but installs nothing. The constructor has
// to notice this by itself and say that the file is not used.
TEST_F(FeeFileTest, OldFormatIsSkippedWithoutAFailure)
{
    FileImage image;
    image.required = 149899;
    image.best = 77;
    const Bytes bytes = image.Serialize();
    test_util::WriteText(path, std::string(bytes.begin(), bytes.end()));
    const std::string old = "Read: incompatible old fee estimation data (non-fatal). Version: 149899";
    {
        // Must exist before the estimator, whose constructor does the reading and logging.
        LogCapture log;
        CBlockPolicyEstimator est(path, false);
        EXPECT_EQ(log.Matching(old).size(), 1u);
        EXPECT_TRUE(log.Matching("unable to read").empty());
        EXPECT_TRUE(log.Matching("Failed to read fee estimates").empty());
        EXPECT_EQ(log.Matching("Fee estimates in " + fs::PathToString(path) +
                               " are of an unknown old format and are not used. Continue anyway.").size(),
                  1u);
        EXPECT_EQ(Written(est), Written(CBlockPolicyEstimator(dir.path() / "none", false)));
    }
    // The old file still lies at path, so it is skipped once more here before the blocks are fed.
    auto est = Fed();
    const Bytes before = Written(*est);
    LogCapture log;
    AutoFile file = FileOf(bytes);
    EXPECT_TRUE(est->Read(file));
    EXPECT_EQ(log.Matching(old).size(), 1u);
    EXPECT_EQ(Written(*est), before);
}

/** Whether loading the file at path names it in the log, or installs it without a word. */
::testing::AssertionResult LoadedOrNamed(const fs::path& path, const Bytes& empty)
{
    // Two outcomes are good: a log line that names the path, or no log at all and data that
    // differs from an empty estimator's. An ignored file fails if nothing was logged, and also if
    // the lines do not say which file it was.
    LogCapture log;
    CBlockPolicyEstimator est(path, false);
    // The empty text matches all lines, which are kept for the failure message.
    const std::vector<std::string> lines{log.Matching("")};
    if (!log.Matching(fs::PathToString(path)).empty()) return ::testing::AssertionSuccess();
    if (lines.empty() && Written(est) != empty) return ::testing::AssertionSuccess();
    ::testing::AssertionResult failure{::testing::AssertionFailure()};
    failure << "ignored without naming the file:";
    for (const std::string& line : lines) failure << "\n" << line;
    return failure;
}

TEST_F(FeeFileTest, DamagedFilesAreNamedWhenIgnored)
{
    const Bytes empty = Written(CBlockPolicyEstimator(dir.path() / "none", false));
    FastRandomContext rng{/*fDeterministic=*/true};
    // The first 30 files have 24 to 87 bytes, the last ten the size of a real file. The
    // generator's seed is fixed, so each run tries the same bytes.
    for (int i = 0; i < 40; i++) {
        // Random first words land on every path: old, newer and corrupt formats.
        const Bytes bytes = rng.RandomBytes(i < 30 ? 24 + rng.RandomRange(64) : 247985);
        SCOPED_TRACE(i);
        test_util::WriteText(path, std::string(bytes.begin(), bytes.end()));
        EXPECT_TRUE(LoadedOrNamed(path, empty));
    }

    // path still holds the last random file; this flush replaces it with a valid one for the flips
    // below.
    Fed()->FlushFeeEstimates();
    const std::string whole = test_util::ReadText(path);
    ASSERT_EQ(whole.size(), 247985u);
    // Starts from the intact file each time, so flips do not add up. Bit 0 is the lowest bit of
    // byte 0, which matches the order of the stored numbers.
    const auto flip = [&](size_t bit) {
        std::string flipped = whole;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        test_util::WriteText(path, flipped);
    };
    // Every bit of the required version (a flip above bit 16 makes an old format), and the top
    // and bottom bits of the heights, the boundary count, the first boundary and the medium
    // horizon's decay and scale: each flip either still loads or is named.
    const size_t sums{20 + 1521 + 8 + 4 + 1}; // the medium horizon's sums, one double a bucket
    std::vector<size_t> bits;
    for (size_t bit = 0; bit < 32; bit++) bits.push_back(bit);
    // These are the last bytes of their fields: 11, 15 and 19 end the three heights, 28 the first
    // boundary (21 to 28), 1548 the decay (1541 to 1548) and 1552 the scale. Byte 20 is the
    // one-byte count. Of each byte the lowest and the highest bit are flipped; in a double the
    // latter is the sign.
    for (const size_t byte : {11, 15, 19, 20, 28, 1548, 1552}) {
        bits.push_back(8 * byte);
        bits.push_back(8 * byte + 7);
    }
    for (const size_t bit : bits) {
        SCOPED_TRACE(bit);
        flip(bit);
        EXPECT_TRUE(LoadedOrNamed(path, empty));
    }
    // The sign of every sum that is not zero: a negative average is damage, and refused.
    size_t refused{0};
    // The sums begin at 1541 + 8 + 4 + 1 = 1554, after the medium horizon's decay, scale and
    // count, and there is one for each of the 190 buckets.
    for (size_t value = sums; value < sums + 190 * 8; value += 8) {
        // A zero is skipped because its flipped sign gives -0.0, which does not count as negative.
        // After twelve refusals the remaining sums are passed over.
        if (whole.substr(value, 8) == std::string(8, '\0') || refused == 12) continue;
        SCOPED_TRACE(value);
        // The highest byte of a stored double is its eighth, and bit 7 of that byte is the sign.
        flip(8 * (value + 7) + 7);
        LogCapture log;
        CBlockPolicyEstimator est(path, false);
        EXPECT_EQ(log.Matching(ReadFailure("Corrupt estimates file. Averages must be finite and not negative")).size(), 1u);
        EXPECT_EQ(log.Matching("Failed to read fee estimates from " + fs::PathToString(path)).size(), 1u);
        ++refused;
    }
    // Also shows that the loop found twelve sums to flip and did not pass by skipping them all.
    EXPECT_EQ(refused, 12u);
}

struct FileAgeCase {
    const char* name;
    int64_t age_minutes;
    bool read_stale;
    bool loaded;
};

TEST_F(FeeFileTest, StaleFilesAreReadOnlyOnRequest)
{
    FileImage image;
    image.best = 500, image.span_first = 100, image.span_best = 400;
    const Bytes bytes = image.Serialize();
    // The age counts in whole hours and must exceed 60. 60 hours 59 minutes is still 60 and loads;
    // 61 hours does not, unless stale files are accepted.
    const std::vector<FileAgeCase> cases{
        {"61 hours", 61 * 60, false, false},
        {"60 hours 59 minutes", 60 * 60 + 59, false, true},
        {"61 hours, stale accepted", 61 * 60, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_util::WriteText(path, std::string(bytes.begin(), bytes.end()));
        // utimensat takes the access time first and the modification time second; both are set
        // back. The time the test itself takes only makes the file older, and the 60:59 case has a
        // minute to spare.
        timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= c.age_minutes * 60;
        times[1] = times[0];
        ASSERT_EQ(utimensat(AT_FDCWD, fs::PathToString(path).c_str(), times, 0), 0);
        LogCapture log;
        CBlockPolicyEstimator est(path, c.read_stale);
        // An estimator that loaded the file writes the same bytes again; one that ignored it does
        // not.
        EXPECT_EQ(Written(est) == bytes, c.loaded);
        const std::string stale = "Fee estimation file " + fs::PathToString(path) +
                                  " too old (age=61 > 60 hours) and will not be used to avoid serving stale estimates.";
        EXPECT_EQ(log.Matching(stale).size(), c.loaded ? 0u : 1u);
    }
}

// Neither a missing file nor a corrupt one stops the constructor: it logs the path and leaves the
// estimator as empty as a new one.
TEST_F(FeeFileTest, MissingAndDamagedFilesStartEmpty)
{
    const Bytes empty = Written(CBlockPolicyEstimator(dir.path() / "other", false));
    {
        LogCapture log;
        CBlockPolicyEstimator est(path, false);
        EXPECT_EQ(log.Matching(fs::PathToString(path) + " is not found. Continue anyway.").size(), 1u);
        EXPECT_EQ(Written(est), empty);
    }
    FileImage image;
    image.shortH.scale = 0;
    const Bytes bytes = image.Serialize();
    test_util::WriteText(path, std::string(bytes.begin(), bytes.end()));
    LogCapture log;
    CBlockPolicyEstimator est(path, false);
    EXPECT_EQ(log.Matching(ReadFailure("Corrupt estimates file. Scale must be non-zero")).size(), 1u);
    EXPECT_EQ(log.Matching("Failed to read fee estimates from " + fs::PathToString(path) + ". Continue anyway.").size(), 1u);
    EXPECT_EQ(Written(est), empty);
}

// Lets a flush fail in two ways, in the middle of the write and at opening the temporary file.
// Both times the previous file must stay byte for byte and still give the same answers.
TEST_F(FeeFileTest, FailedWritesKeepTheOldFile)
{
    Fed()->FlushFeeEstimates();
    const std::string old_file = test_util::ReadText(path);
    ASSERT_EQ(old_file.size(), 247985u);
    const std::vector<std::string> old_answers = Answers(CBlockPolicyEstimator(path, false));
    const fs::path tmp = dir.path() / "fee_estimates.dat.new";
    const std::string failed = "Failed to write fee estimates to " + fs::PathToString(path) + ". Continue anyway.";

    // A full disk in the middle of the write: the child's files may not pass 100,000 bytes.
    const int code = test_util::RunUnderFileSizeLimit(100000, [&] {
        // This part runs in the child, so the outcome travels as the exit code: 10 for a missing
        // failure message, 11 for a false success message, 12 for a temporary file left behind.
        LogCapture log;
        CBlockPolicyEstimator est(path, false);
        uint32_t id = 50000;
        // Continues from the loaded best height of 40, so the data differs from the old file and a
        // write that got through would be noticed. The full file needs 247,985 bytes, well over
        // the limit.
        Feed(est, 40, 5, id);
        est.FlushFeeEstimates();
        if (log.Matching(failed).size() != 1) return 10;
        if (!log.Matching("Flushed fee estimates").empty()) return 11;
        return fs::exists(tmp) ? 12 : 0;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test_util::ReadText(path), old_file);
    EXPECT_EQ(Answers(CBlockPolicyEstimator(path, false)), old_answers);

    // Something else on the temporary name: it stays, and so does the old file.
    ASSERT_TRUE(fs::create_directory(tmp));
    {
        LogCapture log;
        // The directory now has the temporary name, so no file can be opened for writing there.
        auto est = Fed(10);
        est->FlushFeeEstimates();
        EXPECT_EQ(log.Matching(failed).size(), 1u);
    }
    EXPECT_TRUE(fs::is_directory(tmp));
    EXPECT_EQ(test_util::ReadText(path), old_file);
    EXPECT_EQ(Answers(CBlockPolicyEstimator(path, false)), old_answers);
}

// The sum divided by the count is the average rate that the estimate should return; rate is that
// value, or 0 where it does not fit an amount.
struct HugeEstimateCase {
    const char* name;
    double sum, count;
    CAmount rate;
};

TEST(FeeEstimatorTest, EstimatesBeyondAnAmountCountAsNone)
{
    // Doubles just below 2^63 lie 1024 apart: 9223372036854775808 - 1024 = 9223372036854774784.
    const double below = 9223372036854774784.0; // the largest double below 2^63
    // 128 is a power of two, so multiplying by it and dividing again loses nothing and the cases
    // hit the limit exactly. 1e300 over 100 is finite but far too large; over 1e-300 it overflows
    // to infinity.
    const std::vector<HugeEstimateCase> cases{
        {"2^62", 0x1p62 * 128, 128, CAmount{1} << 62},
        {"largest below 2^63", below * 128, 128, 9223372036854774784},
        {"2^63", 0x1p63 * 128, 128, 0},
        {"1e300 over 100", 1e300, 100, 0},
        {"1e300 over 1e-300", 1e300, 1e-300, 0},
    };
    TempDir dir;
    const fs::path path = dir.path() / "fee_estimates.dat";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FileImage image;
        image.best = 101, image.span_first = 1, image.span_best = 101;
        image.shortH.fsum[100] = c.sum;
        image.shortH.txc[100] = c.count;
        // Each row gets the full count: all transactions confirmed within the first period, which
        // meets the 95% threshold even for target 1. No other bucket of this image is given data.
        for (auto& row : image.shortH.conf) row[100] = c.count;
        const Bytes bytes = image.Serialize();
        test_util::WriteText(path, std::string(bytes.begin(), bytes.end()));
        CBlockPolicyEstimator est(path, false);
        // Needed for the cases that expect 0: an estimator that had refused the file would answer
        // 0 as well.
        ASSERT_EQ(Written(est), bytes);
        EXPECT_EQ(est.estimateRawFee(1, 0.95, FeeEstimateHorizon::Short).GetFeePerK(), c.rate);
        FeeCalculation calc;
        EXPECT_EQ(est.estimateSmartFee(2, &calc, false).GetFeePerK(), c.rate);
        // The target is reported even when the rate is 0.
        EXPECT_EQ(calc.returnedTarget, 2);
    }
}

struct BucketCase {
    CAmount fee; // for 1000 virtual bytes
    size_t bucket;
};

TEST(FeeEstimatorTest, ConservativeEstimatesStayWithinEachLoadedHorizon)
{
    // A file may give the short horizon more confirmations than the medium one, and the
    // medium more than the long; the doubled target must never reach past the horizon read.
    TempDir dir;
    const fs::path path = dir.path() / "fee_estimates.dat";
    // First the medium horizon is the short one, reaching 2 * 2 = 4 confirmations, then the long
    // one, reaching 1 * 30 = 30. Doubling target 3 gives 6, past the first limit, and doubling 25
    // gives 50, past the second.
    for (const bool long_shortest : {false, true}) {
        SCOPED_TRACE(long_shortest);
        FileImage image;
        image.best = 2001, image.span_first = 1, image.span_best = 2001;
        image.buckets = {1000, 2000, 1e99};
        image.shortH = HorizonImage{0.962, 1, 1008, 3};
        image.medium = long_shortest ? HorizonImage{0.9952, 2, 504, 3} : HorizonImage{0.9952, 2, 2, 3};
        image.longH = long_shortest ? HorizonImage{0.99931, 1, 30, 3} : HorizonImage{0.99931, 24, 42, 3};
        const Bytes bytes = image.Serialize();
        test_util::WriteText(path, std::string(bytes.begin(), bytes.end()));
        CBlockPolicyEstimator est(path, false);
        ASSERT_EQ(Written(est), bytes);
        for (const int target : {3, 10, 25}) {
            FeeCalculation calc;
            // The tables hold no transactions, so 0 is the right answer; the point is that the
            // lookup stays within the tables.
            EXPECT_EQ(est.estimateSmartFee(target, &calc, /*conservative=*/true).GetFeePerK(), 0);
        }
    }
}

TEST(FeeEstimatorTest, RatesFindTheirBucketOfALoadedList)
{
    // Boundaries 1000 and 2000 only: a rate above the last one belongs to the last bucket.
    const std::vector<BucketCase> cases{{500, 0}, {1000, 0}, {1001, 1}, {2000, 1}, {5000, 1}, {1'000'000'000, 1}};
    TempDir dir;
    const fs::path path = dir.path() / "fee_estimates.dat";
    // A boundary belongs to the bucket it closes: 1000 falls in bucket 0, and 1001 is the first
    // rate of bucket 1. A new estimator for each case allows id 1 to be used again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fee);
        FileImage image;
        image.best = 10;
        image.buckets = {1000, 2000};
        Reshape(image, image.medium, 0.9952, 2, 24);
        Reshape(image, image.shortH, 0.962, 1, 12);
        Reshape(image, image.longH, 0.99931, 24, 42);
        const Bytes bytes = image.Serialize();
        test_util::WriteText(path, std::string(bytes.begin(), bytes.end()));
        CBlockPolicyEstimator est(path, false);
        est.processTransaction(Added(1, c.fee, 1000, 10));
        // Added at height 10 and confirmed at 11, one block later, so it counts as confirmed
        // within each period of all three horizons.
        est.processBlock({{FeeTestTx(1), c.fee, 1000, 10}}, 11);

        // The span fields stay as loaded: a single recorded block gives this run a span of 0,
        // which is never more than half of another.
        image.best = 11;
        for (HorizonImage* h : {&image.medium, &image.shortH, &image.longH}) {
            // The sum holds the rate itself, undecayed, because this block is the first to record
            // anything.
            h->fsum[c.bucket] = static_cast<double>(c.fee);
            h->txc[c.bucket] = 1;
            for (auto& row : h->conf) row[c.bucket] = 1;
        }
        EXPECT_EQ(Written(est), image.Serialize());
    }
}

TEST(FeeEstimatorTest, HorizonsAndThePath)
{
    EXPECT_EQ(StringForFeeEstimateHorizon(FeeEstimateHorizon::Short), "short");
    EXPECT_EQ(StringForFeeEstimateHorizon(FeeEstimateHorizon::Medium), "medium");
    EXPECT_EQ(StringForFeeEstimateHorizon(FeeEstimateHorizon::Long), "long");

    TempDir dir;
    // Selects the chain for the whole process and must come before FeeestPath, which puts the
    // chain's own directory into the path.
    SelectParams(ChainType::REGTEST);
    ArgsManager args;
    args.ForceSetArg("-datadir", fs::PathToString(dir.path()));
    EXPECT_EQ(FeeestPath(args), fs::absolute(dir.path()) / "regtest" / "fee_estimates.dat");
}

TEST(FeeFilterRounderTest, RoundsOntoItsGrid)
{
    std::vector<double> grid{0};
    // 500 * 1.1^103 is the last value up to 1e7; these 104 values and the leading 0 make 105.
    for (double x = 500; x <= 1e7; x *= 1.1) grid.push_back(x);
    ASSERT_EQ(grid.size(), 105u);

    FastRandomContext rng(true);
    FeeFilterRounder rounder(CFeeRate(1000), rng);
    // Every grid point is reached from the amount just at or below it, and nothing else is.
    std::set<CAmount> want, seen;
    for (size_t i = 1; i < grid.size(); i++) {
        want.insert(static_cast<CAmount>(grid[i]));
        const CAmount amount = static_cast<CAmount>(std::floor(grid[i]));
        // A grid point is kept with a chance of one third, so 30 draws miss it with a chance of
        // about 5 in a million. That matters most for the last point, which no higher one can step
        // down to.
        for (int draw = 0; draw < 30; draw++) {
            const CAmount r = rounder.round(amount);
            EXPECT_TRUE(r == static_cast<CAmount>(grid[i]) || r == static_cast<CAmount>(grid[i - 1])) << amount << " -> " << r;
            seen.insert(r);
        }
    }
    // 0 is reached from the first step, 500, when the draw goes down.
    want.insert(0);
    EXPECT_EQ(seen, want);

    // Above the grid and at or below 0 no number is drawn.
    FastRandomContext quiet(true), reference(true);
    FeeFilterRounder rounder2(CFeeRate(1000), quiet);
    // An amount above the grid gets the last point at once, without a possible step down.
    EXPECT_EQ(rounder2.round(20'000'000), static_cast<CAmount>(grid.back()));
    EXPECT_EQ(rounder2.round(0), 0);
    EXPECT_EQ(rounder2.round(-5), 0);
    // Both generators began with the same seed. Equal next numbers show that the three calls above
    // took none from quiet, which the rounder draws from.
    EXPECT_EQ(quiet.Random64(), reference.Random64());

    // A grid point is kept one time in three.
    int kept = 0;
    // 550 is 500 * 1.1, the second step of the grid; the other draws give 500. About 10,000 of
    // 30,000 are expected, with a standard deviation near 82, so the limits leave more than three
    // and a half deviations on each side.
    for (int draw = 0; draw < 30000; draw++) kept += rounder2.round(550) == 550;
    EXPECT_GT(kept, 9700);
    EXPECT_LT(kept, 10300);
}
} // namespace fees_test

/*
 * Builds the bytes of a fee estimates file by hand, field by field, so that a test can set any
 * value, including ones an estimator would not write. FileImage holds the header and three
 * horizons and serialises them through the Put helpers; FileOf turns the bytes into a readable
 * file. Written goes the other way and returns what an estimator writes, so both forms can be
 * compared as byte vectors.
 */
#ifndef VORLENT_TEST_NODE_FEE_ESTIMATES_IMAGE_H
#define VORLENT_TEST_NODE_FEE_ESTIMATES_IMAGE_H

#include <policy/fees.h>
#include <streams.h>
#include <util/serfloat.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace fee_file_test {
using Bytes = std::vector<unsigned char>;

// Lowest byte first: the value 0x0102 in 4 bytes becomes 02 01 00 00.
inline void PutLE(Bytes& out, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Writes a count in its shortest form: 252 is the single byte fc, while 253 becomes fd fd 00, a
// marker followed by two bytes.
inline void PutCompact(Bytes& out, uint64_t n)
{
    if (n < 253) {
        out.push_back(static_cast<unsigned char>(n));
    } else if (n <= 0xFFFF) {
        out.push_back(253);
        PutLE(out, n, 2);
    } else if (n <= 0xFFFFFFFF) {
        out.push_back(254);
        PutLE(out, n, 4);
    } else {
        out.push_back(255);
        PutLE(out, n, 8);
    }
}
inline void PutDouble(Bytes& out, double v) { PutLE(out, EncodeDouble(v), 8); }
inline void PutDoubles(Bytes& out, const std::vector<double>& v)
{
    PutCompact(out, v.size());
    for (double d : v) PutDouble(out, d);
}

/** One horizon's tables as the file holds them. */
struct HorizonImage {
    double decay;
    uint32_t scale;
    std::vector<double> fsum, txc;
    std::vector<std::vector<double>> conf, fail;

    // All tables start as zeros; conf and fail have one row per period, each with one entry per
    // bucket.
    HorizonImage(double d, uint32_t s, size_t periods, size_t buckets)
        : decay{d}, scale{s}, fsum(buckets), txc(buckets), conf(periods, std::vector<double>(buckets)),
          fail(periods, std::vector<double>(buckets))
    {
    }
    // The order of these calls is the file layout. Each table writes its own size, so a test can
    // resize one and get a file whose tables disagree.
    void Put(Bytes& out) const
    {
        PutDouble(out, decay);
        PutLE(out, scale, 4);
        PutDoubles(out, fsum);
        PutDoubles(out, txc);
        PutCompact(out, conf.size());
        for (const auto& row : conf) PutDoubles(out, row);
        PutCompact(out, fail.size());
        for (const auto& row : fail) PutDoubles(out, row);
    }
};

/** The fee estimate boundaries of a fresh estimator. */
inline std::vector<double> BuiltInBoundaries()
{
    std::vector<double> b;
    // Runs 1000, 1050, 1102.5 and so on up to 1e7, which gives 189 values; the huge last bound
    // makes 190.
    for (double x = 1000; x <= 1e7; x *= 1.05) b.push_back(x);
    b.push_back(1e99);
    return b;
}

/** A whole fee_estimates.dat, every field settable; empty tables of the built-in shape by default. */
struct FileImage {
    int32_t required = 149900;
    int32_t writer = 280303;
    uint32_t best = 0, span_first = 0, span_best = 0;
    // Must stay above the horizons, whose initialisers read its size. Changing it later does not
    // resize their tables.
    std::vector<double> buckets = BuiltInBoundaries();
    HorizonImage medium{0.9952, 2, 24, buckets.size()};
    HorizonImage shortH{0.962, 1, 12, buckets.size()};
    HorizonImage longH{0.99931, 24, 42, buckets.size()};

    Bytes Serialize() const
    {
        Bytes out;
        PutLE(out, static_cast<uint32_t>(required), 4);
        PutLE(out, static_cast<uint32_t>(writer), 4);
        PutLE(out, best, 4);
        PutLE(out, span_first, 4);
        PutLE(out, span_best, 4);
        PutDoubles(out, buckets);
        medium.Put(out);
        shortH.Put(out);
        longH.Put(out);
        return out;
    }
};

/** An unnamed temporary file holding the bytes, positioned at its start. */
inline AutoFile FileOf(const Bytes& bytes)
{
    // The file has no name and disappears when it is closed, which the returned AutoFile takes
    // care of.
    std::FILE* f = std::tmpfile();
    if (f != nullptr) {
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::rewind(f);
    }
    return AutoFile{f};
}

/** What Write produces for the estimator: its whole persistent state. */
inline Bytes Written(const CBlockPolicyEstimator& est)
{
    std::FILE* f = std::tmpfile();
    AutoFile file{f};
    if (!est.Write(file)) return {};
    std::fflush(f);
    // The position after the flush is the number of bytes written. The raw handle may be used only
    // while the AutoFile that owns it is alive.
    const long size = std::ftell(f);
    std::rewind(f);
    Bytes out(static_cast<size_t>(size));
    if (size > 0 && std::fread(out.data(), 1, out.size(), f) != out.size()) return {};
    return out;
}
} // namespace fee_file_test

#endif // VORLENT_TEST_NODE_FEE_ESTIMATES_IMAGE_H

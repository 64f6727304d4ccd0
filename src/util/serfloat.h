#ifndef VORLENT_UTIL_SERFLOAT_H
#define VORLENT_UTIL_SERFLOAT_H

#include <cstdint>

/** A machine-independent 64-bit encoding of doubles, computed by arithmetic on
 *  the value. On IEEE-754 machines it equals the binary64 bit pattern, except
 *  that every NaN encodes as 0x7FF8000000000000. */
uint64_t EncodeDouble(double f) noexcept;

/** The inverse of EncodeDouble; every NaN pattern decodes as the positive
 *  quiet NaN. */
double DecodeDouble(uint64_t v) noexcept;

#endif // VORLENT_UTIL_SERFLOAT_H

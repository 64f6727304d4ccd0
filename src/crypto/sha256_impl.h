#ifndef VORLENT_CRYPTO_SHA256_IMPL_H
#define VORLENT_CRYPTO_SHA256_IMPL_H

// The process-wide SHA-256 routine slots and the routines that can fill them.
// Only crypto code, the selection's tests and the benchmarks include this.

#include <crypto/sha256.h>

#include <crypto/common.h>
#include <crypto/sha256_rounds.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

/** Compression of count consecutive 64-byte blocks into state; count 0 changes nothing. */
using SHA256TransformFn = void (*)(uint32_t* state, const unsigned char* data, size_t count);
/** Double hash of k 64-byte inputs to k digests; reads all input before writing. */
using SHA256TransformD64Fn = void (*)(unsigned char* out, const unsigned char* in);
/** The SHA256DBatch contract. */
using SHA256DBatchFn = void (*)(unsigned char* out, const SHA256Message* messages, size_t count);

// Every routine accepts any alignment. The multi-input slots may be empty.
extern SHA256TransformFn g_sha256_transform;
extern SHA256DBatchFn g_sha256d_batch;
extern SHA256TransformD64Fn g_sha256_transform_d64;
extern SHA256TransformD64Fn g_sha256_transform_d64_2way;
extern SHA256TransformD64Fn g_sha256_transform_d64_4way;
extern SHA256TransformD64Fn g_sha256_transform_d64_8way;

namespace sha256_standard {
void Transform(uint32_t* state, const unsigned char* data, size_t count);
void TransformD64(unsigned char* out, const unsigned char* in);
} // namespace sha256_standard

/** The batch one message at a time on whatever g_sha256_transform holds; the batch slot's default. */
void SHA256DBatchOneWay(unsigned char* out, const SHA256Message* messages, size_t count);

#if defined(__x86_64__)
// Each lives in its own unit built with its instruction-set flags; call them
// only when the processor has them (SHA256AutoDetect does).
namespace sha256_sse4 {
void Transform(uint32_t* state, const unsigned char* data, size_t count); // SSSE3/SSE4.1
} // namespace sha256_sse4
namespace sha256_x86_shani {
void Transform(uint32_t* state, const unsigned char* data, size_t count); // SHA, SSE4.1
void DoubleBatch_2way(unsigned char* out, const SHA256Message* messages, size_t count); // SHA, SSE4.1
} // namespace sha256_x86_shani
namespace sha256d64_x86_shani {
void Transform_2way(unsigned char* out, const unsigned char* in); // SHA, SSE4.1
} // namespace sha256d64_x86_shani
namespace sha256d64_sse41 {
void Transform_4way(unsigned char* out, const unsigned char* in); // SSE4.1
} // namespace sha256d64_sse41
namespace sha256d64_avx2 {
void Transform_8way(unsigned char* out, const unsigned char* in); // AVX2
} // namespace sha256d64_avx2
namespace sha256_avx512 {
void DoubleBatch_16way(unsigned char* out, const SHA256Message* messages, size_t count); // AVX-512F
} // namespace sha256_avx512
#endif

/** The double hash of one 64-byte input made of three calls to the compression T. */
template <SHA256TransformFn T>
void TransformD64Wrapper(unsigned char* out, const unsigned char* in)
{
    static constexpr unsigned char PADDING_64[64] = {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x00};
    uint32_t s[8];
    unsigned char block[64] = {};
    std::copy(std::begin(sha256_rounds::IV), std::end(sha256_rounds::IV), s);
    T(s, in, 1);
    T(s, PADDING_64, 1);
    for (int i = 0; i < 8; ++i) WriteBE32(block + 4 * i, s[i]);
    block[32] = 0x80;
    block[62] = 0x01; // bit length 256
    std::copy(std::begin(sha256_rounds::IV), std::end(sha256_rounds::IV), s);
    T(s, block, 1);
    for (int i = 0; i < 8; ++i) WriteBE32(out + 4 * i, s[i]);
}

namespace sha256_implementation {
/** The processor words the choice depends on. */
struct CpuidWords {
    uint32_t leaf1_ecx{0};
    uint32_t leaf7_ebx{0};
    uint64_t xcr0{0}; //!< read only when leaf1_ecx reports OSXSAVE and AVX; 0 otherwise
};

/** What goes into each slot, and the name of the choice. */
struct Routines {
    SHA256TransformFn transform{sha256_standard::Transform};
    SHA256DBatchFn dbatch{SHA256DBatchOneWay};
    SHA256TransformD64Fn d64{sha256_standard::TransformD64};
    SHA256TransformD64Fn d64_2way{nullptr};
    SHA256TransformD64Fn d64_4way{nullptr};
    SHA256TransformD64Fn d64_8way{nullptr};
    std::string text{"standard"};
};

/** The choice for a processor and a mask; no side effects. */
Routines SelectRoutines(const CpuidWords& cpu, UseImplementation use);

/** This processor's words (zeros where not x86-64). */
CpuidWords ReadCpuidWords();

/** Check the routines in the slots against the stored answers. */
bool SelfTest();

/** Tests only: edits the choice after selection and before installation. */
extern void (*g_select_test_hook)(Routines&);
} // namespace sha256_implementation

#endif // VORLENT_CRYPTO_SHA256_IMPL_H

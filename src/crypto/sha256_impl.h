#ifndef VORLENT_CRYPTO_SHA256_IMPL_H
#define VORLENT_CRYPTO_SHA256_IMPL_H

// The process-wide SHA-256 routine slots and the routines that can fill them.
// Only crypto code, the selection's tests and the benchmarks include this.

#include <crypto/sha256.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

/** Compression of count consecutive 64-byte blocks into state; count 0 changes nothing. */
using SHA256TransformFn = void (*)(uint32_t* state, const unsigned char* data, size_t count);
/** Double hash of k 64-byte inputs to k digests; reads all input before writing. */
using SHA256TransformD64Fn = void (*)(unsigned char* out, const unsigned char* in);

// Every routine accepts any alignment. The multi-input slots may be empty.
extern SHA256TransformFn g_sha256_transform;
extern SHA256TransformD64Fn g_sha256_transform_d64;
extern SHA256TransformD64Fn g_sha256_transform_d64_2way;
extern SHA256TransformD64Fn g_sha256_transform_d64_4way;
extern SHA256TransformD64Fn g_sha256_transform_d64_8way;

namespace sha256_standard {
void Transform(uint32_t* state, const unsigned char* data, size_t count);
void TransformD64(unsigned char* out, const unsigned char* in);
} // namespace sha256_standard

#endif // VORLENT_CRYPTO_SHA256_IMPL_H

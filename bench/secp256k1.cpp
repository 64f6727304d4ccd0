// The curve library's hot paths: field multiplication and squaring, the two
// inversions and the three point multiplications.
#include <secp256k1/context.h>
#include <secp256k1/ecmult.h>
#include <secp256k1/ecmult_const.h>
#include <secp256k1/ecmult_gen.h>
#include <secp256k1/modinv.h>

#include <benchmark/benchmark.h>

namespace {

// Builds the bytes from the seed alone, so each run starts from the same element: seed 1 gives 32,
// 39, 46 and so on. For the seeds 1 to 5 used here the leading byte stays below 0xff, which keeps
// the value under the field prime.
secp256k1_fe BenchFe(unsigned char seed)
{
    unsigned char b[32];
    for (int i = 0; i < 32; ++i) b[i] = (unsigned char)(seed * 31 + i * 7 + 1);
    secp256k1_fe r;
    secp256k1_fe_set_b32_mod(&r, b);
    return r;
}

secp256k1_scalar BenchScalar(unsigned char seed)
{
    unsigned char b[32];
    for (int i = 0; i < 32; ++i) b[i] = (unsigned char)(seed * 57 + i * 13 + 3);
    secp256k1_scalar r;
    // The null pointer drops the report of a reduction modulo the group order. None occurs for
    // seeds 6 to 10, whose leading bytes are 89, 146, 203, 4 and 61.
    secp256k1_scalar_set_b32(&r, b, nullptr);
    return r;
}

void Secp256k1_FeMul(benchmark::State& state)
{
    secp256k1_fe x = BenchFe(1);
    const secp256k1_fe y = BenchFe(2);
    for (auto _ : state) {
        secp256k1_fe_mul(&x, &x, &y);
        // Each product feeds the next: this measures latency, with the limbs kept in registers.
        benchmark::DoNotOptimize(x.n[0]);
    }
}
BENCHMARK(Secp256k1_FeMul)->Name("Secp256k1/FeMul");

void Secp256k1_FeSqr(benchmark::State& state)
{
    secp256k1_fe x = BenchFe(3);
    for (auto _ : state) {
        secp256k1_fe_sqr(&x, &x);
        benchmark::DoNotOptimize(x.n[0]);
    }
}
BENCHMARK(Secp256k1_FeSqr)->Name("Secp256k1/FeSqr");

void Secp256k1_FeInv(benchmark::State& state)
{
    secp256k1_fe x = BenchFe(4);
    for (auto _ : state) {
        // Inverting twice gives back the start, so the rounds alternate between two values.
        secp256k1_fe_inv(&x, &x);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(Secp256k1_FeInv)->Name("Secp256k1/FeInv");

void Secp256k1_FeInvVar(benchmark::State& state)
{
    secp256k1_fe x = BenchFe(5);
    for (auto _ : state) {
        // The running time of this variant depends on its input, so the figure averages the two
        // values that alternate here.
        secp256k1_fe_inv_var(&x, &x);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(Secp256k1_FeInvVar)->Name("Secp256k1/FeInvVar");

void Secp256k1_EcmultGen(benchmark::State& state)
{
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    static const unsigned char seed[32] = {1, 2, 3};
    secp256k1_context_randomize(ctx, seed);
    secp256k1_scalar k = BenchScalar(6);
    secp256k1_gej r;
    for (auto _ : state) {
        secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &r, &k);
        benchmark::DoNotOptimize(r);
        // Touching the lowest limb alone leaves the leading byte at 89, so the scalar stays below
        // the group order without a new reduction.
        k.d[0] ^= r.x.n[0]; // a new scalar each round
    }
    secp256k1_context_destroy(ctx);
}
BENCHMARK(Secp256k1_EcmultGen)->Name("Secp256k1/EcmultGen");

secp256k1_gej BenchPoint()
{
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    const secp256k1_scalar k = BenchScalar(7);
    secp256k1_gej r;
    secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &r, &k);
    secp256k1_context_destroy(ctx);
    // The point is returned by value and holds no pointer into the context, which can therefore be
    // destroyed first.
    return r;
}

void Secp256k1_Ecmult(benchmark::State& state)
{
    // na*A + ng*G with random 256-bit scalars, as in a signature check.
    const secp256k1_gej a = BenchPoint();
    secp256k1_scalar na = BenchScalar(8), ng = BenchScalar(9);
    secp256k1_gej r;
    for (auto _ : state) {
        secp256k1_ecmult(&r, &a, &na, &ng);
        benchmark::DoNotOptimize(r);
        // The result changes both scalars but not the point, so any per-point work is repeated on
        // the same a.
        na.d[0] ^= r.x.n[0];
        ng.d[1] ^= r.y.n[0];
    }
}
BENCHMARK(Secp256k1_Ecmult)->Name("Secp256k1/Ecmult");

void Secp256k1_EcmultConst(benchmark::State& state)
{
    secp256k1_gej aj = BenchPoint();
    secp256k1_ge a;
    // The constant-time multiplication takes an affine point. Converting once up here keeps the
    // field inversion this needs out of the timed loop.
    secp256k1_ge_set_gej_var(&a, &aj);
    secp256k1_scalar q = BenchScalar(10);
    secp256k1_gej r;
    for (auto _ : state) {
        secp256k1_ecmult_const(&r, &a, &q);
        benchmark::DoNotOptimize(r);
        q.d[0] ^= r.x.n[0];
    }
}
BENCHMARK(Secp256k1_EcmultConst)->Name("Secp256k1/EcmultConst");

} // namespace

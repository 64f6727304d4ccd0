// Runs one constant-time operation on a chosen input inside probe_run, so that
// callgrind (--toggle-collect=probe_run) counts its instructions alone.
// Usage: secp256k1_callgrind_probe gen|fe_inv|scalar_inv|const|add INPUT (0 .. 4)
// For add the input picks the case: generic, a = b, a = -b, b = lambda(a), a at infinity.
#include <secp256k1/context.h>
#include <secp256k1/ecmult_const.h>
#include <secp256k1/ecmult_gen.h>
#include <secp256k1/modinv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The position in this table is the INPUT number, and main takes its upper bound from the table's
// size. Entries 0, 1 and 2 are the scalar edges zero, one and n - 1. In add mode the number
// selects a case in SetupAddition and the parsed bytes go unused.
const char* const kInputs[] = {
    "0000000000000000000000000000000000000000000000000000000000000000",
    "0000000000000000000000000000000000000000000000000000000000000001",
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140",
    "3a1f8c0d5e9b2f47a6c3d0e1b2c4f5a6978877665544332211ffeeddccbbaa99",
    "fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2e",
};

void Parse(unsigned char* out, const char* hex)
{
    // Two digits make one byte, most significant first; the zero in byte[2] ends the string for
    // strtoul.
    for (int i = 0; i < 32; ++i) {
        char byte[3] = {hex[2 * i], hex[2 * i + 1], 0};
        out[i] = (unsigned char)std::strtoul(byte, nullptr, 16);
    }
}

} // namespace

// Point operands for probe_run, which has no parameters for them: mode 3 reads g_b and the add
// mode reads both. They must be set before the call so that their setup is not counted.
secp256k1_gej g_a;
secp256k1_ge g_b;

// C linkage keeps the symbol name plain and noinline keeps a real call, so callgrind can match the
// function by name. The branches depend on mode alone, so their cost is the same for every input
// of one mode.
extern "C" __attribute__((noinline)) void probe_run(int mode, secp256k1_context* ctx, const unsigned char* in,
                                                    unsigned char* out)
{
    if (mode == 0) {
        secp256k1_scalar k;
        secp256k1_gej r;
        secp256k1_scalar_set_b32(&k, in, nullptr);
        secp256k1_ecmult_gen(&ctx->ecmult_gen_ctx, &r, &k);
        // Copies the leading bytes of the internal representation, not an encoding; it is enough
        // to keep the result in use.
        std::memcpy(out, &r, 32);
    } else if (mode == 1) {
        secp256k1_fe f, r;
        secp256k1_fe_set_b32_mod(&f, in);
        secp256k1_fe_inv(&r, &f);
        std::memcpy(out, &r, 32);
    } else if (mode == 2) {
        secp256k1_scalar k, r;
        secp256k1_scalar_set_b32(&k, in, nullptr);
        secp256k1_scalar_inverse(&r, &k);
        std::memcpy(out, &r, 32);
    } else if (mode == 3) {
        secp256k1_scalar k;
        secp256k1_gej r;
        secp256k1_scalar_set_b32(&k, in, nullptr);
        secp256k1_ecmult_const(&r, &g_b, &k);
        std::memcpy(out, &r, 32);
    } else {
        secp256k1_gej r;
        secp256k1_gej_add_ge(&r, &g_a, &g_b);
        std::memcpy(out, &r, 32);
    }
}

namespace {

// The operands of the addition case chosen by input; a is G with z != 1.
void SetupAddition(int input)
{
    static const unsigned char s32[32] = {0x12, 0x34, 0x56};
    secp256k1_fe s;
    secp256k1_fe_set_b32_mod(&s, s32);
    secp256k1_gej_set_ge(&g_a, &secp256k1_ge_const_g);
    // Rescaling changes the coordinates but not the point, so g_a is still G, now with z = s.
    secp256k1_gej_rescale(&g_a, &s);
    g_b = secp256k1_ge_const_g;
    // Input 0 adds G and 2G. Input 1 has no branch: g_b stays G, so the addition is a doubling.
    if (input == 0) {
        secp256k1_gej d;
        secp256k1_gej_double_var(&d, &g_a);
        secp256k1_ge_set_gej_var(&g_b, &d);
    } else if (input == 2) {
        secp256k1_ge_neg(&g_b, &secp256k1_ge_const_g);
    } else if (input == 3) {
        // This point shares its y with G but has another x.
        secp256k1_ge_mul_lambda(&g_b, &secp256k1_ge_const_g);
    } else if (input == 4) {
        secp256k1_gej_set_infinity(&g_a);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    static const char* const modes[] = {"gen", "fe_inv", "scalar_inv", "const", "add"};
    int mode = -1;
    for (int i = 0; i < 5; ++i) {
        if (std::strcmp(argv[1], modes[i]) == 0) mode = i;
    }
    if (mode < 0) return 2;
    const int input = std::atoi(argv[2]);
    if (input < 0 || input >= (int)(sizeof(kInputs) / sizeof(kInputs[0]))) return 2;
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    static const unsigned char seed[32] = {7, 7, 7};
    if (input == 4) secp256k1_context_randomize(ctx, seed); // a blinded context too
    unsigned char in[32], out[32];
    Parse(in, kInputs[input]);
    if (mode == 3) g_b = secp256k1_ge_const_g;
    if (mode == 4) SetupAddition(input);
    probe_run(mode, ctx, in, out);
    unsigned char x = 0;
    // Folding out into a printed byte makes the result observable, so the measured work cannot be
    // dropped as unused.
    for (unsigned char c : out) x ^= c;
    std::printf("%02x\n", x);
    secp256k1_context_destroy(ctx);
    return 0;
}

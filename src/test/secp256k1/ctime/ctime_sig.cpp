// Constant-time check of the key, signing and key-exchange interfaces, run
// under valgrind memcheck against the library built with its declassification
// hooks: secret keys, nonce data and auxiliary randomness are marked
// undefined, so memcheck reports any branch or address computed from them
// other than at the points the library itself declassifies. Outputs are
// marked defined before they are looked at.
#include <secp256k1/schnorrsig.h>
#include <secp256k1/secp256k1.h>
#include <secp256k1/secp256k1_ellswift.h>
#include <secp256k1/secp256k1_extrakeys.h>
#include <secp256k1/secp256k1_recovery.h>
#include <secp256k1/secp256k1_schnorrsig.h>

#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

namespace {

// The marks change memcheck's record of which bytes are defined, not the bytes themselves, and
// natively they do nothing.
void Secret(const void* p, size_t len) { (void)VALGRIND_MAKE_MEM_UNDEFINED(p, len); }
void Public(const void* p, size_t len) { (void)VALGRIND_MAKE_MEM_DEFINED(p, len); }

int g_failures = 0;
// The branch on ok is itself visible to memcheck, so a result passed here must be defined. Callers
// do not mark ret, and so rely on the library to have declassified it.
void Expect(int ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "unexpected result: %s\n", what);
        ++g_failures;
    }
}

void RunOnce(const secp256k1_context* ctx, const unsigned char* key_in, const unsigned char* extra_in)
{
    // Works on copies, so the marks do not touch the caller's arrays, which are refilled for the
    // next round.
    unsigned char key[32], extra[32], msg[32];
    std::memcpy(key, key_in, 32);
    std::memcpy(extra, extra_in, 32);
    for (int i = 0; i < 32; ++i) msg[i] = (unsigned char)(i + 1);
    Secret(key, 32);
    Secret(extra, 32);

    secp256k1_pubkey pk;
    int ret = secp256k1_ec_pubkey_create(ctx, &pk, key);
    Public(&pk, sizeof(pk));
    Expect(ret == 1, "ec_pubkey_create");

    secp256k1_ecdsa_signature sig;
    // Signs without and then with extra nonce data, since the two feed the nonce function
    // differently.
    ret = secp256k1_ecdsa_sign(ctx, &sig, msg, key, nullptr, nullptr);
    Public(&sig, sizeof(sig));
    Expect(ret == 1, "ecdsa_sign");
    ret = secp256k1_ecdsa_sign(ctx, &sig, msg, key, nullptr, extra);
    Public(&sig, sizeof(sig));
    Expect(ret == 1, "ecdsa_sign with nonce data");

    secp256k1_ecdsa_recoverable_signature rsig;
    ret = secp256k1_ecdsa_sign_recoverable(ctx, &rsig, msg, key, nullptr, extra);
    Public(&rsig, sizeof(rsig));
    Expect(ret == 1, "ecdsa_sign_recoverable");

    unsigned char tweaked[32];
    // memcpy carries the undefined state along, so the copy is as secret as key, while key itself
    // stays unchanged for the later steps.
    std::memcpy(tweaked, key, 32);
    ret = secp256k1_ec_seckey_tweak_add(ctx, tweaked, msg);
    Public(tweaked, 32);
    Expect(ret == 1, "ec_seckey_tweak_add");

    secp256k1_keypair kp;
    ret = secp256k1_keypair_create(ctx, &kp, key);
    Expect(ret == 1, "keypair_create");
    // The public half is public; the secret half stays secret for what follows.
    Public(kp.data + 32, 64);
    ret = secp256k1_keypair_xonly_tweak_add(ctx, &kp, msg);
    // The tweak rewrites the public half, so it is marked again; the first 32 bytes remain
    // undefined and go into signing.
    Public(kp.data + 32, 64);
    Expect(ret == 1, "keypair_xonly_tweak_add");

    unsigned char sig64[64];
    ret = secp256k1_schnorrsig_sign32(ctx, sig64, msg, &kp, extra);
    Public(sig64, 64);
    Expect(ret == 1, "schnorrsig_sign32");
    ret = secp256k1_schnorrsig_sign32(ctx, sig64, msg, &kp, nullptr);
    Public(sig64, 64);
    Expect(ret == 1, "schnorrsig_sign32 without aux");

    unsigned char ell[64], ell_peer[64], secret[32];
    ret = secp256k1_ellswift_create(ctx, ell, key, extra);
    Public(ell, 64);
    Expect(ret == 1, "ellswift_create");
    // ElligatorSwift decodes every 64-byte string to a point, so arbitrary bytes can stand for the
    // peer.
    for (int i = 0; i < 64; ++i) ell_peer[i] = (unsigned char)(i * 7 + 3);
    // Both roles run with the encodings in the same places, so for party 1 the key meets the point
    // of ell rather than ell_peer. Only the return value is checked, not the secret.
    for (int party = 0; party < 2; ++party) {
        ret = secp256k1_ellswift_xdh(ctx, secret, ell, ell_peer, key, party,
                                     secp256k1_ellswift_xdh_hash_function_vip324, nullptr);
        Public(secret, 32);
        Expect(ret == 1, "ellswift_xdh");
    }

    // Invalid secret keys take the same paths and fail only in the result.
    unsigned char zero[32] = {0};
    // Marked like a real key, so that a branch on whether the key is valid would be reported as
    // well.
    Secret(zero, 32);
    ret = secp256k1_ecdsa_sign(ctx, &sig, msg, zero, nullptr, nullptr);
    Public(&sig, sizeof(sig));
    Expect(ret == 0, "ecdsa_sign with a zero key");
    ret = secp256k1_ec_pubkey_create(ctx, &pk, zero);
    Public(&pk, sizeof(pk));
    Expect(ret == 0, "ec_pubkey_create with a zero key");
    ret = secp256k1_keypair_create(ctx, &kp, zero);
    // The whole pair is marked this time, since a failed creation leaves no secret for later use.
    Public(&kp, sizeof(kp));
    Expect(ret == 0, "keypair_create with a zero key");
    ret = secp256k1_ellswift_create(ctx, ell, zero, nullptr);
    Public(ell, 64);
    Expect(ret == 0, "ellswift_create with a zero key");
}

} // namespace

int main()
{
    secp256k1_context* ctx = secp256k1_context_create(SECP256K1_CONTEXT_NONE);
    unsigned char key[32], extra[32], seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = (unsigned char)(i * 13 + 5);
    if (!secp256k1_context_randomize(ctx, seed)) return 1;
    for (int round = 0; round < 2; ++round) {
        // key[0] is 3 in round 0 and 74 in round 1, so both keys are nonzero and below the group
        // order, as the expected results in RunOnce require.
        for (int i = 0; i < 32; ++i) {
            key[i] = (unsigned char)(i * 29 + round * 71 + 3);
            extra[i] = (unsigned char)(i * 5 + round);
        }
        RunOnce(ctx, key, extra);
    }
    secp256k1_context_destroy(ctx);
    // A wrong result fails the run through the exit status even when memcheck has nothing to
    // report.
    if (g_failures) return 1;
    std::printf("constant-time checks of the signing interfaces ran\n");
    return 0;
}

// ECDSA signatures as pushed in scripts: the strict encoding check and the lax reader
// agree wherever the strict check accepts, and a low-S check never contradicts either.
#include <test/fuzz/ecc.h>
#include <test/fuzz/fuzz.h>

#include <key.h>
#include <pubkey.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <algorithm>


FUZZ_TARGET_INIT(signature, fuzz::InitEcc)
{
    // A script signature: DER, then one byte of hash type.
    const std::vector<unsigned char> sig(buffer.begin(), buffer.end());
    ScriptError err;
    const bool strict = CheckSignatureEncoding(sig, SCRIPT_VERIFY_DERSIG, &err);
    const bool strict_low = CheckSignatureEncoding(sig, SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S, &err);
    const bool strict_type = CheckSignatureEncoding(sig, SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_STRICTENC, &err);
    assert(!strict_low || strict);
    assert(!strict_type || strict);
    assert(CheckSignatureEncoding(sig, 0, &err)); // no rule, no refusal
    if (sig.empty()) {
        assert(strict && strict_low && strict_type);
        return;
    }
    const std::vector<unsigned char> der(sig.begin(), sig.end() - 1);
    secp256k1_ecdsa_signature parsed;
    const bool lax = ecdsa_signature_parse_der_lax(&parsed, der.data(), der.size()) == 1;
    if (strict) {
        assert(lax);
        assert(CPubKey::CheckLowS(der) == strict_low);
    }
    if (CPubKey::CheckLowS(der)) assert(lax);
    // Verifying against some key never fails other than by returning false.
    CPubKey key{Span<const uint8_t>{buffer.data(), std::min<size_t>(buffer.size(), 33)}};
    if (key.IsValid()) (void)key.Verify(uint256::ONE, der);
}

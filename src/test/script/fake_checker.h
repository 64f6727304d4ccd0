#ifndef VORLENT_TEST_SCRIPT_FAKE_CHECKER_H
#define VORLENT_TEST_SCRIPT_FAKE_CHECKER_H

#include <script/interpreter.h>
#include <script/script.h>

#include <vector>

namespace script_test {

using valtype = std::vector<unsigned char>;

/** A stand-in key: 02, 31 zero bytes, then `k`. */
inline valtype Key(unsigned char k)
{
    valtype key(33, 0);
    key[0] = 0x02;
    key[32] = k;
    return key;
}

/** A strict-DER stand-in signature whose one-byte S is `k`. */
inline valtype Sig(unsigned char k, unsigned char hashtype = SIGHASH_ALL)
{
    return {0x30, 0x06, 0x02, 0x01, 0x01, 0x02, 0x01, k, hashtype};
}

/**
 * Accepts an ECDSA signature when its S byte equals the key's last byte, a 64-byte Schnorr
 * signature when its first byte equals the key's first byte; lock times up to fixed limits.
 */
class FakeChecker : public BaseSignatureChecker
{
public:
    int64_t m_lock_time = 100;
    int64_t m_sequence = 10;

    bool CheckECDSASignature(const valtype& sig, const valtype& pubkey, const CScript&, SigVersion) const override
    {
        return sig.size() >= 2 && !pubkey.empty() && sig[sig.size() - 2] == pubkey.back();
    }
    bool CheckSchnorrSignature(Span<const unsigned char> sig, Span<const unsigned char> pubkey, SigVersion, ScriptExecutionData&, ScriptError* serror) const override
    {
        if (sig.size() == 64 && sig[0] == pubkey[0]) return true;
        if (serror) *serror = SCRIPT_ERR_SCHNORR_SIG;
        return false;
    }
    bool CheckLockTime(const CScriptNum& n) const override { return n <= m_lock_time; }
    bool CheckSequence(const CScriptNum& n) const override { return n <= m_sequence; }
};

} // namespace script_test

#endif // VORLENT_TEST_SCRIPT_FAKE_CHECKER_H

/*
 * Checks how an ECDSA signature is encoded, not whether it signs anything.
 * IsValidSignatureEncoding tests the strict DER layout, IsLowDERSignature builds on it before it
 * looks at S, and CheckSignatureEncoding picks the rules by flag and stops at the first one
 * broken. Failure codes leave through set_error, which tolerates a null pointer.
 */
#include <script/sigencoding.h>

#include <pubkey.h>
#include <script/verify_flags.h>

static bool set_error(ScriptError* ret, const ScriptError serror)
{
    if (ret) *ret = serror;
    return false;
}

bool IsValidSignatureEncoding(const std::vector<unsigned char>& sig)
{
    // 0x30 [total-length] 0x02 [R-length] [R] 0x02 [S-length] [S] [sighash], with R and S
    // minimal, non-negative big-endian integers.
    if (sig.size() < 9) return false;
    if (sig.size() > 73) return false;
    if (sig[0] != 0x30) return false;
    if (sig[1] != sig.size() - 3) return false;
    const unsigned int lenR = sig[3];
    // Keeps the read of the S length on the next line inside the buffer.
    if (5 + lenR >= sig.size()) return false;
    const unsigned int lenS = sig[5 + lenR];
    // Leaves no byte unaccounted for: with R and S of 32 bytes each, 32 + 32 + 7 = 71 must be the
    // full size.
    if (static_cast<size_t>(lenR + lenS + 7) != sig.size()) return false;

    if (sig[2] != 0x02) return false;
    if (lenR == 0) return false;
    if (sig[4] & 0x80) return false;
    // A leading zero may stand only where it keeps the number positive: 00 80 passes, 00 7f does
    // not.
    if (lenR > 1 && (sig[4] == 0x00) && !(sig[5] & 0x80)) return false;

    if (sig[lenR + 4] != 0x02) return false;
    if (lenS == 0) return false;
    if (sig[lenR + 6] & 0x80) return false;
    if (lenS > 1 && (sig[lenR + 6] == 0x00) && !(sig[lenR + 7] & 0x80)) return false;
    return true;
}

bool IsLowDERSignature(const std::vector<unsigned char>& vchSig, ScriptError* serror)
{
    if (!IsValidSignatureEncoding(vchSig)) return set_error(serror, SCRIPT_ERR_SIG_DER);
    // The hash-type byte is not part of the DER data.
    std::vector<unsigned char> vchSigCopy(vchSig.begin(), vchSig.begin() + vchSig.size() - 1);
    if (!CPubKey::CheckLowS(vchSigCopy)) return set_error(serror, SCRIPT_ERR_SIG_HIGH_S);
    return true;
}

bool IsDefinedHashtypeSignature(const std::vector<unsigned char>& vchSig)
{
    if (vchSig.empty()) return false;
    // Clearing 0x80 turns 0x81 into 1, which passes; 0x80 alone becomes 0 and fails.
    const unsigned char nHashType = vchSig[vchSig.size() - 1] & ~0x80;
    return nHashType >= 1 && nHashType <= 3;
}

bool CheckSignatureEncoding(const std::vector<unsigned char>& vchSig, unsigned int flags, ScriptError* serror)
{
    // An empty signature is the compact way to fail a CHECK(MULTI)SIG on purpose.
    if (vchSig.empty()) return true;
    if ((flags & (SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC)) != 0 && !IsValidSignatureEncoding(vchSig)) {
        return set_error(serror, SCRIPT_ERR_SIG_DER);
    } else if ((flags & SCRIPT_VERIFY_LOW_S) != 0 && !IsLowDERSignature(vchSig, serror)) {
        return false; // serror is set
    } else if ((flags & SCRIPT_VERIFY_STRICTENC) != 0 && !IsDefinedHashtypeSignature(vchSig)) {
        return set_error(serror, SCRIPT_ERR_SIG_HASHTYPE);
    }
    return true;
}

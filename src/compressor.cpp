/*
 * Shortens common scripts and round amounts, and restores them. A script matching a key-hash,
 * script-hash or public-key template becomes a kind byte and a 20- or 32-byte payload;
 * GetSpecialScriptSize tells a reader that payload's length before DecompressScript rebuilds the
 * script. Other scripts are refused, and the caller stores them raw. Amounts use a separate pair
 * of functions that move trailing decimal zeros into a single digit.
 */
#include <compressor.h>

#include <pubkey.h>
#include <script/script.h>
#include <util/check.h>

#include <algorithm>

namespace {
bool IsToKeyID(const CScript& script, const unsigned char*& hash)
{
    if (script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
        script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG) {
        // Points into the script itself, so it holds only while the script lives and is not
        // resized.
        hash = &script[3];
        return true;
    }
    return false;
}

bool IsToScriptID(const CScript& script, const unsigned char*& hash)
{
    if (script.size() == 23 && script[0] == OP_HASH160 && script[1] == 20 && script[22] == OP_EQUAL) {
        hash = &script[2];
        return true;
    }
    return false;
}

bool IsToPubKey(const CScript& script, CPubKey& pubkey)
{
    // The prefix and length suffice here: x is stored as it stands and copied back without curve
    // arithmetic, so even a key off the curve survives the round trip.
    if (script.size() == 35 && script[0] == 33 && script[34] == OP_CHECKSIG && (script[1] == 0x02 || script[1] == 0x03)) {
        pubkey.Set(&script[1], &script[34]);
        return true;
    }
    if (script.size() == 67 && script[0] == 65 && script[66] == OP_CHECKSIG && script[1] == 0x04) {
        pubkey.Set(&script[1], &script[66]);
        // Only a key that decompresses back to these exact bytes may be stored by its x.
        return pubkey.IsFullyValid();
    }
    return false;
}
} // namespace

bool CompressScript(const CScript& script, CompressedScript& out)
{
    const unsigned char* hash = nullptr;
    if (IsToKeyID(script, hash)) {
        out.resize(21);
        out[0] = 0x00;
        std::copy(hash, hash + 20, out.begin() + 1);
        return true;
    }
    if (IsToScriptID(script, hash)) {
        out.resize(21);
        out[0] = 0x01;
        std::copy(hash, hash + 20, out.begin() + 1);
        return true;
    }
    CPubKey pubkey;
    if (IsToPubKey(script, pubkey)) {
        out.resize(33);
        // script[0] is the push length and script[1] the key's prefix, so x starts at script[2] in
        // both key forms.
        std::copy(&script[2], &script[2] + 32, out.begin() + 1);
        if (pubkey[0] == 0x02 || pubkey[0] == 0x03) {
            out[0] = pubkey[0];
        } else {
            // The lowest bit of y selects kind 4 (even) or 5 (odd), which is all that is needed to
            // recover y from x.
            out[0] = 0x04 | (pubkey[64] & 0x01);
        }
        return true;
    }
    return false;
}

unsigned int GetSpecialScriptSize(unsigned int nSize)
{
    if (nSize == 0 || nSize == 1) return 20;
    if (nSize >= 2 && nSize <= 5) return 32;
    return 0;
}

bool DecompressScript(CScript& script, unsigned int nSize, const CompressedScript& in)
{
    switch (nSize) {
    case 0x00:
        script.resize(25);
        script[0] = OP_DUP;
        script[1] = OP_HASH160;
        script[2] = 20;
        std::copy(in.begin(), in.begin() + 20, script.begin() + 3);
        script[23] = OP_EQUALVERIFY;
        script[24] = OP_CHECKSIG;
        return true;
    case 0x01:
        script.resize(23);
        script[0] = OP_HASH160;
        script[1] = 20;
        std::copy(in.begin(), in.begin() + 20, script.begin() + 2);
        script[22] = OP_EQUAL;
        return true;
    case 0x02:
    case 0x03:
        script.resize(35);
        script[0] = 33;
        script[1] = static_cast<unsigned char>(nSize);
        std::copy(in.begin(), in.begin() + 32, script.begin() + 2);
        script[34] = OP_CHECKSIG;
        return true;
    case 0x04:
    case 0x05: {
        unsigned char vch[33] = {};
        // Kinds 4 and 5 map to the compressed prefixes 2 and 3, from which Decompress works out y.
        vch[0] = static_cast<unsigned char>(nSize - 2);
        std::copy(in.begin(), in.begin() + 32, &vch[1]);
        CPubKey pubkey{vch};
        if (!pubkey.Decompress()) return false;
        Assert(pubkey.size() == 65);
        script.resize(67);
        script[0] = 65;
        std::copy(pubkey.begin(), pubkey.end(), script.begin() + 1);
        script[66] = OP_CHECKSIG;
        return true;
    }
    }
    return false;
}

uint64_t CompressAmount(uint64_t n)
{
    if (n == 0) return 0;
    int e = 0;
    // Stopping at nine keeps e a single decimal digit, the last one of the result less 1.
    while (((n % 10) == 0) && e < 9) {
        n /= 10;
        e++;
    }
    if (e < 9) {
        const int d = static_cast<int>(n % 10);
        Assert(d >= 1 && d <= 9);
        n /= 10;
        // The last digit d is never 0 here, so nine values cover it. 1200 leaves e = 2, d = 2 and
        // n = 1, giving 1 + (9 + 1) * 10 + 2 = 103.
        return 1 + (n * 9 + d - 1) * 10 + e;
    }
    // After nine divisions the last digit may still be 0, so n is kept whole: 1000000000 gives n =
    // 1 and the result 10.
    return 1 + (n - 1) * 10 + 9;
}

uint64_t DecompressAmount(uint64_t x)
{
    if (x == 0) return 0;
    // Undoes the added 1, which keeps 0 for the zero amount. 103 becomes 102: e = 2, then 10
    // splits into d = 2 and x = 1, so n = 12 and finally 1200.
    x--;
    int e = x % 10;
    x /= 10;
    uint64_t n = 0;
    if (e < 9) {
        const int d = (x % 9) + 1;
        x /= 9;
        n = x * 10 + d;
    } else {
        n = x + 1;
    }
    while (e) {
        n *= 10;
        e--;
    }
    return n;
}

/*
 * Recognises standard output scripts by comparing their bytes with fixed templates, without
 * running them. Solver tries the templates in order and returns a type plus byte strings whose
 * number and meaning depend on that type, so callers must read them by it. MatchMultiA stands
 * apart from Solver and recognises tapscript's key-counting script; it shares DecodeCountOp with
 * the multisig matcher.
 */
#include <script/solver.h>

#include <script/pubkey_length.h>

#include <cassert>

// A new enumerator needs its own case here, or it reaches the assertion.
std::string GetTxnOutputType(TxoutType t)
{
    switch (t) {
    case TxoutType::NONSTANDARD: return "nonstandard";
    case TxoutType::ANCHOR: return "anchor";
    case TxoutType::PUBKEY: return "pubkey";
    case TxoutType::PUBKEYHASH: return "pubkeyhash";
    case TxoutType::SCRIPTHASH: return "scripthash";
    case TxoutType::MULTISIG: return "multisig";
    case TxoutType::NULLDATA: return "nulldata";
    case TxoutType::WITNESS_V0_KEYHASH: return "witness_v0_keyhash";
    case TxoutType::WITNESS_V0_SCRIPTHASH: return "witness_v0_scripthash";
    case TxoutType::WITNESS_V1_TAPROOT: return "witness_v1_taproot";
    case TxoutType::WITNESS_UNKNOWN: return "witness_unknown";
    }
    assert(false);
}

namespace {
// The layout is a push byte, the key and OP_CHECKSIG: 1 + 33 + 1 = 35 bytes or 1 + 65 + 1 = 67.
// The key's header byte must announce the same length as the push; whether the key lies on the
// curve is not tested.
bool MatchPayToPubkey(const CScript& script, std::vector<unsigned char>& pubkey)
{
    if (script.size() == 35 && script[0] == 33 && script[34] == OP_CHECKSIG && PubKeyLengthFromHeader(script[1]) == 33) {
        pubkey.assign(script.begin() + 1, script.begin() + 34);
        return true;
    }
    if (script.size() == 67 && script[0] == 65 && script[66] == OP_CHECKSIG && PubKeyLengthFromHeader(script[1]) == 65) {
        pubkey.assign(script.begin() + 1, script.begin() + 66);
        return true;
    }
    return false;
}

bool MatchPayToPubkeyHash(const CScript& script, std::vector<unsigned char>& pubkeyhash)
{
    if (script.size() == 25 && script[0] == OP_DUP && script[1] == OP_HASH160 && script[2] == 20 &&
        script[23] == OP_EQUALVERIFY && script[24] == OP_CHECKSIG) {
        pubkeyhash.assign(script.begin() + 3, script.begin() + 23);
        return true;
    }
    return false;
}

// On false the out-parameters may already be partly filled, so callers must discard them. The key
// count is decoded with required_sigs as its minimum, which refuses a 3-of-2.
bool MatchMultisig(const CScript& script, int& required_sigs, std::vector<std::vector<unsigned char>>& pubkeys)
{
    opcodetype opcode;
    std::vector<unsigned char> data;
    CScript::const_iterator it = script.begin();
    if (script.size() < 1 || script.back() != OP_CHECKMULTISIG) return false;

    if (!script.GetOp(it, opcode, data)) return false;
    auto req_sigs = DecodeCountOp(opcode, data, 1, MAX_PUBKEYS_PER_MULTISIG);
    if (!req_sigs) return false;
    required_sigs = *req_sigs;
    while (script.GetOp(it, opcode, data) && HasPubKeyLength(data)) {
        pubkeys.emplace_back(std::move(data));
    }
    // The operation that ended the key list (or failed to read) must be the key count.
    auto num_keys = DecodeCountOp(opcode, data, required_sigs, MAX_PUBKEYS_PER_MULTISIG);
    if (!num_keys) return false;
    if (pubkeys.size() != static_cast<unsigned long>(*num_keys)) return false;

    // The last byte is already known to be OP_CHECKMULTISIG, so exactly one byte left means
    // nothing stands between it and the key count.
    return (it + 1 == script.end());
}
} // namespace

// Each count has one accepted spelling: 1 to 16 as OP_1 to OP_16, larger ones as a minimal push.
// So 17 is read from the one-byte push 0x11, while 5 pushed as data is refused. Both bounds are
// inclusive.
std::optional<int> DecodeCountOp(opcodetype opcode, const std::vector<unsigned char>& data, int min, int max)
{
    int count;
    if (opcode >= OP_1 && opcode <= OP_16) {
        count = CScript::DecodeOP_N(opcode);
    } else if (opcode > OP_0 && opcode <= OP_PUSHDATA4) {
        if (!CheckMinimalPush(data, opcode)) return {};
        // CScriptNum throws on an overlong or non-minimal number; here that only means the script
        // does not match.
        try {
            count = CScriptNum(data, /*fRequireMinimal=*/true).getint();
        } catch (const scriptnum_error&) {
            return {};
        }
    } else {
        return {};
    }
    if (count < min || count > max) return {};
    return count;
}

// The returned spans point into `script`, which must stay alive and unchanged while they are used.
std::optional<std::pair<int, std::vector<Span<const unsigned char>>>> MatchMultiA(const CScript& script)
{
    std::vector<Span<const unsigned char>> keyspans;

    // Redundant, but very fast and selective test.
    if (script.size() == 0 || script[0] != 32 || script.back() != OP_NUMEQUAL) return {};

    // Parse keys
    auto it = script.begin();
    // A key takes 1 + 32 + 1 = 34 bytes, so the bound keeps every read inside the script. What
    // remains is the threshold and OP_NUMEQUAL.
    while (script.end() - it >= 34) {
        if (*it != 32) return {};
        ++it;
        keyspans.emplace_back(&*it, 32);
        it += 32;
        // The first signature check starts the tally and the later ones add to it.
        if (*it != (keyspans.size() == 1 ? OP_CHECKSIG : OP_CHECKSIGADD)) return {};
        ++it;
    }
    if (keyspans.size() == 0 || keyspans.size() > MAX_PUBKEYS_PER_MULTI_A) return {};

    // Parse threshold.
    opcodetype opcode;
    std::vector<unsigned char> data;
    if (!script.GetOp(it, opcode, data)) return {};
    if (it == script.end()) return {};
    if (*it != OP_NUMEQUAL) return {};
    ++it;
    if (it != script.end()) return {};
    auto threshold = DecodeCountOp(opcode, data, 1, (int)keyspans.size());
    if (!threshold) return {};

    return std::pair{*threshold, std::move(keyspans)};
}

// Earlier results are cleared first. The nonstandard, anchor and data-carrier types return no
// solutions.
TxoutType Solver(const CScript& scriptPubKey, std::vector<std::vector<unsigned char>>& vSolutionsRet)
{
    vSolutionsRet.clear();

    if (scriptPubKey.IsPayToScriptHash()) {
        std::vector<unsigned char> hashBytes(scriptPubKey.begin() + 2, scriptPubKey.begin() + 22);
        vSolutionsRet.push_back(hashBytes);
        return TxoutType::SCRIPTHASH;
    }

    int witnessversion;
    std::vector<unsigned char> witnessprogram;
    if (scriptPubKey.IsWitnessProgram(witnessversion, witnessprogram)) {
        if (witnessversion == 0 && witnessprogram.size() == 20) {
            vSolutionsRet.push_back(std::move(witnessprogram));
            return TxoutType::WITNESS_V0_KEYHASH;
        }
        if (witnessversion == 0 && witnessprogram.size() == 32) {
            vSolutionsRet.push_back(std::move(witnessprogram));
            return TxoutType::WITNESS_V0_SCRIPTHASH;
        }
        if (witnessversion == 1 && witnessprogram.size() == 32) {
            vSolutionsRet.push_back(std::move(witnessprogram));
            return TxoutType::WITNESS_V1_TAPROOT;
        }
        // An anchor is itself a witness program of non-zero version, so it must be tested before
        // WITNESS_UNKNOWN.
        if (scriptPubKey.IsPayToAnchor()) return TxoutType::ANCHOR;
        if (witnessversion != 0) {
            vSolutionsRet.push_back(std::vector<unsigned char>{(unsigned char)witnessversion});
            vSolutionsRet.push_back(std::move(witnessprogram));
            return TxoutType::WITNESS_UNKNOWN;
        }
        // Version 0 with a program of neither 20 nor 32 bytes.
        return TxoutType::NONSTANDARD;
    }

    // Provably prunable data-carrying output.
    if (scriptPubKey.size() >= 1 && scriptPubKey[0] == OP_RETURN && scriptPubKey.IsPushOnly(scriptPubKey.begin() + 1)) {
        return TxoutType::NULLDATA;
    }

    std::vector<unsigned char> data;
    if (MatchPayToPubkey(scriptPubKey, data)) {
        vSolutionsRet.push_back(std::move(data));
        return TxoutType::PUBKEY;
    }

    if (MatchPayToPubkeyHash(scriptPubKey, data)) {
        vSolutionsRet.push_back(std::move(data));
        return TxoutType::PUBKEYHASH;
    }

    int required;
    std::vector<std::vector<unsigned char>> keys;
    // A 2-of-3 yields five entries: {2}, the three keys in script order, {3}. MatchMultisig bounds
    // both counts, so they fit in one byte.
    if (MatchMultisig(scriptPubKey, required, keys)) {
        vSolutionsRet.push_back({static_cast<unsigned char>(required)}); // threshold
        vSolutionsRet.insert(vSolutionsRet.end(), keys.begin(), keys.end());
        vSolutionsRet.push_back({static_cast<unsigned char>(keys.size())}); // key count
        return TxoutType::MULTISIG;
    }

    vSolutionsRet.clear();
    return TxoutType::NONSTANDARD;
}

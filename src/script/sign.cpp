/*
 * Produces the scriptSig and witness with which a transaction input spends its coin.
 * SignTransaction walks the inputs: DataFromTransaction recovers what an input already carries,
 * ProduceSignature solves the output script level by level through SignStep, and the result is
 * written back and, if incomplete, verified once more for an error text. SignatureData is the
 * state these steps share; it gathers signatures, scripts and lists of what is missing, so another
 * signer can carry on a partly signed input. The signature creator is exchangeable: the
 * transaction one signs with real keys, the dummy ones give placeholders along the same path.
 */
#include <script/sign.h>

#include <consensus/amount.h>
#include <crypto/ripemd160.h>
#include <hash.h>
#include <key.h>
#include <primitives/coin.h>
#include <script/sign_miniscript.h>
#include <script/sign_routines.h>
#include <script/solver.h>
#include <util/translation.h>

#include <cassert>

namespace {
/** Every verification flag from bit 0 to bit 20 except SIGPUSHONLY: what a finished input must pass. */
constexpr unsigned int SIGNING_VERIFY_FLAGS = 0x1FFFDF;
// Stops the build if the literal and the flag definitions drift apart. With the highest flag at
// bit 20, shifting it left once and subtracting 1 gives 0x1FFFFF; taking away SIGPUSHONLY, 0x20,
// leaves 0x1FFFDF.
static_assert(SIGNING_VERIFY_FLAGS == ((SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE << 1) - 1 - SCRIPT_VERIFY_SIGPUSHONLY));

using SignStack = std::vector<std::vector<unsigned char>>;
} // namespace

// A creator built this way makes ECDSA signatures only: txdata stays null, and CreateSchnorrSig
// returns false on that. The checker's initialiser reads the members transaction, input_index and
// amount, and members are initialised in the order of their declaration, so these three have to be
// declared ahead of it.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount_in, int hash_type_in)
    : transaction{tx}, input_index{input_idx}, hash_type{hash_type_in}, amount{amount_in},
      checker{&transaction, input_index, amount, MissingDataBehavior::FAIL}, txdata{nullptr}
{
}

// A null txdata_in is allowed and gives the same creator as the constructor above. The pointer
// itself is kept, so the precomputed data has to outlive this object.
MutableTransactionSignatureCreator::MutableTransactionSignatureCreator(const CMutableTransaction& tx, unsigned int input_idx, const CAmount& amount_in, const PrecomputedTransactionData* txdata_in, int hash_type_in)
    : transaction{tx}, input_index{input_idx}, hash_type{hash_type_in}, amount{amount_in},
      checker{txdata_in ? MutableTransactionSignatureChecker{&transaction, input_index, amount, *txdata_in, MissingDataBehavior::FAIL}
                        : MutableTransactionSignatureChecker{&transaction, input_index, amount, MissingDataBehavior::FAIL}},
      txdata{txdata_in}
{
}

// Leaves the DER signature plus one hash-type byte in vchSig. False means that the key is not
// available, that its use here would break a rule, or that signing failed; vchSig holds no usable
// signature then. A taproot sigversion is a caller's mistake and hits the assertion.
bool MutableTransactionSignatureCreator::CreateSig(const SigningProvider& provider, std::vector<unsigned char>& vchSig, const CKeyID& address, const CScript& scriptCode, SigVersion sigversion) const
{
    assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);

    CKey key;
    if (!provider.GetKey(address, key)) return false;

    // Witness v0 signatures commit to the amount and need compressed keys.
    if (sigversion == SigVersion::WITNESS_V0 && (!key.IsCompressed() || !MoneyRange(amount))) return false;

    // SIGHASH_DEFAULT has a meaning for Schnorr signatures only. An ECDSA signature must name its
    // type, so the default becomes ALL and the byte appended at the end is 0x01.
    const int effective_hash_type = hash_type == SIGHASH_DEFAULT ? SIGHASH_ALL : hash_type;

    // SIGHASH_SINGLE without an output at the input's index commits to no output at all: the
    // legacy hash is the constant one (valid for any spend of the coin) and the v0 hash leaves
    // every output free. Nobody asks for such a signature on purpose, so none is made.
    if ((effective_hash_type & 0x1f) == SIGHASH_SINGLE && input_index >= transaction.vout.size()) return false;

    // The hash commits to effective_hash_type, so the byte pushed after signing must be this same
    // value. A verifier takes the type from that byte and would otherwise arrive at a different
    // hash.
    const uint256 hash = SignatureHash(scriptCode, transaction, input_index, effective_hash_type, amount, sigversion, txdata);
    if (!key.Sign(hash, vchSig)) return false;
    vchSig.push_back(static_cast<unsigned char>(effective_hash_type));
    return true;
}

// Serves the key path (TAPROOT) and tapscript leaves (TAPSCRIPT, where leaf_hash must not be
// null). A non-null merkle_root asks for the key to be tweaked before signing; null signs with the
// key as it is.
bool MutableTransactionSignatureCreator::CreateSchnorrSig(const SigningProvider& provider, std::vector<unsigned char>& sig, const XOnlyPubKey& pubkey, const uint256* leaf_hash, const uint256* merkle_root, SigVersion sigversion) const
{
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);

    CKey key;
    bool found = false;
    // An x-only key leaves out the parity of the full key, so the provider may hold the private
    // key under the id of either form. The first id that yields a key ends the search.
    for (const auto& id : pubkey.GetKeyIDs()) {
        if (provider.GetKey(id, key)) {
            found = true;
            break;
        }
    }
    if (!found) return false;

    // Taproot hashes commit to every spent output.
    if (!txdata || !txdata->m_taproot_ready || !txdata->m_spent_outputs_ready) return false;

    ScriptExecutionData execdata;
    // The hash function takes these facts from execdata, each with a flag that says it has been
    // set. This code puts no annex in a witness, and the signature commits to that absence.
    execdata.m_annex_init = true;
    execdata.m_annex_present = false;
    if (sigversion == SigVersion::TAPSCRIPT) {
        execdata.m_codeseparator_pos_init = true;
        // This is the BIP342 value for "no OP_CODESEPARATOR executed yet", so the signature fits a
        // CHECKSIG that runs before any separator in the leaf.
        execdata.m_codeseparator_pos = 0xFFFFFFFF;
        if (!leaf_hash) return false;
        execdata.m_tapleaf_hash_init = true;
        execdata.m_tapleaf_hash = *leaf_hash;
    }
    uint256 hash;
    // Under BIP341 a SINGLE hash without an output at the input's index is invalid, so a failure
    // here covers the case that CreateSig has to test by itself.
    if (!SignatureHashSchnorr(hash, execdata, transaction, input_index, static_cast<uint8_t>(hash_type), sigversion, *txdata, MissingDataBehavior::FAIL)) return false;
    // The signature is written in place, so the buffer needs its 64 bytes beforehand.
    sig.resize(64);
    // Zero auxiliary randomness: the signature is deterministic.
    if (!key.SignSchnorr(hash, sig, merkle_root, uint256{})) return false;
    // The length tells the verifier the type: 64 bytes mean SIGHASH_DEFAULT, 65 bytes carry an
    // explicit one. BIP341 rejects a 65-byte signature whose last byte is 0, hence nothing is
    // appended for the default.
    if (hash_type) sig.push_back(static_cast<unsigned char>(hash_type));
    return true;
}

namespace {
/** Accepts any non-empty signature, every lock time and sequence. */
class DummySignatureChecker final : public BaseSignatureChecker
{
public:
    constexpr DummySignatureChecker() = default;
    // Emptiness still counts as failure, because an empty signature is how a script is told that a
    // key did not sign. A dummy run thus keeps signed and unsigned keys apart.
    bool CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>&, const CScript&, SigVersion) const override { return !scriptSig.empty(); }
    bool CheckSchnorrSignature(Span<const unsigned char> sig, Span<const unsigned char>, SigVersion, ScriptExecutionData&, ScriptError*) const override { return !sig.empty(); }
    bool CheckLockTime(const CScriptNum&) const override { return true; }
    bool CheckSequence(const CScriptNum&) const override { return true; }
};

constinit const DummySignatureChecker g_dummy_checker{};

/** Placeholder signatures of the shape of a DER signature with r_len and s_len byte values. */
class DummySignatureCreator final : public BaseSignatureCreator
{
private:
    // Lengths in bytes. Both are widened to size_t before they serve as offsets.
    int8_t m_r_len;
    int8_t m_s_len;

public:
    constexpr DummySignatureCreator(int8_t r_len, int8_t s_len) : m_r_len(r_len), m_s_len(s_len) {}
    const BaseSignatureChecker& Checker() const override { return g_dummy_checker; }
    // Ignores the provider and succeeds for any key. With lengths 32 and 32 the result has 71
    // bytes: the total-length byte is 68, the marker of S lands at index 36, its length at 37, its
    // first byte at 38 and the hash type at 70. That meets IsValidSignatureEncoding, where 68 must
    // equal 71 - 3.
    bool CreateSig(const SigningProvider&, std::vector<unsigned char>& vchSig, const CKeyID&, const CScript&, SigVersion) const override
    {
        const size_t r_len = static_cast<size_t>(m_r_len), s_len = static_cast<size_t>(m_s_len);
        vchSig.assign(r_len + s_len + 7, 0);
        vchSig[0] = 0x30;
        vchSig[1] = static_cast<unsigned char>(r_len + s_len + 4);
        vchSig[2] = 0x02;
        vchSig[3] = static_cast<unsigned char>(r_len);
        // R, and S further down, start with 0x01 since the rest is zeros: a leading 00 followed by
        // a byte below 0x80 is not minimal and would fail the strict DER check.
        vchSig[4] = 0x01;
        vchSig[4 + r_len] = 0x02;
        vchSig[5 + r_len] = static_cast<unsigned char>(s_len);
        vchSig[6 + r_len] = 0x01;
        vchSig[6 + r_len + s_len] = SIGHASH_ALL;
        return true;
    }
    bool CreateSchnorrSig(const SigningProvider&, std::vector<unsigned char>& sig, const XOnlyPubKey&, const uint256*, const uint256*, SigVersion) const override
    {
        // The size of a signature with the default hash type; one with an explicit type is a byte
        // longer.
        sig.assign(64, 0);
        return true;
    }
};

// Constant-initialised, so no static initialiser elsewhere can see them unbuilt.
constinit const DummySignatureCreator g_dummy_signature_creator{32, 32};
// An R of 33 bytes is a 32-byte number whose top bit is set, which DER pads with a zero byte. This
// gives 72 bytes, the most that a low-S signature takes with its hash type, against 71 for the
// creator above.
constinit const DummySignatureCreator g_dummy_maximum_signature_creator{33, 32};
} // namespace

// Exported through references to the base classes, so the concrete dummy types stay private to
// this translation unit.
const BaseSignatureChecker& DUMMY_CHECKER = g_dummy_checker;
const BaseSignatureCreator& DUMMY_SIGNATURE_CREATOR = g_dummy_signature_creator;
const BaseSignatureCreator& DUMMY_MAXIMUM_SIGNATURE_CREATOR = g_dummy_maximum_signature_creator;

// Passes the question on to the wrapped checker and notes each signature it accepts. The note is
// made while a script runs, so it remains even if that script fails later on. For a key that
// already has an entry, emplace keeps the first signature.
bool SignatureExtractorChecker::CheckECDSASignature(const std::vector<unsigned char>& scriptSig, const std::vector<unsigned char>& vchPubKey, const CScript& scriptCode, SigVersion sigversion) const
{
    if (!m_checker.CheckECDSASignature(scriptSig, vchPubKey, scriptCode, sigversion)) return false;
    const CPubKey pubkey(vchPubKey);
    sigdata.signatures.emplace(pubkey.GetID(), std::make_pair(pubkey, scriptSig));
    return true;
}

// Takes its argument by value so that it can be moved from or drained. A complete side wins as a
// whole, ours if both are. Otherwise scripts fill gaps only, and merge brings in signatures just
// for key ids not yet present, so nothing already held is overwritten.
void SignatureData::MergeSignatureData(SignatureData sigdata)
{
    if (complete) return;
    if (sigdata.complete) {
        *this = std::move(sigdata);
        return;
    }
    if (redeem_script.empty() && !sigdata.redeem_script.empty()) redeem_script = sigdata.redeem_script;
    if (witness_script.empty() && !sigdata.witness_script.empty()) witness_script = sigdata.witness_script;
    signatures.merge(sigdata.signatures);
}

// Falls back on the scripts recorded in sigdata, which lets an input be solved from the scripts it
// carried itself. A recorded script counts only if its hash equals the id asked for.
bool GetCScript(const SigningProvider& provider, const SignatureData& sigdata, const CScriptID& scriptid, CScript& script)
{
    if (provider.GetCScript(scriptid, script)) return true;
    // A P2WSH program's script id (RIPEMD-160 of the program) is the HASH160 of its script.
    if (CScriptID(sigdata.redeem_script) == scriptid) {
        script = sigdata.redeem_script;
        return true;
    }
    if (CScriptID(sigdata.witness_script) == scriptid) {
        script = sigdata.witness_script;
        return true;
    }
    return false;
}

// Asks sigdata before the provider, so a key learned from an earlier signature is found even when
// the provider has never heard of it.
bool GetPubKey(const SigningProvider& provider, const SignatureData& sigdata, const CKeyID& address, CPubKey& pubkey)
{
    if (auto it = sigdata.signatures.find(address); it != sigdata.signatures.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (auto it = sigdata.pubkey_origins.find(address); it != sigdata.pubkey_origins.end()) {
        pubkey = it->second.first;
        return true;
    }
    if (auto it = sigdata.taproot_pubkeys.find(address); it != sigdata.taproot_pubkeys.end()) {
        // The stored key is x-only, so the full key handed back is the one with even Y, even where
        // the address was derived from the odd one.
        pubkey = it->second.GetEvenCorrespondingCPubKey();
        return true;
    }
    return provider.GetPubKey(address, pubkey);
}

// Returns a signature already recorded for the key as it stands, without checking it again; a
// wrong one shows up in the final VerifyScript of ProduceSignature. Otherwise the key's origin is
// noted before signing is tried, so it stays in sigdata even if no signature can be made, and the
// key id goes to missing_sigs.
bool CreateSig(const BaseSignatureCreator& creator, SignatureData& sigdata, const SigningProvider& provider, std::vector<unsigned char>& sig_out, const CPubKey& pubkey, const CScript& scriptcode, SigVersion sigversion)
{
    const CKeyID keyid = pubkey.GetID();
    if (auto it = sigdata.signatures.find(keyid); it != sigdata.signatures.end()) {
        sig_out = it->second.second;
        return true;
    }
    KeyOriginInfo info;
    if (provider.GetKeyOrigin(keyid, info)) {
        sigdata.pubkey_origins.emplace(keyid, std::make_pair(pubkey, std::move(info)));
    }
    if (creator.CreateSig(provider, sig_out, keyid, scriptcode, sigversion)) {
        auto i = sigdata.signatures.emplace(keyid, std::make_pair(pubkey, sig_out));
        // The lookup at the top found no entry for this key id, so the insertion is expected to be
        // a new one.
        assert(i.second);
        return true;
    }
    sigdata.missing_sigs.push_back(keyid);
    return false;
}

namespace {
/** Compact-size length of n: the prefix of a count or a length in serialised form. */
size_t SignCompactSizeLen(size_t n)
{
    // The smallest form that fits: 252 takes one byte, 253 takes a marker byte plus two.
    if (n < 253) return 1;
    if (n <= 0xFFFF) return 3;
    if (n <= 0xFFFFFFFF) return 5;
    return 9;
}

// Counts the bytes of the stack as a serialised witness, so that leaves can be compared by cost. A
// 64-byte signature, a 34-byte script and a 33-byte control block come to 1 + 65 + 35 + 34 = 135.
size_t SerializedStackSize(const SignStack& stack)
{
    size_t size = SignCompactSizeLen(stack.size());
    for (const auto& elem : stack) size += SignCompactSizeLen(elem.size()) + elem.size();
    return size;
}

// Tries the key path before any leaf, and writes result only on success. What it learns on the way
// stays in sigdata in either case, for a later signer.
bool SignTaproot(const SigningProvider& provider, const BaseSignatureCreator& creator, const WitnessV1Taproot& output, SignatureData& sigdata, SignStack& result)
{
    TaprootSpendData spenddata;
    TaprootBuilder builder;
    // This has to come first: the internal key and the root used below are read from the merged
    // data.
    if (provider.GetTaprootSpendData(output, spenddata)) sigdata.taproot_spend_data.Merge(spenddata);
    if (provider.GetTaprootBuilder(output, builder)) sigdata.taproot_builder = builder;

    const XOnlyPubKey& internal_key = sigdata.taproot_spend_data.internal_key;
    KeyOriginInfo info;
    // Either parity may be the one the provider knows, and one origin is enough. The set of leaf
    // hashes stays empty because the internal key is recorded here for the key path, not for a
    // leaf.
    for (const auto& id : internal_key.GetKeyIDs()) {
        if (provider.GetKeyOrigin(id, info)) {
            sigdata.taproot_pubkey_origins.emplace(internal_key, std::make_pair(std::set<uint256>{}, info));
            break;
        }
    }

    // Key path: the internal key tweaked by the root, else the output key's own secret untweaked.
    std::vector<unsigned char> sig;
    if (sigdata.taproot_key_path_sig.empty()) {
        // The root is passed by address and so is never null, which makes this attempt a tweaked
        // one. The second attempt passes null to sign with the output key's secret as it is.
        if (creator.CreateSchnorrSig(provider, sig, internal_key, nullptr, &sigdata.taproot_spend_data.merkle_root, SigVersion::TAPROOT)) {
            sigdata.taproot_key_path_sig = sig;
        }
    }
    if (sigdata.taproot_key_path_sig.empty()) {
        if (creator.CreateSchnorrSig(provider, sig, output, nullptr, nullptr, SigVersion::TAPROOT)) {
            sigdata.taproot_key_path_sig = sig;
        }
    }
    if (!sigdata.taproot_key_path_sig.empty()) {
        result = SignStack{sigdata.taproot_key_path_sig};
        return true;
    }

    // Script path: the smallest satisfied leaf; the earlier in map order on a tie.
    std::optional<SignStack> best;
    for (const auto& [key, control_blocks] : sigdata.taproot_spend_data.scripts) {
        const auto& [script, leaf_version] = key;
        // Leaves of another version cannot be solved here, and without a control block there is no
        // proof that the leaf belongs to the output.
        if (leaf_version != TAPROOT_LEAF_TAPSCRIPT || control_blocks.empty()) continue;
        const uint256 leaf_hash = ComputeTapleafHash(TAPROOT_LEAF_TAPSCRIPT, script);
        auto stack = SatisfyTapscriptLeaf(provider, creator, CScript(script.begin(), script.end()), leaf_hash, sigdata);
        if (!stack) continue;
        // BIP341 fixes the order at the end of the witness: the leaf's arguments, then the script,
        // then the control block.
        stack->push_back(script);
        stack->push_back(*control_blocks.begin());
        if (!best || SerializedStackSize(*stack) < SerializedStackSize(*best)) best = std::move(*stack);
    }
    if (best) {
        result = std::move(*best);
        return true;
    }
    return false;
}

/** Solves one script level: `ret` receives its elements and `which_type` its class. */
bool SignStep(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& script, SignStack& ret, TxoutType& which_type, SigVersion sigversion, SignatureData& sigdata)
{
    CScript scriptRet;
    // ProduceSignature passes the same stack for level after level, so the elements of the
    // previous level have to go first.
    ret.clear();
    std::vector<unsigned char> sig;

    SignStack vSolutions;
    which_type = Solver(script, vSolutions);

    switch (which_type) {
    case TxoutType::NONSTANDARD:
    case TxoutType::NULLDATA:
    case TxoutType::WITNESS_UNKNOWN:
        return false;
    case TxoutType::ANCHOR:
        // An anchor is spent with no data at all, so an empty ret is the full solution.
        return true;
    case TxoutType::PUBKEY:
        if (!CreateSig(creator, sigdata, provider, sig, CPubKey(vSolutions[0]), script, sigversion)) return false;
        ret.push_back(std::move(sig));
        return true;
    case TxoutType::PUBKEYHASH: {
        const CKeyID keyID{uint160(vSolutions[0])};
        CPubKey pubkey;
        // The output holds just the hash, but the spender must push the key itself after the
        // signature. Without the key there is nothing to sign for, so it is listed as missing.
        if (!GetPubKey(provider, sigdata, keyID, pubkey)) {
            sigdata.missing_pubkeys.push_back(keyID);
            return false;
        }
        if (!CreateSig(creator, sigdata, provider, sig, pubkey, script, sigversion)) return false;
        ret.push_back(std::move(sig));
        ret.emplace_back(pubkey.begin(), pubkey.end());
        return true;
    }
    case TxoutType::SCRIPTHASH: {
        const uint160 h160{vSolutions[0]};
        if (GetCScript(provider, sigdata, CScriptID{h160}, scriptRet)) {
            // Not a solution yet: the script goes back as the single element, and ProduceSignature
            // solves it as the next level.
            ret.emplace_back(scriptRet.begin(), scriptRet.end());
            return true;
        }
        sigdata.missing_redeem_script = h160;
        return false;
    }
    case TxoutType::MULTISIG: {
        // The solver gives the required count, the keys and the key count, so the keys sit at 1 to
        // size() - 2. A 2-of-3 has five entries and the loop below visits 1, 2 and 3.
        const size_t required = vSolutions.front()[0];
        ret.emplace_back(); // the extra element CHECKMULTISIG consumes
        // Every key is tried, so each signature made or found is recorded and each key that
        // did not sign is listed as missing.
        for (size_t i = 1; i + 1 < vSolutions.size(); ++i) {
            // CreateSig stands first in the condition so that it also runs once ret is full; with
            // the two tests swapped, the remaining keys would be neither recorded nor listed.
            if (CreateSig(creator, sigdata, provider, sig, CPubKey(vSolutions[i]), script, sigversion) && ret.size() < required + 1) {
                ret.push_back(std::move(sig));
            }
        }
        // The 1 stands for the extra element: a 2-of-3 is solved at three elements.
        const bool ok = ret.size() == required + 1;
        // Placeholders: a shortfall of d gets ceil(d / 2) empty elements. Partial scripts never
        // verify either way, and the texts SignTransaction reports depend on this count.
        for (size_t i = 0; i + ret.size() < required + 1; ++i) ret.emplace_back();
        return ok;
    }
    case TxoutType::WITNESS_V0_KEYHASH:
        ret.push_back(vSolutions[0]);
        return true;
    case TxoutType::WITNESS_V0_SCRIPTHASH: {
        uint160 h160;
        CRIPEMD160().Write(vSolutions[0].data(), vSolutions[0].size()).Finalize(h160.begin());
        if (GetCScript(provider, sigdata, CScriptID{h160}, scriptRet)) {
            ret.emplace_back(scriptRet.begin(), scriptRet.end());
            return true;
        }
        sigdata.missing_witness_script = uint256(vSolutions[0]);
        return false;
    }
    case TxoutType::WITNESS_V1_TAPROOT:
        return SignTaproot(provider, creator, WitnessV1Taproot(XOnlyPubKey{vSolutions[0]}), sigdata, ret);
    }
    // The cases above all return. A new output type without a case would stop here instead of
    // running off the end of the function.
    assert(false);
}

/** The elements as pushes, small numbers as their opcodes. */
CScript PushAll(const SignStack& values)
{
    CScript result;
    for (const auto& v : values) {
        // The verification flags include MINIMALDATA, which wants the shortest form of each push:
        // the single byte 05 has to become OP_5, and 81, the script number -1, has to become
        // OP_1NEGATE. A single 00 byte is not the same as an empty element and goes out as data.
        if (v.empty()) {
            result << OP_0;
        } else if (v.size() == 1 && v[0] >= 1 && v[0] <= 16) {
            result << CScript::EncodeOP_N(v[0]);
        } else if (v.size() == 1 && v[0] == 0x81) {
            result << OP_1NEGATE;
        } else {
            result << v;
        }
    }
    return result;
}
} // namespace

// Solves up to three levels (output, redeem script, witness script), assembles scriptSig and
// witness, and verifies the whole. On false, sigdata still holds the partial result and what was
// missing. Data already marked complete is returned untouched and is not verified again.
bool ProduceSignature(const SigningProvider& provider, const BaseSignatureCreator& creator, const CScript& fromPubKey, SignatureData& sigdata)
{
    if (sigdata.complete) return true;

    SignStack result;
    TxoutType whichType;
    bool solved = SignStep(provider, creator, fromPubKey, result, whichType, SigVersion::BASE, sigdata);
    bool P2SH = false;
    CScript subscript;

    if (solved && whichType == TxoutType::SCRIPTHASH) {
        // Copied out of result, because the next SignStep clears that stack.
        subscript = CScript(result[0].begin(), result[0].end());
        sigdata.redeem_script = subscript;
        // The type test comes after the call because the call overwrites whichType. It rules out
        // P2SH inside P2SH, which SignStep alone would report as solved once it had found the
        // inner script.
        solved = SignStep(provider, creator, subscript, result, whichType, SigVersion::BASE, sigdata) && whichType != TxoutType::SCRIPTHASH;
        P2SH = true;
    }

    if (solved && whichType == TxoutType::WITNESS_V0_KEYHASH) {
        CScript witnessscript;
        // A key-hash program carries no script of its own; BIP143 signs this implied
        // pay-to-pubkey-hash script over the 20-byte hash instead.
        witnessscript << OP_DUP << OP_HASH160 << result[0] << OP_EQUALVERIFY << OP_CHECKSIG;
        TxoutType subType;
        solved = SignStep(provider, creator, witnessscript, result, subType, SigVersion::WITNESS_V0, sigdata);
        sigdata.scriptWitness.stack = result;
        sigdata.witness = true;
        // The elements now live in the witness. With result empty, a native input ends up with an
        // empty scriptSig and a P2SH one with just its redeem script.
        result.clear();
    } else if (solved && whichType == TxoutType::WITNESS_V0_SCRIPTHASH) {
        CScript witnessscript(result[0].begin(), result[0].end());
        sigdata.witness_script = witnessscript;

        TxoutType subType{TxoutType::NONSTANDARD};
        // SignStep counts the three hash types as solved when it has merely looked up or returned
        // the next element. None of them may be nested in a witness script, so they are turned
        // down here.
        solved = SignStep(provider, creator, witnessscript, result, subType, SigVersion::WITNESS_V0, sigdata) &&
                 subType != TxoutType::SCRIPTHASH && subType != TxoutType::WITNESS_V0_SCRIPTHASH && subType != TxoutType::WITNESS_V0_KEYHASH;

        // A partial template result (a multisig short of signatures) stays; only a script no
        // template solved at all goes to miniscript.
        if (!solved && result.empty()) {
            if (auto stack = SatisfyWitnessV0Script(provider, creator, witnessscript, sigdata)) {
                result = std::move(*stack);
                solved = true;
            }
        }
        // Added even when unsolved, so that a partial witness carries its script and
        // DataFromTransaction can recover it later.
        result.emplace_back(witnessscript.begin(), witnessscript.end());
        sigdata.scriptWitness.stack = result;
        sigdata.witness = true;
        result.clear();
    } else if (whichType == TxoutType::WITNESS_V1_TAPROOT && !P2SH) {
        // Set even without a solution, so that a witness already in sigdata survives the clearing
        // below.
        sigdata.witness = true;
        if (solved) sigdata.scriptWitness.stack = std::move(result);
        result.clear();
    }

    // The data may have arrived with a witness copied from the input. If no witness program was
    // reached, it is dropped, since a witness on a non-witness spend fails verification.
    if (!sigdata.witness) sigdata.scriptWitness.stack.clear();
    if (P2SH) result.emplace_back(subscript.begin(), subscript.end());
    sigdata.scriptSig = PushAll(result);

    // Solving alone does not make an input complete; the assembled result has to pass the verifier
    // too. The creator supplies the checker, so placeholder signatures are judged by the dummy one
    // and real ones against the transaction.
    sigdata.complete = solved && VerifyScript(sigdata.scriptSig, fromPubKey, &sigdata.scriptWitness, SIGNING_VERIFY_FLAGS, creator.Checker());
    return sigdata.complete;
}

namespace {
/** The stacks a finished or partial input carries: its scriptSig run alone, and its witness. */
struct SignInputStacks {
    SignStack script;
    SignStack witness;

    SignInputStacks(const CTxIn& txin)
    {
        // Run with a checker that accepts nothing: only the pushes matter here.
        EvalScript(script, txin.scriptSig, SCRIPT_VERIFY_STRICTENC, BaseSignatureChecker(), SigVersion::BASE);
        witness = txin.scriptWitness.stack;
    }
};
} // namespace

// Recovers what an unsigned, partly signed or finished input already holds. If the input verifies,
// it is marked complete and returned at once. Otherwise the redeem and witness scripts are peeled
// off the ends of the stacks, and multisig signatures are matched to their keys. For other script
// types, signatures come just from the verification run. nIn must be a valid index.
SignatureData DataFromTransaction(const CMutableTransaction& tx, unsigned int nIn, const CTxOut& txout)
{
    assert(tx.vin.size() > nIn);
    SignatureData data;
    data.scriptSig = tx.vin[nIn].scriptSig;
    data.scriptWitness = tx.vin[nIn].scriptWitness;
    SignInputStacks stack(tx.vin[nIn]);

    // Without precomputed data a taproot input never verifies here, so it is never marked complete.
    MutableTransactionSignatureChecker tx_checker(&tx, nIn, txout.nValue, MissingDataBehavior::FAIL);
    // The extractor writes into data while VerifyScript runs, so a failing run may still leave
    // good signatures behind.
    SignatureExtractorChecker extractor_checker(data, tx_checker);
    if (VerifyScript(data.scriptSig, txout.scriptPubKey, &data.scriptWitness, SIGNING_VERIFY_FLAGS, extractor_checker)) {
        data.complete = true;
        return data;
    }

    SignStack solutions;
    TxoutType script_type = Solver(txout.scriptPubKey, solutions);
    SigVersion sigversion = SigVersion::BASE;
    CScript next_script = txout.scriptPubKey;

    if (script_type == TxoutType::SCRIPTHASH) {
        // Without a redeem script the levels below it cannot be known, so what has been gathered
        // so far is returned.
        if (stack.script.empty() || stack.script.back().empty()) return data;
        CScript redeem_script(stack.script.back().begin(), stack.script.back().end());
        data.redeem_script = redeem_script;
        next_script = std::move(redeem_script);
        script_type = Solver(next_script, solutions);
        stack.script.pop_back();
    }
    if (script_type == TxoutType::WITNESS_V0_SCRIPTHASH) {
        if (stack.witness.empty() || stack.witness.back().empty()) return data;
        CScript witness_script(stack.witness.back().begin(), stack.witness.back().end());
        data.witness_script = witness_script;
        next_script = std::move(witness_script);
        script_type = Solver(next_script, solutions);
        stack.witness.pop_back();
        // Moving the arguments over lets the matching below read one stack, wherever they came
        // from.
        stack.script = std::move(stack.witness);
        stack.witness.clear();
        sigversion = SigVersion::WITNESS_V0;
    }
    if (script_type == TxoutType::MULTISIG && !stack.script.empty()) {
        // Match each signature against the keys in order, as CHECKMULTISIG would.
        assert(solutions.size() > 1);
        const size_t num_pubkeys = solutions.size() - 2;
        size_t last_success_key = 0;
        for (const auto& sig : stack.script) {
            for (size_t i = last_success_key; i < num_pubkeys; ++i) {
                const auto& pubkey = solutions[i + 1];
                // The check has a side effect: on success the extractor records the signature
                // under this key. A key that already has one is not checked again.
                if (data.signatures.count(CPubKey(pubkey).GetID()) || extractor_checker.CheckECDSASignature(sig, pubkey, next_script, sigversion)) {
                    // If a signature fits the second of three keys, i is 1 and the next signature
                    // starts at index 2. Keys passed over are not tried again, because signatures
                    // must come in key order.
                    last_success_key = i + 1;
                    break;
                }
            }
        }
    }
    return data;
}

// Replaces both fields, also with empty or partial data. Start from DataFromTransaction, as
// SignTransaction does, or signatures already in the input are lost.
void UpdateInput(CTxIn& input, const SignatureData& data)
{
    input.scriptSig = data.scriptSig;
    input.scriptWitness = data.scriptWitness;
}

// A P2SH output shows just a hash, so a wrapped witness program is recognised only if the provider
// knows the redeem script. False can therefore also mean that the script is unknown.
bool IsSegWitOutput(const SigningProvider& provider, const CScript& script)
{
    int version;
    std::vector<unsigned char> program;
    if (script.IsWitnessProgram(version, program)) return true;
    if (script.IsPayToScriptHash()) {
        SignStack solutions;
        if (Solver(script, solutions) == TxoutType::SCRIPTHASH) {
            CScript redeem;
            if (provider.GetCScript(CScriptID{uint160(solutions[0])}, redeem) && redeem.IsWitnessProgram(version, program)) return true;
        }
    }
    return false;
}

// Signs in place whatever it can and goes on past inputs that fail. The error map is not cleared
// at the start: an input that succeeds erases its own entry, and one left by the caller under
// another index makes the result false.
bool SignTransaction(CMutableTransaction& mtx, const SigningProvider* keystore, const std::map<COutPoint, Coin>& coins, int nHashType, std::map<int, bilingual_str>& input_errors)
{
    assert(keystore != nullptr);
    // Masking out ANYONECANPAY leaves the base type, so 0x83 counts as SINGLE just like 0x03.
    const bool fHashSingle = (nHashType & ~SIGHASH_ANYONECANPAY) == SIGHASH_SINGLE;

    // One copy with its hashes computed once, and one precomputed data for every input.
    const CTransaction txConst(mtx);
    PrecomputedTransactionData txdata;
    std::vector<CTxOut> spent_outputs;
    for (const CTxIn& txin : mtx.vin) {
        auto coin = coins.find(txin.prevout);
        if (coin == coins.end() || coin->second.IsSpent()) {
            // Without every spent output no taproot input can be signed or verified.
            txdata.Init(txConst, /*spent_outputs=*/{}, /*force=*/true);
            break;
        }
        spent_outputs.emplace_back(coin->second.out.nValue, coin->second.out.scriptPubKey);
    }
    // A missing coin ends the loop with fewer outputs than inputs, so exactly one of the two Init
    // calls runs.
    if (spent_outputs.size() == mtx.vin.size()) txdata.Init(txConst, std::move(spent_outputs), /*force=*/true);

    for (unsigned int i = 0; i < mtx.vin.size(); i++) {
        CTxIn& txin = mtx.vin[i];
        auto coin = coins.find(txin.prevout);
        if (coin == coins.end() || coin->second.IsSpent()) {
            input_errors[i] = TranslatedText("Input not found or already spent");
            continue;
        }
        const CScript& prevPubKey = coin->second.out.scriptPubKey;
        const CAmount& amount = coin->second.out.nValue;

        SignatureData sigdata = DataFromTransaction(mtx, i, coin->second.out);
        // Without an output at its index, SIGHASH_SINGLE would commit to no output: skip.
        if (!fHashSingle || i < mtx.vout.size()) {
            // The return value is not needed: sigdata.complete holds it, and a partial result is
            // written back as well.
            ProduceSignature(*keystore, MutableTransactionSignatureCreator(mtx, i, amount, &txdata, nHashType), prevPubKey, sigdata);
        }
        // Changing mtx here leaves txConst and txdata usable, because signature hashes do not
        // commit to the scriptSigs and witnesses being filled in.
        UpdateInput(txin, sigdata);

        // MAX_MONEY is the caller's "amount unknown": a witness signature would commit to it.
        if (amount == MAX_MONEY && !txin.scriptWitness.IsNull()) {
            input_errors[i] = TranslatedText("Missing amount");
            continue;
        }
        // Already verified when the flag was set. The amount check has to stay ahead of this, or
        // an input with an unknown amount would have its error erased.
        if (sigdata.complete) {
            input_errors.erase(i);
            continue;
        }

        // Verified again to learn the reason, which ProduceSignature does not hand back.
        ScriptError serror = SCRIPT_ERR_OK;
        if (!VerifyScript(txin.scriptSig, prevPubKey, &txin.scriptWitness, SIGNING_VERIFY_FLAGS,
                          TransactionSignatureChecker(&txConst, i, amount, txdata, MissingDataBehavior::FAIL), &serror)) {
            // The usual sign of a missing key: a pay-to-pubkey-hash input without one has an empty
            // scriptSig, and OP_DUP finds nothing on the stack.
            if (serror == SCRIPT_ERR_INVALID_STACK_OPERATION) {
                input_errors[i] = Untranslated("Unable to sign input, invalid stack size (possibly missing key)");
            } else if (serror == SCRIPT_ERR_SIG_NULLFAIL) {
                // A 2-of-3 with one signature gets here: its stack is the extra element, the
                // signature and one empty placeholder, so CHECKMULTISIG has enough elements but
                // fails with a non-empty signature.
                input_errors[i] = Untranslated("CHECK(MULTI)SIG failing with non-zero signature (possibly need more signatures)");
            } else {
                input_errors[i] = Untranslated(ScriptErrorString(serror));
            }
        } else {
            input_errors.erase(i);
        }
    }
    return input_errors.empty();
}

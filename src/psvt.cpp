#include <psvt.h>

#include <crypto/common.h>
#include <hash.h>
#include <script/verify_flags.h>
#include <util/strencodings.h>

#include <algorithm>
#include <cassert>
#include <exception>
#include <stdexcept>
#include <string_view>

namespace {
using PSVTBytes = std::vector<unsigned char>;

/** What a finished input must pass: every flag up to DISCOURAGE_UPGRADABLE_PUBKEYTYPE but SIGPUSHONLY. */
constexpr unsigned int PSVT_VERIFY_FLAGS = ((SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE << 1) - 1) & ~unsigned{SCRIPT_VERIFY_SIGPUSHONLY};
static_assert(PSVT_VERIFY_FLAGS == 0x1FFFDF);

[[noreturn]] void PSVTFail(const char* message) { throw StreamError(message); }

// ---- Writing ----

/** One length-prefixed field (a key or a value) made of the encodings of args. */
template <typename... Args>
void PsvtWriteField(DataStream& s, const Args&... args)
{
    SizeComputer size;
    SerializeMany(size, args...);
    WriteCompactSize(s, size.size());
    SerializeMany(s, args...);
}

/** A key of the type byte alone. */
void PsvtWriteTypeKey(DataStream& s, uint8_t type) { PsvtWriteField(s, type); }

/** A key-origin value without its length: fingerprint, then each step little-endian. */
struct PsvtOriginBody {
    const KeyOriginInfo& origin;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        s.write(std::as_bytes(Span<const unsigned char>{origin.fingerprint, 4}));
        for (uint32_t step : origin.path) ::Serialize(s, step);
    }
};

/** Public-key derivations (input 0x06, output 0x02): a key with an invalid header cannot be written. */
void PsvtWriteDerivations(DataStream& s, uint8_t type, const std::map<CPubKey, KeyOriginInfo>& derivs)
{
    for (const auto& [pubkey, origin] : derivs) {
        if (!pubkey.IsValid()) PSVTFail("Invalid CPubKey being serialized");
        PsvtWriteField(s, type, Span<const unsigned char>{pubkey.data(), pubkey.size()});
        PsvtWriteField(s, PsvtOriginBody{origin});
    }
}

struct PsvtTaprootDerivBody {
    const std::pair<std::set<uint256>, KeyOriginInfo>& entry;
    template <typename Stream>
    void Serialize(Stream& s) const
    {
        WriteCompactSize(s, entry.first.size());
        for (const uint256& leaf : entry.first) ::Serialize(s, leaf);
        PsvtOriginBody{entry.second}.Serialize(s);
    }
};

void WriteTaprootDerivations(DataStream& s, uint8_t type, const TaprootVip32Derivs& derivs)
{
    for (const auto& [xonly, entry] : derivs) {
        PsvtWriteField(s, type, xonly);
        PsvtWriteField(s, PsvtTaprootDerivBody{entry});
    }
}

void PsvtWriteRaw(DataStream& s, const PSVTBytes& key, const PSVTBytes& value)
{
    s << key << value;
}

void PsvtWriteProprietary(DataStream& s, const std::set<PSVTProprietary>& proprietary)
{
    for (const auto& entry : proprietary) PsvtWriteRaw(s, entry.key, entry.value);
}

void PsvtWriteUnknown(DataStream& s, const std::map<PSVTBytes, PSVTBytes>& unknown)
{
    for (const auto& [key, value] : unknown) PsvtWriteRaw(s, key, value);
}

template <typename Hash>
void PsvtWritePreimages(DataStream& s, uint8_t type, const std::map<Hash, PSVTBytes>& preimages)
{
    for (const auto& [hash, preimage] : preimages) {
        PsvtWriteField(s, type, hash);
        s << preimage;
    }
}

// ---- Reading ----

/** The next key into `key`; false at the separator. */
bool PsvtReadKey(DataStream& s, PSVTBytes& key)
{
    const uint64_t length = ReadCompactSize(s);
    if (length == 0) return false;
    UnserializeBytes(s, key, length);
    return true;
}

/** A value parsed straight from the stream, which must use exactly the stated length. */
template <typename Parse>
void PsvtReadExact(DataStream& s, Parse&& parse)
{
    const uint64_t length = ReadCompactSize(s);
    const size_t before = s.size();
    parse();
    if (before - s.size() != length) PSVTFail("Size of value was not the stated size");
}

/** A key-origin value of `length` bytes from the stream. */
KeyOriginInfo PsvtReadOrigin(DataStream& s, uint64_t length)
{
    if (length == 0 || length % 4 != 0) PSVTFail("Invalid length for HD key path");
    KeyOriginInfo origin;
    s >> Span<unsigned char>{origin.fingerprint, 4};
    // One step at a time: the path grows only with data that arrived.
    for (uint64_t i = 4; i < length; i += 4) {
        uint32_t step;
        s >> step;
        origin.path.push_back(step);
    }
    return origin;
}

/** Public-key derivation records (input 0x06, output 0x02). */
void PsvtReadDerivation(DataStream& s, const PSVTBytes& key, std::map<CPubKey, KeyOriginInfo>& derivs)
{
    if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) {
        PSVTFail("Size of key was not the expected size for the type VIP32 keypath");
    }
    const CPubKey pubkey(key.begin() + 1, key.end());
    if (!pubkey.IsFullyValid()) PSVTFail("Invalid pubkey");
    if (derivs.count(pubkey)) PSVTFail("Duplicate Key, pubkey derivation path already provided");
    derivs.emplace(pubkey, PsvtReadOrigin(s, ReadCompactSize(s)));
}

/** Taproot derivation records (input 0x16, output 0x07): leaf hashes, then the origin filling the rest. */
void PsvtReadTaprootDerivation(DataStream& s, const PSVTBytes& key, TaprootVip32Derivs& derivs, const char* bad_length)
{
    const XOnlyPubKey xonly(Span<const unsigned char>{key.data() + 1, 32});
    const uint64_t value_length = ReadCompactSize(s);
    const size_t before = s.size();
    const uint64_t count = ReadCompactSize(s);
    std::set<uint256> leaf_hashes;
    for (uint64_t i = 0; i < count; ++i) {
        uint256 leaf;
        s >> leaf;
        leaf_hashes.insert(leaf);
    }
    const uint64_t used = before - s.size();
    if (used > value_length) PSVTFail(bad_length);
    derivs.emplace(xonly, std::make_pair(std::move(leaf_hashes), PsvtReadOrigin(s, value_length - used)));
}

/** A 0xFC record: the identifier and subtype come from the key. */
void PsvtReadProprietary(DataStream& s, const PSVTBytes& key, std::set<PSVTProprietary>& proprietary)
{
    PSVTProprietary entry;
    SpanReader skey{Span<const unsigned char>{key}};
    ReadCompactSize(skey); // the type
    skey >> entry.identifier;
    entry.subtype = ReadCompactSize(skey);
    entry.key = key;
    if (proprietary.count(entry)) PSVTFail("Duplicate Key, proprietary key already found");
    s >> entry.value;
    proprietary.insert(std::move(entry));
}

void PsvtReadUnknown(DataStream& s, const PSVTBytes& key, std::map<PSVTBytes, PSVTBytes>& unknown)
{
    if (unknown.count(key)) PSVTFail("Duplicate Key, key for unknown value already provided");
    PSVTBytes value;
    s >> value;
    unknown.emplace(key, std::move(value));
}

/** The record type at the front of a key. */
uint64_t PsvtKeyType(const PSVTBytes& key)
{
    SpanReader skey{Span<const unsigned char>{key}};
    return ReadCompactSize(skey);
}

/** The checks shared by single-instance records: not seen before in this map, a one-byte key. */
void PsvtCheckSingle(std::set<PSVTBytes>& seen, const PSVTBytes& key, const char* duplicate, const char* too_long)
{
    if (seen.count(key)) PSVTFail(duplicate);
    if (key.size() != 1) PSVTFail(too_long);
    seen.insert(key);
}

template <typename Hash>
void PsvtReadPreimage(DataStream& s, const PSVTBytes& key, std::map<Hash, PSVTBytes>& preimages, const char* bad_size, const char* duplicate)
{
    if (key.size() != Hash::size() + 1) PSVTFail(bad_size);
    const Hash hash{Span<const unsigned char>{key.data() + 1, Hash::size()}};
    if (preimages.count(hash)) PSVTFail(duplicate);
    PSVTBytes preimage;
    s >> preimage;
    preimages.emplace(hash, std::move(preimage));
}

/** A Schnorr signature value of 64 or 65 bytes. */
PSVTBytes PsvtReadSchnorrSig(DataStream& s, const char* too_short, const char* too_long)
{
    PSVTBytes sig;
    s >> sig;
    if (sig.size() < 64) PSVTFail(too_short);
    if (sig.size() > 65) PSVTFail(too_long);
    return sig;
}

/** Reads records until the separator, handing each key to `record`. */
template <typename Record>
void PsvtReadMap(DataStream& s, const char* no_separator, Record&& record)
{
    PSVTBytes key;
    while (!s.empty()) {
        if (!PsvtReadKey(s, key)) return;
        record(key);
    }
    PSVTFail(no_separator);
}

CKeyID PsvtXOnlyKeyID(const XOnlyPubKey& xonly) { return CKeyID{Hash160(Span<const unsigned char>{xonly.data(), xonly.size()})}; }

void PsvtFillTaprootDerivations(const TaprootVip32Derivs& derivs, SignatureData& sigdata)
{
    for (const auto& [xonly, entry] : derivs) {
        sigdata.taproot_pubkey_origins.emplace(xonly, entry);
        sigdata.taproot_pubkeys.emplace(PsvtXOnlyKeyID(xonly), xonly);
    }
}

void PsvtFillDerivations(const std::map<CPubKey, KeyOriginInfo>& derivs, SignatureData& sigdata)
{
    for (const auto& [pubkey, origin] : derivs) sigdata.pubkey_origins.emplace(pubkey.GetID(), std::make_pair(pubkey, origin));
}

void PsvtFillScripts(const CScript& redeem_script, const CScript& witness_script, SignatureData& sigdata)
{
    if (!redeem_script.empty()) sigdata.redeem_script = redeem_script;
    if (!witness_script.empty()) sigdata.witness_script = witness_script;
}

/** Scripts, derivations and taproot derivations that every record takes back from signing. */
void PsvtTakeCommon(const SignatureData& sigdata, CScript& redeem_script, CScript& witness_script, std::map<CPubKey, KeyOriginInfo>& derivs, TaprootVip32Derivs& taproot_derivs)
{
    if (redeem_script.empty() && !sigdata.redeem_script.empty()) redeem_script = sigdata.redeem_script;
    if (witness_script.empty() && !sigdata.witness_script.empty()) witness_script = sigdata.witness_script;
    for (const auto& [keyid, entry] : sigdata.pubkey_origins) derivs.emplace(entry.first, entry.second);
    for (const auto& [xonly, entry] : sigdata.taproot_pubkey_origins) taproot_derivs.emplace(xonly, entry);
}

template <typename Hash>
void PsvtFillPreimages(const std::map<Hash, PSVTBytes>& preimages, std::map<PSVTBytes, PSVTBytes>& out)
{
    for (const auto& [hash, preimage] : preimages) out.emplace(PSVTBytes(hash.begin(), hash.end()), preimage);
}

/** Gathers what a spend would need without signing: no key is asked for, nothing of any
 *  transaction is read. */
class GatheringSignatureCreator final : public BaseSignatureCreator
{
    const BaseSignatureChecker m_checker{};

public:
    const BaseSignatureChecker& Checker() const override { return m_checker; }
    bool CreateSig(const SigningProvider&, std::vector<unsigned char>&, const CKeyID&, const CScript&, SigVersion) const override { return false; }
    bool CreateSchnorrSig(const SigningProvider&, std::vector<unsigned char>&, const XOnlyPubKey&, const uint256*, const uint256*, SigVersion) const override { return false; }
};
} // namespace

// ---- Inputs ----

void PSVTInput::FillSignatureData(SignatureData& sigdata) const
{
    if (!final_script_sig.empty()) {
        sigdata.scriptSig = final_script_sig;
        sigdata.complete = true;
    }
    if (!final_script_witness.IsNull()) {
        sigdata.scriptWitness = final_script_witness;
        sigdata.complete = true;
    }
    if (sigdata.complete) return;

    sigdata.signatures.insert(partial_signatures.begin(), partial_signatures.end());
    PsvtFillScripts(redeem_script, witness_script, sigdata);
    PsvtFillDerivations(vip32_derivs, sigdata);
    if (!taproot_key_path_sig.empty()) sigdata.taproot_key_path_sig = taproot_key_path_sig;
    sigdata.taproot_script_sigs.insert(taproot_script_path_sigs.begin(), taproot_script_path_sigs.end());
    if (!taproot_internal_key.IsNull()) sigdata.taproot_spend_data.internal_key = taproot_internal_key;
    if (!taproot_merkle_root.IsNull()) sigdata.taproot_spend_data.merkle_root = taproot_merkle_root;
    sigdata.taproot_spend_data.scripts.insert(taproot_scripts.begin(), taproot_scripts.end());
    PsvtFillTaprootDerivations(taproot_vip32_derivs, sigdata);
    PsvtFillPreimages(ripemd160_preimages, sigdata.ripemd160_preimages);
    PsvtFillPreimages(sha256_preimages, sigdata.sha256_preimages);
    PsvtFillPreimages(hash160_preimages, sigdata.hash160_preimages);
    PsvtFillPreimages(hash256_preimages, sigdata.hash256_preimages);
}

void PSVTInput::FromSignatureData(const SignatureData& sigdata)
{
    if (sigdata.complete) {
        partial_signatures.clear();
        vip32_derivs.clear();
        redeem_script.clear();
        witness_script.clear();
        if (!sigdata.scriptSig.empty()) final_script_sig = sigdata.scriptSig;
        if (!sigdata.scriptWitness.IsNull()) final_script_witness = sigdata.scriptWitness;
        return;
    }
    partial_signatures.insert(sigdata.signatures.begin(), sigdata.signatures.end());
    PsvtTakeCommon(sigdata, redeem_script, witness_script, vip32_derivs, taproot_vip32_derivs);
    if (!sigdata.taproot_key_path_sig.empty()) taproot_key_path_sig = sigdata.taproot_key_path_sig;
    taproot_script_path_sigs.insert(sigdata.taproot_script_sigs.begin(), sigdata.taproot_script_sigs.end());
    if (!sigdata.taproot_spend_data.internal_key.IsNull()) taproot_internal_key = sigdata.taproot_spend_data.internal_key;
    if (!sigdata.taproot_spend_data.merkle_root.IsNull()) taproot_merkle_root = sigdata.taproot_spend_data.merkle_root;
    taproot_scripts.insert(sigdata.taproot_spend_data.scripts.begin(), sigdata.taproot_spend_data.scripts.end());
}

void PSVTInput::Merge(const PSVTInput& other)
{
    if (!non_witness_utxo && other.non_witness_utxo) non_witness_utxo = other.non_witness_utxo;
    if (witness_utxo.IsNull() && !other.witness_utxo.IsNull()) witness_utxo = other.witness_utxo;

    partial_signatures.insert(other.partial_signatures.begin(), other.partial_signatures.end());
    ripemd160_preimages.insert(other.ripemd160_preimages.begin(), other.ripemd160_preimages.end());
    sha256_preimages.insert(other.sha256_preimages.begin(), other.sha256_preimages.end());
    hash160_preimages.insert(other.hash160_preimages.begin(), other.hash160_preimages.end());
    hash256_preimages.insert(other.hash256_preimages.begin(), other.hash256_preimages.end());
    vip32_derivs.insert(other.vip32_derivs.begin(), other.vip32_derivs.end());
    unknown.insert(other.unknown.begin(), other.unknown.end());
    taproot_script_path_sigs.insert(other.taproot_script_path_sigs.begin(), other.taproot_script_path_sigs.end());
    taproot_scripts.insert(other.taproot_scripts.begin(), other.taproot_scripts.end());
    taproot_vip32_derivs.insert(other.taproot_vip32_derivs.begin(), other.taproot_vip32_derivs.end());

    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = other.redeem_script;
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = other.witness_script;
    if (final_script_sig.empty() && !other.final_script_sig.empty()) final_script_sig = other.final_script_sig;
    if (final_script_witness.IsNull() && !other.final_script_witness.IsNull()) final_script_witness = other.final_script_witness;
    if (taproot_key_path_sig.empty() && !other.taproot_key_path_sig.empty()) taproot_key_path_sig = other.taproot_key_path_sig;
    if (taproot_internal_key.IsNull() && !other.taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    if (taproot_merkle_root.IsNull() && !other.taproot_merkle_root.IsNull()) taproot_merkle_root = other.taproot_merkle_root;
}

void PSVTInput::Serialize(DataStream& s) const
{
    if (non_witness_utxo) {
        PsvtWriteTypeKey(s, PSVT_IN_NON_WITNESS_UTXO);
        PsvtWriteField(s, SER_NO_WITNESS(*non_witness_utxo));
    }
    if (!witness_utxo.IsNull()) {
        PsvtWriteTypeKey(s, PSVT_IN_WITNESS_UTXO);
        PsvtWriteField(s, witness_utxo);
    }

    if (final_script_sig.empty() && final_script_witness.IsNull()) {
        for (const auto& [keyid, entry] : partial_signatures) {
            const CPubKey& pubkey = entry.first;
            PsvtWriteField(s, PSVT_IN_PARTIAL_SIG, Span<const unsigned char>{pubkey.data(), pubkey.size()});
            s << entry.second;
        }
        if (sighash) {
            PsvtWriteTypeKey(s, PSVT_IN_SIGHASH);
            PsvtWriteField(s, int32_t{*sighash});
        }
        if (!redeem_script.empty()) {
            PsvtWriteTypeKey(s, PSVT_IN_REDEEMSCRIPT);
            s << redeem_script;
        }
        if (!witness_script.empty()) {
            PsvtWriteTypeKey(s, PSVT_IN_WITNESSSCRIPT);
            s << witness_script;
        }
        PsvtWriteDerivations(s, PSVT_IN_VIP32_DERIVATION, vip32_derivs);
        PsvtWritePreimages(s, PSVT_IN_RIPEMD160, ripemd160_preimages);
        PsvtWritePreimages(s, PSVT_IN_SHA256, sha256_preimages);
        PsvtWritePreimages(s, PSVT_IN_HASH160, hash160_preimages);
        PsvtWritePreimages(s, PSVT_IN_HASH256, hash256_preimages);
        if (!taproot_key_path_sig.empty()) {
            PsvtWriteTypeKey(s, PSVT_IN_TAP_KEY_SIG);
            s << taproot_key_path_sig;
        }
        for (const auto& [key, sig] : taproot_script_path_sigs) {
            PsvtWriteField(s, PSVT_IN_TAP_SCRIPT_SIG, key.first, key.second);
            s << sig;
        }
        for (const auto& [leaf, control_blocks] : taproot_scripts) {
            for (const auto& control_block : control_blocks) {
                PsvtWriteField(s, PSVT_IN_TAP_LEAF_SCRIPT, Span<const unsigned char>{control_block});
                PsvtWriteField(s, Span<const unsigned char>{leaf.first}, static_cast<uint8_t>(leaf.second));
            }
        }
        WriteTaprootDerivations(s, PSVT_IN_TAP_VIP32_DERIVATION, taproot_vip32_derivs);
        if (!taproot_internal_key.IsNull()) {
            PsvtWriteTypeKey(s, PSVT_IN_TAP_INTERNAL_KEY);
            PsvtWriteField(s, taproot_internal_key);
        }
        if (!taproot_merkle_root.IsNull()) {
            PsvtWriteTypeKey(s, PSVT_IN_TAP_MERKLE_ROOT);
            PsvtWriteField(s, taproot_merkle_root);
        }
    }

    if (!final_script_sig.empty()) {
        PsvtWriteTypeKey(s, PSVT_IN_SCRIPTSIG);
        s << final_script_sig;
    }
    if (!final_script_witness.IsNull()) {
        PsvtWriteTypeKey(s, PSVT_IN_SCRIPTWITNESS);
        PsvtWriteField(s, final_script_witness.stack);
    }
    PsvtWriteProprietary(s, proprietary);
    PsvtWriteUnknown(s, unknown);
    s << PSVT_SEPARATOR;
}

void PSVTInput::Unserialize(DataStream& s)
{
    std::set<PSVTBytes> seen;
    PsvtReadMap(s, "Separator is missing at the end of an input map", [&](const PSVTBytes& key) {
        const uint64_t type = PsvtKeyType(key);
        switch (type) {
        case PSVT_IN_NON_WITNESS_UTXO:
            PsvtCheckSingle(seen, key, "Duplicate Key, input non-witness utxo already provided", "Non-witness utxo key is more than one byte type");
            PsvtReadExact(s, [&] { s >> SER_WITH_WITNESS(non_witness_utxo); });
            break;
        case PSVT_IN_WITNESS_UTXO:
            PsvtCheckSingle(seen, key, "Duplicate Key, input witness utxo already provided", "Witness utxo key is more than one byte type");
            PsvtReadExact(s, [&] { s >> witness_utxo; });
            break;
        case PSVT_IN_PARTIAL_SIG: {
            if (key.size() != CPubKey::COMPRESSED_SIZE + 1 && key.size() != CPubKey::SIZE + 1) {
                PSVTFail("Size of key was not the expected size for the type partial signature pubkey");
            }
            const CPubKey pubkey(key.begin() + 1, key.end());
            if (!pubkey.IsFullyValid()) PSVTFail("Invalid pubkey");
            if (partial_signatures.count(pubkey.GetID())) PSVTFail("Duplicate Key, input partial signature for pubkey already provided");
            PSVTBytes sig;
            s >> sig;
            partial_signatures.emplace(pubkey.GetID(), std::make_pair(pubkey, std::move(sig)));
            break;
        }
        case PSVT_IN_SIGHASH:
            PsvtCheckSingle(seen, key, "Duplicate Key, input sighash type already provided", "Sighash type key is more than one byte type");
            PsvtReadExact(s, [&] {
                int32_t value;
                s >> value;
                sighash = value;
            });
            break;
        case PSVT_IN_REDEEMSCRIPT:
            PsvtCheckSingle(seen, key, "Duplicate Key, input redeemScript already provided", "Input redeemScript key is more than one byte type");
            s >> redeem_script;
            break;
        case PSVT_IN_WITNESSSCRIPT:
            PsvtCheckSingle(seen, key, "Duplicate Key, input witnessScript already provided", "Input witnessScript key is more than one byte type");
            s >> witness_script;
            break;
        case PSVT_IN_VIP32_DERIVATION:
            PsvtReadDerivation(s, key, vip32_derivs);
            break;
        case PSVT_IN_SCRIPTSIG:
            PsvtCheckSingle(seen, key, "Duplicate Key, input final scriptSig already provided", "Final scriptSig key is more than one byte type");
            s >> final_script_sig;
            break;
        case PSVT_IN_SCRIPTWITNESS:
            PsvtCheckSingle(seen, key, "Duplicate Key, input final scriptWitness already provided", "Final scriptWitness key is more than one byte type");
            PsvtReadExact(s, [&] { s >> final_script_witness.stack; });
            break;
        case PSVT_IN_RIPEMD160:
            PsvtReadPreimage(s, key, ripemd160_preimages, "Size of key was not the expected size for the type ripemd160 preimage", "Duplicate Key, input ripemd160 preimage already provided");
            break;
        case PSVT_IN_SHA256:
            PsvtReadPreimage(s, key, sha256_preimages, "Size of key was not the expected size for the type sha256 preimage", "Duplicate Key, input sha256 preimage already provided");
            break;
        case PSVT_IN_HASH160:
            PsvtReadPreimage(s, key, hash160_preimages, "Size of key was not the expected size for the type hash160 preimage", "Duplicate Key, input hash160 preimage already provided");
            break;
        case PSVT_IN_HASH256:
            PsvtReadPreimage(s, key, hash256_preimages, "Size of key was not the expected size for the type hash256 preimage", "Duplicate Key, input hash256 preimage already provided");
            break;
        case PSVT_IN_TAP_KEY_SIG:
            PsvtCheckSingle(seen, key, "Duplicate Key, input Taproot key signature already provided", "Input Taproot key signature key is more than one byte type");
            taproot_key_path_sig = PsvtReadSchnorrSig(s, "Input Taproot key path signature is shorter than 64 bytes", "Input Taproot key path signature is longer than 65 bytes");
            break;
        case PSVT_IN_TAP_SCRIPT_SIG: {
            if (seen.count(key)) PSVTFail("Duplicate Key, input Taproot script signature already provided");
            if (key.size() != 65) PSVTFail("Input Taproot script signature key is not 65 bytes");
            seen.insert(key);
            const XOnlyPubKey xonly(Span<const unsigned char>{key.data() + 1, 32});
            const uint256 leaf_hash{Span<const unsigned char>{key.data() + 33, 32}};
            taproot_script_path_sigs.emplace(std::make_pair(xonly, leaf_hash),
                                             PsvtReadSchnorrSig(s, "Input Taproot script path signature is shorter than 64 bytes", "Input Taproot script path signature is longer than 65 bytes"));
            break;
        }
        case PSVT_IN_TAP_LEAF_SCRIPT: {
            if (seen.count(key)) PSVTFail("Duplicate Key, input Taproot leaf script already provided");
            if (key.size() < TAPROOT_CONTROL_BASE_SIZE + 1) PSVTFail("Taproot leaf script key is not at least 34 bytes");
            if ((key.size() - 2) % TAPROOT_CONTROL_NODE_SIZE != 0) PSVTFail("Input Taproot leaf script key's control block size is not valid");
            seen.insert(key);
            PSVTBytes value;
            s >> value;
            if (value.empty()) PSVTFail("Input Taproot leaf script must be at least 1 byte");
            const int leaf_version = value.back();
            value.pop_back();
            taproot_scripts[std::make_pair(std::move(value), leaf_version)].insert(PSVTBytes(key.begin() + 1, key.end()));
            break;
        }
        case PSVT_IN_TAP_VIP32_DERIVATION:
            if (seen.count(key)) PSVTFail("Duplicate Key, input Taproot VIP32 keypath already provided");
            if (key.size() != 33) PSVTFail("Input Taproot VIP32 keypath key is not at 33 bytes");
            seen.insert(key);
            PsvtReadTaprootDerivation(s, key, taproot_vip32_derivs, "Input Taproot VIP32 keypath has an invalid length");
            break;
        case PSVT_IN_TAP_INTERNAL_KEY:
            PsvtCheckSingle(seen, key, "Duplicate Key, input Taproot internal key already provided", "Input Taproot internal key key is more than one byte type");
            PsvtReadExact(s, [&] { s >> taproot_internal_key; });
            break;
        case PSVT_IN_TAP_MERKLE_ROOT:
            PsvtCheckSingle(seen, key, "Duplicate Key, input Taproot merkle root already provided", "Input Taproot merkle root key is more than one byte type");
            PsvtReadExact(s, [&] { s >> taproot_merkle_root; });
            break;
        case PSVT_IN_PROPRIETARY:
            PsvtReadProprietary(s, key, proprietary);
            break;
        default:
            PsvtReadUnknown(s, key, unknown);
            break;
        }
    });
}

// ---- Outputs ----

PSVTTaprootTree::Leaf PSVTTaprootTree::const_iterator::operator*() const
{
    // Only checked encodings get here: the script's length is a canonical compact size.
    const unsigned char prefix = m_pos[2];
    const unsigned char* const length_at = m_pos + 3;
    const auto [script_at, script_size] =
        prefix < 253    ? std::pair{length_at, uint64_t{prefix}} :
        prefix == 253   ? std::pair{length_at + 2, uint64_t{ReadLE16(length_at)}} :
        prefix == 254   ? std::pair{length_at + 4, uint64_t{ReadLE32(length_at)}} :
                          std::pair{length_at + 8, ReadLE64(length_at)};
    return Leaf{m_pos[0], m_pos[1], {script_at, static_cast<size_t>(script_size)}};
}

PSVTTaprootTree::const_iterator& PSVTTaprootTree::const_iterator::operator++()
{
    const Span<const unsigned char> script = (**this).script;
    m_pos = script.data() + script.size();
    return *this;
}

PSVTTaprootTree::PSVTTaprootTree(const std::vector<LeafTuple>& leaves)
{
    for (const auto& [depth, leaf_version, script] : leaves) push_back(depth, leaf_version, script);
}

void PSVTTaprootTree::push_back(uint8_t depth, uint8_t leaf_version, Span<const unsigned char> script)
{
    ByteVectorWriter w{m_bytes, m_bytes.size()};
    w << depth << leaf_version;
    WriteCompactSize(w, script.size());
    w.write(std::as_bytes(script));
    ++m_count;
}

void PSVTTaprootTree::Serialize(DataStream& s) const { s << m_bytes; }

void PSVTTaprootTree::Unserialize(DataStream& s)
{
    const uint64_t length = ReadCompactSize(s);
    // The stream holds its bytes already: a value longer than the rest fails as any short
    // read does, and a whole one is checked where it lies and then copied once, exactly.
    if (length > s.size()) throw StreamError("DataStream::read(): end of data");
    if (length == 0) PSVTFail("Output Taproot tree must not be empty");
    const Span<const unsigned char> value{UCharCast(s.data()), static_cast<size_t>(length)};
    SpanReader reader{value};
    TaprootDepthCheck depths;
    size_t count = 0;
    while (!reader.empty()) {
        uint8_t depth;
        uint8_t leaf_version;
        reader >> depth >> leaf_version;
        const uint64_t script_size = ReadCompactSize(reader);
        if (script_size > reader.size()) throw StreamError("SpanReader::read(): end of data");
        reader.ignore(script_size);
        if (depth > TAPROOT_CONTROL_MAX_NODE_COUNT) PSVTFail("Output Taproot tree has as leaf greater than Taproot maximum depth");
        if ((leaf_version & ~TAPROOT_LEAF_MASK) != 0) PSVTFail("Output Taproot tree has a leaf with an invalid leaf version");
        // Only the depths decide whether the leaves form one tree: nothing is hashed or kept.
        depths.Add(depth);
        ++count;
    }
    if (!depths.IsComplete()) PSVTFail("Output Taproot tree is malformed");
    m_bytes.assign(value.begin(), value.end());
    m_count = count;
    s.ignore(value.size());
}

void PSVTOutput::FillSignatureData(SignatureData& sigdata) const
{
    PsvtFillScripts(redeem_script, witness_script, sigdata);
    PsvtFillDerivations(vip32_derivs, sigdata);
    if (!taproot_tree.empty() && taproot_internal_key.IsFullyValid()) {
        TaprootBuilder builder;
        for (const auto& [depth, leaf_version, script] : taproot_tree) builder.Add(depth, script, leaf_version, /*track=*/true);
        assert(builder.IsComplete());
        builder.Finalize(taproot_internal_key);
        sigdata.taproot_spend_data.internal_key = taproot_internal_key;
        sigdata.taproot_spend_data.Merge(builder.GetSpendData());
    }
    PsvtFillTaprootDerivations(taproot_vip32_derivs, sigdata);
}

void PSVTOutput::FromSignatureData(const SignatureData& sigdata)
{
    PsvtTakeCommon(sigdata, redeem_script, witness_script, vip32_derivs, taproot_vip32_derivs);
    if (!sigdata.taproot_spend_data.internal_key.IsNull()) taproot_internal_key = sigdata.taproot_spend_data.internal_key;
    if (sigdata.taproot_builder) {
        const auto tuples = sigdata.taproot_builder->GetTreeTuples();
        if (!tuples.empty()) taproot_tree = PSVTTaprootTree{tuples};
    }
}

void PSVTOutput::Merge(const PSVTOutput& other)
{
    vip32_derivs.insert(other.vip32_derivs.begin(), other.vip32_derivs.end());
    unknown.insert(other.unknown.begin(), other.unknown.end());
    taproot_vip32_derivs.insert(other.taproot_vip32_derivs.begin(), other.taproot_vip32_derivs.end());
    if (redeem_script.empty() && !other.redeem_script.empty()) redeem_script = other.redeem_script;
    if (witness_script.empty() && !other.witness_script.empty()) witness_script = other.witness_script;
    if (taproot_internal_key.IsNull() && !other.taproot_internal_key.IsNull()) taproot_internal_key = other.taproot_internal_key;
    if (taproot_tree.empty() && !other.taproot_tree.empty()) taproot_tree = other.taproot_tree;
}

void PSVTOutput::Serialize(DataStream& s) const
{
    if (!redeem_script.empty()) {
        PsvtWriteTypeKey(s, PSVT_OUT_REDEEMSCRIPT);
        s << redeem_script;
    }
    if (!witness_script.empty()) {
        PsvtWriteTypeKey(s, PSVT_OUT_WITNESSSCRIPT);
        s << witness_script;
    }
    PsvtWriteDerivations(s, PSVT_OUT_VIP32_DERIVATION, vip32_derivs);
    PsvtWriteProprietary(s, proprietary);
    if (!taproot_internal_key.IsNull()) {
        PsvtWriteTypeKey(s, PSVT_OUT_TAP_INTERNAL_KEY);
        PsvtWriteField(s, taproot_internal_key);
    }
    if (!taproot_tree.empty()) {
        PsvtWriteTypeKey(s, PSVT_OUT_TAP_TREE);
        s << taproot_tree;
    }
    WriteTaprootDerivations(s, PSVT_OUT_TAP_VIP32_DERIVATION, taproot_vip32_derivs);
    PsvtWriteUnknown(s, unknown);
    s << PSVT_SEPARATOR;
}

void PSVTOutput::Unserialize(DataStream& s)
{
    std::set<PSVTBytes> seen;
    PsvtReadMap(s, "Separator is missing at the end of an output map", [&](const PSVTBytes& key) {
        switch (PsvtKeyType(key)) {
        case PSVT_OUT_REDEEMSCRIPT:
            PsvtCheckSingle(seen, key, "Duplicate Key, output redeemScript already provided", "Output redeemScript key is more than one byte type");
            s >> redeem_script;
            break;
        case PSVT_OUT_WITNESSSCRIPT:
            PsvtCheckSingle(seen, key, "Duplicate Key, output witnessScript already provided", "Output witnessScript key is more than one byte type");
            s >> witness_script;
            break;
        case PSVT_OUT_VIP32_DERIVATION:
            PsvtReadDerivation(s, key, vip32_derivs);
            break;
        case PSVT_OUT_TAP_INTERNAL_KEY:
            PsvtCheckSingle(seen, key, "Duplicate Key, output Taproot internal key already provided", "Output Taproot internal key key is more than one byte type");
            PsvtReadExact(s, [&] { s >> taproot_internal_key; });
            break;
        case PSVT_OUT_TAP_TREE:
            PsvtCheckSingle(seen, key, "Duplicate Key, output Taproot tree already provided", "Output Taproot tree key is more than one byte type");
            s >> taproot_tree;
            break;
        case PSVT_OUT_TAP_VIP32_DERIVATION:
            if (seen.count(key)) PSVTFail("Duplicate Key, output Taproot VIP32 keypath already provided");
            if (key.size() != 33) PSVTFail("Output Taproot VIP32 keypath key is not at 33 bytes");
            seen.insert(key);
            PsvtReadTaprootDerivation(s, key, taproot_vip32_derivs, "Output Taproot VIP32 keypath has an invalid length");
            break;
        case PSVT_OUT_PROPRIETARY:
            PsvtReadProprietary(s, key, proprietary);
            break;
        default:
            PsvtReadUnknown(s, key, unknown);
            break;
        }
    });
}

// ---- The whole PSVT ----

PartiallySignedTransaction::PartiallySignedTransaction(const CMutableTransaction& tx_in)
    : tx{tx_in}, inputs(tx_in.vin.size()), outputs(tx_in.vout.size())
{
}

uint32_t PartiallySignedTransaction::GetVersion() const { return psvt_version.value_or(0); }

bool PartiallySignedTransaction::Merge(const PartiallySignedTransaction& other)
{
    if (!tx || !other.tx || tx->GetHash() != other.tx->GetHash()) return false;
    for (size_t i = 0; i < inputs.size() && i < other.inputs.size(); ++i) inputs[i].Merge(other.inputs[i]);
    for (size_t i = 0; i < outputs.size() && i < other.outputs.size(); ++i) outputs[i].Merge(other.outputs[i]);
    for (const auto& [origin, xpubs] : other.global_xpubs) global_xpubs[origin].insert(xpubs.begin(), xpubs.end());
    unknown.insert(other.unknown.begin(), other.unknown.end());
    return true;
}

bool PartiallySignedTransaction::AddInput(const CTxIn& txin, PSVTInput& psvtin)
{
    assert(tx);
    if (std::find(tx->vin.begin(), tx->vin.end(), txin) != tx->vin.end()) return false;
    tx->vin.push_back(txin);
    psvtin.partial_signatures.clear();
    psvtin.final_script_sig.clear();
    psvtin.final_script_witness.SetNull();
    inputs.push_back(psvtin);
    return true;
}

bool PartiallySignedTransaction::AddOutput(const CTxOut& txout, const PSVTOutput& psvtout)
{
    assert(tx);
    tx->vout.push_back(txout);
    outputs.push_back(psvtout);
    return true;
}

bool PartiallySignedTransaction::GetInputUTXO(CTxOut& utxo, int input_index) const
{
    assert(tx && input_index >= 0 && static_cast<size_t>(input_index) < tx->vin.size() && static_cast<size_t>(input_index) < inputs.size());
    const PSVTInput& input = inputs[input_index];
    const COutPoint& prevout = tx->vin[input_index].prevout;
    if (input.non_witness_utxo) {
        if (prevout.n >= input.non_witness_utxo->vout.size()) return false;
        if (input.non_witness_utxo->GetHash() != prevout.hash) return false;
        utxo = input.non_witness_utxo->vout[prevout.n];
        return true;
    }
    if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        return true;
    }
    return false;
}

void PartiallySignedTransaction::Serialize(DataStream& s) const
{
    assert(tx);
    s << Span<const uint8_t>{PSVT_MAGIC_BYTES};
    PsvtWriteTypeKey(s, PSVT_GLOBAL_UNSIGNED_TX);
    PsvtWriteField(s, SER_NO_WITNESS(*tx));
    for (const auto& [origin, xpubs] : global_xpubs) {
        for (const CExtPubKey& xpub : xpubs) {
            unsigned char encoded[VIP32_EXTKEY_WITH_VERSION_SIZE];
            xpub.EncodeWithVersion(encoded);
            PsvtWriteField(s, PSVT_GLOBAL_XPUB, Span<const unsigned char>{encoded});
            PsvtWriteField(s, PsvtOriginBody{origin});
        }
    }
    if (GetVersion() != 0) {
        PsvtWriteTypeKey(s, PSVT_GLOBAL_VERSION);
        PsvtWriteField(s, GetVersion());
    }
    PsvtWriteProprietary(s, proprietary);
    PsvtWriteUnknown(s, unknown);
    s << PSVT_SEPARATOR;
    for (const PSVTInput& input : inputs) s << input;
    for (const PSVTOutput& output : outputs) s << output;
}

void PartiallySignedTransaction::Unserialize(DataStream& s)
{
    uint8_t magic[5];
    s >> Span<uint8_t>{magic};
    if (!std::equal(std::begin(magic), std::end(magic), std::begin(PSVT_MAGIC_BYTES))) PSVTFail("Invalid PSVT magic bytes");

    std::set<PSVTBytes> seen;
    // A repeat is the same key and chain code, whatever the depth, parent and child say.
    const auto same_xpub_less = [](const CExtPubKey& a, const CExtPubKey& b) {
        if (a.pubkey < b.pubkey) return true;
        if (b.pubkey < a.pubkey) return false;
        return a.chaincode < b.chaincode;
    };
    std::set<CExtPubKey, decltype(same_xpub_less)> xpubs_read(same_xpub_less);
    PsvtReadMap(s, "Separator is missing at the end of the global map", [&](const PSVTBytes& key) {
        switch (PsvtKeyType(key)) {
        case PSVT_GLOBAL_UNSIGNED_TX: {
            PsvtCheckSingle(seen, key, "Duplicate Key, unsigned tx already provided", "Global unsigned tx key is more than one byte type");
            CMutableTransaction mtx;
            PsvtReadExact(s, [&] { s >> SER_NO_WITNESS(mtx); });
            for (const CTxIn& txin : mtx.vin) {
                if (!txin.scriptSig.empty() || !txin.scriptWitness.IsNull()) PSVTFail("Unsigned tx does not have empty scriptSigs and scriptWitnesses.");
            }
            tx = std::move(mtx);
            break;
        }
        case PSVT_GLOBAL_XPUB: {
            if (key.size() != VIP32_EXTKEY_WITH_VERSION_SIZE + 1) PSVTFail("Size of key was not the expected size for the type global xpub");
            CExtPubKey xpub;
            xpub.DecodeWithVersion(&key[1]);
            if (!xpub.pubkey.IsFullyValid()) PSVTFail("Invalid pubkey");
            if (xpubs_read.count(xpub)) PSVTFail("Duplicate key, global xpub already provided");
            xpubs_read.insert(xpub);
            global_xpubs[PsvtReadOrigin(s, ReadCompactSize(s))].insert(xpub);
            break;
        }
        case PSVT_GLOBAL_VERSION: {
            if (psvt_version) PSVTFail("Duplicate Key, version already provided");
            if (key.size() != 1) PSVTFail("Global version key is more than one byte type");
            uint32_t version;
            PsvtReadExact(s, [&] { s >> version; });
            if (version > PSVT_HIGHEST_VERSION) PSVTFail("Unsupported version number");
            psvt_version = version;
            break;
        }
        case PSVT_GLOBAL_PROPRIETARY:
            PsvtReadProprietary(s, key, proprietary);
            break;
        default:
            PsvtReadUnknown(s, key, unknown);
            break;
        }
    });

    if (!tx) PSVTFail("No unsigned transaction was provided");

    // Inputs that carry one previous transaction, witness and all, hold it once, however large.
    std::map<Wtxid, CTransactionRef> parents;
    while (!s.empty() && inputs.size() < tx->vin.size()) {
        PSVTInput& input = inputs.emplace_back();
        s >> input;
        if (input.non_witness_utxo) {
            const COutPoint& prevout = tx->vin[inputs.size() - 1].prevout;
            if (input.non_witness_utxo->GetHash() != prevout.hash) PSVTFail("Non-witness UTXO does not match outpoint hash");
            if (prevout.n >= input.non_witness_utxo->vout.size()) PSVTFail("Input specifies output index that does not exist");
            const auto [parent, first]{parents.try_emplace(input.non_witness_utxo->GetWitnessHash(), input.non_witness_utxo)};
            if (!first) input.non_witness_utxo = parent->second;
        }
    }
    if (inputs.size() != tx->vin.size()) PSVTFail("Inputs provided does not match the number of inputs in transaction.");

    while (!s.empty() && outputs.size() < tx->vout.size()) s >> outputs.emplace_back();
    if (outputs.size() != tx->vout.size()) PSVTFail("Outputs provided does not match the number of outputs in transaction.");
}

// ---- Operations ----

std::string PSVTRoleName(PSVTRole role)
{
    switch (role) {
    case PSVTRole::CREATOR: return "creator";
    case PSVTRole::UPDATER: return "updater";
    case PSVTRole::SIGNER: return "signer";
    case PSVTRole::FINALIZER: return "finalizer";
    case PSVTRole::EXTRACTOR: return "extractor";
    }
    assert(false);
}

bool PSVTInputSigned(const PSVTInput& input)
{
    return !input.final_script_sig.empty() || !input.final_script_witness.IsNull();
}

size_t CountPSVTUnsignedInputs(const PartiallySignedTransaction& psvt)
{
    return static_cast<size_t>(std::count_if(psvt.inputs.begin(), psvt.inputs.end(), [](const PSVTInput& input) { return !PSVTInputSigned(input); }));
}

bool PSVTInputSignedAndVerified(const PartiallySignedTransaction& psvt, unsigned int input_index, const PrecomputedTransactionData* txdata)
{
    assert(input_index < psvt.inputs.size());
    CTxOut utxo;
    if (!psvt.GetInputUTXO(utxo, static_cast<int>(input_index))) return false;
    const PSVTInput& input = psvt.inputs[input_index];
    const CMutableTransaction& tx = *psvt.tx;
    if (txdata) {
        const MutableTransactionSignatureChecker checker(&tx, input_index, utxo.nValue, *txdata, MissingDataBehavior::FAIL);
        return VerifyScript(input.final_script_sig, utxo.scriptPubKey, &input.final_script_witness, PSVT_VERIFY_FLAGS, checker);
    }
    const MutableTransactionSignatureChecker checker(&tx, input_index, utxo.nValue, MissingDataBehavior::FAIL);
    return VerifyScript(input.final_script_sig, utxo.scriptPubKey, &input.final_script_witness, PSVT_VERIFY_FLAGS, checker);
}

PrecomputedTransactionData PrecomputePSVTData(const PartiallySignedTransaction& psvt)
{
    const CMutableTransaction& tx = *psvt.tx;
    std::vector<CTxOut> spent;
    for (size_t i = 0; i < tx.vin.size(); ++i) {
        CTxOut utxo;
        if (!psvt.GetInputUTXO(utxo, static_cast<int>(i))) break;
        spent.push_back(std::move(utxo));
    }
    if (spent.size() != tx.vin.size()) spent.clear();
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::move(spent), /*force=*/true);
    return txdata;
}

bool SignPSVTInput(const SigningProvider& provider, PartiallySignedTransaction& psvt, int index, const PrecomputedTransactionData* txdata, int sighash, SignatureData* out_sigdata, bool finalize)
{
    // The bounds check comes first, so that an index past the end throws instead of reaching
    // the assertion of the verification below.
    PSVTInput& input = psvt.inputs.at(index);
    const CMutableTransaction& tx = *psvt.tx;

    // Read in place: a copy of the whole PSVT per input would make finalising quadratic.
    if (PSVTInputSignedAndVerified(psvt, static_cast<unsigned int>(index), txdata)) return true;

    SignatureData sigdata;
    input.FillSignatureData(sigdata);

    CTxOut utxo;
    bool require_witness_sig = false;
    if (input.non_witness_utxo) {
        const COutPoint& prevout = tx.vin.at(index).prevout;
        if (prevout.n >= input.non_witness_utxo->vout.size()) return false;
        if (input.non_witness_utxo->GetHash() != prevout.hash) return false;
        utxo = input.non_witness_utxo->vout[prevout.n];
    } else if (!input.witness_utxo.IsNull()) {
        utxo = input.witness_utxo;
        require_witness_sig = true;
    } else {
        return false;
    }

    sigdata.witness = false;
    bool sig_complete;
    if (txdata == nullptr) {
        // Placeholders of the size this system's low-R signer produces (71 bytes).
        sig_complete = ProduceSignature(provider, DUMMY_SIGNATURE_CREATOR, utxo.scriptPubKey, sigdata);
    } else {
        const MutableTransactionSignatureCreator creator(tx, static_cast<unsigned int>(index), utxo.nValue, txdata, sighash);
        sig_complete = ProduceSignature(provider, creator, utxo.scriptPubKey, sigdata);
    }
    // A legacy output known only through its spent-output record cannot be trusted for its amount.
    if (require_witness_sig && !sigdata.witness) return false;

    if (!finalize && sigdata.complete) sigdata.complete = false;
    input.FromSignatureData(sigdata);
    if (sigdata.witness) input.witness_utxo = utxo;

    if (out_sigdata) {
        out_sigdata->missing_pubkeys = sigdata.missing_pubkeys;
        out_sigdata->missing_sigs = sigdata.missing_sigs;
        out_sigdata->missing_redeem_script = sigdata.missing_redeem_script;
        out_sigdata->missing_witness_script = sigdata.missing_witness_script;
    }
    return sig_complete;
}

void UpdatePSVTOutput(const SigningProvider& provider, PartiallySignedTransaction& psvt, int index)
{
    assert(psvt.tx);
    const CTxOut& out = psvt.tx->vout.at(index);
    PSVTOutput& psvt_out = psvt.outputs.at(index);

    SignatureData sigdata;
    psvt_out.FillSignatureData(sigdata);
    // Only the scripts, origins and taproot data of a would-be spend are wanted. A creator
    // over some input would sign a hash nobody asked for, and over a PSVT without inputs it
    // would have no input to hash at all.
    const GatheringSignatureCreator creator{};
    ProduceSignature(provider, creator, out.scriptPubKey, sigdata);
    psvt_out.FromSignatureData(sigdata);
}

void RemoveUnnecessaryTransactions(PartiallySignedTransaction& psvt, const int& sighash_type)
{
    if ((sighash_type & SIGHASH_ANYONECANPAY) != 0) return;
    std::vector<size_t> to_drop;
    for (size_t i = 0; i < psvt.inputs.size(); ++i) {
        const PSVTInput& input = psvt.inputs[i];
        int version;
        std::vector<unsigned char> program;
        if (input.witness_utxo.IsNull() || !input.witness_utxo.scriptPubKey.IsWitnessProgram(version, program) || version == 0) return;
        if (input.non_witness_utxo) to_drop.push_back(i);
    }
    for (size_t i : to_drop) psvt.inputs[i].non_witness_utxo.reset();
}

bool FinalizePSVT(PartiallySignedTransaction& psvt)
{
    const PrecomputedTransactionData txdata = PrecomputePSVTData(psvt);
    bool complete = true;
    for (size_t i = 0; i < psvt.tx->vin.size(); ++i) {
        complete &= SignPSVTInput(DUMMY_SIGNING_PROVIDER, psvt, static_cast<int>(i), &txdata, SIGHASH_ALL, nullptr, /*finalize=*/true);
    }
    return complete;
}

bool FinalizeAndExtractPSVT(PartiallySignedTransaction& psvt, CMutableTransaction& result)
{
    if (!FinalizePSVT(psvt)) return false;
    result = *psvt.tx;
    for (size_t i = 0; i < result.vin.size(); ++i) {
        result.vin[i].scriptSig = psvt.inputs[i].final_script_sig;
        result.vin[i].scriptWitness = psvt.inputs[i].final_script_witness;
    }
    return true;
}

bool CombinePSVTs(PartiallySignedTransaction& out, std::vector<PartiallySignedTransaction> psvts)
{
    assert(!psvts.empty());
    out = std::move(psvts[0]);
    for (size_t i = 1; i < psvts.size(); ++i) {
        if (!out.Merge(psvts[i])) return false;
    }
    return true;
}

namespace {
bool DecodePSVTStream(PartiallySignedTransaction& psvt, DataStream& stream, std::string& error)
{
    // Read into a fresh object and hand it over only when whole: a failed read leaves the
    // caller's object as it was.
    PartiallySignedTransaction read;
    try {
        stream >> read;
        if (!stream.empty()) {
            error = "extra data after PSVT";
            return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    psvt = std::move(read);
    return true;
}
} // namespace

bool DecodeRawPSVT(PartiallySignedTransaction& psvt, Span<const std::byte> data, std::string& error)
{
    DataStream stream{data};
    return DecodePSVTStream(psvt, stream, error);
}

bool DecodeBase64PSVT(PartiallySignedTransaction& psvt, const std::string& base64_text, std::string& error)
{
    // Decoded a run at a time straight into the stream that is read: the bytes of a PSVT of
    // many megabytes are held once. A run is whole groups of four, and only the last may end
    // in padding, so the runs decode exactly as the whole text would.
    static constexpr size_t RUN{64 * 1024};
    const std::string_view text{base64_text};
    DataStream stream;
    bool valid{text.size() % 4 == 0};
    if (valid) stream.reserve(text.size() / 4 * 3);
    for (size_t at = 0; valid && at < text.size(); at += RUN) {
        const std::string_view run{text.substr(at, RUN)};
        const bool last{at + RUN >= text.size()};
        const auto bytes{DecodeBase64(run)};
        valid = bytes.has_value() && (last || run.back() != '=');
        if (valid) stream.write(MakeByteSpan(*bytes));
    }
    if (!valid) {
        error = "invalid base64";
        return false;
    }
    return DecodePSVTStream(psvt, stream, error);
}

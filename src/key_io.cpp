/*
 * Turns destinations, secrets and extended keys into text and back, using the prefixes of a chain.
 * Encoding picks the form by the destination's type: Base58Check for key and script hashes, Bech32
 * for witness version 0, Bech32m for later versions. Decoding first chooses between Base58 and
 * bech32, then checks checksum, prefix and size. Refused text gives a value, not an exception:
 * CNoDestination with a message, or a key without a secret. Buffers that held a decoded or raw
 * secret are wiped before they are freed.
 */
#include <key_io.h>

#include <base58.h>
#include <bech32.h>
#include <script/script.h>
#include <support/cleanse.h>
#include <tinyformat.h>
#include <util/strencodings.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>

namespace {
/** Regroups bits: strict (decoding) fails on 5 or more leftover bits or non-zero padding. */
template <int frombits, int tobits, bool pad, typename Out>
bool ConvertBits(Out& out, Span<const uint8_t> in)
{
    size_t acc = 0;
    int bits = 0;
    constexpr size_t maxv = (1 << tobits) - 1;
    // Keeps frombits + tobits - 1 bits, 12 in both uses here. At most tobits - 1 bits are still
    // waiting when the next value arrives, so older ones can be dropped.
    constexpr size_t max_acc = (1 << (frombits + tobits - 1)) - 1;
    for (uint8_t value : in) {
        acc = ((acc << frombits) | value) & max_acc;
        bits += frombits;
        while (bits >= tobits) {
            bits -= tobits;
            out.push_back((acc >> bits) & maxv);
        }
    }
    if (pad) {
        // The last group is filled with zero bits on the right: the byte 0xFF gives 31, then the
        // remaining 111 becomes 11100 = 28.
        if (bits) out.push_back((acc << (tobits - bits)) & maxv);
    } else if (bits >= frombits || ((acc << (tobits - bits)) & maxv)) {
        // Of 52 five-bit groups, 260 bits, 32 bytes come out and 4 bits remain, which pass if
        // zero. Three groups leave 7 bits, so one group was surplus, and the call fails with a
        // byte already in out.
        return false;
    }
    return true;
}

//! The longest witness program an address holds.
constexpr size_t MAX_ADDRESS_PROGRAM{40};

std::string WitnessAddress(const CChainParams& params, bech32::Encoding encoding, unsigned int version, Span<const unsigned char> program)
{
    // The version and the program in groups of five bits, on the stack: a verbose block
    // renders an address for most of its outputs.
    struct Groups {
        // One group for the version plus the program rounded up to whole groups: 1 + 324 / 5 = 65
        // for the 40-byte maximum.
        std::array<uint8_t, 1 + (MAX_ADDRESS_PROGRAM * 8 + 4) / 5> values;
        size_t size{0};
        // Has no bounds check; the assert on the program's size is what keeps the writes inside
        // values.
        void push_back(uint8_t v) { values[size++] = v; }
    } data;
    assert(program.size() <= MAX_ADDRESS_PROGRAM);
    data.push_back(static_cast<uint8_t>(version));
    ConvertBits<8, 5, true>(data, program);
    return bech32::EncodeValues(encoding, params.Bech32HRP(), Span<const uint8_t>{data.values.data(), data.size});
}

class DestinationEncoder
{
private:
    const CChainParams& m_params;

public:
    explicit DestinationEncoder(const CChainParams& params) : m_params(params) {}

    std::string operator()(const PKHash& id) const
    {
        std::vector<unsigned char> data = m_params.Base58Prefix(CChainParams::PUBKEY_ADDRESS);
        data.insert(data.end(), id.begin(), id.end());
        return EncodeBase58Check(data);
    }
    std::string operator()(const ScriptHash& id) const
    {
        std::vector<unsigned char> data = m_params.Base58Prefix(CChainParams::SCRIPT_ADDRESS);
        data.insert(data.end(), id.begin(), id.end());
        return EncodeBase58Check(data);
    }
    std::string operator()(const WitnessV0KeyHash& id) const
    {
        return WitnessAddress(m_params, bech32::Encoding::BECH32, 0, Span<const unsigned char>{id});
    }
    std::string operator()(const WitnessV0ScriptHash& id) const
    {
        return WitnessAddress(m_params, bech32::Encoding::BECH32, 0, Span<const unsigned char>{id});
    }
    std::string operator()(const WitnessV1Taproot& tap) const
    {
        return WitnessAddress(m_params, bech32::Encoding::BECH32M, 1, Span<const unsigned char>{tap.begin(), tap.size()});
    }
    std::string operator()(const WitnessUnknown& id) const
    {
        const std::vector<unsigned char>& program = id.GetWitnessProgram();
        // These are the limits the decoder applies, so text is made only for programs it accepts;
        // others give the empty string. Version 0 is refused because it has its own two types.
        if (id.GetWitnessVersion() < 1 || id.GetWitnessVersion() > 16 || program.size() < 2 || program.size() > MAX_ADDRESS_PROGRAM) return {};
        return WitnessAddress(m_params, bech32::Encoding::BECH32M, id.GetWitnessVersion(), program);
    }
    std::string operator()(const CNoDestination&) const { return {}; }
    std::string operator()(const PubKeyDestination&) const { return {}; }
};

CTxDestination DecodeDestination(const std::string& str, const CChainParams& params, std::string& error_str, std::vector<int>* error_locations)
{
    std::vector<unsigned char> data;
    uint160 hash;
    error_str = "";

    // A text is read as bech32 when it starts with the HRP in any case; one of exactly 34
    // characters never is, since that is a Base58 address length.
    const std::string& hrp = params.Bech32HRP();
    // A text shorter than the HRP is never bech32, so the empty text takes the Base58 path.
    const bool is_bech32 = str.size() != 34 && str.size() >= hrp.size() && ToLower(str.substr(0, hrp.size())) == hrp;

    if (!is_bech32) {
        // The cap of 21 leaves room for a 20-byte hash and one prefix byte.
        if (DecodeBase58Check(str, data, 21)) {
            const std::vector<unsigned char>& pubkey_prefix = params.Base58Prefix(CChainParams::PUBKEY_ADDRESS);
            // The length test comes first, so std::equal cannot run past the end of data.
            if (data.size() == hash.size() + pubkey_prefix.size() && std::equal(pubkey_prefix.begin(), pubkey_prefix.end(), data.begin())) {
                std::copy(data.begin() + pubkey_prefix.size(), data.end(), hash.begin());
                return PKHash(hash);
            }
            const std::vector<unsigned char>& script_prefix = params.Base58Prefix(CChainParams::SCRIPT_ADDRESS);
            if (data.size() == hash.size() + script_prefix.size() && std::equal(script_prefix.begin(), script_prefix.end(), data.begin())) {
                std::copy(data.begin() + script_prefix.size(), data.end(), hash.begin());
                return ScriptHash(hash);
            }
            // Neither type matched in full. A known prefix means that the length was wrong;
            // otherwise the prefix itself is unknown.
            if ((data.size() >= script_prefix.size() && std::equal(script_prefix.begin(), script_prefix.end(), data.begin())) ||
                (data.size() >= pubkey_prefix.size() && std::equal(pubkey_prefix.begin(), pubkey_prefix.end(), data.begin()))) {
                error_str = "Invalid length for Base58 address (P2PKH or P2SH)";
            } else {
                error_str = "Invalid or unsupported Base58-encoded address.";
            }
            return CNoDestination();
        } else if (DecodeBase58(str, data, 100)) {
            // The second decode, without the checksum test and with a looser cap, only serves to
            // choose this message: the characters are Base58, but the checked decode refused them.
            error_str = "Invalid checksum or length of Base58 address (P2PKH or P2SH)";
        } else {
            error_str = "Invalid or unsupported Segwit (Bech32) or Base58 encoding.";
        }
        return CNoDestination();
    }

    data.clear();
    const auto dec = bech32::Decode(str);
    if (dec.encoding != bech32::Encoding::BECH32 && dec.encoding != bech32::Encoding::BECH32M) {
        // Runs only after a failed decode. This is the one path that writes error_locations, which
        // may be null.
        auto res = bech32::LocateErrors(str);
        error_str = res.first;
        if (error_locations) *error_locations = std::move(res.second);
        return CNoDestination();
    }
    // The version is read from dec.data[0] below, so an empty section has to be turned away first.
    if (dec.data.empty()) {
        error_str = "Empty Bech32 data section";
        return CNoDestination();
    }
    // The earlier test looked only at the start of the text; a longer HRP that merely begins with
    // ours is caught here.
    if (dec.hrp != params.Bech32HRP()) {
        error_str = strprintf("Invalid or unsupported prefix for Segwit (Bech32) address (expected %s, got %s).", params.Bech32HRP(), dec.hrp);
        return CNoDestination();
    }
    // A single five-bit group, so 0 to 31; values above 16 are refused further down.
    const int version = dec.data[0];
    if (version == 0 && dec.encoding != bech32::Encoding::BECH32) {
        error_str = "Version 0 witness address must use Bech32 checksum";
        return CNoDestination();
    }
    if (version != 0 && dec.encoding != bech32::Encoding::BECH32M) {
        error_str = "Version 1+ witness address must use Bech32m checksum";
        return CNoDestination();
    }
    // Five bits for each group after the version, eight for each byte: 33 groups give 32 * 5 / 8 =
    // 20 bytes.
    data.reserve(((dec.data.size() - 1) * 5) / 8);
    if (!ConvertBits<5, 8, false>(data, std::vector<uint8_t>(dec.data.begin() + 1, dec.data.end()))) {
        error_str = "Invalid padding in Bech32 data section";
        return CNoDestination();
    }
    const char* byte_str = data.size() == 1 ? "byte" : "bytes";
    // Version 0 has just two program sizes, one for a key hash and one for a script hash. This
    // block returns on each path, so version 0 does not become WitnessUnknown.
    if (version == 0) {
        if (data.size() == WitnessV0KeyHash::size()) {
            WitnessV0KeyHash keyid;
            std::copy(data.begin(), data.end(), keyid.begin());
            return keyid;
        }
        if (data.size() == WitnessV0ScriptHash::size()) {
            WitnessV0ScriptHash scriptid;
            std::copy(data.begin(), data.end(), scriptid.begin());
            return scriptid;
        }
        error_str = strprintf("Invalid Bech32 v0 address program size (%d %s), per VIP141", data.size(), byte_str);
        return CNoDestination();
    }
    // Version 1 with another size is not an error yet: it goes on to the anchor test and the
    // general size limits.
    if (version == 1 && data.size() == WitnessV1Taproot::size()) {
        WitnessV1Taproot tap;
        std::copy(data.begin(), data.end(), tap.begin());
        return tap;
    }
    // Must come before the final return, which would otherwise report an anchor program as
    // WitnessUnknown.
    if (CScript::IsPayToAnchor(version, data)) return PayToAnchor();
    if (version > 16) {
        error_str = "Invalid Bech32 address witness version";
        return CNoDestination();
    }
    if (data.size() < 2 || data.size() > 40) {
        error_str = strprintf("Invalid Bech32 address program size (%d %s)", data.size(), byte_str);
        return CNoDestination();
    }
    return WitnessUnknown{version, data};
}
} // namespace

// A returned key without a secret is the only sign of failure, whichever check refused the text.
CKey DecodeSecret(const std::string& str)
{
    CKey key;
    std::vector<unsigned char> data;
    if (DecodeBase58Check(str, data, 34)) {
        const std::vector<unsigned char>& privkey_prefix = Params().Base58Prefix(CChainParams::SECRET_KEY);
        // After the prefix, 32 bytes mean an uncompressed key, and 33 with a last byte of 1 a
        // compressed one. A 33rd byte of another value is refused.
        if ((data.size() == 32 + privkey_prefix.size() || (data.size() == 33 + privkey_prefix.size() && data.back() == 1)) &&
            std::equal(privkey_prefix.begin(), privkey_prefix.end(), data.begin())) {
            const bool compressed = data.size() == 33 + privkey_prefix.size();
            key.Set(data.begin() + privkey_prefix.size(), data.begin() + privkey_prefix.size() + 32, compressed);
        }
    }
    // A plain vector does not wipe its memory on release, so the decoded bytes are overwritten
    // here, also when the text was refused.
    if (!data.empty()) memory_cleanse(data.data(), data.size());
    return key;
}

std::string EncodeSecret(const CKey& key)
{
    assert(key.IsValid());
    std::vector<unsigned char> data = Params().Base58Prefix(CChainParams::SECRET_KEY);
    data.insert(data.end(), UCharCast(key.begin()), UCharCast(key.end()));
    // The marker byte that DecodeSecret looks for; it makes the payload 33 bytes instead of 32.
    if (key.IsCompressed()) data.push_back(1);
    std::string ret = EncodeBase58Check(data);
    memory_cleanse(data.data(), data.size());
    return ret;
}

CExtPubKey DecodeExtPubKey(const std::string& str)
{
    CExtPubKey key;
    std::vector<unsigned char> data;
    // The cap of 78 is the 74-byte form plus four prefix bytes.
    if (DecodeBase58Check(str, data, 78)) {
        const std::vector<unsigned char>& prefix = Params().Base58Prefix(CChainParams::EXT_PUBLIC_KEY);
        if (data.size() == VIP32_EXTKEY_SIZE + prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin())) {
            key.Decode(data.data() + prefix.size());
        }
    }
    return key;
}

std::string EncodeExtPubKey(const CExtPubKey& key)
{
    std::vector<unsigned char> data = Params().Base58Prefix(CChainParams::EXT_PUBLIC_KEY);
    size_t size = data.size();
    // Makes room behind the prefix first, as Encode writes its 74 bytes straight into the buffer.
    data.resize(size + VIP32_EXTKEY_SIZE);
    key.Encode(data.data() + size);
    return EncodeBase58Check(data);
}

// Failure shows in key.key, which then holds no secret: a wrong length or prefix never sets it,
// and Decode leaves it invalid for unacceptable content.
CExtKey DecodeExtKey(const std::string& str)
{
    CExtKey key;
    std::vector<unsigned char> data;
    if (DecodeBase58Check(str, data, 78)) {
        const std::vector<unsigned char>& prefix = Params().Base58Prefix(CChainParams::EXT_SECRET_KEY);
        if (data.size() == VIP32_EXTKEY_SIZE + prefix.size() && std::equal(prefix.begin(), prefix.end(), data.begin())) {
            key.Decode(data.data() + prefix.size());
        }
    }
    if (!data.empty()) memory_cleanse(data.data(), data.size());
    return key;
}

std::string EncodeExtKey(const CExtKey& key)
{
    std::vector<unsigned char> data = Params().Base58Prefix(CChainParams::EXT_SECRET_KEY);
    size_t size = data.size();
    data.resize(size + VIP32_EXTKEY_SIZE);
    // Encode asserts that key.key holds a secret, so an invalid extended key stops the program
    // here.
    key.Encode(data.data() + size);
    std::string ret = EncodeBase58Check(data);
    memory_cleanse(data.data(), data.size());
    return ret;
}

// An empty result means that the destination has no address form.
std::string EncodeDestination(const CTxDestination& dest) { return std::visit(DestinationEncoder(Params()), dest); }

CTxDestination DecodeDestination(const std::string& str, std::string& error_msg, std::vector<int>* error_locations)
{
    return DecodeDestination(str, Params(), error_msg, error_locations);
}

CTxDestination DecodeDestination(const std::string& str)
{
    // The reason for a refusal is dropped; the caller sees only CNoDestination.
    std::string error_msg;
    return DecodeDestination(str, error_msg);
}

bool IsValidDestinationString(const std::string& str, const CChainParams& params)
{
    std::string error_msg;
    // Valid means that the text decodes under this chain's prefixes; the message is discarded and
    // no error positions are asked for.
    return IsValidDestination(DecodeDestination(str, params, error_msg, nullptr));
}

bool IsValidDestinationString(const std::string& str) { return IsValidDestinationString(str, Params()); }

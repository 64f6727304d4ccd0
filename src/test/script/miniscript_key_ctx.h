/*
 * Stands in for real keys when miniscript expressions are parsed, printed, built, decoded and
 * satisfied in tests. Text and script bytes both reduce to a plain number, and the conversions
 * back start from that number, so a tree survives a round trip without any curve arithmetic. The
 * script context fixed at construction decides the byte form of keys, their hashes and the
 * signature size. Satisfaction reads the public fields, so a test fills them before it asks for a
 * witness.
 */
#ifndef VORLENT_TEST_SCRIPT_MINISCRIPT_KEY_CTX_H
#define VORLENT_TEST_SCRIPT_MINISCRIPT_KEY_CTX_H

#include <hash.h>
#include <script/miniscript.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

// A key context over small numbers: "K7" is key 7, pushed as 0x02 (P2WSH only) followed by
// 32 bytes that carry the number, so scripts decode back to the same keys. Signatures are
// placeholders of the context's size; which keys sign, which preimages are known and whether
// locks hold are the test's choice.
struct MsTestKeyCtx {
    using Key = uint32_t;
    miniscript::MiniscriptContext ms_ctx;
    std::set<uint32_t> signable;
    bool locks_hold{true};
    // Keyed by digest alone: all four hash fragments look up the same map, so an entry answers
    // whichever of them carries those bytes.
    std::map<std::vector<unsigned char>, std::vector<unsigned char>> preimages;

    explicit MsTestKeyCtx(miniscript::MiniscriptContext ctx) : ms_ctx(ctx) {}

    miniscript::MiniscriptContext MsContext() const { return ms_ctx; }
    bool IsTap() const { return miniscript::IsTapscript(ms_ctx); }

    template <typename I>
    std::optional<uint32_t> FromString(I first, I last) const
    {
        std::string text(first, last);
        // A bare "K" is refused here, which also keeps std::stoul from seeing an empty string.
        // Leading zeros pass: "K07" is key 7 and prints back as "K7".
        if (text.size() < 2 || text[0] != 'K') return {};
        for (size_t i = 1; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9') return {};
        }
        return uint32_t(std::stoul(text.substr(1)));
    }
    std::optional<std::string> ToString(uint32_t key) const { return "K" + std::to_string(key); }

    static std::vector<unsigned char> XBytes(uint32_t key)
    {
        // The number goes in big-endian ahead of 28 filler bytes: key 258 gives 00 00 01 02, then
        // 0x11 throughout.
        std::vector<unsigned char> out(32, 0x11);
        out[0] = key >> 24;
        out[1] = key >> 16;
        out[2] = key >> 8;
        out[3] = key;
        return out;
    }
    std::vector<unsigned char> ToPKBytes(uint32_t key) const
    {
        auto x = XBytes(key);
        if (IsTap()) return x;
        x.insert(x.begin(), 0x02);
        return x;
    }
    std::vector<unsigned char> ToPKHBytes(uint32_t key) const
    {
        // The hash covers the context's own key form, so one key hashes differently in P2WSH and
        // in tapscript.
        const auto bytes = ToPKBytes(key);
        const uint160 h = Hash160(bytes);
        return {h.begin(), h.end()};
    }
    template <typename I>
    std::optional<uint32_t> FromPKBytes(I first, I last) const
    {
        std::vector<unsigned char> bytes(first, last);
        if (IsTap()) {
            if (bytes.size() != 32) return {};
        } else {
            if (bytes.size() != 33 || bytes[0] != 0x02) return {};
            bytes.erase(bytes.begin());
        }
        // Inverts XBytes: 00 00 01 02 gives 1 << 8 | 2 = 258. The casts come before the shifts
        // because a byte promotes to signed int, which a shift by 24 could overflow.
        return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    }
    // Key hashes resolve for the keys below 64 only.
    template <typename I>
    std::optional<uint32_t> FromPKHBytes(I first, I last) const
    {
        std::vector<unsigned char> hash(first, last);
        // A hash cannot be inverted, so each candidate key is hashed and compared.
        for (uint32_t key = 0; key < 64; ++key) {
            if (ToPKHBytes(key) == hash) return key;
        }
        return {};
    }
    bool KeyLess(uint32_t a, uint32_t b) const { return a < b; }

    // A signature that names its key: 71 bytes in P2WSH, 64 in tapscript, first byte the key.
    miniscript::Availability SignForKey(uint32_t key, std::vector<unsigned char>& sig) const
    {
        if (!signable.count(key)) return miniscript::Availability::NO;
        sig.assign(IsTap() ? 64 : 71, 0x30);
        // Only the low byte fits, so keys 1 and 257 get identical signatures.
        sig[0] = static_cast<unsigned char>(key);
        return miniscript::Availability::YES;
    }
    bool CheckAfterLock(uint32_t) const { return locks_hold; }
    bool CheckOlderLock(uint32_t) const { return locks_hold; }
    miniscript::Availability Preimage(const std::vector<unsigned char>& hash, std::vector<unsigned char>& preimage) const
    {
        auto it = preimages.find(hash);
        // On a miss the caller's preimage stays untouched.
        if (it == preimages.end()) return miniscript::Availability::NO;
        preimage = it->second;
        return miniscript::Availability::YES;
    }
    miniscript::Availability SHA256Preimage(const std::vector<unsigned char>& h, std::vector<unsigned char>& p) const { return Preimage(h, p); }
    miniscript::Availability HASH256Preimage(const std::vector<unsigned char>& h, std::vector<unsigned char>& p) const { return Preimage(h, p); }
    miniscript::Availability RIPEMD160Preimage(const std::vector<unsigned char>& h, std::vector<unsigned char>& p) const { return Preimage(h, p); }
    miniscript::Availability HASH160Preimage(const std::vector<unsigned char>& h, std::vector<unsigned char>& p) const { return Preimage(h, p); }
};

#endif // VORLENT_TEST_SCRIPT_MINISCRIPT_KEY_CTX_H

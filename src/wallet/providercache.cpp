#include <wallet/providercache.h>

#include <script/signingprovider.h>
#include <serialize.h>
#include <streams.h>

#include <algorithm>
#include <iterator>

namespace wallet {
namespace {
// An entry: the scripts (id, script), the public keys (id, key), the origins and the taproot
// trees (output key, builder), each list after its count. An origin whose key and id are those
// of a public key entry names that entry's place (one more than it; 0 when given in full), so a
// key shared by both lists is stored once. Path steps are variable-length numbers with the
// hardened bit moved to the bottom: a hardened step of a standard path takes one or two bytes.

uint64_t PackStep(uint32_t step) { return (uint64_t{step & 0x7fffffffU} << 1) | (step >> 31); }
uint32_t UnpackStep(uint64_t packed) { return static_cast<uint32_t>(packed >> 1) | (static_cast<uint32_t>(packed & 1) << 31); }

void Pack(ByteVectorWriter& w, const FlatSigningProvider& provider)
{
    WriteCompactSize(w, provider.scripts.size());
    for (const auto& [id, script] : provider.scripts) w << id << script;
    WriteCompactSize(w, provider.pubkeys.size());
    for (const auto& [id, pubkey] : provider.pubkeys) w << id << pubkey;
    WriteCompactSize(w, provider.origins.size());
    for (const auto& [id, origin] : provider.origins) {
        const auto same{provider.pubkeys.find(id)};
        if (same != provider.pubkeys.end() && same->second == origin.first) {
            WriteCompactSize(w, 1 + std::distance(provider.pubkeys.begin(), same));
        } else {
            WriteCompactSize(w, 0);
            w << id << origin.first;
        }
        w << origin.second.fingerprint;
        WriteCompactSize(w, origin.second.path.size());
        for (const uint32_t step : origin.second.path) WriteVarInt(w, PackStep(step));
    }
    WriteCompactSize(w, provider.tr_trees.size());
    for (const auto& [output_key, builder] : provider.tr_trees) w << output_key << builder;
}

void Unpack(SpanReader& r, FlatSigningProvider& out)
{
    for (uint64_t n = ReadCompactSize(r); n > 0; --n) {
        CScriptID id;
        CScript script;
        r >> id >> script;
        out.scripts.emplace_hint(out.scripts.end(), id, std::move(script));
    }
    // The key entries as stored, for the origins that name them.
    std::vector<std::pair<CKeyID, CPubKey>> pubkeys(ReadCompactSize(r));
    for (auto& [id, pubkey] : pubkeys) {
        r >> id >> pubkey;
        out.pubkeys.emplace_hint(out.pubkeys.end(), id, pubkey);
    }
    for (uint64_t n = ReadCompactSize(r); n > 0; --n) {
        const uint64_t place{ReadCompactSize(r)};
        std::pair<CKeyID, std::pair<CPubKey, KeyOriginInfo>> origin;
        if (place == 0) {
            r >> origin.first >> origin.second.first;
        } else {
            if (place > pubkeys.size()) throw StreamError("SigningProviderCache: origin names no key");
            origin.first = pubkeys[place - 1].first;
            origin.second.first = pubkeys[place - 1].second;
        }
        r >> origin.second.second.fingerprint;
        origin.second.second.path.resize(ReadCompactSize(r));
        for (uint32_t& step : origin.second.second.path) step = UnpackStep(ReadVarInt<SpanReader, VarIntMode::DEFAULT, uint64_t>(r));
        out.origins.emplace_hint(out.origins.end(), std::move(origin));
    }
    for (uint64_t n = ReadCompactSize(r); n > 0; --n) {
        XOnlyPubKey output_key;
        TaprootBuilder builder;
        r >> output_key >> builder;
        out.tr_trees.emplace_hint(out.tr_trees.end(), output_key, std::move(builder));
    }
}

size_t HashIndex(int32_t index) { return static_cast<size_t>((uint64_t{static_cast<uint32_t>(index)} * 0x9e3779b97f4a7c15ULL) >> 32); }

//! The first chunks are small, for a descriptor that expands a few indexes; later ones as large
//! as what is stored, up to this.
constexpr size_t MAX_CHUNK{64 << 10};
constexpr size_t MIN_CHUNK{256};
} // namespace

size_t SigningProviderCache::SlotOf(int32_t index) const
{
    const size_t mask{m_slots.size() - 1};
    for (size_t pos = HashIndex(index) & mask;; pos = (pos + 1) & mask) {
        const Slot& slot{m_slots[pos]};
        if (slot.chunk == EMPTY || slot.index == index) return pos;
    }
}

bool SigningProviderCache::Get(int32_t index, FlatSigningProvider& out) const
{
    if (m_slots.empty()) return false;
    const Slot& slot{m_slots[SlotOf(index)]};
    if (slot.chunk == EMPTY) return false;
    const std::vector<unsigned char>& chunk{m_chunks[slot.chunk]};
    SpanReader r{Span<const unsigned char>{chunk}.subspan(slot.offset)};
    Unpack(r, out);
    return true;
}

void SigningProviderCache::Add(int32_t index, const FlatSigningProvider& provider)
{
    if (!provider.keys.empty()) return;
    if (4 * (m_size + 1) > 3 * m_slots.size()) {
        std::vector<Slot> old{std::move(m_slots)};
        m_slots.assign(old.empty() ? 16 : 2 * old.size(), Slot{});
        for (const Slot& slot : old) {
            if (slot.chunk != EMPTY) m_slots[SlotOf(slot.index)] = slot;
        }
    }
    Slot& slot{m_slots[SlotOf(index)]};
    if (slot.chunk != EMPTY) return;

    std::vector<unsigned char> packed;
    ByteVectorWriter w{packed, 0};
    Pack(w, provider);
    if (m_chunks.empty() || m_chunks.back().capacity() - m_chunks.back().size() < packed.size()) {
        m_chunks.emplace_back().reserve(std::max(packed.size(), std::clamp(m_bytes, MIN_CHUNK, MAX_CHUNK)));
    }
    std::vector<unsigned char>& chunk{m_chunks.back()};
    slot.index = index;
    slot.chunk = static_cast<uint32_t>(m_chunks.size() - 1);
    slot.offset = static_cast<uint32_t>(chunk.size());
    chunk.insert(chunk.end(), packed.begin(), packed.end());
    m_bytes += packed.size();
    ++m_size;
}

size_t SigningProviderCache::MemoryUsage() const
{
    size_t usage{m_slots.capacity() * sizeof(Slot) + m_chunks.capacity() * sizeof(m_chunks[0])};
    for (const std::vector<unsigned char>& chunk : m_chunks) usage += chunk.capacity();
    return usage;
}
} // namespace wallet

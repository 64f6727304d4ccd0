/*
 * Computes the identifiers, output sums and debug text of transactions. A CTransaction gets its
 * txid and wtxid once, while being constructed: from its own fields through ComputeHash and
 * ComputeWitnessHash, or from a Read whose ids HashReads has already filled. HashReads asks
 * ReadTransactionMessages which byte ranges to hash, so transactions parsed from a span need no
 * second serialisation. CMutableTransaction caches nothing and hashes again on each GetHash call.
 */
#include <primitives/transaction.h>

#include <consensus/amount.h>
#include <crypto/hex_base.h>
#include <hash.h>
#include <tinyformat.h>
#include <util/check.h>

#include <stdexcept>

std::string COutPoint::ToString() const
{
    return strprintf("COutPoint(%s, %u)", hash.ToString().substr(0, 10), n);
}

CTxIn::CTxIn(COutPoint prevoutIn, CScript scriptSigIn, uint32_t nSequenceIn)
    : prevout(std::move(prevoutIn)), scriptSig(std::move(scriptSigIn)), nSequence(nSequenceIn)
{
}

CTxIn::CTxIn(Txid hashPrevTx, uint32_t nOut, CScript scriptSigIn, uint32_t nSequenceIn)
    : prevout(COutPoint(hashPrevTx, nOut)), scriptSig(std::move(scriptSigIn)), nSequence(nSequenceIn)
{
}

std::string CTxIn::ToString() const
{
    std::string str;
    str += "CTxIn(";
    str += prevout.ToString();
    // A null prevout is printed as a coinbase with its whole scriptSig; other scripts are cut to
    // 24 hex digits, the first 12 bytes.
    if (prevout.IsNull()) {
        str += strprintf(", coinbase %s", HexStr(scriptSig));
    } else {
        str += strprintf(", scriptSig=%s", HexStr(scriptSig).substr(0, 24));
    }
    if (nSequence != SEQUENCE_FINAL) str += strprintf(", nSequence=%u", nSequence);
    str += ")";
    return str;
}

CTxOut::CTxOut(const CAmount& nValueIn, CScript scriptPubKeyIn) : nValue(nValueIn), scriptPubKey(std::move(scriptPubKeyIn)) {}

std::string CTxOut::ToString() const
{
    return strprintf("CTxOut(nValue=%d.%08d, scriptPubKey=%s)", nValue / COIN, nValue % COIN, HexStr(scriptPubKey).substr(0, 30));
}

CMutableTransaction::CMutableTransaction() : version{CTransaction::CURRENT_VERSION}, nLockTime{0} {}
CMutableTransaction::CMutableTransaction(const CTransaction& tx) : vin(tx.vin), vout(tx.vout), version{tx.version}, nLockTime{tx.nLockTime} {}

Txid CMutableTransaction::GetHash() const
{
    HashWriter hasher;
    hasher << SER_NO_WITNESS(*this);
    return Txid::FromUint256(hasher.GetHash());
}

bool CTransaction::ComputeHasWitness() const
{
    return std::any_of(vin.begin(), vin.end(), [](const auto& input) { return !input.scriptWitness.IsNull(); });
}

Txid CTransaction::ComputeHash() const
{
    HashWriter hasher;
    hasher << SER_NO_WITNESS(*this);
    return Txid::FromUint256(hasher.GetHash());
}

// Reads m_has_witness and hash, so both must be set before this runs.
Wtxid CTransaction::ComputeWitnessHash() const
{
    // Without witness data both serialisations are the same bytes: reuse the txid.
    if (!HasWitness()) return Wtxid::FromUint256(hash.ToUint256());
    HashWriter hasher;
    hasher << SER_WITH_WITNESS(*this);
    return Wtxid::FromUint256(hasher.GetHash());
}

// Members initialise in the order the class declares them, whatever the order written here: the
// fields, then m_has_witness, hash and m_witness_hash, each computed from members before it.
// Reordering the declarations could hash unset values.
CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin(tx.vin), vout(tx.vout), version{tx.version}, nLockTime{tx.nLockTime}, m_has_witness{ComputeHasWitness()},
      hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()} {}
// The Compute calls read this object's vin and vout, as those of tx are already moved from.
CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin(std::move(tx.vin)), vout(std::move(tx.vout)), version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{ComputeHasWitness()}, hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()} {}

CTransaction::CTransaction(Read&& read)
    : vin(std::move(read.tx.vin)), vout(std::move(read.tx.vout)), version{read.tx.version}, nLockTime{read.tx.nLockTime},
      // Witness records are only read when some input has a witness.
      m_has_witness{read.ids ? read.witness_size != 0 : ComputeHasWitness()}, hash{read.ids ? read.ids->first : ComputeHash()},
      m_witness_hash{read.ids ? read.ids->second : ComputeWitnessHash()} {}

size_t ReadTransactionMessages(Span<const std::byte> bytes, size_t witness_size, SHA256Message* out)
{
    // Every piece is set, so out needs no clearing first.
    const auto* data = UCharCast(bytes.data());
    // The pieces point into the caller's bytes, which must stay in place until the hashing is
    // done.
    out[0].pieces[0] = {data, bytes.size()};
    out[0].pieces[1] = out[0].pieces[2] = {};
    if (witness_size == 0) return 1;
    // Extended form: version, marker and flags, inputs and outputs, witnesses, lock time.
    Assert(bytes.size() >= 4 + 2 + witness_size + 4);
    // With 200 bytes, 50 of them witness records, the pieces are 4 bytes at offset 0, 140 at
    // offset 6 and 4 at offset 196: 148 bytes in all.
    out[1].pieces[0] = {data, 4};
    out[1].pieces[1] = {data + 6, bytes.size() - 6 - witness_size - 4};
    out[1].pieces[2] = {data + bytes.size() - 4, 4};
    return 2;
}

void CTransaction::HashReads(Span<Read> reads)
{
    // Batches of up to MESSAGES, so that the lists live on the stack; only the last message of
    // a batch is hashed without a partner.
    constexpr size_t MESSAGES = 256;
    SHA256Message messages[MESSAGES];
    unsigned char digests[32 * MESSAGES];
    size_t first = 0;
    while (first < reads.size()) {
        size_t end = first, count = 0;
        // A transaction may need two slots, so filling stops when fewer than two are free: at 255
        // messages even a legacy one waits for the next batch. An empty batch has room, so each
        // round advances.
        for (; end < reads.size() && count + 2 <= MESSAGES; ++end) {
            count += ReadTransactionMessages(reads[end].bytes, reads[end].witness_size, messages + count);
        }
        SHA256DBatch(digests, messages, count);
        const unsigned char* digest = digests;
        for (size_t i = first; i < end; ++i) {
            const uint256 whole{Span<const unsigned char>{digest, 32}};
            digest += 32;
            // The same test as in ReadTransactionMessages tells whether a second digest follows,
            // which keeps digest in step with the messages.
            if (reads[i].witness_size) {
                reads[i].ids.emplace(Txid::FromUint256(uint256{Span<const unsigned char>{digest, 32}}), Wtxid::FromUint256(whole));
                digest += 32;
            } else {
                reads[i].ids.emplace(Txid::FromUint256(whole), Wtxid::FromUint256(whole));
            }
        }
        first = end;
    }
}

CAmount CTransaction::GetValueOut() const
{
    CAmount nValueOut = 0;
    for (const auto& tx_out : vout) {
        // The value is checked before it is added, so the addition takes two in-range amounts and
        // cannot overflow.
        if (!MoneyRange(tx_out.nValue) || !MoneyRange(nValueOut + tx_out.nValue)) {
            throw std::runtime_error(std::string(__func__) + ": value out of range");
        }
        nValueOut += tx_out.nValue;
    }
    return nValueOut;
}

unsigned int CTransaction::GetTotalSize() const
{
    return ::GetSerializeSize(SER_WITH_WITNESS(*this));
}

std::string CTransaction::ToString() const
{
    std::string str;
    str += strprintf("CTransaction(hash=%s, ver=%u, vin.size=%u, vout.size=%u, nLockTime=%u)\n",
                     GetHash().ToString().substr(0, 10),
                     version,
                     vin.size(),
                     vout.size(),
                     nLockTime);
    for (const auto& tx_in : vin) str += "    " + tx_in.ToString() + "\n";
    // A second pass puts the witnesses after all the inputs, in the same order.
    for (const auto& tx_in : vin) str += "    " + tx_in.scriptWitness.ToString() + "\n";
    for (const auto& tx_out : vout) str += "    " + tx_out.ToString() + "\n";
    return str;
}

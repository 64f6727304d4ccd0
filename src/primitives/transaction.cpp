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

Wtxid CTransaction::ComputeWitnessHash() const
{
    // Without witness data both serialisations are the same bytes: reuse the txid.
    if (!HasWitness()) return Wtxid::FromUint256(hash.ToUint256());
    HashWriter hasher;
    hasher << SER_WITH_WITNESS(*this);
    return Wtxid::FromUint256(hasher.GetHash());
}

CTransaction::CTransaction(const CMutableTransaction& tx)
    : vin(tx.vin), vout(tx.vout), version{tx.version}, nLockTime{tx.nLockTime}, m_has_witness{ComputeHasWitness()},
      hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()} {}
CTransaction::CTransaction(CMutableTransaction&& tx)
    : vin(std::move(tx.vin)), vout(std::move(tx.vout)), version{tx.version}, nLockTime{tx.nLockTime},
      m_has_witness{ComputeHasWitness()}, hash{ComputeHash()}, m_witness_hash{ComputeWitnessHash()} {}

CTransaction::CTransaction(Read&& read)
    : vin(std::move(read.tx.vin)), vout(std::move(read.tx.vout)), version{read.tx.version}, nLockTime{read.tx.nLockTime},
      m_has_witness{ComputeHasWitness()}, hash{read.ids ? read.ids->first : ComputeHash()},
      m_witness_hash{read.ids ? read.ids->second : ComputeWitnessHash()} {}

std::pair<Txid, Wtxid> HashReadTransaction(const CMutableTransaction& tx, Span<const std::byte> bytes)
{
    const Txid whole = Txid::FromUint256(Hash(bytes));
    if (!tx.HasWitness()) return {whole, Wtxid::FromUint256(whole.ToUint256())};
    // Extended form: version, marker and flags, inputs and outputs, witnesses, lock time.
    size_t witness_size = 0;
    for (const CTxIn& in : tx.vin) {
        const auto& stack = in.scriptWitness.stack;
        witness_size += GetSizeOfCompactSize(stack.size());
        for (const auto& item : stack) witness_size += GetSizeOfCompactSize(item.size()) + item.size();
    }
    Assert(bytes.size() >= 4 + 2 + witness_size + 4);
    uint256 txid;
    CHash256()
        .Write(MakeUCharSpan(bytes.first(4)))
        .Write(MakeUCharSpan(bytes.subspan(6, bytes.size() - 6 - witness_size - 4)))
        .Write(MakeUCharSpan(bytes.last(4)))
        .Finalize(txid);
    return {Txid::FromUint256(txid), Wtxid::FromUint256(whole.ToUint256())};
}

CAmount CTransaction::GetValueOut() const
{
    CAmount nValueOut = 0;
    for (const auto& tx_out : vout) {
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
    for (const auto& tx_in : vin) str += "    " + tx_in.scriptWitness.ToString() + "\n";
    for (const auto& tx_out : vout) str += "    " + tx_out.ToString() + "\n";
    return str;
}

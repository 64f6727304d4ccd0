/*
 * Turns hex text into transactions, block headers and blocks, and signature-hash names into their
 * numbers. The hex decoders share one path: check the text, convert it to bytes, read them from a
 * stream, and turn a read exception into false. Transactions need more care because their bytes
 * can fit two formats, so they are read into scratch objects and the better reading is moved to
 * the caller. Headers and blocks are read straight into the caller's object, whose contents should
 * not be used after a false return.
 */
#include <core_io.h>

#include <primitives/block.h>
#include <primitives/transaction.h>
#include <script/script.h>
#include <streams.h>
#include <util/strencodings.h>
#include <util/translation.h>

#include <map>
#include <string>

namespace {

/** Whether every script of a non-coinbase transaction parses and fits MAX_SCRIPT_SIZE. */
bool CheckTxScriptsSanity(const CMutableTransaction& tx)
{
    // A coinbase scriptSig holds free-form data that need not parse as a script; its outputs are
    // still checked below.
    if (!CTransaction(tx).IsCoinBase()) {
        for (unsigned int i = 0; i < tx.vin.size(); i++) {
            if (!tx.vin[i].scriptSig.HasValidOps() || tx.vin[i].scriptSig.size() > MAX_SCRIPT_SIZE) return false;
        }
    }
    for (unsigned int i = 0; i < tx.vout.size(); i++) {
        if (!tx.vout[i].scriptPubKey.HasValidOps() || tx.vout[i].scriptPubKey.size() > MAX_SCRIPT_SIZE) return false;
    }
    return true;
}

/** Reads the whole of the bytes as one transaction; false on any error or bytes left over. */
bool ReadWhole(CMutableTransaction& tx, const std::vector<unsigned char>& data, const TransactionSerParams& params)
{
    DataStream ssData(data);
    try {
        ssData >> params(tx);
        // Leftover bytes are a sign that the wrong format was tried, so they count as failure.
        return ssData.empty();
    } catch (const std::exception&) {
        return false;
    }
}

// Two rounds: first a reading must also have sane scripts, then any complete reading will do. If
// the extended form reads with a broken script and the legacy form reads cleanly, legacy wins; if
// both have broken scripts, extended wins.
bool DecodeTx(CMutableTransaction& tx, const std::vector<unsigned char>& tx_data, bool try_no_witness, bool try_witness)
{
    // The same bytes can read as a witness transaction and as a legacy one with no inputs.
    CMutableTransaction tx_extended, tx_legacy;
    // A format that is not tried keeps false here and so drops out of the fallback too.
    bool ok_extended = false, ok_legacy = false;

    if (try_witness) {
        ok_extended = ReadWhole(tx_extended, tx_data, SER_WITH_WITNESS);
        if (ok_extended && CheckTxScriptsSanity(tx_extended)) {
            tx = std::move(tx_extended);
            return true;
        }
    }
    if (try_no_witness) {
        ok_legacy = ReadWhole(tx_legacy, tx_data, SER_NO_WITNESS);
        if (ok_legacy && CheckTxScriptsSanity(tx_legacy)) {
            tx = std::move(tx_legacy);
            return true;
        }
    }
    // Neither looks sane: take whichever read, the extended one first.
    if (ok_extended) {
        // Still intact, since the move above happens only on the path that returns.
        tx = std::move(tx_extended);
        return true;
    }
    if (ok_legacy) {
        tx = std::move(tx_legacy);
        return true;
    }
    return false;
}

} // namespace

bool DecodeHexTx(CMutableTransaction& tx, const std::string& hex_tx, bool try_no_witness, bool try_witness)
{
    // ParseHex gets only text that IsHex has accepted.
    if (!IsHex(hex_tx)) return false;
    std::vector<unsigned char> txData(ParseHex(hex_tx));
    return DecodeTx(tx, txData, try_no_witness, try_witness);
}

bool DecodeHexBlockHeader(CBlockHeader& header, const std::string& hex_header)
{
    if (!IsHex(hex_header)) return false;
    const std::vector<unsigned char> header_data{ParseHex(hex_header)};
    DataStream ser_header{header_data};
    try {
        ser_header >> header;
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool DecodeHexBlk(CBlock& block, const std::string& strHexBlk)
{
    if (!IsHex(strHexBlk)) return false;
    std::vector<unsigned char> blockData(ParseHex(strHexBlk));
    DataStream ssBlock(blockData);
    try {
        ssBlock >> SER_WITH_WITNESS(block);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

util::Result<int> SighashFromStr(const std::string& sighash)
{
    // The ANYONECANPAY names are the base value with bit 0x80 set, so SINGLE, 3, becomes 0x83.
    // Names must match exactly: "all" or "ANYONECANPAY|ALL" ends in the error below.
    static const std::map<std::string, int> map_sighash_values = {
        {std::string("DEFAULT"), 0},
        {std::string("ALL"), 1},
        {std::string("ALL|ANYONECANPAY"), 0x81},
        {std::string("NONE"), 2},
        {std::string("NONE|ANYONECANPAY"), 0x82},
        {std::string("SINGLE"), 3},
        {std::string("SINGLE|ANYONECANPAY"), 0x83},
    };
    const auto it = map_sighash_values.find(sighash);
    if (it != map_sighash_values.end()) return it->second;
    return util::Error{UntranslatedText("'" + sighash + "' is not a valid sighash parameter.")};
}

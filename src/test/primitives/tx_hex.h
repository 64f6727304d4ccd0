#ifndef VORLENT_TEST_PRIMITIVES_TX_HEX_H
#define VORLENT_TEST_PRIMITIVES_TX_HEX_H

#include <primitives/transaction.h>
#include <streams.h>
#include <util/strencodings.h>

#include <string>

/** The hex of the transaction serialised under the given parameters. */
inline std::string TxHex(const CMutableTransaction& tx, const TransactionSerParams& params)
{
    DataStream ss;
    ss << params(tx);
    return HexStr(ss);
}

#endif // VORLENT_TEST_PRIMITIVES_TX_HEX_H

#ifndef VORLENT_TEST_INIT_RPC_RAW_TEST_UTIL_H
#define VORLENT_TEST_INIT_RPC_RAW_TEST_UTIL_H

#include <core_io.h>
#include <primitives/transaction.h>
#include <rpc/request.h>
#include <script/interpreter.h>
#include <script/script_error.h>
#include <test/init/rpc_answer_util.h>
#include <test/init/rpc_test_node.h>
#include <univalue/univalue.h>
#include <validation.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

/** Calls and checks shared by the raw transaction and PSVT command tests. */
namespace rpc_raw_test {

using rpc_test::Answer;
using rpc_test::Err;
using rpc_test::Json;

/** The answer of a call given a params array. */
inline std::string Answer(const rpc_test::RpcTestNode& node, const std::string& method, const UniValue& params)
{
    return rpc_test::AnswerOf(node, method, params);
}

/** A params array of the given values. */
inline UniValue Params(std::vector<UniValue> values)
{
    UniValue params{UniValue::VType::Array};
    for (UniValue& v : values) params.push_back(std::move(v));
    return params;
}

/** A member given at all, even as null. */
inline bool Has(const UniValue& obj, const std::string& key)
{
    const std::vector<std::string>& keys{obj.getKeys()};
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

inline CTransactionRef DecodeTx(const std::string& hex)
{
    CMutableTransaction mtx;
    EXPECT_TRUE(DecodeHexTx(mtx, hex, false, true)) << hex;
    return MakeTransactionRef(std::move(mtx));
}

/** Every input verifies against its spent output under the full flag set, all spent outputs known. */
inline void ExpectVerifies(const CTransaction& tx, const std::vector<CTxOut>& spent)
{
    ASSERT_EQ(tx.vin.size(), spent.size());
    PrecomputedTransactionData txdata;
    txdata.Init(tx, std::vector<CTxOut>{spent});
    for (unsigned int i = 0; i < tx.vin.size(); ++i) {
        ScriptError error;
        EXPECT_TRUE(VerifyScript(tx.vin[i].scriptSig, spent[i].scriptPubKey, &tx.vin[i].scriptWitness, 0x1FFFDF,
                                 TransactionSignatureChecker(&tx, i, spent[i].nValue, txdata, MissingDataBehavior::FAIL), &error))
            << "input " << i << ": " << ScriptErrorString(error);
    }
}

/** The pool's test acceptance of a transaction; "" when accepted. */
inline std::string TestAccept(const rpc_test::RpcTestNode& node, const CTransactionRef& tx)
{
    const MempoolAcceptResult result{node.Chainman().ProcessTransaction(tx, /*test_accept=*/true)};
    return result.m_result_type == MempoolAcceptResult::ResultType::VALID ? "" : result.m_state.ToString();
}

} // namespace rpc_raw_test

#endif // VORLENT_TEST_INIT_RPC_RAW_TEST_UTIL_H

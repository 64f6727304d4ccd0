#include <external_signer.h>
#include <key.h>
#include <primitives/transaction.h>
#include <psvt.h>
#include <streams.h>
#include <test/util/signer_script.h>
#include <test/util/thrown_text.h>
#include <univalue/univalue.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
using test_util::SignerScript;

std::vector<std::string> Args(const std::string& json)
{
    UniValue array;
    if (!array.read(json)) return {"unreadable: " + json};
    std::vector<std::string> out;
    for (const UniValue& arg : array.getValues()) out.push_back(arg.get_str());
    return out;
}

std::string Base64(const PartiallySignedTransaction& psvt)
{
    DataStream stream{};
    psvt.Serialize(stream);
    return EncodeBase64(MakeUCharSpan(stream));
}

/** One input whose key comes from the device with fingerprint 0x12345678 (or, with taproot,
 *  the same origin on an x-only key). The signing context must be up. */
PartiallySignedTransaction DevicePsvt(bool taproot = false)
{
    CMutableTransaction tx;
    tx.vin.emplace_back(COutPoint(Txid::FromUint256(uint256::ONE), 0));
    tx.vout.emplace_back(5000, CScript() << OP_TRUE);
    PartiallySignedTransaction psvt(tx);
    KeyOriginInfo origin;
    const unsigned char fingerprint[4]{0x12, 0x34, 0x56, 0x78};
    std::copy(fingerprint, fingerprint + 4, origin.fingerprint);
    origin.path = {0x80000054, 0x80000001, 0x80000000, 0, 3};
    const std::vector<unsigned char> secret(32, 0x11);
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    if (taproot) {
        psvt.inputs[0].taproot_vip32_derivs[XOnlyPubKey(key.GetPubKey())] = {{}, origin};
    } else {
        psvt.inputs[0].vip32_derivs[key.GetPubKey()] = origin;
    }
    return psvt;
}

class ExternalSignerTest : public ::testing::Test
{
protected:
    ECC_Context ecc;
};

TEST_F(ExternalSignerTest, RequestsCarryExactlyTheProtocolsArguments)
{
    SignerScript script;
    script.Reply("enumerate", R"([{"fingerprint": "12345678", "model": "dev"}])");
    script.Reply("displayaddress", R"({"address": "x"})");
    script.Reply("getdescriptors", R"({"receive": [], "internal": []})");
    const PartiallySignedTransaction psvt = DevicePsvt();
    script.Reply("signtx", "{\"psvt\": \"" + Base64(psvt) + "\"}");

    using V = std::vector<std::string>;
    const std::vector<std::pair<ChainType, std::string>> runs{
        {ChainType::REGTEST, ""}, {ChainType::MAIN, " --model-flag"}, {ChainType::TESTNET, ""}};
    for (const auto& [chain, fixed] : runs) {
        const std::string name = ChainTypeToString(chain);
        {
            const V prefix = fixed.empty() ? V{} : V{"--model-flag"};
            auto with = [&](V rest) {
                rest.insert(rest.begin(), prefix.begin(), prefix.end());
                return rest;
            };
            std::vector<ExternalSigner> signers;
            ExternalSigner::Enumerate(script.command() + fixed, signers, name);
            ASSERT_EQ(signers.size(), 1u);
            ExternalSigner& signer = signers[0];
            EXPECT_EQ(signer.m_chain, name);
            signer.DisplayAddress("wpkh([12345678/84h]02ab)#cs");
            signer.GetDescriptors(7);
            PartiallySignedTransaction copy = psvt;
            std::string error;
            EXPECT_TRUE(signer.SignTransaction(copy, error)) << error;

            const std::vector<std::string> calls = script.Calls();
            ASSERT_GE(calls.size(), 4u);
            const size_t n = calls.size();
            EXPECT_EQ(Args(calls[n - 4]), with({"enumerate"}));
            EXPECT_EQ(Args(calls[n - 3]), with({"--fingerprint", "12345678", "--chain", name, "displayaddress", "--desc", "wpkh([12345678/84h]02ab)#cs"}));
            EXPECT_EQ(Args(calls[n - 2]), with({"--fingerprint", "12345678", "--chain", name, "getdescriptors", "--account", "7"}));
            EXPECT_EQ(Args(calls[n - 1]), with({"--stdin", "--fingerprint", "12345678", "--chain", name}));
            EXPECT_EQ(script.Input(), "signtx " + Base64(psvt));
        }
    }
}

TEST_F(ExternalSignerTest, EnumerateReplies)
{
    SignerScript script;
    const std::string cmd = script.command();
    struct Case {
        std::string reply;
        std::string error;                  // empty: succeeds
        std::vector<std::string> listed;    // fingerprint/name after the one already present
    };
    const std::vector<Case> cases{
        {R"({"fingerprint": "aa"})", "'" + cmd + "' received invalid response, expected array of signers", {}},
        {R"([{"fingerprint": "aa", "model": "m1"}, {"fingerprint": "aa"}, {"fingerprint": "bb"}])", "", {"aa/m1"}},
        {R"([{"fingerprint": "00"}, {"fingerprint": "bb"}])", "", {}},
        {R"([{"fingerprint": "aa", "model": ""}, {"fingerprint": "bb"}])", "", {"aa/", "bb/"}},
        {R"([{"fingerprint": "aa", "error": "device locked"}])", "'" + cmd + "' error: device locked", {}},
        {R"([{"fingerprint": "aa", "error": 5}])", "'" + cmd + "' error", {}},
        {R"([{"fingerprint": "aa", "error": null}])", "", {"aa/"}},
        {R"([{"model": "m"}])", "'" + cmd + "' received invalid response, missing signer fingerprint", {}},
        {R"([3])", "'" + cmd + "' received invalid response, missing signer fingerprint", {}},
        {R"([{"fingerprint": 12}])", "JSON value of type number is not of expected type string", {}},
    };
    for (const Case& c : cases) {
        script.Reply("enumerate", c.reply);
        std::vector<ExternalSigner> signers{ExternalSigner("other", "regtest", "00", "present")};
        const std::string error = ThrownText<std::runtime_error>([&] { ExternalSigner::Enumerate(cmd, signers, "regtest"); });
        EXPECT_EQ(error, c.error.empty() ? "no error" : c.error) << c.reply;
        if (!c.error.empty()) continue;
        std::vector<std::string> listed;
        for (size_t i = 1; i < signers.size(); ++i) {
            listed.push_back(signers[i].m_fingerprint + "/" + signers[i].m_name);
            EXPECT_EQ(signers[i].m_command, cmd);
        }
        EXPECT_EQ(listed, c.listed) << c.reply;
    }
}

TEST_F(ExternalSignerTest, SignReplies)
{
    SignerScript script;
    const PartiallySignedTransaction psvt = DevicePsvt();
    PartiallySignedTransaction other = psvt;
    other.tx->vout[0].nValue = 4000;
    PartiallySignedTransaction signed_psvt = psvt;
    signed_psvt.inputs[0].final_script_sig = CScript() << OP_TRUE;

    struct Case {
        std::string reply;
        std::string error; // empty: succeeds and the PSVT becomes signed_psvt
    };
    const std::vector<Case> cases{
        {"{\"psvt\": \"" + Base64(signed_psvt) + "\"}", ""},
        {"{\"error\": \"user refused\", \"psvt\": \"" + Base64(signed_psvt) + "\"}", "user refused"},
        {R"({"error": 3})", "Unexpected result from signer"},
        {R"({})", "Unexpected result from signer"},
        {R"({"psvt": "bm90IGEgcHN2dA=="})", "TX decode failed "},
        {"{\"psvt\": \"" + Base64(other) + "\"}", "Unexpected result from signer"},
    };
    for (const Case& c : cases) {
        script.Reply("signtx", c.reply);
        ExternalSigner signer(script.command(), "regtest", "12345678", "");
        PartiallySignedTransaction copy = psvt;
        std::string error;
        const bool ok = signer.SignTransaction(copy, error);
        EXPECT_EQ(ok, c.error.empty()) << c.reply;
        if (c.error.rfind("TX decode failed ", 0) == 0) {
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            EXPECT_GT(error.size(), c.error.size());
        } else {
            EXPECT_EQ(error, c.error) << c.reply;
        }
        EXPECT_EQ(Base64(copy), Base64(ok ? signed_psvt : psvt)) << c.reply;
    }

    // Taproot origins count as well.
    script.Reply("signtx", "{\"psvt\": \"" + Base64(DevicePsvt(true)) + "\"}");
    PartiallySignedTransaction taproot = DevicePsvt(true);
    std::string error;
    EXPECT_TRUE(ExternalSigner(script.command(), "regtest", "12345678", "").SignTransaction(taproot, error)) << error;
}

TEST_F(ExternalSignerTest, ForeignFingerprintNeverRunsTheProgram)
{
    SignerScript script;
    script.Reply("signtx", "{\"psvt\": \"" + Base64(DevicePsvt()) + "\"}");
    for (const std::string fingerprint : {"87654321", "123456", "1234567800", "zz345678"}) {
        PartiallySignedTransaction psvt = DevicePsvt();
        std::string error;
        EXPECT_FALSE(ExternalSigner(script.command(), "regtest", fingerprint, "").SignTransaction(psvt, error));
        EXPECT_EQ(error, "Signer fingerprint " + fingerprint + " does not match any of the inputs:\n" + Base64(DevicePsvt()));
    }
    EXPECT_TRUE(script.Calls().empty());
}
} // namespace

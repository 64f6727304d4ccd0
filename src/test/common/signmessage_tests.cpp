/*
 * Checks message signing and verification against values built independently of them. DoubleSha
 * hashes a preimage assembled by hand, signatures are turned back into the public key that made
 * them, and a table of altered inputs fixes which result each one gives. An ECC_Context must be
 * alive before keys are drawn or used, and the chain parameters are selected before addresses are
 * encoded.
 */
#include <common/signmessage.h>
#include <crypto/sha256.h>
#include <chainparams.h>
#include <key.h>
#include <key_io.h>
#include <test/common/random_key.h>
#include <test/util/seeded_random.h>
#include <util/chaintype.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The second pass reads and writes the same buffer, which works because Write has consumed the 32
// bytes before Finalize stores the new digest.
uint256 DoubleSha(const std::vector<unsigned char>& bytes)
{
    uint256 out;
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(out.begin());
    CSHA256().Write(out.begin(), 32).Finalize(out.begin());
    return out;
}

TEST(SignMessageTest, HashLayout)
{
    // The size is also the preimage's first byte, 0x18 = 24, so the magic text cannot change
    // length without changing the prefix.
    EXPECT_EQ(MESSAGE_MAGIC.size(), 24u);
    for (const std::string& message : {std::string(), std::string("hello"), std::string(300, 'x')}) {
        std::vector<unsigned char> preimage{0x18};
        preimage.insert(preimage.end(), MESSAGE_MAGIC.begin(), MESSAGE_MAGIC.end());
        // Lengths below 253 take one byte; longer ones here take 0xfd and two bytes, low byte
        // first. For 300 = 0x012c that is fd 2c 01.
        if (message.size() < 253) {
            preimage.push_back(static_cast<unsigned char>(message.size()));
        } else {
            preimage.insert(preimage.end(), {0xfd, static_cast<unsigned char>(message.size() & 0xff), static_cast<unsigned char>(message.size() >> 8)});
        }
        preimage.insert(preimage.end(), message.begin(), message.end());
        EXPECT_EQ(MessageHash(message), DoubleSha(preimage)) << message.size();
    }
}

TEST(SignMessageTest, SignRecoversTheKey)
{
    ECC_Context ecc;
    test_util::SeededRandom rng;
    for (bool compressed : {true, false}) {
        const CKey key = test_common::RandomKey(rng, compressed);
        std::string sig, again;
        ASSERT_TRUE(MessageSign(key, "a message", sig));
        ASSERT_TRUE(MessageSign(key, "a message", again));
        // Signing is deterministic: the same key and message give the same text. Its 65 bytes
        // encode to 22 groups of 4 characters, 88 in all.
        EXPECT_EQ(sig, again);
        EXPECT_EQ(sig.size(), 88u);
        const auto bytes = DecodeBase64(sig);
        ASSERT_TRUE(bytes.has_value());
        CPubKey recovered;
        ASSERT_TRUE(recovered.RecoverCompact(MessageHash("a message"), *bytes));
        // The signature's header byte records whether the key was compressed, so the recovered key
        // matches in both forms.
        EXPECT_EQ(recovered, key.GetPubKey());
    }
    std::string untouched = "keep";
    EXPECT_FALSE(MessageSign(CKey{}, "a message", untouched));
    EXPECT_EQ(untouched, "keep");
}

TEST(SignMessageTest, VerifyResults)
{
    ECC_Context ecc;
    test_util::SeededRandom rng;
    SelectParams(ChainType::MAIN);
    const CKey key = test_common::RandomKey(rng);
    const std::string address = EncodeDestination(PKHash(key.GetPubKey()));
    std::string sig;
    ASSERT_TRUE(MessageSign(key, "text", sig));
    // The header byte is 31 to 34 for a compressed key and 27 to 30 otherwise. Lowering it by 4
    // recovers the same point in its longer serialization, whose hash differs from the address,
    // hence NOT_SIGNED.
    auto bytes = *DecodeBase64(sig);
    bytes[0] -= 4; // the same signature for the uncompressed form
    const std::string other_form = EncodeBase64(bytes);

    // The witness address paired with bad base64 shows that the address kind is judged before the
    // signature. Valid base64 of 64 or 66 bytes is not malformed; it fails later, when no key can
    // be recovered.
    const struct {
        std::string address, signature, message;
        MessageVerificationResult result;
    } cases[] = {
        {address, sig, "text", MessageVerificationResult::OK},
        {address, sig, "other text", MessageVerificationResult::NOT_SIGNED},
        {address, other_form, "text", MessageVerificationResult::NOT_SIGNED},
        {EncodeDestination(PKHash(key.GetPubKey())) + "x", sig, "text", MessageVerificationResult::INVALID_ADDRESS},
        {EncodeDestination(WitnessV0KeyHash(key.GetPubKey())), "not base64!", "text", MessageVerificationResult::ADDRESS_NOT_KEY_HASH},
        {EncodeDestination(ScriptHash(CScript() << OP_1)), sig, "text", MessageVerificationResult::ADDRESS_NOT_KEY_HASH},
        {address, "not base64!", "text", MessageVerificationResult::MALFORMED_SIGNATURE},
        {address, EncodeBase64(std::vector<unsigned char>(64, 1)), "text", MessageVerificationResult::NO_PUBLIC_KEY},
        {address, EncodeBase64(std::vector<unsigned char>(66, 1)), "text", MessageVerificationResult::NO_PUBLIC_KEY},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MessageVerify(c.address, c.signature, c.message), c.result) << c.address << " " << c.signature;
    }
}

TEST(SignMessageTest, ResultTexts)
{
    EXPECT_EQ(SigningResultString(SigningResult::OK), "No error");
    EXPECT_EQ(SigningResultString(SigningResult::NO_PRIVATE_KEY), "Private key not available");
    EXPECT_EQ(SigningResultString(SigningResult::SIGN_FAILED), "Sign failed");
    // The value 3 matches none of the results above, and the call must abort rather than return a
    // text.
    EXPECT_DEATH(SigningResultString(static_cast<SigningResult>(3)), "false");
}

} // namespace

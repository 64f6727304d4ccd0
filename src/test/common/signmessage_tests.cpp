#include <common/signmessage.h>
#include <crypto/sha256.h>
#include <key.h>
#include <util/strencodings.h>

#include <gtest/gtest.h>

#include <string>

namespace {

uint256 DoubleSha(const std::vector<unsigned char>& bytes)
{
    uint256 out;
    CSHA256().Write(bytes.data(), bytes.size()).Finalize(out.begin());
    CSHA256().Write(out.begin(), 32).Finalize(out.begin());
    return out;
}

TEST(SignMessageTest, HashLayout)
{
    EXPECT_EQ(MESSAGE_MAGIC.size(), 24u);
    for (const std::string& message : {std::string(), std::string("hello"), std::string(300, 'x')}) {
        std::vector<unsigned char> preimage{0x18};
        preimage.insert(preimage.end(), MESSAGE_MAGIC.begin(), MESSAGE_MAGIC.end());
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
    for (bool compressed : {true, false}) {
        const CKey key = GenerateRandomKey(compressed);
        std::string sig, again;
        ASSERT_TRUE(MessageSign(key, "a message", sig));
        ASSERT_TRUE(MessageSign(key, "a message", again));
        EXPECT_EQ(sig, again);
        EXPECT_EQ(sig.size(), 88u);
        const auto bytes = DecodeBase64(sig);
        ASSERT_TRUE(bytes.has_value());
        CPubKey recovered;
        ASSERT_TRUE(recovered.RecoverCompact(MessageHash("a message"), *bytes));
        EXPECT_EQ(recovered, key.GetPubKey());
    }
    std::string untouched = "keep";
    EXPECT_FALSE(MessageSign(CKey{}, "a message", untouched));
    EXPECT_EQ(untouched, "keep");
}

TEST(SignMessageTest, ResultTexts)
{
    EXPECT_EQ(SigningResultString(SigningResult::OK), "No error");
    EXPECT_EQ(SigningResultString(SigningResult::NO_PRIVATE_KEY), "Private key not available");
    EXPECT_EQ(SigningResultString(SigningResult::SIGN_FAILED), "Sign failed");
    EXPECT_DEATH(SigningResultString(static_cast<SigningResult>(3)), "false");
}

} // namespace

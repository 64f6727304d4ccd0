// The GUI's wallet interface over a real wallet whose file refuses writes: every refusal comes
// back as a result, never as an exception, and memory keeps what the file holds.
#include <test/wallet/util/fault_injecting_database.h>
#include <test/wallet/util/wallet_file_fixture.h>

#include <interfaces/wallet.h>
#include <util/result.h>
#include <wallet/context.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace wallet;

namespace {
class InterfaceRefusalTest : public wallet_test::WalletFileFixture
{
protected:
    void SetUp() override
    {
        m_wallet = NewWallet();
        m_iface = interfaces::MakeWallet(m_context, m_wallet);
    }

    WalletContext m_context;
    std::shared_ptr<CWallet> m_wallet;
    std::unique_ptr<interfaces::Wallet> m_iface;
};

} // namespace

// A change of passphrase: done, a wrong old passphrase (false), and a new record the file
// refuses (the wallet's text, and the old passphrase still opens the wallet).
TEST_F(InterfaceRefusalTest, APassphraseChangeTheFileRefusesSaysSoAndTheOldOneHolds)
{
    const SecureString old_pass{"old one"};
    const SecureString new_pass{"new one"};
    ASSERT_TRUE(m_iface->encryptWallet(old_pass));
    struct Row {
        const char* name;
        SecureString given;
        bool refused;
        std::optional<bool> answer; // none: an error
        SecureString holds;
    };
    const std::vector<Row> rows{
        {"wrong old passphrase", SecureString{"not it"}, false, false, old_pass},
        {"the new record is refused", old_pass, true, std::nullopt, old_pass},
        {"changed", old_pass, false, true, new_pass},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.refused) m_db->refused_writes = {"mkey"};
        util::Result<bool> result{false};
        ASSERT_NO_THROW(result = m_iface->changeWalletPassphrase(row.given, new_pass));
        m_db->refused_writes.clear();
        if (row.answer) {
            ASSERT_TRUE(result) << util::ResultErrorString(result).original;
            EXPECT_EQ(*result, *row.answer);
        } else {
            ASSERT_FALSE(result);
            const std::string text{util::ResultErrorString(result).original};
            EXPECT_EQ(text.rfind("Error: wallet [default wallet] could not store its new passphrase (", 0), 0u) << text;
            EXPECT_NE(text.find("The passphrase was not changed: the old passphrase still holds."), std::string::npos) << text;
        }
        EXPECT_TRUE(m_iface->unlock(row.holds));
        EXPECT_TRUE(m_iface->lock());
    }
    // What the file holds after a reload: the last change.
    m_iface.reset();
    m_wallet.reset();
    const std::unique_ptr<CWallet> reloaded{Reload()};
    EXPECT_FALSE(reloaded->Unlock(old_pass));
    EXPECT_TRUE(reloaded->Unlock(new_pass));
}

// A coin lock or unlock whose record the file refuses answers false and memory keeps the
// stored state.
TEST_F(InterfaceRefusalTest, ACoinLockTheFileRefusesKeepsTheStoredState)
{
    const COutPoint coin{Txid::FromUint256(uint256::ONE), 7};
    m_db->refused_writes = {"lockedutxo"};
    EXPECT_FALSE(m_iface->lockCoin(coin, /*write_to_db=*/true));
    EXPECT_FALSE(m_iface->isLockedCoin(coin));
    m_db->refused_writes.clear();

    ASSERT_TRUE(m_iface->lockCoin(coin, /*write_to_db=*/true));
    m_db->refused_erases = {"lockedutxo"};
    EXPECT_FALSE(m_iface->unlockCoin(coin));
    EXPECT_TRUE(m_iface->isLockedCoin(coin));
    m_db->refused_erases.clear();
    EXPECT_TRUE(m_iface->unlockCoin(coin));
    EXPECT_FALSE(m_iface->isLockedCoin(coin));
}

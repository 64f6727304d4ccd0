// Fee bumping on the node: a replacement built, signed, committed and accepted by the pool in
// place of the original, and every refusal.
#include <test/walletnode/spend_node.h>

#include <addresstype.h>
#include <common/args.h>
#include <key.h>
#include <key_io.h>
#include <psvt.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <streams.h>
#include <test/util/signer_script.h>
#include <util/strencodings.h>
#include <policy/feerate.h>
#include <policy/policy.h>
#include <primitives/transaction.h>
#include <test/node/util/chain_builder.h>
#include <util/translation.h>
#include <wallet/coincontrol.h>
#include <wallet/feebumper.h>
#include <wallet/recipient.h>
#include <wallet/spend.h>
#include <wallet/wallet.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace wallet;
using walletnode_test::SpendNode;

namespace {

// The key comes from the name's text and from no wallet under test, so an output to this address
// is a payment and never the wallet's own change.
CTxDestination BumpPayee(const std::string& name) { return WitnessV0KeyHash(test_chain::KeyFromText(name).GetPubKey()); }

// Messages are joined with "; ", so {"a", "b"} gives "a; b" and no errors give an empty text.
// Comparing the joined text with one message therefore also fails when a second error came along.
std::string Joined(const std::vector<bilingual_str>& errors)
{
    std::string text;
    for (const bilingual_str& e : errors) text += (text.empty() ? "" : "; ") + e.original;
    return text;
}

/** A committed payment of the wallet, in the pool. */
CTransactionRef Send(SpendNode& s, CWallet& wallet, CAmount amount, std::optional<bool> replaceable = std::nullopt,
                     const CTxDestination& to = BumpPayee("bump payee"), bool subtract_fee = false)
{
    // With `replaceable` unset the wallet's own default decides. The tests bump payments sent this
    // way, so that default has to signal replaceability.
    CCoinControl coin_control;
    coin_control.m_replaceable = replaceable;
    // The change position is left open, so callers must find the change by its script and not by
    // an index.
    const auto res{CreateTransaction(wallet, {{to, amount, subtract_fee}}, std::nullopt, coin_control, true)};
    // EXPECT and a null return instead of ASSERT, because gtest's ASSERT macros work only in
    // functions returning void. A test that needs the transaction asserts the pointer itself.
    EXPECT_TRUE(res) << ResultErrorString(res).original;
    if (!res) return nullptr;
    EXPECT_TRUE(s.Commit(wallet, res->tx));
    return res->tx;
}

// All that one bump attempt gives out. The fees stay readable after a commit, but `mtx` is moved
// into the commit, so whatever is checked on the transaction has to be checked before.
struct Bumped {
    feebumper::Result result;
    std::vector<bilingual_str> errors;
    CAmount old_fee{0};
    CAmount new_fee{0};
    CMutableTransaction mtx;
};

// Builds the replacement without signing or committing it, and asserts nothing, so the same helper
// serves refusals. To get a replacement into the pool a test goes on with SignTransaction and then
// CommitTransaction.
Bumped Bump(CWallet& wallet, const uint256& txid, const CCoinControl& coin_control = {}, bool require_mine = true,
            const std::vector<CTxOut>& outputs = {}, std::optional<uint32_t> change_index = std::nullopt)
{
    Bumped b;
    b.result = feebumper::CreateRateBumpTransaction(wallet, txid, coin_control, b.errors, b.old_fee, b.new_fee, b.mtx, require_mine, outputs, change_index);
    return b;
}

} // namespace

// Follows one payment through the whole sequence of bump, sign, commit and event sync, then looks
// at the pool, at both wallet records and at what may be bumped afterwards.
TEST(FeeBump, ReplacementTakesTheOriginalsPlace)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    // The payment of COIN / 2 needs only one of the two coins. The other stays free for the
    // replacement, which is why its inputs are checked to be at least as many as the original's,
    // not equally many.
    s.Fund({COIN, COIN});
    const CTransactionRef original{Send(s, wallet, COIN / 2)};
    ASSERT_TRUE(original);
    const uint256 txid{original->GetHash().ToUint256()};
    EXPECT_TRUE(feebumper::TransactionCanBeBumped(wallet, txid));

    Bumped b{Bump(wallet, txid)};
    ASSERT_EQ(b.result, feebumper::Result::OK) << Joined(b.errors);
    // Every input of the original, in its order, first.
    ASSERT_GE(b.mtx.vin.size(), original->vin.size());
    // The size check above must stay an ASSERT: with fewer inputs in the replacement this index
    // would run past its end.
    for (size_t i = 0; i < original->vin.size(); ++i) EXPECT_EQ(b.mtx.vin[i].prevout, original->vin[i].prevout);
    ASSERT_TRUE(feebumper::SignTransaction(wallet, b.mtx));

    // The new rate: at least the old one, plus one, plus the larger of the increment and 5 kel/vB.
    const int64_t old_vsize{GetVirtualTransactionSize(*original, 0, 0)};
    // Measured after signing, since the witness counts towards the size. An unsigned transaction
    // would be smaller and make the new rate look higher than it is.
    const int64_t new_vsize{GetVirtualTransactionSize(CTransaction{b.mtx}, 0, 0)};
    // Rates are in kel per 1000 vbytes, so 5 kel/vB is 5000. An incremental fee of 1000 gives an
    // increment of 5000.
    const CAmount increment{std::max<CAmount>(s.m_node.Chain().relayIncrementalFee().GetFeePerK(), 5000)};
    // Say the old fee is 1410 at 141 vB, a rate of 10000. With an increment of 5000 the new rate
    // must reach 15001: at the same size 2115 kel gives exactly 15000 and fails, 2116 kel passes.
    EXPECT_GE(CFeeRate(b.new_fee, new_vsize).GetFeePerK(), CFeeRate(b.old_fee, old_vsize).GetFeePerK() + 1 + increment);

    uint256 bumped_txid;
    std::vector<bilingual_str> errors;
    ASSERT_EQ(feebumper::CommitTransaction(wallet, txid, std::move(b.mtx), errors, bumped_txid), feebumper::Result::OK) << Joined(errors);
    // The wallet learns of pool changes through queued events. Without waiting for them the
    // InMempool() checks below could still read the state from before the replacement.
    s.m_node.SyncEvents();
    EXPECT_TRUE(s.InPool(bumped_txid));
    EXPECT_FALSE(s.InPool(txid));
    {
        // The pointers lead into the wallet's own records, so the lock is held for as long as they
        // are read.
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        const CWalletTx* old_wtx{wallet.GetWalletTx(txid)};
        const CWalletTx* new_wtx{wallet.GetWalletTx(bumped_txid)};
        ASSERT_TRUE(old_wtx && new_wtx);
        // The two records point at each other: the old one names its replacement, the new one what
        // it replaced. at() throws on a missing entry, so a lost link fails the test.
        EXPECT_EQ(old_wtx->mapValue.at("replaced_by_txid"), bumped_txid.ToString());
        EXPECT_EQ(new_wtx->mapValue.at("replaces_txid"), txid.ToString());
        EXPECT_FALSE(old_wtx->InMempool());
        EXPECT_TRUE(new_wtx->InMempool());
    }

    // The original cannot be bumped twice; the replacement can.
    EXPECT_FALSE(feebumper::TransactionCanBeBumped(wallet, txid));
    const Bumped again{Bump(wallet, txid)};
    EXPECT_EQ(again.result, feebumper::Result::WALLET_ERROR);
    EXPECT_EQ(Joined(again.errors),
              "Cannot bump transaction " + txid.ToString() + " which was already bumped by transaction " + bumped_txid.ToString());
    EXPECT_TRUE(feebumper::TransactionCanBeBumped(wallet, bumped_txid));

    // A commit given errors changes nothing.
    std::vector<bilingual_str> given{Untranslated("earlier")};
    CMutableTransaction unused;
    uint256 none;
    // The empty transaction must not get as far as the pool. The one message given is still the
    // only one afterwards, neither cleared nor joined by another.
    EXPECT_EQ(feebumper::CommitTransaction(wallet, bumped_txid, std::move(unused), given, none), feebumper::Result::MISC_ERROR);
    EXPECT_EQ(given.size(), 1u);
}

// Sets up one transaction for each reason of refusal, runs them through a table, and ends with two
// bumps that must be possible, so that a wallet refusing everything would fail too.
TEST(FeeBump, RefusalsAndTheirMessages)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    // A second wallet on the same node can spend an output without the first wallet having a
    // record of it, and can pay the first wallet from inputs that are foreign to it.
    auto other{s.Attach(s.m_node.NewWallet({.name = "other"}))};
    const CScript other_script{s.NewScript(OutputType::BECH32, other.get())};
    s.Pay({{other_script, COIN}});
    // One coin for each of the five payments this wallet makes: mined, final_tx, parent, pending
    // and to_other. With fewer, one might have to spend another's unconfirmed change, giving that
    // one a descendant it must not have.
    s.Fund({COIN, COIN, COIN, COIN, COIN});
    // One payment confirmed, then three in the pool: one not replaceable, one with a child.
    const CTransactionRef mined{Send(s, wallet, COIN / 10)};
    // Comes before the other payments, which have to stay unconfirmed.
    s.MinePool();
    const CTransactionRef final_tx{Send(s, wallet, COIN / 10, /*replaceable=*/false)};
    const CTransactionRef parent{Send(s, wallet, COIN / 10)};
    const CTransactionRef pending{Send(s, wallet, COIN / 10)};
    ASSERT_TRUE(mined && final_tx && parent && pending);
    CCoinControl child_cc;
    for (uint32_t n = 0; n < parent->vout.size(); ++n) {
        std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
        if (OutputIsChange(wallet, parent->vout[n])) child_cc.Select(COutPoint{parent->GetHash(), n});
    }
    // The child spends the parent's change and nothing else. If the parent spent a single coin of
    // COIN, that change is about nine tenths of it, ample for COIN / 100 and the fee.
    child_cc.m_add_other_inputs = false;
    const auto child{CreateTransaction(wallet, {{BumpPayee("child"), COIN / 100, false}}, std::nullopt, child_cc, true)};
    ASSERT_TRUE(child) << ResultErrorString(child).original;
    ASSERT_TRUE(s.Commit(wallet, child->tx));
    // A payment to the other wallet that it spends at once: a descendant in the pool only.
    CTxDestination other_dest;
    ASSERT_TRUE(ExtractDestination(other_script, other_dest));
    const CTransactionRef to_other{Send(s, wallet, COIN / 10, std::nullopt, other_dest)};
    CCoinControl spend_received;
    // The received output is unconfirmed and comes from another wallet, which makes it unsafe in
    // the wallet's terms; this permits spending it.
    spend_received.m_use_unsafe_inputs = true;
    // Keeps the other wallet's first coin out of this transaction, so that it is there for the
    // payment `from_other` below.
    spend_received.m_add_other_inputs = false;
    for (uint32_t n = 0; n < to_other->vout.size(); ++n) {
        if (to_other->vout[n].scriptPubKey == other_script) spend_received.Select(COutPoint{to_other->GetHash(), n});
    }
    const auto grandchild{CreateTransaction(*other, {{BumpPayee("on"), COIN / 20, false}}, std::nullopt, spend_received, true)};
    ASSERT_TRUE(grandchild) << ResultErrorString(grandchild).original;
    ASSERT_TRUE(s.Commit(*other, grandchild->tx));
    // A payment from the other wallet: in this one, with an input that is not its own.
    CTxDestination own_dest;
    ASSERT_TRUE(ExtractDestination(s.NewScript(OutputType::BECH32), own_dest));
    const CTransactionRef from_other{Send(s, *other, COIN / 10, std::nullopt, own_dest)};
    ASSERT_TRUE(to_other && from_other);

    CCoinControl low_rate;
    // 1 kel/vB, which cannot reach the original's rate plus an increment of at least 5 kel/vB.
    low_rate.m_fee_rate = CFeeRate{1000};
    CCoinControl huge_rate;
    // At 141 vB this rate would cost 14.1 COIN, more than all five coins together.
    huge_rate.m_fee_rate = CFeeRate{100 * COIN};
    struct Row {
        const char* what;
        uint256 txid;
        CCoinControl coin_control;
        std::vector<CTxOut> outputs;
        std::optional<uint32_t> change_index;
        feebumper::Result result;
        // Empty where the text is not compared; only the result and the number of errors are
        // checked then.
        std::string message;
    };
    // The first row uses this id as well and still expects the complaint about its options, so the
    // options must be checked before the transaction is looked up.
    const uint256 unknown{uint256::ONE};
    // Some rows also fix the order of checks. The parent's child is both in the wallet and in the
    // pool, and the wallet's message is the one expected. The index out of range is the first past
    // the end: with two outputs, 0 and 1 are valid and 2 is tried.
    const std::vector<Row> rows{
        {"outputs and a change index", unknown, {}, {CTxOut{1000, CScript{}}}, 0, feebumper::Result::INVALID_PARAMETER,
         "The options 'outputs' and 'original_change_index' are incompatible. You can only either specify a new set of outputs, or designate a change output to be recycled."},
        {"not a wallet transaction", unknown, {}, {}, {}, feebumper::Result::INVALID_ADDRESS_OR_KEY, "Invalid or non-wallet transaction id"},
        {"change index out of range", pending->GetHash().ToUint256(), {}, {}, static_cast<uint32_t>(pending->vout.size()),
         feebumper::Result::INVALID_PARAMETER, "Change position is out of range"},
        {"descendants in the wallet", parent->GetHash().ToUint256(), {}, {}, {}, feebumper::Result::INVALID_PARAMETER,
         "Transaction has descendants in the wallet"},
        // Its coins are spent in the chain: refused before any precondition.
        {"descendants in the pool only", to_other->GetHash().ToUint256(), {}, {}, {}, feebumper::Result::INVALID_PARAMETER,
         "Transaction has descendants in the mempool"},
        {"an input of another wallet", from_other->GetHash().ToUint256(), {}, {}, {}, feebumper::Result::WALLET_ERROR,
         "Transaction contains inputs that don't belong to this wallet"},
        {"confirmed", mined->GetHash().ToUint256(), {}, {}, {}, feebumper::Result::MISC_ERROR,
         mined->vin[0].prevout.hash.GetHex() + ":" + std::to_string(mined->vin[0].prevout.n) + " is already spent"},
        {"not replaceable", final_tx->GetHash().ToUint256(), {}, {}, {}, feebumper::Result::WALLET_ERROR, "Transaction is not VIP 125 replaceable"},
        {"rate too low for the increment", pending->GetHash().ToUint256(), low_rate, {}, {}, feebumper::Result::INVALID_PARAMETER, ""},
        {"rate above -maxtxfee", pending->GetHash().ToUint256(), huge_rate, {}, {}, feebumper::Result::WALLET_ERROR, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Bumped b{Bump(wallet, row.txid, row.coin_control, true, row.outputs, row.change_index)};
        EXPECT_EQ(b.result, row.result) << Joined(b.errors);
        if (!row.message.empty()) {
            EXPECT_EQ(Joined(b.errors), row.message);
        }
        // For the rows without a message this is the only check that a reason was given at all.
        EXPECT_EQ(b.errors.size(), 1u);
        // TransactionCanBeBumped sees only the id, not the options. Rows refused for their index
        // or rate use `pending`, which can be bumped, so they are left out along with the unknown
        // id. Five rows remain, whose obstacle lies in the transaction itself.
        if (row.txid != unknown && row.outputs.empty() && !row.change_index && row.coin_control.m_fee_rate == std::nullopt) {
            EXPECT_FALSE(feebumper::TransactionCanBeBumped(wallet, row.txid));
        }
    }
    // Three refused attempts on this transaction came before; none of them may have marked it as
    // bumped.
    EXPECT_TRUE(feebumper::TransactionCanBeBumped(wallet, pending->GetHash().ToUint256()));

    // Without requiring its own inputs the wallet bumps the other's payment: the foreign input
    // first, sized from its signatures, and a confirmed coin of its own to pay the difference.
    const Bumped foreign{Bump(wallet, from_other->GetHash().ToUint256(), {}, /*require_mine=*/false)};
    ASSERT_EQ(foreign.result, feebumper::Result::OK) << Joined(foreign.errors);
    EXPECT_EQ(foreign.mtx.vin[0].prevout, from_other->vin[0].prevout);
    // Strictly more inputs, unlike in the first test: the outputs are a payment to this wallet's
    // receiving address and the other wallet's change, so there is no change of its own to take
    // the fee from. The test stops before signing, as the key of the foreign input is not in this
    // wallet.
    EXPECT_GT(foreign.mtx.vin.size(), from_other->vin.size());
    EXPECT_GT(foreign.new_fee, foreign.old_fee);
}

// With a single output that is itself change, the bump has no separate payment to preserve, yet it
// must not drop the output or pay its script twice.
TEST(FeeBump, SendToSelfPaysTheFeeFromItsOneOutput)
{
    SpendNode s;
    CWallet& wallet{s.Wallet()};
    s.Fund({COIN});
    // All of the coin to a change address: the transaction's only output is change.
    const auto change{wallet.GetNewChangeDestination(OutputType::BECH32)};
    ASSERT_TRUE(change);
    // The amount is the whole coin, so the fee has to come out of it; added on top, it could not
    // be paid.
    const CTransactionRef original{Send(s, wallet, COIN, std::nullopt, *change, /*subtract_fee=*/true)};
    ASSERT_TRUE(original);
    ASSERT_EQ(original->vout.size(), 1u);
    Bumped b{Bump(wallet, original->GetHash().ToUint256())};
    ASSERT_EQ(b.result, feebumper::Result::OK) << Joined(b.errors);
    // The one recipient is the old output, paying the new fee; what the old fee no longer
    // needs returns as change when it is worth an output.
    CAmount out_value{0};
    size_t to_old_script{0};
    for (const CTxOut& out : b.mtx.vout) {
        out_value += out.nValue;
        if (out.scriptPubKey == original->vout[0].scriptPubKey) ++to_old_script;
    }
    EXPECT_EQ(to_old_script, 1u);
    // The one coin is the only input there can be, so the outputs must add up to it less the new
    // fee, whether there are one or two. With a new fee of 2000 kel they total COIN - 2000.
    EXPECT_EQ(out_value, COIN - b.new_fee);
    EXPECT_GT(b.new_fee, b.old_fee);
    ASSERT_TRUE(feebumper::SignTransaction(wallet, b.mtx));
    uint256 bumped;
    std::vector<bilingual_str> errors;
    ASSERT_EQ(feebumper::CommitTransaction(wallet, original->GetHash().ToUint256(), std::move(b.mtx), errors, bumped), feebumper::Result::OK);
    s.m_node.SyncEvents();
    EXPECT_TRUE(s.InPool(bumped));
}

namespace {

/** A signing device of account 0 over a seed of its own: its descriptors, and its signature of
 *  whatever transaction the wallet is about to send it. */
struct Device {
    //! Key-hash (84h) or taproot (86h) account.
    bool taproot{false};
    // Root of every key of the device. Only descriptors with public keys are handed to the wallet.
    CExtKey master;
    std::string fingerprint;
    // Public and private data for both branches, filled once by the constructor and used by
    // WillSign to sign.
    FlatSigningProvider keys;

    explicit Device(bool taproot_account = false) : taproot{taproot_account}
    {
        // A fixed seed, so that fingerprint, descriptors and addresses are the same in every run.
        master.SetSeed(std::vector<std::byte>(32, std::byte{0x6b}));
        const CKeyID id{master.key.GetPubKey().GetID()};
        // The first four bytes of the master key's hash, as eight hex digits. It must be set
        // before the loop below, because Descriptor() writes it into the key origin.
        fingerprint = HexStr(Span<const unsigned char>{id.begin(), 4});
        for (const bool internal : {false, true}) {
            FlatSigningProvider parsed;
            std::string error;
            const auto desc{Parse(Descriptor(internal, /*priv=*/true), parsed, error, false)};
            EXPECT_TRUE(desc) << error;
            // Positions 0 to 39 of each branch. An input paid to a later position would find no
            // key here, and WillSign would report it as not signed.
            for (int pos = 0; pos < 40; ++pos) {
                std::vector<CScript> scripts;
                FlatSigningProvider expanded;
                desc->Expand(pos, parsed, scripts, expanded);
                // Expand yields the scripts and public data, this call the private keys. Signing
                // needs both, so they go into the same provider before the merge.
                desc->ExpandPrivate(pos, parsed, expanded);
                keys.Merge(std::move(expanded));
            }
        }
    }

    std::string Descriptor(bool internal, bool priv = false) const
    {
        CExtKey account{master};
        // The top bit marks a hardened step: 0x80000054 is 84h and 0x80000056 is 86h, followed by
        // 1h and 0h. These steps must match the path written into the origin text below, or the
        // wallet would record a wrong origin for the keys.
        for (const uint32_t step : {taproot ? 0x80000056u : 0x80000054u, 0x80000001u, 0x80000000u}) {
            CExtKey child;
            EXPECT_TRUE(account.Derive(child, step));
            account = child;
        }
        // Hardened steps cannot be derived from a public key, so the private key is taken all the
        // way down and made public only here.
        const std::string key{priv ? EncodeExtKey(account) : EncodeExtPubKey(account.Neuter())};
        return std::string{taproot ? "tr([" : "wpkh(["} + fingerprint + (taproot ? "/86h/1h/0h]" : "/84h/1h/0h]") + key + (internal ? "/1/*)" : "/0/*)");
    }

    /** The device's answer to the PSVT the wallet will make of mtx: every input signed. */
    void WillSign(const test_util::SignerScript& script, CWallet& wallet, const CMutableTransaction& mtx) const
    {
        // Built from the very transaction the wallet will sign, because a signature holds for no
        // other. The call is therefore repeated for the replacement, each time before
        // SignTransaction.
        PartiallySignedTransaction psvt{mtx};
        bool complete{false};
        (void)wallet.FillPSVT(psvt, complete, SIGHASH_ALL, /*sign=*/false, /*vip32derivs=*/true, nullptr, /*finalize=*/true);
        // Comes after FillPSVT, which adds the spent outputs; the signature hashes, taproot's
        // above all, depend on their values and scripts.
        const PrecomputedTransactionData txdata{PrecomputePSVTData(psvt)};
        // The hash type is given explicitly, which adds one byte to a Schnorr signature. The last
        // argument leaves the inputs unfinalized, so the wallet has to finish them from the
        // signatures.
        for (size_t i = 0; i < psvt.inputs.size(); ++i) EXPECT_TRUE(SignPSVTInput(keys, psvt, i, &txdata, SIGHASH_ALL, nullptr, false));
        DataStream stream{};
        psvt.Serialize(stream);
        script.Reply("signtx", "{\"psvt\": \"" + EncodeBase64(MakeUCharSpan(stream)) + "\"}");
    }
};

} // namespace

// Both the original and its replacement are signed through the scripted device, as the wallet
// holds no private keys.
TEST(FeeBump, ExternalSignerSignsTheReplacementThroughItsPsvt)
{
    test_util::SignerScript script;
    // Set before the wallet is made, since its creation already asks the device for its
    // fingerprint and descriptors.
    gArgs.ForceSetArg("-signer", script.command());
    {
        // The inner block destroys the wallet and the node while -signer still names the script;
        // the setting is global and is changed back only afterwards.
        SpendNode s;
        const Device device;
        script.Reply("enumerate", "[{\"fingerprint\": \"" + device.fingerprint + "\", \"model\": \"dev\"}]");
        script.Reply("getdescriptors", "{\"receive\": [\"" + device.Descriptor(false) + "\"], \"internal\": [\"" + device.Descriptor(true) + "\"]}");
        auto signer{s.Attach(s.m_node.NewWallet({.name = "signer", .flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS}))};
        CWallet& wallet{*signer};
        // The wallet cannot make the device retry for a shorter signature, so its size estimates
        // must allow for the longer form.
        ASSERT_FALSE(wallet.CanGrindR());
        s.Pay({{s.NewScript(OutputType::BECH32, &wallet), COIN}});
        // Left unsigned, so that the same transaction can be sized below and compared with its
        // signed copy.
        const auto created{CreateTransaction(wallet, {{BumpPayee("signer payee"), COIN / 2, false}}, std::nullopt, CCoinControl{}, /*sign=*/false)};
        ASSERT_TRUE(created) << ResultErrorString(created).original;
        CMutableTransaction original{*created->tx};
        device.WillSign(script, wallet, original);
        ASSERT_TRUE(feebumper::SignTransaction(wallet, original));
        const CTransactionRef original_tx{MakeTransactionRef(original)};
        // Sized for signatures that are not ground: the signed transaction is never larger.
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            const SignedTxSize estimate{CalculateMaximumSignedTxSize(*created->tx, &wallet, nullptr)};
            EXPECT_GE(estimate.weight, GetTransactionWeight(*original_tx));
            // A witness byte weighs one unit, so this lets each signature be up to two bytes
            // shorter than estimated: with one input the difference may be 0, 1 or 2.
            EXPECT_LE(estimate.weight - GetTransactionWeight(*original_tx), 2 * static_cast<int64_t>(original_tx->vin.size()));
        }
        ASSERT_TRUE(s.Commit(wallet, original_tx));

        Bumped b{Bump(wallet, original_tx->GetHash().ToUint256())};
        ASSERT_EQ(b.result, feebumper::Result::OK) << Joined(b.errors);
        device.WillSign(script, wallet, b.mtx);
        ASSERT_TRUE(feebumper::SignTransaction(wallet, b.mtx));
        uint256 bumped;
        std::vector<bilingual_str> errors;
        ASSERT_EQ(feebumper::CommitTransaction(wallet, original_tx->GetHash().ToUint256(), std::move(b.mtx), errors, bumped), feebumper::Result::OK)
            << Joined(errors);
        s.m_node.SyncEvents();
        EXPECT_TRUE(s.InPool(bumped));
        EXPECT_FALSE(s.InPool(original_tx->GetHash().ToUint256()));
    }
    gArgs.ForceSetArg("-signer", "");
}

TEST(FeeBump, ExternalSignerSignaturesStayWithinTheEstimate)
{
    // The device signs with an explicit hash type: its Schnorr signatures carry the byte the
    // default type leaves out, and its ECDSA signatures are not ground.
    test_util::SignerScript script;
    gArgs.ForceSetArg("-signer", script.command());
    struct Row {
        const char* what;
        // Selects the device's account and must agree with `type`, the kind of address the wallet
        // is asked for; the device offers descriptors of one kind only.
        bool taproot;
        OutputType type;
    };
    const Row rows[]{
        {"key hash", false, OutputType::BECH32},
        {"taproot key path", true, OutputType::BECH32M},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Node, device and wallet are new for each row. Only the script is shared, so its replies
        // are set again before the wallet is made.
        SpendNode s;
        const Device device{row.taproot};
        script.Reply("enumerate", "[{\"fingerprint\": \"" + device.fingerprint + "\", \"model\": \"dev\"}]");
        script.Reply("getdescriptors", "{\"receive\": [\"" + device.Descriptor(false) + "\"], \"internal\": [\"" + device.Descriptor(true) + "\"]}");
        auto signer{s.Attach(s.m_node.NewWallet({.name = "signer", .flags = WALLET_FLAG_DESCRIPTORS | WALLET_FLAG_EXTERNAL_SIGNER | WALLET_FLAG_DISABLE_PRIVATE_KEYS}))};
        CWallet& wallet{*signer};
        // Two coins of COIN against a payment of 3 * COIN / 2: one is not enough, so both are
        // spent and the bounds below cover more than one signature.
        s.Pay({{s.NewScript(row.type, &wallet), COIN}, {s.NewScript(row.type, &wallet), COIN}});
        CCoinControl coin_control;
        // A fixed key-hash address, so the change output has the same form in both rows and only
        // the inputs differ.
        coin_control.m_change_dest = BumpPayee("signer change");
        const auto created{CreateTransaction(wallet, {{BumpPayee("signer payee"), 3 * COIN / 2, false}}, std::nullopt, coin_control, /*sign=*/false)};
        ASSERT_TRUE(created) << ResultErrorString(created).original;
        ASSERT_EQ(created->tx->vin.size(), 2u);
        CMutableTransaction mtx{*created->tx};
        device.WillSign(script, wallet, mtx);
        ASSERT_TRUE(feebumper::SignTransaction(wallet, mtx));
        const CTransaction signed_tx{mtx};
        SignedTxSize estimate;
        {
            std::lock_guard<RecursiveMutex> lock(wallet.m_wallet_mutex);
            estimate = CalculateMaximumSignedTxSize(*created->tx, &wallet, nullptr);
        }
        const int64_t weight{GetTransactionWeight(signed_tx)};
        EXPECT_GE(estimate.weight, weight);
        // Virtual size is the weight divided by four and rounded up, so 561 units are 141 vB. Fees
        // are charged by this figure, hence it is checked besides the weight.
        EXPECT_GE(estimate.vsize, GetVirtualTransactionSize(signed_tx, 0, 0));
        if (row.taproot) {
            // Sixty-five bytes each, as sized.
            for (const CTxIn& in : signed_tx.vin) {
                // A key path spend has the signature as its only witness item.
                ASSERT_EQ(in.scriptWitness.stack.size(), 1u);
                EXPECT_EQ(in.scriptWitness.stack[0].size(), 65u);
            }
            // Schnorr signatures have a fixed length, so the estimate must match exactly; ECDSA
            // signatures vary with their encoding and get a margin instead.
            EXPECT_EQ(estimate.weight, weight);
        } else {
            // Up to a byte per signature below the largest.
            EXPECT_LE(estimate.weight - weight, static_cast<int64_t>(signed_tx.vin.size()));
        }
        // The sizes alone do not show that the signatures are valid; acceptance by the node does.
        EXPECT_TRUE(s.Broadcast(MakeTransactionRef(signed_tx)));
    }
    gArgs.ForceSetArg("-signer", "");
}

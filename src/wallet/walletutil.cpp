/*
 * Locates the wallets directory, ranks wallet versions against the feature levels, and builds the
 * descriptors of new key branches. The functions share no state of their own: the directory comes
 * from the program's arguments, and a new descriptor also depends on the selected chain and the
 * clock.
 */
#include <wallet/walletutil.h>

#include <chainparams.h>
#include <common/args.h>
#include <key_io.h>
#include <util/check.h>
#include <util/time.h>

namespace wallet {
const std::map<std::string, WalletFlags> WALLET_FLAG_NAMES{
    {"avoid_reuse", WALLET_FLAG_AVOID_REUSE},
    {"blank", WALLET_FLAG_BLANK_WALLET},
    {"key_origin_metadata", WALLET_FLAG_KEY_ORIGIN_METADATA},
    {"last_hardened_xpub_cached", WALLET_FLAG_LAST_HARDENED_XPUB_CACHED},
    {"disable_private_keys", WALLET_FLAG_DISABLE_PRIVATE_KEYS},
    {"descriptor_wallet", WALLET_FLAG_DESCRIPTORS},
    {"external_signer", WALLET_FLAG_EXTERNAL_SIGNER},
};

fs::path GetWalletDir()
{
    fs::path path;

    if (gArgs.IsArgSet("-walletdir")) {
        path = gArgs.GetPathArg("-walletdir");
        // The path is emptied instead of falling back to the data directory, so callers must test
        // for an empty result.
        if (!fs::is_directory(path)) {
            // A file, or nothing: no wallets directory.
            path = "";
        }
    } else {
        path = gArgs.GetDataDir(true);
        // A "wallets" subdirectory holds them when there is one.
        if (fs::is_directory(path / "wallets")) {
            path /= "wallets";
        }
    }

    return path;
}

bool IsFeatureSupported(int wallet_version, int feature_version)
{
    return wallet_version >= feature_version;
}

WalletFeature GetClosestWalletFeature(int version)
{
    // Must stay in descending order, as the first level not above version wins: 150000 passes over
    // 169900 and 159900 and gives FEATURE_HD_SPLIT (139900).
    static constexpr WalletFeature wallet_features[] = {FEATURE_LATEST, FEATURE_159900, FEATURE_HD_SPLIT, FEATURE_HD,
                                                        FEATURE_COMPRESSED_KEYS, FEATURE_ENCRYPTION, FEATURE_BASE};
    for (const WalletFeature& wf : wallet_features) {
        if (version >= wf) return wf;
    }
    return static_cast<WalletFeature>(0);
}

WalletDescriptor GenerateWalletDescriptor(const CExtPubKey& master_key, const OutputType& addr_type, bool internal)
{
    const int64_t creation_time = GetTime();
    const std::string xpub = EncodeExtPubKey(master_key);

    std::string desc_prefix;
    std::string desc_suffix = "/*)";
    switch (addr_type) {
    case OutputType::LEGACY:
        desc_prefix = "pkh(" + xpub + "/44h";
        break;
    case OutputType::P2SH_SEGWIT:
        desc_prefix = "sh(wpkh(" + xpub + "/49h";
        desc_suffix += ")";
        break;
    case OutputType::BECH32:
        desc_prefix = "wpkh(" + xpub + "/84h";
        break;
    case OutputType::BECH32M:
        desc_prefix = "tr(" + xpub + "/86h";
        break;
    case OutputType::UNKNOWN:
        // Every caller passes one of the four address types.
        NONFATAL_UNREACHABLE();
    }
    CHECK_NONFATAL(!desc_prefix.empty());

    desc_prefix += Params().GetChainType() == ChainType::MAIN ? "/0h" : "/1h";
    desc_prefix += "/0h";
    const std::string internal_path = internal ? "/1" : "/0";
    const std::string desc_str = desc_prefix + internal_path + desc_suffix;

    FlatSigningProvider keys;
    std::string error;
    // The text was just assembled without a checksum, hence false for requiring one.
    std::shared_ptr<Descriptor> desc{Parse(desc_str, keys, error, false)};
    CHECK_NONFATAL(desc);
    return WalletDescriptor(std::move(desc), creation_time, 0, 0, 0);
}
} // namespace wallet

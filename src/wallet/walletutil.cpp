#include <wallet/walletutil.h>

#include <common/args.h>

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
    static constexpr WalletFeature wallet_features[] = {FEATURE_LATEST, FEATURE_159900, FEATURE_HD_SPLIT, FEATURE_HD,
                                                        FEATURE_COMPRESSED_KEYS, FEATURE_ENCRYPTION, FEATURE_BASE};
    for (const WalletFeature& wf : wallet_features) {
        if (version >= wf) return wf;
    }
    return static_cast<WalletFeature>(0);
}
} // namespace wallet

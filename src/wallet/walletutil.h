#ifndef VORLENT_WALLET_WALLETUTIL_H
#define VORLENT_WALLET_WALLETUTIL_H

#include <outputtype.h>
#include <pubkey.h>
#include <script/descriptor.h>
#include <script/signingprovider.h>
#include <serialize.h>
#include <uint256.h>
#include <util/fs.h>

#include <cstdint>
#include <ios>
#include <map>
#include <memory>
#include <string>

namespace wallet {
/** Feature levels: a wallet's version and its "minversion" record are compared against them. */
enum WalletFeature {
    FEATURE_BASE = 10500,
    FEATURE_ENCRYPTION = 40000,
    FEATURE_COMPRESSED_KEYS = 60000,
    FEATURE_HD = 130000,
    FEATURE_HD_SPLIT = 139900,
    FEATURE_159900 = 159900,
    FEATURE_PRE_SPLIT_KEYPOOL = 169900,

    FEATURE_LATEST = FEATURE_PRE_SPLIT_KEYPOOL
};

bool IsFeatureSupported(int wallet_version, int feature_version);
/** The highest level not above version; 0 below FEATURE_BASE. */
WalletFeature GetClosestWalletFeature(int version);

/** Wallet flags: bits 0 to 31 may be unknown to a reader, bits 32 to 63 may not. */
enum WalletFlags : uint64_t {
    WALLET_FLAG_AVOID_REUSE = (1ULL << 0),
    WALLET_FLAG_KEY_ORIGIN_METADATA = (1ULL << 1),
    WALLET_FLAG_LAST_HARDENED_XPUB_CACHED = (1ULL << 2),
    WALLET_FLAG_DISABLE_PRIVATE_KEYS = (1ULL << 32),
    WALLET_FLAG_BLANK_WALLET = (1ULL << 33),
    WALLET_FLAG_DESCRIPTORS = (1ULL << 34),
    WALLET_FLAG_EXTERNAL_SIGNER = (1ULL << 35),
};

/** Every known flag by its name. */
extern const std::map<std::string, WalletFlags> WALLET_FLAG_NAMES;

/** The wallets directory, or an empty path when -walletdir names no directory. */
fs::path GetWalletDir();

/** A descriptor with its wallet state. */
class WalletDescriptor
{
public:
    std::shared_ptr<Descriptor> descriptor;
    uint256 id;
    uint64_t creation_time = 0;
    int32_t range_start = 0;
    int32_t range_end = 0;
    int32_t next_index = 0;
    DescriptorCache cache;

    /** Parses the stored text (checksum required); a text that does not parse is a stream failure. */
    void DeserializeDescriptor(const std::string& str)
    {
        std::string error;
        FlatSigningProvider keys;
        descriptor = Parse(str, keys, error, true);
        if (!descriptor) {
            throw std::ios_base::failure("Invalid descriptor: " + error);
        }
        id = DescriptorID(*descriptor);
    }

    // The next index is stored before the range.
    SERIALIZE_METHODS(WalletDescriptor, obj)
    {
        std::string descriptor_str;
        SER_WRITE(obj, descriptor_str = obj.Text());
        READWRITE(descriptor_str, obj.creation_time, obj.next_index, obj.range_start, obj.range_end);
        SER_READ(obj, obj.DeserializeDescriptor(descriptor_str));
    }

    WalletDescriptor() = default;
    WalletDescriptor(std::shared_ptr<Descriptor> descriptor, uint64_t creation_time, int32_t range_start, int32_t range_end, int32_t next_index)
        : descriptor(std::move(descriptor)), id(DescriptorID(*this->descriptor)), creation_time(creation_time), range_start(range_start),
          range_end(range_end), next_index(next_index)
    {
    }

    /** The descriptor's text, made once for the descriptor it is of: each top-up writes the
     *  record again with its new range end, and the text of an extended key costs its base58. */
    const std::string& Text() const
    {
        if (m_text_of != descriptor) {
            m_text = descriptor->ToString();
            m_text_of = descriptor;
        }
        return m_text;
    }

private:
    //! Kept with the text, so that a new descriptor at the same address cannot pass for it.
    mutable std::shared_ptr<const Descriptor> m_text_of;
    mutable std::string m_text;
};
/** A new ranged single-key descriptor over the master key for the address type and branch
 *  (change when internal), stamped with the current time; nothing is derived yet. */
WalletDescriptor GenerateWalletDescriptor(const CExtPubKey& master_key, const OutputType& addr_type, bool internal);
} // namespace wallet

#endif // VORLENT_WALLET_WALLETUTIL_H

#ifndef VORLENT_WALLET_CRYPTER_H
#define VORLENT_WALLET_CRYPTER_H

#include <serialize.h>

#include <cstdint>
#include <vector>

namespace wallet {
/** One master key, encrypted under a key derived from the pass phrase (record "mkey"). */
class CMasterKey
{
public:
    //! Iterations of a new record, before the wallet calibrates them.
    static constexpr unsigned int DEFAULT_DERIVE_ITERATIONS{25000};

    std::vector<unsigned char> vchCryptedKey;
    std::vector<unsigned char> vchSalt;
    //! 0 = iterated SHA-512, the only method accepted.
    unsigned int nDerivationMethod{0};
    unsigned int nDeriveIterations{DEFAULT_DERIVE_ITERATIONS};
    //! Carried and stored; the derivation does not read it.
    std::vector<unsigned char> vchOtherDerivationParameters;

    SERIALIZE_METHODS(CMasterKey, obj)
    {
        READWRITE(obj.vchCryptedKey, obj.vchSalt, obj.nDerivationMethod, obj.nDeriveIterations, obj.vchOtherDerivationParameters);
    }
};
} // namespace wallet

#endif // VORLENT_WALLET_CRYPTER_H

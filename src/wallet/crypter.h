#ifndef VORLENT_WALLET_CRYPTER_H
#define VORLENT_WALLET_CRYPTER_H

#include <serialize.h>
#include <support/allocators/secure.h>

#include <cstdint>
#include <vector>

class CKey;
class CPubKey;
class uint256;

namespace wallet {
constexpr unsigned int WALLET_CRYPTO_KEY_SIZE = 32;
constexpr unsigned int WALLET_CRYPTO_SALT_SIZE = 8;
constexpr unsigned int WALLET_CRYPTO_IV_SIZE = 16;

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

/** Secrets: the master key and plaintext private keys. */
typedef std::vector<unsigned char, secure_allocator<unsigned char>> CKeyingMaterial;

/** An AES-256-CBC key and IV in locked memory; encrypts and decrypts one buffer with PKCS#7 padding. */
class CCrypter
{
private:
    CKeyingMaterial vchKey;
    CKeyingMaterial vchIV;
    bool fKeySet{false};

public:
    CCrypter() : vchKey(WALLET_CRYPTO_KEY_SIZE), vchIV(WALLET_CRYPTO_IV_SIZE) {}
    ~CCrypter() { CleanKey(); }
    CCrypter(const CCrypter&) = delete;
    CCrypter& operator=(const CCrypter&) = delete;

    /** Iterated SHA-512 over pass phrase and salt; count SHA-512 computations in all. 32, or 0
     *  for a count of 0 or a missing output. */
    int BytesToKeySHA512AES(const std::vector<unsigned char>& salt, const SecureString& key_data, uint32_t count, unsigned char* key,
                            unsigned char* iv) const;

    bool SetKeyFromPassphrase(const SecureString& key_data, const std::vector<unsigned char>& salt, unsigned int rounds,
                              unsigned int derivation_method);
    bool SetKey(const CKeyingMaterial& new_key, const std::vector<unsigned char>& new_iv);
    bool Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const;
    bool Decrypt(const std::vector<unsigned char>& ciphertext, CKeyingMaterial& plaintext) const;

private:
    void CleanKey();
};

/** The IV is the first 16 bytes of iv as stored. */
bool EncryptSecret(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext, const uint256& iv, std::vector<unsigned char>& ciphertext);
bool DecryptSecret(const CKeyingMaterial& master_key, const std::vector<unsigned char>& ciphertext, const uint256& iv, CKeyingMaterial& plaintext);
/** Decrypts a 32-byte secret under the IV of the public key's hash and proves it against that key. */
bool DecryptKey(const CKeyingMaterial& master_key, const std::vector<unsigned char>& crypted_secret, const CPubKey& pubkey, CKey& key);
} // namespace wallet

#endif // VORLENT_WALLET_CRYPTER_H

/*
 * Turns a pass phrase or raw key material into an AES-256 key and IV, then encrypts and decrypts
 * wallet secrets with them. A crypter must be keyed first, by derivation or directly; both routes
 * set the flag that encryption and decryption check. The free functions at the end each build a
 * short-lived crypter from the master key and a per-secret IV, and the last one also checks the
 * recovered private key against its public key.
 */
#include <wallet/crypter.h>

#include <crypto/aes.h>
#include <crypto/sha512.h>
#include <key.h>
#include <pubkey.h>
#include <support/cleanse.h>
#include <uint256.h>

#include <cstring>

namespace wallet {
int CCrypter::BytesToKeySHA512AES(const std::vector<unsigned char>& salt, const SecureString& key_data, uint32_t count, unsigned char* key,
                                  unsigned char* iv) const
{
    if (count == 0 || key == nullptr || iv == nullptr) return 0;

    unsigned char buf[CSHA512::OUTPUT_SIZE];
    CSHA512 di;
    di.Write(reinterpret_cast<const unsigned char*>(key_data.data()), key_data.size());
    di.Write(salt.data(), salt.size());
    di.Finalize(buf);
    // The hash above counts as the first, so a count of 25000 makes 24999 passes here and a count
    // of 1 makes none.
    for (uint32_t i = 0; i + 1 < count; ++i) {
        // Reset is needed because Finalize leaves the hasher's state used up; buf can be both
        // input and output since Write has consumed it before Finalize overwrites it.
        di.Reset().Write(buf, sizeof(buf)).Finalize(buf);
    }
    // Of the 64 digest bytes, 0-31 become the key and 32-47 the IV; the last 16 are unused.
    std::memcpy(key, buf, WALLET_CRYPTO_KEY_SIZE);
    std::memcpy(iv, buf + WALLET_CRYPTO_KEY_SIZE, WALLET_CRYPTO_IV_SIZE);
    memory_cleanse(buf, sizeof(buf));
    return WALLET_CRYPTO_KEY_SIZE;
}

bool CCrypter::SetKeyFromPassphrase(const SecureString& key_data, const std::vector<unsigned char>& salt, unsigned int rounds,
                                    unsigned int derivation_method)
{
    if (rounds < 1 || salt.size() != WALLET_CRYPTO_SALT_SIZE) return false;

    int i = 0;
    if (derivation_method == 0) {
        i = BytesToKeySHA512AES(salt, key_data, rounds, vchKey.data(), vchIV.data());
    }
    // Any derivation method other than 0 leaves i at 0 and ends here.
    if (i != static_cast<int>(WALLET_CRYPTO_KEY_SIZE)) {
        memory_cleanse(vchKey.data(), vchKey.size());
        memory_cleanse(vchIV.data(), vchIV.size());
        return false;
    }
    fKeySet = true;
    return true;
}

bool CCrypter::SetKey(const CKeyingMaterial& new_key, const std::vector<unsigned char>& new_iv)
{
    if (new_key.size() != WALLET_CRYPTO_KEY_SIZE || new_iv.size() != WALLET_CRYPTO_IV_SIZE) return false;
    std::memcpy(vchKey.data(), new_key.data(), new_key.size());
    std::memcpy(vchIV.data(), new_iv.data(), new_iv.size());
    fKeySet = true;
    return true;
}

bool CCrypter::Encrypt(const CKeyingMaterial& plaintext, std::vector<unsigned char>& ciphertext) const
{
    if (!fKeySet) return false;
    // Room for the plaintext and one whole padding block.
    ciphertext.resize(plaintext.size() + AES_BLOCKSIZE);
    AES256CBCEncrypt enc(vchKey.data(), vchIV.data(), true);
    const size_t len = static_cast<size_t>(enc.Encrypt(plaintext.data(), static_cast<int>(plaintext.size()), ciphertext.data()));
    if (len < plaintext.size()) return false;
    // Padding fills up to the next whole block: 20 bytes get a 36-byte buffer but give 32 bytes,
    // while 32 bytes fill all 48.
    ciphertext.resize(len);
    return true;
}

bool CCrypter::Decrypt(const std::vector<unsigned char>& ciphertext, CKeyingMaterial& plaintext) const
{
    if (!fKeySet) return false;
    plaintext.resize(ciphertext.size());
    AES256CBCDecrypt dec(vchKey.data(), vchIV.data(), true);
    const int len = dec.Decrypt(ciphertext.data(), static_cast<int>(ciphertext.size()), plaintext.data());
    // Length 0 counts as failure; otherwise the buffer, sized for the padded input, shrinks to the
    // unpadded length.
    if (len == 0) return false;
    plaintext.resize(static_cast<size_t>(len));
    return true;
}

void CCrypter::CleanKey()
{
    memory_cleanse(vchKey.data(), vchKey.size());
    memory_cleanse(vchIV.data(), vchIV.size());
    fKeySet = false;
}

namespace {
/** The crypter keyed with the master key and the first 16 stored bytes of iv, or false. */
bool KeyCrypter(CCrypter& crypter, const CKeyingMaterial& master_key, const uint256& iv)
{
    std::vector<unsigned char> chIV(WALLET_CRYPTO_IV_SIZE);
    std::memcpy(chIV.data(), iv.data(), WALLET_CRYPTO_IV_SIZE);
    return crypter.SetKey(master_key, chIV);
}
} // namespace

bool EncryptSecret(const CKeyingMaterial& master_key, const CKeyingMaterial& plaintext, const uint256& iv, std::vector<unsigned char>& ciphertext)
{
    // Its destructor wipes the key copy on every return path.
    CCrypter crypter;
    return KeyCrypter(crypter, master_key, iv) && crypter.Encrypt(plaintext, ciphertext);
}

bool DecryptSecret(const CKeyingMaterial& master_key, const std::vector<unsigned char>& ciphertext, const uint256& iv, CKeyingMaterial& plaintext)
{
    CCrypter crypter;
    return KeyCrypter(crypter, master_key, iv) && crypter.Decrypt(ciphertext, plaintext);
}

bool DecryptKey(const CKeyingMaterial& master_key, const std::vector<unsigned char>& crypted_secret, const CPubKey& pubkey, CKey& key)
{
    CKeyingMaterial secret;
    if (!DecryptSecret(master_key, crypted_secret, pubkey.GetHash(), secret)) return false;
    if (secret.size() != 32) return false;
    // The stored secret has no compression flag, so the public key supplies it. key is filled
    // before the check below, so callers may use it only when true is returned.
    key.Set(secret.begin(), secret.end(), pubkey.IsCompressed());
    return key.VerifyPubKey(pubkey);
}
} // namespace wallet

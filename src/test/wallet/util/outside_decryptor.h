#ifndef VORLENT_TEST_WALLET_UTIL_OUTSIDE_DECRYPTOR_H
#define VORLENT_TEST_WALLET_UTIL_OUTSIDE_DECRYPTOR_H

// Reads the encrypted keys of a closed wallet file without this program's code: Python's
// sqlite3 and hashlib (the iterated SHA-512 derivation from the passphrase) and the openssl tool
// (AES-256-CBC), as a user recovering a wallet by hand would.

#include <test/util/command_output.h>
#include <util/fs.h>

#include <sstream>
#include <string>
#include <vector>

namespace wallet_test {
/** One "mkey" record: its derivation and the master key it opened to ("" when it did not). */
struct OutsideMasterKey {
    unsigned int iterations{0};
    unsigned int method{0};
    std::string salt_hex;
    std::string master_key_hex;
};

/** One "walletdescriptorckey" record and the secret it opened to under the first master key. */
struct OutsideDescriptorKey {
    std::string desc_id_hex;
    std::string pubkey_hex;
    std::string secret_hex;
};

struct OutsideKeys {
    std::vector<OutsideMasterKey> master_keys;
    std::vector<OutsideDescriptorKey> descriptor_keys;
    //! What the program printed, for failure messages.
    std::string output;
};

/** Decrypts the file's master keys with the passphrase (no quote in it) and then its
 *  descriptor keys with the first master key, the IV of each the hash of its public key. */
inline OutsideKeys DecryptOutside(const fs::path& file, const std::string& passphrase)
{
    static constexpr const char* PROGRAM{R"(
import hashlib, sqlite3, subprocess, sys
path, passphrase = sys.argv[1], sys.argv[2].encode()
def compact(b, i):
    n = b[i]
    if n < 253: return n, i + 1
    width = {253: 2, 254: 4, 255: 8}[n]
    return int.from_bytes(b[i + 1:i + 1 + width], 'little'), i + 1 + width
def vector(b, i):
    n, i = compact(b, i)
    return b[i:i + n], i + n
def aes_decrypt(data, key, iv):
    r = subprocess.run(['openssl', 'enc', '-d', '-aes-256-cbc', '-K', key.hex(), '-iv', iv.hex()], input=data, capture_output=True)
    return r.stdout if r.returncode == 0 else None
rows = sqlite3.connect('file:' + path + '?mode=ro', uri=True).execute('SELECT key, value FROM main ORDER BY key').fetchall()
masters = []
for key, value in rows:
    kind, i = vector(key, 0)
    if kind != b'mkey': continue
    crypted, j = vector(value, 0)
    salt, j = vector(value, j)
    method = int.from_bytes(value[j:j + 4], 'little')
    count = int.from_bytes(value[j + 4:j + 8], 'little')
    d = hashlib.sha512(passphrase + salt).digest()
    for _ in range(count - 1): d = hashlib.sha512(d).digest()
    master = aes_decrypt(crypted, d[:32], d[32:48])
    if master: masters.append(master)
    print('mkey', count, method, salt.hex(), master.hex() if master else '-')
for key, value in rows:
    kind, i = vector(key, 0)
    if kind != b'walletdescriptorckey': continue
    desc_id = key[i:i + 32]
    pubkey, _ = vector(key, i + 32)
    crypted, _ = vector(value, 0)
    iv = hashlib.sha256(hashlib.sha256(pubkey).digest()).digest()[:16]
    secret = aes_decrypt(crypted, masters[0], iv) if masters else None
    print('ckey', desc_id.hex(), pubkey.hex(), secret.hex() if secret else '-')
)"};
    OutsideKeys out;
    out.output = test_util::CommandOutput("python3 - '" + fs::PathToString(file) + "' '" + passphrase + "' 2>&1 <<'PYTHON'\n" + PROGRAM + "\nPYTHON\n").value_or("(no python3)");
    std::istringstream lines{out.output};
    std::string kind;
    while (lines >> kind) {
        if (kind == "mkey") {
            OutsideMasterKey key;
            lines >> key.iterations >> key.method >> key.salt_hex >> key.master_key_hex;
            if (key.master_key_hex == "-") key.master_key_hex.clear();
            out.master_keys.push_back(key);
        } else if (kind == "ckey") {
            OutsideDescriptorKey key;
            lines >> key.desc_id_hex >> key.pubkey_hex >> key.secret_hex;
            if (key.secret_hex == "-") key.secret_hex.clear();
            out.descriptor_keys.push_back(key);
        } else {
            std::string rest;
            std::getline(lines, rest);
        }
    }
    return out;
}
} // namespace wallet_test

#endif // VORLENT_TEST_WALLET_UTIL_OUTSIDE_DECRYPTOR_H

#ifndef VORLENT_TEST_SCRIPT_SCRIPT_HELPERS_H
#define VORLENT_TEST_SCRIPT_SCRIPT_HELPERS_H

#include <crypto/sha256.h>
#include <hash.h>
#include <script/script.h>
#include <util/strencodings.h>

#include <string>
#include <vector>

/** The script whose bytes the hex text gives. */
inline CScript ScriptFromHex(const std::string& hex)
{
    const auto bytes = ParseHex(hex);
    return CScript(bytes.begin(), bytes.end());
}

/** HASH160 of the bytes: the 20-byte key and script hash of the output templates. */
inline std::vector<unsigned char> Hash160Of(const std::vector<unsigned char>& b)
{
    std::vector<unsigned char> out(20);
    CHash160().Write(b).Finalize(out);
    return out;
}

/** SHA-256 of the bytes, computed apart from the tagged-hash helpers under test. */
inline std::vector<unsigned char> Sha(const std::vector<unsigned char>& b)
{
    std::vector<unsigned char> out(32);
    CSHA256().Write(b.data(), b.size()).Finalize(out.data());
    return out;
}

/** SHA256(SHA256(tag) || SHA256(tag) || msg). */
inline std::vector<unsigned char> Tagged(const std::string& tag, const std::vector<unsigned char>& msg)
{
    const std::vector<unsigned char> t = Sha(std::vector<unsigned char>(tag.begin(), tag.end()));
    std::vector<unsigned char> all = t;
    all.insert(all.end(), t.begin(), t.end());
    all.insert(all.end(), msg.begin(), msg.end());
    return Sha(all);
}

#endif // VORLENT_TEST_SCRIPT_SCRIPT_HELPERS_H

#ifndef VORLENT_TEST_NET_I2P_TEST_UTIL_H
#define VORLENT_TEST_NET_I2P_TEST_UTIL_H

// Router-made keys and destinations, and a SAM router that says yes to everything, for the
// tests that drive I2P sessions through the scripted SAM bridge.

#include <test/net/scripted_proxies.h>
#include <util/strencodings.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace i2p_test {

using net_test::ScriptedSamBridge;

/** A private key blob as a router makes it: 384 bytes, certificate type 5 with 4 bytes of
 *  data, then private keys; 679 bytes in all. The seed makes distinct keys. */
inline std::vector<uint8_t> TestKey(int seed, size_t total = 679, int cert_len = 4)
{
    std::vector<uint8_t> b(total);
    for (size_t i = 0; i < total; ++i) b[i] = uint8_t((i * seed + 13) % 256);
    if (total > 386) {
        b[384] = 5;
        b[385] = uint8_t(cert_len >> 8);
        b[386] = uint8_t(cert_len & 0xFF);
    }
    return b;
}

/** The public destination of TestKey(seed): the first 387 + 4 bytes. */
inline std::vector<uint8_t> TestDest(int seed)
{
    const auto key = TestKey(seed);
    return {key.begin(), key.begin() + 391};
}

/** The address of TestKey(seed)'s destination (its first 391 bytes), from a Python model:
 *  base64.b32encode(hashlib.sha256(dest).digest()).lower().rstrip('=') + ".b32.i2p". */
inline const std::map<int, std::string> TEST_KEY_ADDRESS{
    {7, "kaaw5pti6z4nucmoy4ygnagklhzdl6oyn5npqnvevt7x3dqqqtuq.b32.i2p"},
    {11, "mauae25bbpvpkgcz6eh3m36tgpmplqctlllayakqtx6koayvtavq.b32.i2p"},
    {29, "45r54ps7emsx7nbnhpddgpmcc6ykvmilgw5jjhmz5xfjgj5yhcwq.b32.i2p"},
};

inline std::string ToI2PBase64(const std::vector<uint8_t>& bytes)
{
    std::string s = EncodeBase64(bytes);
    for (char& c : s) {
        if (c == '+') c = '-';
        else if (c == '/') c = '~';
    }
    return s;
}

inline std::string Word(const std::string& line, const std::string& key)
{
    const size_t pos = line.find(" " + key + "=");
    if (pos == std::string::npos) return {};
    const size_t start = pos + key.size() + 2;
    return line.substr(start, line.find(' ', start) - start);
}

/** A router that says yes to everything; each kind of request can be overridden. */
struct HappyRouter {
    std::mutex mutex;
    int next_transient_seed{7};
    std::vector<uint8_t> dest_generate_key{TestKey(11)};
    /** The peer destination NAMING LOOKUP answers with. */
    std::string peer_value{ToI2PBase64(TestDest(29))};
    std::map<std::string, std::function<std::optional<std::string>(size_t, const std::string&)>> overrides;

    std::optional<std::string> operator()(size_t conn, const std::string& line)
    {
        std::function<std::optional<std::string>(size_t, const std::string&)> chosen;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (const auto& [prefix, fn] : overrides) {
                if (line.starts_with(prefix)) {
                    chosen = fn;
                    break;
                }
            }
        }
        // Outside the lock: an override may wait for other connections' lines.
        if (chosen) return chosen(conn, line);
        std::lock_guard<std::mutex> lock(mutex);
        if (line == "HELLO VERSION MIN=3.1 MAX=3.1") return "HELLO REPLY RESULT=OK VERSION=3.1\n";
        if (line.starts_with("SESSION CREATE") && line.find("DESTINATION=TRANSIENT") != std::string::npos) {
            return "SESSION STATUS RESULT=OK DESTINATION=" + ToI2PBase64(TestKey(next_transient_seed++)) + "\n";
        }
        if (line.starts_with("SESSION CREATE")) return "SESSION STATUS RESULT=OK DESTINATION=" + Word(line, "DESTINATION") + "\n";
        if (line == "DEST GENERATE SIGNATURE_TYPE=7") {
            return "DEST REPLY PUB=" + ToI2PBase64(TestDest(11)) +
                   " PRIV=" + ToI2PBase64(dest_generate_key) + "\n";
        }
        if (line.starts_with("STREAM ACCEPT")) return "STREAM STATUS RESULT=OK\n";
        if (line.starts_with("NAMING LOOKUP")) return "NAMING REPLY RESULT=OK NAME=" + Word(line, "NAME") + " VALUE=" + peer_value + "\n";
        if (line.starts_with("STREAM CONNECT")) return "STREAM STATUS RESULT=OK\n";
        return "UNKNOWN\n";
    }
};

/** The router and its bridge together: the bridge calls the router for every line. */
struct Router {
    explicit Router(bool unix_socket, const net_test::TempDir& dir)
        : bridge{[this](size_t c, const std::string& l) { return (*router)(c, l); }, unix_socket ? dir.Path() + "/sam.sock" : std::string{}}
    {
    }
    std::shared_ptr<HappyRouter> router{std::make_shared<HappyRouter>()};
    ScriptedSamBridge bridge;
};

} // namespace i2p_test

#endif // VORLENT_TEST_NET_I2P_TEST_UTIL_H

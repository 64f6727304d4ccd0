#ifndef VORLENT_I2P_H
#define VORLENT_I2P_H

// Streams to and from the I2P network through the SAM 3.1 bridge of a local I2P router.

#include <netaddress.h>
#include <netbase.h>
#include <sync.h>
#include <util/fs.h>
#include <util/sock.h>
#include <util/threadinterrupt.h>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace i2p {

/** The private key blob: the public destination followed by private key material. */
using Binary = std::vector<uint8_t>;

/** One peer stream: the data connection and both ends' I2P addresses (port 0). */
struct Connection {
    std::unique_ptr<Sock> sock;
    CService me;
    CService peer;
};

namespace sam {

/** The longest reply line read from the bridge (its line feed not counted). */
static constexpr size_t MAX_MSG_SIZE{65536};

/** One SAM session at the router: a long-lived control connection that keeps it alive, and a
 *  new data connection for each peer stream. Listen, Accept and Connect catch every error,
 *  log it and return false. */
class Session
{
public:
    /** Persistent: the destination lives in the key file and survives restarts. */
    Session(const fs::path& private_key_file, const Proxy& control_host, CThreadInterrupt* interrupt);
    /** Transient: a fresh destination at every creation, nothing stored. */
    Session(const Proxy& control_host, CThreadInterrupt* interrupt);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /** Makes sure a session exists and leaves conn waiting for the next incoming stream. */
    bool Listen(Connection& conn);
    /** Waits on conn's socket (from Listen) for a peer; fills the peer address. */
    bool Accept(Connection& conn);
    /** A stream to the I2P address `to` (port 0). On failure proxy_error tells whether the
     *  proxy (true) or the peer or port (false) is to blame. */
    bool Connect(const CService& to, Connection& conn, bool& proxy_error);

private:
    struct Reply {
        /** The line as received, without its line feed. */
        std::string full;
        /** The request as messages quote it; never carries a private key. */
        std::string request;
        std::unordered_map<std::string, std::optional<std::string>> keys;

        /** The value of key; throws when it is absent or has no value. */
        std::string Get(const std::string& key) const;
        /** The full line as messages may quote it: the values of keys that carry private
         *  keys are shown as "...". */
        std::string Shown() const;
    };

    Reply SendRequestAndGetReply(const Sock& sock, const std::string& request, bool check_result_ok = true) const;
    std::unique_ptr<Sock> Hello() const;
    void CheckControlSock() LOCKS_EXCLUDED(m_mutex);
    void DestGenerate(const Sock& sock) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void GenerateAndSavePrivateKey(const Sock& sock) EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    Binary MyDestination() const EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void CreateIfNotCreatedAlready() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    std::unique_ptr<Sock> StreamAccept() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);
    void Disconnect() EXCLUSIVE_LOCKS_REQUIRED(m_mutex);

    const fs::path m_private_key_file;
    const Proxy m_control_host;
    CThreadInterrupt* const m_interrupt;

    Mutex m_mutex;
    Binary m_private_key GUARDED_BY(m_mutex);
    std::unique_ptr<Sock> m_control_sock GUARDED_BY(m_mutex);
    CService m_my_addr GUARDED_BY(m_mutex);
    std::string m_session_id GUARDED_BY(m_mutex);

    const bool m_transient;
};

} // namespace sam
} // namespace i2p

#endif // VORLENT_I2P_H

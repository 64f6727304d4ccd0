#include <i2p.h>

#include <crypto/sha256.h>
#include <logging.h>
#include <random.h>
#include <tinyformat.h>
#include <uint256.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace i2p {

namespace {

/** Standard Base64 to I2P Base64 ('-' for '+', '~' for '/') and back: the same exchange. */
std::string SwapI2PBase64Alphabet(const std::string& from)
{
    std::string to{from};
    for (char& c : to) {
        switch (c) {
        case '-': c = '+'; break;
        case '~': c = '/'; break;
        case '+': c = '-'; break;
        case '/': c = '~'; break;
        default: break;
        }
    }
    return to;
}

/** Decodes I2P Base64; nothing when the text is not valid. */
std::optional<Binary> TryDecodeI2PBase64(const std::string& i2p_b64)
{
    return DecodeBase64(SwapI2PBase64Alphabet(i2p_b64));
}

/** Decodes the peer's public destination; a bad text is quoted, as it is public. */
Binary DecodeI2PBase64Text(const std::string& i2p_b64)
{
    auto decoded = TryDecodeI2PBase64(i2p_b64);
    if (!decoded) throw std::runtime_error(strprintf("Cannot decode Base64: \"%s\"", i2p_b64));
    return std::move(*decoded);
}

/** Decodes a private key from a reply. The text is never quoted: a garbled private key is
 *  still a private key. */
Binary DecodePrivateKey(const std::string& i2p_b64, const std::string& request)
{
    auto decoded = TryDecodeI2PBase64(i2p_b64);
    if (!decoded) throw std::runtime_error(strprintf("Cannot decode Base64: private key in the reply to \"%s\"", request));
    return std::move(*decoded);
}

CNetAddr DestinationToI2PAddress(const Binary& dest)
{
    CSHA256 hasher;
    hasher.Write(dest.data(), dest.size());
    unsigned char hash[CSHA256::OUTPUT_SIZE];
    hasher.Finalize(hash);
    const std::string addr_str = EncodeBase32(hash, /*pad=*/false) + ".b32.i2p";
    CNetAddr addr;
    if (!addr.SetSpecial(addr_str)) throw std::runtime_error(strprintf("Cannot parse I2P address: \"%s\"", addr_str));
    return addr;
}

/** Requests whose replies carry private keys (DESTINATION= of a session creation, PRIV=). */
bool ReplyCarriesPrivateKey(const std::string& request)
{
    return request.starts_with("SESSION CREATE") || request.starts_with("DEST GENERATE");
}

} // namespace

namespace sam {

std::string Session::Reply::Get(const std::string& key) const
{
    const auto pos = keys.find(key);
    if (pos == keys.end() || !pos->second.has_value()) {
        throw std::runtime_error(strprintf("Missing %s= in the reply to \"%s\": \"%s\"", key, request, Shown()));
    }
    return pos->second.value();
}

std::string Session::Reply::Shown() const
{
    if (!ReplyCarriesPrivateKey(request)) return full;
    std::string shown;
    for (const std::string& word : SplitString(full, ' ')) {
        bool secret{false};
        for (const char* key : {"DESTINATION=", "PRIV="}) {
            if (word.starts_with(key)) {
                shown += std::string{key} + "...";
                secret = true;
            }
        }
        if (!secret) shown += word;
        shown += ' ';
    }
    shown.pop_back();
    return shown;
}

Session::Session(const fs::path& private_key_file, const Proxy& control_host, CThreadInterrupt* interrupt)
    : m_private_key_file{private_key_file}, m_control_host{control_host}, m_interrupt{interrupt}, m_transient{false}
{
}

Session::Session(const Proxy& control_host, CThreadInterrupt* interrupt)
    : m_control_host{control_host}, m_interrupt{interrupt}, m_transient{true}
{
}

Session::~Session()
{
    std::lock_guard<Mutex> lock(m_mutex);
    Disconnect();
}

bool Session::Listen(Connection& conn)
{
    try {
        std::lock_guard<Mutex> lock(m_mutex);
        CreateIfNotCreatedAlready();
        conn.me = m_my_addr;
        conn.sock = StreamAccept();
        return true;
    } catch (const std::runtime_error& e) {
        LogCategoryMessage(VLLog::I2P, VLLog::Level::Error, "Couldn't listen: %s\n", e.what());
        CheckControlSock();
    }
    return false;
}

bool Session::Accept(Connection& conn)
{
    std::string errmsg;
    bool disconnect{false};
    while (!*m_interrupt) {
        Sock::Event occurred;
        if (!conn.sock->Wait(std::chrono::milliseconds{MAX_WAIT_FOR_IO}, Sock::RECV, &occurred)) {
            errmsg = "wait on socket failed";
            break;
        }
        if (occurred == 0) continue;

        std::string peer_dest;
        try {
            peer_dest = conn.sock->RecvUntilTerminator('\n', std::chrono::milliseconds{MAX_WAIT_FOR_IO}, *m_interrupt, MAX_MSG_SIZE);
        } catch (const std::runtime_error& e) {
            errmsg = e.what();
            break;
        }

        CNetAddr peer_addr;
        try {
            peer_addr = DestinationToI2PAddress(DecodeI2PBase64Text(peer_dest));
        } catch (const std::runtime_error& e) {
            // An I2P_ERROR here means the router gave up on the session.
            if (peer_dest.find("RESULT=I2P_ERROR") != std::string::npos) {
                errmsg = strprintf("unexpected reply that hints the session is unusable: %s", peer_dest);
                disconnect = true;
            } else {
                errmsg = e.what();
            }
            break;
        }
        conn.peer = CService(peer_addr, 0);
        return true;
    }

    if (*m_interrupt) {
        LogCategoryMessage(VLLog::I2P, VLLog::Level::Debug, "Accept was interrupted\n");
    } else {
        LogCategoryMessage(VLLog::I2P, VLLog::Level::Debug, "Error accepting%s: %s\n", disconnect ? " (will close the session)" : "", errmsg);
    }
    if (disconnect) {
        std::lock_guard<Mutex> lock(m_mutex);
        Disconnect();
    } else {
        CheckControlSock();
    }
    return false;
}

bool Session::Connect(const CService& to, Connection& conn, bool& proxy_error)
{
    // SAM 3.1 has no ports: the addresses of this session always carry port 0.
    if (to.GetPort() != 0) {
        LogCategoryMessage(VLLog::I2P, VLLog::Level::Debug, "Error connecting to %s, connection refused due to arbitrary port %s\n",
                           to.ToStringAddrPort(), to.GetPort());
        proxy_error = false;
        return false;
    }

    proxy_error = true;
    std::string session_id;
    std::unique_ptr<Sock> sock;
    conn.peer = to;

    try {
        {
            std::lock_guard<Mutex> lock(m_mutex);
            CreateIfNotCreatedAlready();
            session_id = m_session_id;
            conn.me = m_my_addr;
            sock = Hello();
        }

        const Reply& lookup_reply = SendRequestAndGetReply(*sock, strprintf("NAMING LOOKUP NAME=%s", to.ToStringAddr()));
        const std::string& dest = lookup_reply.Get("VALUE");

        const Reply& connect_reply = SendRequestAndGetReply(
            *sock, strprintf("STREAM CONNECT ID=%s DESTINATION=%s SILENT=false", session_id, dest), false);
        const std::string& result = connect_reply.Get("RESULT");

        if (result == "OK") {
            conn.sock = std::move(sock);
            return true;
        }
        if (result == "INVALID_ID") {
            std::lock_guard<Mutex> lock(m_mutex);
            Disconnect();
            throw std::runtime_error("Invalid session id");
        }
        if (result == "CANT_REACH_PEER" || result == "TIMEOUT") proxy_error = false;
        throw std::runtime_error(strprintf("\"%s\"", connect_reply.full));
    } catch (const std::runtime_error& e) {
        LogCategoryMessage(VLLog::I2P, VLLog::Level::Debug, "Error connecting to %s: %s\n", to.ToStringAddrPort(), e.what());
        CheckControlSock();
        return false;
    }
}

Session::Reply Session::SendRequestAndGetReply(const Sock& sock, const std::string& request, bool check_result_ok) const
{
    sock.SendComplete(request + "\n", std::chrono::milliseconds{MAX_WAIT_FOR_IO}, *m_interrupt);

    Reply reply;
    // A persistent SESSION CREATE carries the private key: messages quote only its start.
    reply.request = request.substr(0, 14) == "SESSION CREATE" ? "SESSION CREATE ..." : request;

    // The bridge may take a while to answer: building tunnels for a new session does.
    static constexpr auto recv_timeout = std::chrono::minutes{3};
    reply.full = sock.RecvUntilTerminator('\n', recv_timeout, *m_interrupt, MAX_MSG_SIZE);

    for (const auto& kv : SplitString(reply.full, ' ')) {
        const auto pos = std::find(kv.begin(), kv.end(), '=');
        if (pos != kv.end()) {
            reply.keys.emplace(std::string{kv.begin(), pos}, std::string{pos + 1, kv.end()});
        } else {
            reply.keys.emplace(std::string{kv.begin(), kv.end()}, std::nullopt);
        }
    }

    if (check_result_ok && reply.Get("RESULT") != "OK") {
        throw std::runtime_error(strprintf("Unexpected reply to \"%s\": \"%s\"", reply.request, reply.Shown()));
    }
    return reply;
}

std::unique_ptr<Sock> Session::Hello() const
{
    auto sock = m_control_host.Connect();
    if (!sock) throw std::runtime_error(strprintf("Cannot connect to %s", m_control_host.ToString()));
    SendRequestAndGetReply(*sock, "HELLO VERSION MIN=3.1 MAX=3.1");
    return sock;
}

void Session::CheckControlSock()
{
    std::lock_guard<Mutex> lock(m_mutex);
    std::string errmsg;
    if (m_control_sock && !m_control_sock->IsConnected(errmsg)) {
        LogCategoryMessage(VLLog::I2P, VLLog::Level::Debug, "Control socket error: %s\n", errmsg);
        Disconnect();
    }
}

void Session::DestGenerate(const Sock& sock)
{
    // SIGNATURE_TYPE=7: EdDSA_SHA512_Ed25519. Without the RESULT test: routers answer with
    // PRIV= alone.
    const Reply& reply = SendRequestAndGetReply(sock, "DEST GENERATE SIGNATURE_TYPE=7", false);
    m_private_key = DecodePrivateKey(reply.Get("PRIV"), reply.request);
}

void Session::GenerateAndSavePrivateKey(const Sock& sock)
{
    DestGenerate(sock);
    // The key's only writer: a private file (0600) that replaces the old one atomically, so
    // neither other users nor a crash in the middle can take the address.
    if (!WriteBinaryFile(m_private_key_file, std::string(m_private_key.begin(), m_private_key.end()))) {
        throw std::runtime_error(strprintf("Cannot save I2P private key to %s", fs::quoted(m_private_key_file)));
    }
}

Binary Session::MyDestination() const
{
    // The destination: 384 bytes of public keys, then a certificate of 1 type byte, a 2-byte
    // big-endian length at offsets 385-386, and that many bytes; private keys follow.
    static constexpr size_t DEST_LEN_BASE = 387;
    static constexpr size_t CERT_LEN_POS = 385;

    if (m_private_key.size() < DEST_LEN_BASE) {
        throw std::runtime_error(strprintf("The private key is too short (%d < %d)", m_private_key.size(), DEST_LEN_BASE));
    }
    const uint16_t cert_len = uint16_t((m_private_key[CERT_LEN_POS] << 8) | m_private_key[CERT_LEN_POS + 1]);
    const size_t dest_len = DEST_LEN_BASE + cert_len;
    if (dest_len > m_private_key.size()) {
        throw std::runtime_error(strprintf("Certificate length (%d) designates that the private key should be %d bytes, "
                                           "but it is only %d bytes",
                                           cert_len, dest_len, m_private_key.size()));
    }
    return Binary{m_private_key.begin(), m_private_key.begin() + dest_len};
}

void Session::CreateIfNotCreatedAlready()
{
    std::string errmsg;
    if (m_control_sock && m_control_sock->IsConnected(errmsg)) return;

    const auto session_type = m_transient ? "transient" : "persistent";
    // Ten hexadecimal digits tell sessions apart in the logs; the router needs no more.
    uint256 random_id;
    GetRandBytes(random_id);
    const std::string session_id = random_id.GetHex().substr(0, 10);

    LogCategoryMessage(VLLog::I2P, VLLog::Level::Debug, "Creating %s SAM session %s with %s\n", session_type, session_id,
                       m_control_host.ToString());

    auto sock = Hello();

    if (m_transient) {
        // SIGNATURE_TYPE=7 asks for EdDSA_SHA512_Ed25519; one tunnel each way is enough for
        // outgoing streams only.
        const Reply& reply = SendRequestAndGetReply(
            *sock, strprintf("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=TRANSIENT SIGNATURE_TYPE=7 "
                             "i2cp.leaseSetEncType=4,0 inbound.quantity=1 outbound.quantity=1",
                             session_id));
        m_private_key = DecodePrivateKey(reply.Get("DESTINATION"), reply.request);
    } else {
        const auto [read_ok, data] = ReadBinaryFile(m_private_key_file);
        if (read_ok) {
            m_private_key.assign(data.begin(), data.end());
        } else {
            // Only a missing file earns a new key. One that exists but cannot be read (access
            // rights, an I/O error) holds the node's I2P address: writing over it would lose
            // that address for good.
            std::error_code ec;
            const auto status = fs::symlink_status(m_private_key_file, ec);
            if (ec && ec != std::errc::no_such_file_or_directory) {
                throw std::runtime_error(strprintf("Cannot read I2P private key from %s", fs::quoted(m_private_key_file)));
            }
            if (!ec && status.type() != fs::file_type::not_found) {
                throw std::runtime_error(strprintf("Cannot read I2P private key from %s", fs::quoted(m_private_key_file)));
            }
            GenerateAndSavePrivateKey(*sock);
        }

        const std::string& private_key_b64 = SwapI2PBase64Alphabet(EncodeBase64(m_private_key));
        SendRequestAndGetReply(*sock, strprintf("SESSION CREATE STYLE=STREAM ID=%s DESTINATION=%s "
                                                "i2cp.leaseSetEncType=4,0 inbound.quantity=3 outbound.quantity=3",
                                                session_id, private_key_b64));
    }

    m_my_addr = CService(DestinationToI2PAddress(MyDestination()), 0);
    m_session_id = session_id;
    m_control_sock = std::move(sock);

    LogCategoryMessage(VLLog::I2P, VLLog::Level::Info, "%s SAM session %s created, my address=%s\n", Capitalize(session_type),
                       m_session_id, m_my_addr.ToStringAddrPort());
}

std::unique_ptr<Sock> Session::StreamAccept()
{
    auto sock = Hello();
    const Reply& reply = SendRequestAndGetReply(*sock, strprintf("STREAM ACCEPT ID=%s SILENT=false", m_session_id), false);
    const std::string& result = reply.Get("RESULT");
    if (result == "OK") return sock;
    if (result == "INVALID_ID") {
        // The router forgot the session: the next use creates a new one.
        Disconnect();
    }
    throw std::runtime_error(strprintf("\"%s\"", reply.full));
}

void Session::Disconnect()
{
    if (m_control_sock) {
        if (m_session_id.empty()) {
            LogCategoryMessage(VLLog::I2P, VLLog::Level::Info, "Destroying incomplete SAM session\n");
        } else {
            LogCategoryMessage(VLLog::I2P, VLLog::Level::Info, "Destroying SAM session %s\n", m_session_id);
        }
        m_control_sock.reset();
    }
    m_session_id.clear();
}

} // namespace sam
} // namespace i2p

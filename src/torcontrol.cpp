#include <torcontrol.h>

#include <chainparams.h>
#include <common/args.h>
#include <crypto/hex_base.h>
#include <crypto/hmac_sha256.h>
#include <logging.h>
#include <net.h>
#include <netbase.h>
#include <random.h>
#include <util/check.h>
#include <util/fs_helpers.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/thread.h>
#include <util/time.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <thread>

const std::string DEFAULT_TOR_CONTROL = "127.0.0.1:" + std::to_string(DEFAULT_TOR_CONTROL_PORT);

namespace {
constexpr int TOR_COOKIE_SIZE = 32;
constexpr int TOR_NONCE_SIZE = 32;
const std::string TOR_SAFE_SERVERKEY = "Tor safe cookie authentication server-to-controller hash";
const std::string TOR_SAFE_CLIENTKEY = "Tor safe cookie authentication controller-to-server hash";
const std::string NEW_ONION_KEY_REQUEST = "NEW:ED25519-V3";
constexpr float RECONNECT_TIMEOUT_START = 1.0f;
constexpr float RECONNECT_TIMEOUT_EXP = 1.5f;

/** The control-protocol meaning of a backslash escape inside a quoted value. */
std::string UnescapeTorQuoted(const std::string& value)
{
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size();) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out.push_back(value[i++]);
            continue;
        }
        const char c = value[i + 1];
        if (c == 'n') {
            out.push_back('\n');
            i += 2;
        } else if (c == 't') {
            out.push_back('\t');
            i += 2;
        } else if (c == 'r') {
            out.push_back('\r');
            i += 2;
        } else if (c >= '0' && c <= '7') {
            // Up to three octal digits, two when a third would pass 255.
            const size_t max_digits = c <= '3' ? 3 : 2;
            size_t j = i + 1;
            unsigned v = 0;
            while (j < value.size() && j - (i + 1) < max_digits && value[j] >= '0' && value[j] <= '7') {
                v = v * 8 + unsigned(value[j] - '0');
                ++j;
            }
            out.push_back(char(v));
            i = j;
        } else {
            out.push_back(c);
            i += 2;
        }
    }
    return out;
}

/** A reply line for the log: sanitized, with the value of any PrivateKey item as "***". */
std::string SanitizedReplyLine(const std::string& line)
{
    static const std::string key = "PrivateKey=";
    std::string out;
    size_t done = 0;
    size_t pos = 0;
    while ((pos = line.find(key, pos)) != std::string::npos) {
        if (pos != 0 && line[pos - 1] != ' ') {
            pos += key.size();
            continue;
        }
        const size_t start = pos + key.size();
        const size_t end = std::min(line.find(' ', start), line.size());
        out += SanitizeString(std::string_view{line}.substr(done, start - done)) + "***";
        done = pos = end;
    }
    return out + SanitizeString(std::string_view{line}.substr(done));
}
} // namespace

TorControlReplyReader::Status TorControlReplyReader::Add(std::string_view line)
{
    if (line.size() < 4) return Status::OPEN; // short lines (a data block's ".") complete nothing
    const std::string_view text{line.substr(4)};
    if (m_reply.lines.size() == MAX_REPLY_LINES || text.size() > MAX_REPLY_BYTES - m_bytes) return Status::TOO_LARGE;
    m_reply.code = ToIntegral<int>(line.substr(0, 3)).value_or(0);
    m_reply.lines.emplace_back(text);
    m_bytes += text.size();
    return line[3] == ' ' ? Status::COMPLETE : Status::OPEN;
}

TorControlConnection::TorControlConnection(event_base* base) : m_base{base} {}

TorControlConnection::~TorControlConnection()
{
    if (m_bev) bufferevent_free(m_bev);
}

void TorControlConnection::readcb(bufferevent* bev, void* ctx)
{
    auto* self = static_cast<TorControlConnection*>(ctx);
    evbuffer* input = bufferevent_get_input(bev);
    Assert(input);
    const uint64_t closes = self->m_closes;
    size_t n_read_out = 0;
    char* line;
    while ((line = evbuffer_readln(input, &n_read_out, EVBUFFER_EOL_CRLF)) != nullptr) {
        const TorControlReplyReader::Status status = self->m_reader.Add(std::string_view{line, n_read_out});
        free(line);
        if (status == TorControlReplyReader::Status::TOO_LARGE) {
            self->Disconnect("MAX_REPLY_LINES or MAX_REPLY_BYTES");
            return;
        }
        if (status != TorControlReplyReader::Status::COMPLETE) continue;
        const TorControlReply& message = self->m_reader.Reply();
        if (message.code >= 600) {
            // Asynchronous notifications answer no command.
        } else if (!self->m_reply_handlers.empty()) {
            // The handler runs while it is still queued; commands it sends go behind it.
            self->m_reply_handlers.front()(*self, message);
            // A handler that closed or reconnected took the queue and the input with it.
            if (self->m_closes != closes) return;
            self->m_reply_handlers.pop_front();
        } else {
            LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Received unexpected sync reply %i\n", message.code);
        }
        self->m_reader.Clear();
    }
    if (evbuffer_get_length(input) > MAX_LINE_LENGTH) self->Disconnect("MAX_LINE_LENGTH");
}

void TorControlConnection::Disconnect(const char* bound)
{
    LogMessage(VLLog::Level::Info, "tor: Disconnecting because %s exceeded\n", bound);
    Close();
    // The owner must learn of it: it withdraws its address and arms its reconnection.
    if (m_disconnected) m_disconnected(*this);
}

void TorControlConnection::eventcb(bufferevent* bev, short what, void* ctx)
{
    auto* self = static_cast<TorControlConnection*>(ctx);
    if (what & BEV_EVENT_CONNECTED) {
        LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Successfully connected!\n");
        if (self->m_connected) self->m_connected(*self);
    } else if (what & (BEV_EVENT_EOF | BEV_EVENT_ERROR)) {
        if (what & BEV_EVENT_ERROR) {
            LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Error connecting to Tor control socket\n");
        } else {
            LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "End of stream\n");
        }
        self->Close();
        if (self->m_disconnected) self->m_disconnected(*self);
    }
}

bool TorControlConnection::Connect(const std::string& tor_control_center, const ConnectionCB& connected, const ConnectionCB& disconnected)
{
    if (m_bev) Close();
    const std::optional<CService> control_service = Lookup(tor_control_center, DEFAULT_TOR_CONTROL_PORT, fNameLookup);
    if (!control_service.has_value()) {
        LogMessage(VLLog::Level::Error, "tor: Failed to look up control center %s\n", tor_control_center);
        return false;
    }
    sockaddr_storage control_address{};
    socklen_t control_address_len = sizeof(control_address);
    if (!control_service->GetSockAddr(reinterpret_cast<sockaddr*>(&control_address), &control_address_len)) {
        LogMessage(VLLog::Level::Error, "tor: Error parsing socket address %s\n", tor_control_center);
        return false;
    }
    m_bev = bufferevent_socket_new(m_base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (!m_bev) return false;
    bufferevent_setcb(m_bev, TorControlConnection::readcb, nullptr, TorControlConnection::eventcb, this);
    bufferevent_enable(m_bev, EV_READ | EV_WRITE);
    m_connected = connected;
    m_disconnected = disconnected;
    if (bufferevent_socket_connect(m_bev, reinterpret_cast<sockaddr*>(&control_address), control_address_len) < 0) {
        LogMessage(VLLog::Level::Error, "tor: Error connecting to address %s\n", tor_control_center);
        return false;
    }
    return true;
}

void TorControlConnection::Close()
{
    if (m_bev) bufferevent_free(m_bev);
    m_bev = nullptr;
    // Whatever waited belongs to the connection that ended: the first reply on a new one
    // answers the new connection's first command.
    m_reply_handlers.clear();
    m_reader.Clear();
    ++m_closes;
}

bool TorControlConnection::Command(const std::string& cmd, const ReplyHandlerCB& reply_handler)
{
    if (!m_bev) return false;
    // A key or password holding a line break would otherwise send a command of its own.
    if (cmd.find_first_of("\r\n") != std::string::npos) return false;
    evbuffer* buf = bufferevent_get_output(m_bev);
    if (!buf) return false;
    evbuffer_add(buf, cmd.data(), cmd.size());
    evbuffer_add(buf, "\r\n", 2);
    m_reply_handlers.push_back(reply_handler);
    return true;
}

std::pair<std::string, std::string> SplitTorReplyLine(const std::string& s)
{
    const size_t space = s.find(' ');
    if (space == std::string::npos) return {s, std::string{}};
    return {s.substr(0, space), s.substr(space + 1)};
}

std::map<std::string, std::string> ParseTorReplyMapping(const std::string& s)
{
    std::map<std::string, std::string> mapping;
    size_t ptr = 0;
    while (ptr < s.size()) {
        const size_t key_end = std::min(s.find_first_of("= ", ptr), s.size());
        std::string key = s.substr(ptr, key_end - ptr);
        ptr = key_end;
        if (ptr == s.size()) return {};
        if (s[ptr] == ' ') break;
        ++ptr; // '='
        std::string value;
        if (ptr < s.size() && s[ptr] == '"') {
            ++ptr;
            // Backslashes pair up from the left: an escaped one escapes nothing.
            const size_t start = ptr;
            bool escape_next = false;
            while (ptr < s.size() && (escape_next || s[ptr] != '"')) {
                escape_next = s[ptr] == '\\' && !escape_next;
                ++ptr;
            }
            if (ptr == s.size()) return {};
            value = UnescapeTorQuoted(s.substr(start, ptr - start));
            ++ptr; // closing quote
        } else {
            const size_t value_end = std::min(s.find(' ', ptr), s.size());
            value = s.substr(ptr, value_end - ptr);
            ptr = value_end;
        }
        if (ptr < s.size() && s[ptr] == ' ') ++ptr;
        mapping[std::move(key)] = std::move(value);
    }
    return mapping;
}

std::string TorQuotedString(std::string_view text)
{
    // The control port reads a backslash as an escape, so it is escaped as well as the quote.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::vector<uint8_t> SafeCookieHash(std::string_view key, const std::vector<uint8_t>& cookie,
                                    const std::vector<uint8_t>& client_nonce, const std::vector<uint8_t>& server_nonce)
{
    CHMAC_SHA256 hmac(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    std::vector<uint8_t> out(CHMAC_SHA256::OUTPUT_SIZE);
    hmac.Write(cookie.data(), cookie.size());
    hmac.Write(client_nonce.data(), client_nonce.size());
    hmac.Write(server_nonce.data(), server_nonce.size());
    hmac.Finalize(out.data());
    return out;
}

float NextTorReconnectDelay(float delay)
{
    return std::min(delay * RECONNECT_TIMEOUT_EXP, MAX_TOR_RECONNECT_DELAY);
}

TorController::TorController(event_base* base, const std::string& tor_control_center, const CService& target)
    : m_base{base}, m_tor_control_center{tor_control_center}, m_conn{base}, m_reconnect_delay{RECONNECT_TIMEOUT_START},
      m_target{target}
{
    m_reconnect_ev = event_new(m_base, -1, 0, reconnect_cb, this);
    if (!m_reconnect_ev) {
        LogMessage(VLLog::Level::Error, "tor: Failed to create event for reconnection: out of memory?\n");
    }
    if (!m_conn.Connect(m_tor_control_center, std::bind_front(&TorController::connected_cb, this),
                        std::bind_front(&TorController::disconnected_cb, this))) {
        LogMessage(VLLog::Level::Error, "tor: Initiating connection to Tor control port %s failed\n", m_tor_control_center);
    }
    const auto [ok, key] = ReadBinaryFile(GetPrivateKeyFile());
    if (ok) {
        LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Reading cached private key from %s\n", fs::PathToString(GetPrivateKeyFile()));
        m_private_key = key;
    }
}

TorController::~TorController()
{
    if (m_reconnect_ev) {
        event_free(m_reconnect_ev);
        m_reconnect_ev = nullptr;
    }
    if (m_service.IsValid()) RemoveLocal(m_service);
}

fs::path TorController::GetPrivateKeyFile()
{
    return gArgs.GetDataDir(/*net_specific=*/true) / "onion_v3_private_key";
}

void TorController::connected_cb(TorControlConnection& conn)
{
    m_reconnect_delay = RECONNECT_TIMEOUT_START;
    if (!conn.Command("PROTOCOLINFO 1", std::bind_front(&TorController::protocolinfo_cb, this))) {
        LogMessage(VLLog::Level::Error, "tor: Error sending initial protocolinfo command\n");
    }
}

void TorController::protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogMessage(VLLog::Level::Error, "tor: Requesting protocol info failed\n");
        return;
    }
    std::set<std::string> methods;
    std::string cookiefile;
    for (const std::string& s : reply.lines) {
        const auto [type, rest] = SplitTorReplyLine(s);
        if (type == "AUTH") {
            const auto m = ParseTorReplyMapping(rest);
            if (const auto i = m.find("METHODS"); i != m.end()) {
                const std::vector<std::string> pieces = util::SplitString(i->second, ',');
                methods = std::set<std::string>(pieces.begin(), pieces.end());
            }
            if (const auto i = m.find("COOKIEFILE"); i != m.end()) cookiefile = i->second;
        } else if (type == "VERSION") {
            const auto m = ParseTorReplyMapping(rest);
            if (const auto i = m.find("Tor"); i != m.end()) {
                LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Connected to Tor version %s\n", i->second);
            }
        }
    }
    for (const std::string& method : methods) {
        LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Supported authentication method: %s\n", method);
    }
    const std::string torpassword = gArgs.GetArg("-torpassword", "");
    if (!torpassword.empty()) {
        if (methods.count("HASHEDPASSWORD")) {
            LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Using HASHEDPASSWORD authentication\n");
            conn.Command("AUTHENTICATE " + TorQuotedString(torpassword), std::bind_front(&TorController::auth_cb, this));
        } else {
            LogMessage(VLLog::Level::Info, "tor: Password provided with -torpassword, but HASHEDPASSWORD authentication is not available\n");
        }
    } else if (methods.count("NULL")) {
        LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Using NULL authentication\n");
        conn.Command("AUTHENTICATE", std::bind_front(&TorController::auth_cb, this));
    } else if (methods.count("SAFECOOKIE")) {
        LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Using SAFECOOKIE authentication, reading cookie authentication from %s\n", cookiefile);
        // The path comes from the control port: one byte past the size tells a long file
        // from a good one without reading whatever it names whole.
        const auto [ok, cookie] = ReadBinaryFile(fs::PathFromString(cookiefile), TOR_COOKIE_SIZE + 1);
        if (!ok) {
            LogMessage(VLLog::Level::Warning, "tor: Authentication cookie %s could not be opened (check permissions)\n", cookiefile);
        } else if (cookie.size() != TOR_COOKIE_SIZE) {
            // A fixed message text; "spec" there is tor's control-protocol document.
            LogMessage(VLLog::Level::Info, "tor: Authentication cookie %s is not exactly %i bytes, as is required by the "
                                           "spec\n",
                       cookiefile, TOR_COOKIE_SIZE);
        } else {
            m_cookie.assign(cookie.begin(), cookie.end());
            m_client_nonce.assign(TOR_NONCE_SIZE, 0);
            GetRandBytes(m_client_nonce);
            conn.Command("AUTHCHALLENGE SAFECOOKIE " + HexStr(m_client_nonce), std::bind_front(&TorController::authchallenge_cb, this));
        }
    } else if (methods.count("HASHEDPASSWORD")) {
        LogMessage(VLLog::Level::Info, "tor: The only supported authentication mechanism left is password, but no password provided with -torpassword\n");
    } else {
        LogMessage(VLLog::Level::Info, "tor: No supported authentication method\n");
    }
}

void TorController::authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogMessage(VLLog::Level::Error, "tor: SAFECOOKIE authentication challenge failed\n");
        return;
    }
    LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "SAFECOOKIE authentication challenge successful\n");
    const auto [type, rest] = SplitTorReplyLine(reply.lines.empty() ? std::string{} : reply.lines[0]);
    if (type != "AUTHCHALLENGE") {
        LogMessage(VLLog::Level::Info, "tor: Invalid reply to AUTHCHALLENGE\n");
        return;
    }
    const auto m = ParseTorReplyMapping(rest);
    if (m.empty()) {
        LogMessage(VLLog::Level::Error, "tor: Error parsing AUTHCHALLENGE parameters: %s\n", SanitizeString(rest));
        return;
    }
    const auto value_of = [&m](const std::string& key) {
        const auto i = m.find(key);
        return i == m.end() ? std::string{} : i->second;
    };
    const std::vector<uint8_t> server_hash = ParseHex(value_of("SERVERHASH"));
    const std::vector<uint8_t> server_nonce = ParseHex(value_of("SERVERNONCE"));
    LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "AUTHCHALLENGE ServerHash %s ServerNonce %s\n", HexStr(server_hash), HexStr(server_nonce));
    if (server_nonce.size() != TOR_NONCE_SIZE) {
        LogMessage(VLLog::Level::Info, "tor: ServerNonce is not 32 bytes, as required by spec\n");
        return;
    }
    const std::vector<uint8_t> expected = SafeCookieHash(TOR_SAFE_SERVERKEY, m_cookie, m_client_nonce, server_nonce);
    if (expected != server_hash) {
        LogMessage(VLLog::Level::Info, "tor: ServerHash %s does not match expected ServerHash %s\n", HexStr(server_hash), HexStr(expected));
        return;
    }
    const std::vector<uint8_t> client_hash = SafeCookieHash(TOR_SAFE_CLIENTKEY, m_cookie, m_client_nonce, server_nonce);
    conn.Command("AUTHENTICATE " + HexStr(client_hash), std::bind_front(&TorController::auth_cb, this));
}

void TorController::auth_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code != 250) {
        LogMessage(VLLog::Level::Error, "tor: Authentication failed\n");
        return;
    }
    LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Authentication successful\n");
    if (gArgs.GetArg("-onion", "").empty()) {
        conn.Command("GETINFO net/listeners/socks", std::bind_front(&TorController::get_socks_cb, this));
    }
    if (m_private_key.empty()) m_private_key = NEW_ONION_KEY_REQUEST;
    conn.Command(strprintf("ADD_ONION %s Port=%i,%s", m_private_key, Params().GetDefaultPort(), m_target.ToStringAddrPort()),
                 std::bind_front(&TorController::add_onion_cb, this));
}

void TorController::get_socks_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    std::string socks_location;
    if (reply.code == 250) {
        static const std::string prefix = "net/listeners/socks=";
        for (const std::string& line : reply.lines) {
            if (line.compare(0, prefix.size(), prefix) != 0) continue;
            for (std::string piece : util::SplitString(line.substr(prefix.size()), ' ')) {
                if (piece.empty()) continue;
                if (piece.size() >= 2 && (piece.front() == '"' || piece.front() == '\'') && piece.back() == piece.front()) {
                    piece = piece.substr(1, piece.size() - 2);
                    if (piece.empty()) continue;
                }
                socks_location = piece;
                if (piece.compare(0, 10, "127.0.0.1:") == 0) break;
            }
        }
        if (!socks_location.empty()) {
            LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Get SOCKS port command yielded %s\n", socks_location);
        } else {
            LogMessage(VLLog::Level::Info, "tor: Get SOCKS port command returned nothing\n");
        }
    } else if (reply.code == 510) {
        LogMessage(VLLog::Level::Error, "tor: Get SOCKS port command failed with unrecognized command (You probably should upgrade Tor)\n");
    } else {
        LogMessage(VLLog::Level::Error, "tor: Get SOCKS port command failed; error code %d\n", reply.code);
    }

    CService resolved;
    if (!socks_location.empty()) resolved = LookupNumeric(socks_location, DEFAULT_TOR_SOCKS_PORT);
    if (!resolved.IsValid()) resolved = LookupNumeric("127.0.0.1", DEFAULT_TOR_SOCKS_PORT);
    LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Configuring onion proxy for %s\n", resolved.ToStringAddrPort());
    SetProxy(NET_ONION, Proxy{resolved, /*randomize_credentials=*/true});

    const std::vector<std::string> onlynets = gArgs.GetArgs("-onlynet");
    const bool onion_allowed = !gArgs.IsArgSet("-onlynet") ||
                               std::any_of(onlynets.begin(), onlynets.end(), [](const std::string& n) { return ParseNetwork(n) == NET_ONION; });
    if (onion_allowed) g_reachable_nets.Add(NET_ONION);
}

void TorController::add_onion_cb(TorControlConnection& conn, const TorControlReply& reply)
{
    if (reply.code == 250) {
        LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "ADD_ONION successful\n");
        for (const std::string& s : reply.lines) {
            const auto m = ParseTorReplyMapping(s);
            if (const auto i = m.find("ServiceID"); i != m.end()) m_service_id = i->second;
            if (const auto i = m.find("PrivateKey"); i != m.end()) m_private_key = i->second;
        }
        if (m_service_id.empty()) {
            LogMessage(VLLog::Level::Error, "tor: Error parsing ADD_ONION parameters:\n");
            for (const std::string& s : reply.lines) {
                // A private key never goes to the log.
                LogMessage(VLLog::Level::Info, "    %s\n", SanitizedReplyLine(s));
            }
            return;
        }
        m_service = LookupNumeric(std::string(m_service_id + ".onion"), Params().GetDefaultPort());
        LogMessage(VLLog::Level::Info, "Got tor service ID %s, advertising service %s\n", m_service_id, m_service.ToStringAddrPort());
        // The request for a new key is no key: stored, it would be sent as one from then on.
        if (m_private_key != NEW_ONION_KEY_REQUEST) {
            if (WriteBinaryFile(GetPrivateKeyFile(), m_private_key)) {
                LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Cached service private key to %s\n", fs::PathToString(GetPrivateKeyFile()));
            } else {
                LogMessage(VLLog::Level::Error, "tor: Error writing service private key to %s\n", fs::PathToString(GetPrivateKeyFile()));
            }
        }
        AddLocal(m_service, LOCAL_SCORE_MANUAL);
    } else if (reply.code == 510) {
        LogMessage(VLLog::Level::Error, "tor: Add onion failed with unrecognized command (You probably need to upgrade Tor)\n");
    } else {
        LogMessage(VLLog::Level::Error, "tor: Add onion failed; error code %d\n", reply.code);
    }
}

void TorController::ArmReconnect()
{
    if (m_reconnect_ev) {
        const timeval time = MillisToTimeval(int64_t(m_reconnect_delay * 1000.0));
        event_add(m_reconnect_ev, &time);
    }
    m_reconnect_delay = NextTorReconnectDelay(m_reconnect_delay);
}

void TorController::disconnected_cb(TorControlConnection& conn)
{
    if (m_service.IsValid()) RemoveLocal(m_service);
    m_service = CService();
    LogCategoryMessage(VLLog::TOR, VLLog::Level::Debug, "Not connected to Tor control port %s, trying to reconnect\n", m_tor_control_center);
    ArmReconnect();
}

void TorController::Reconnect()
{
    if (!m_conn.Connect(m_tor_control_center, std::bind_front(&TorController::connected_cb, this),
                        std::bind_front(&TorController::disconnected_cb, this))) {
        LogMessage(VLLog::Level::Error, "tor: Re-initiating connection to Tor control port %s failed\n", m_tor_control_center);
        // A failure at once (the name does not resolve now) keeps the chain of attempts going.
        ArmReconnect();
    }
}

void TorController::reconnect_cb(evutil_socket_t fd, short what, void* arg)
{
    static_cast<TorController*>(arg)->Reconnect();
}

namespace {
event_base* gBase{nullptr};
std::thread torControlThread;

void TorControlThread(CService onion_service_target)
{
    TorController ctrl(gBase, gArgs.GetArg("-torcontrol", DEFAULT_TOR_CONTROL), onion_service_target);
    event_base_dispatch(gBase);
}
} // namespace

void StartTorControl(CService onion_service_target)
{
    Assert(!gBase);
    evthread_use_pthreads();
    gBase = event_base_new();
    if (!gBase) {
        LogMessage(VLLog::Level::Error, "tor: Unable to create event_base\n");
        return;
    }
    torControlThread = std::thread(&util::TraceThread, "torcontrol", [onion_service_target] { TorControlThread(onion_service_target); });
}

void InterruptTorControl()
{
    if (gBase) {
        LogMessage(VLLog::Level::Info, "tor: Thread interrupt\n");
        event_base_once(gBase, -1, EV_TIMEOUT, [](evutil_socket_t, short, void*) { event_base_loopbreak(gBase); }, nullptr, nullptr);
    }
}

void StopTorControl()
{
    if (gBase) {
        torControlThread.join();
        event_base_free(gBase);
        gBase = nullptr;
    }
}

CService DefaultOnionServiceTarget(uint16_t port)
{
    in_addr onion_service_target;
    onion_service_target.s_addr = htonl(INADDR_LOOPBACK);
    return {onion_service_target, port};
}

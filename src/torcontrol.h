#ifndef VORLENT_TORCONTROL_H
#define VORLENT_TORCONTROL_H

// The node as a Tor onion service: a client of Tor's control port, run on a libevent loop
// in the "torcontrol" thread.

#include <netaddress.h>
#include <util/fs.h>

#include <event2/util.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct bufferevent;
struct event;
struct event_base;

constexpr uint16_t DEFAULT_TOR_SOCKS_PORT{9050};
constexpr uint16_t DEFAULT_TOR_CONTROL_PORT{9051};
extern const std::string DEFAULT_TOR_CONTROL;
static const bool DEFAULT_LISTEN_ONION{true};

/** Starts the "torcontrol" thread, which publishes an onion service forwarding to target. */
void StartTorControl(CService onion_service_target);
/** Asks the thread's loop to end; nothing when not started. */
void InterruptTorControl();
/** Joins the thread and frees its event base; nothing when not started. */
void StopTorControl();
/** 127.0.0.1 with the given port. */
CService DefaultOnionServiceTarget(uint16_t port);

/** One reply of the control port: the code of its last line and the text of every line
 *  after the code and separator. */
class TorControlReply
{
public:
    int code{0};
    std::vector<std::string> lines;

    void Clear()
    {
        code = 0;
        lines.clear();
    }
};

/**
 * Gathers the lines of control-port replies, one reply at a time. A reply stays open until a
 * line whose separator is a space, so a control port that never ends one would grow it
 * forever: past MAX_REPLY_LINES lines or MAX_REPLY_BYTES bytes of line text it is refused.
 * The node asks only for short replies (a few lines, the longest a cookie file's path) and
 * events take a line or a few, so both bounds are far above any real reply: the byte bound
 * is ten lines of the longest line the connection buffers. Together they keep a reply below
 * about 2 MB with the lines' own storage.
 */
class TorControlReplyReader
{
public:
    static constexpr size_t MAX_REPLY_LINES{10000};
    static constexpr size_t MAX_REPLY_BYTES{1000000};

    enum class Status {
        OPEN,      //!< the reply goes on, or the line was too short to count
        COMPLETE,  //!< Reply() holds the whole reply until Clear()
        TOO_LARGE, //!< the line would pass a bound: it was not taken
    };

    /** Takes one line, without its line end. */
    Status Add(std::string_view line);
    const TorControlReply& Reply() const { return m_reply; }
    void Clear()
    {
        m_reply.Clear();
        m_bytes = 0;
    }

private:
    TorControlReply m_reply;
    //! Bytes of text in m_reply.lines.
    size_t m_bytes{0};
};

/** The client side of one control-port connection on an event base. */
class TorControlConnection
{
public:
    using ConnectionCB = std::function<void(TorControlConnection&)>;
    using ReplyHandlerCB = std::function<void(TorControlConnection&, const TorControlReply&)>;

    /** Unfinished input beyond this closes the connection. */
    static constexpr size_t MAX_LINE_LENGTH{100000};

    explicit TorControlConnection(event_base* base);
    ~TorControlConnection();
    TorControlConnection(const TorControlConnection&) = delete;
    TorControlConnection& operator=(const TorControlConnection&) = delete;

    /** Starts connecting to host[:port] (port 9051 by default); the outcome comes through
     *  the callbacks. False when the attempt could not be started. */
    bool Connect(const std::string& tor_control_center, const ConnectionCB& connected, const ConnectionCB& disconnected);
    /** Frees the socket and drops the waiting handlers and any partial reply, uncalled. */
    void Close();
    /** Queues one command line and its reply handler. False when closed, or when the text
     *  holds a line break (which would send a second command). */
    bool Command(const std::string& cmd, const ReplyHandlerCB& reply_handler);

    static void readcb(bufferevent* bev, void* ctx);
    static void eventcb(bufferevent* bev, short what, void* ctx);

private:
    /** Logs that input passed the named bound, closes and tells the owner. */
    void Disconnect(const char* bound);

    ConnectionCB m_connected;
    ConnectionCB m_disconnected;
    event_base* m_base;
    bufferevent* m_bev{nullptr};
    TorControlReplyReader m_reader;
    std::deque<ReplyHandlerCB> m_reply_handlers;
    /** Counts closes, so that reading stops when a handler closed the connection. */
    uint64_t m_closes{0};
};

/** (type, rest) of a reply line, split at its first space. */
std::pair<std::string, std::string> SplitTorReplyLine(const std::string& s);
/** The KEY=VALUE items of a reply line (values may be quoted); empty when malformed. */
std::map<std::string, std::string> ParseTorReplyMapping(const std::string& s);
/** A control-protocol quoted string: text between double quotes, \ and " escaped. */
std::string TorQuotedString(std::string_view text);

/** HMAC-SHA256 keyed with key over cookie, client nonce and server nonce. */
std::vector<uint8_t> SafeCookieHash(std::string_view key, const std::vector<uint8_t>& cookie,
                                    const std::vector<uint8_t>& client_nonce, const std::vector<uint8_t>& server_nonce);

/** The reconnect wait that follows one of delay seconds. */
float NextTorReconnectDelay(float delay);
/** The longest wait between two reconnect attempts: after a long outage of tor the
 *  service is published again within minutes, not days. */
constexpr float MAX_TOR_RECONNECT_DELAY{600.0f};

/** Authenticates to the control port, sets the onion proxy and publishes the onion service,
 *  again after every reconnection. */
class TorController
{
public:
    TorController(event_base* base, const std::string& tor_control_center, const CService& target);
    ~TorController();
    TorController(const TorController&) = delete;
    TorController& operator=(const TorController&) = delete;

    /** Where the service's private key is kept. */
    fs::path GetPrivateKeyFile();
    /** Starts a new connection attempt. */
    void Reconnect();

    /** The wait that the next loss of the connection arms, in seconds. */
    float ReconnectDelay() const { return m_reconnect_delay; }
    /** The reconnect timer, or null when it could not be made. */
    event* ReconnectEvent() const { return m_reconnect_ev; }
    /** The onion address while it is advertised; invalid otherwise. */
    const CService& AdvertisedService() const { return m_service; }
    const std::string& ServiceId() const { return m_service_id; }

private:
    event_base* m_base;
    const std::string m_tor_control_center;
    TorControlConnection m_conn;
    std::string m_private_key;
    std::string m_service_id;
    event* m_reconnect_ev{nullptr};
    float m_reconnect_delay;
    CService m_service;
    const CService m_target;
    std::vector<uint8_t> m_cookie;
    std::vector<uint8_t> m_client_nonce;

    void ArmReconnect();

    void connected_cb(TorControlConnection& conn);
    void disconnected_cb(TorControlConnection& conn);
    void protocolinfo_cb(TorControlConnection& conn, const TorControlReply& reply);
    void authchallenge_cb(TorControlConnection& conn, const TorControlReply& reply);
    void auth_cb(TorControlConnection& conn, const TorControlReply& reply);
    void get_socks_cb(TorControlConnection& conn, const TorControlReply& reply);
    void add_onion_cb(TorControlConnection& conn, const TorControlReply& reply);

    static void reconnect_cb(evutil_socket_t fd, short what, void* arg);
};

#endif // VORLENT_TORCONTROL_H

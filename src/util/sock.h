#ifndef VORLENT_UTIL_SOCK_H
#define VORLENT_UTIL_SOCK_H

#include <span.h>
#include <util/threadinterrupt.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <sys/socket.h>

using SOCKET = unsigned int;
static constexpr SOCKET INVALID_SOCKET{~SOCKET{0}};
static constexpr int SOCKET_ERROR{-1};

/** The longest single readiness wait inside the blocking helpers, so that
 *  deadlines and interrupts are looked at at least this often. */
static constexpr auto MAX_WAIT_FOR_IO = std::chrono::seconds{1};

/** Owns one socket descriptor and closes it when it goes. Every system call
 *  goes through a virtual operation, so a derived class can stand in for a
 *  real socket; the composite operations use only those.
 *
 *  No lock: operations may run from several threads as the system allows, but
 *  closing, moving or destroying must not overlap any other use. */
class Sock
{
public:
    explicit Sock(SOCKET s) noexcept : m_socket{s} {}
    virtual ~Sock();
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
    Sock(Sock&& other) noexcept : m_socket{other.m_socket} { other.m_socket = INVALID_SOCKET; }
    /** Closes this object's descriptor, then takes the other's. */
    virtual Sock& operator=(Sock&& other);

    virtual ssize_t Send(const void* data, size_t len, int flags) const;
    virtual ssize_t Recv(void* buf, size_t len, int flags) const;
    virtual int Connect(const sockaddr* addr, socklen_t addr_len) const;
    virtual int Bind(const sockaddr* addr, socklen_t addr_len) const;
    virtual int Listen(int backlog) const;
    /** A new owned socket for an accepted connection (close-on-exec), or null. */
    virtual std::unique_ptr<Sock> Accept(sockaddr* addr, socklen_t* addr_len) const;
    virtual int GetSockOpt(int level, int opt_name, void* opt_val, socklen_t* opt_len) const;
    virtual int SetSockOpt(int level, int opt_name, const void* opt_val, socklen_t opt_len) const;
    virtual int GetSockName(sockaddr* name, socklen_t* name_len) const;
    virtual bool SetNonBlocking() const;
    /** Whether the poll-based waits can handle the descriptor: any valid one. */
    virtual bool IsSelectable() const;

    using Event = uint8_t;
    static constexpr Event RECV = 0b001; //!< readable
    static constexpr Event SEND = 0b010; //!< writable
    static constexpr Event ERR = 0b100;  //!< an exceptional condition

    struct Events {
        explicit Events(Event req) : requested{req} {}
        Event requested;
        Event occurred{0};
    };
    struct HashSharedPtrSock {
        size_t operator()(const std::shared_ptr<const Sock>& s) const
        {
            return s ? std::hash<SOCKET>{}(s->m_socket) : std::hash<SOCKET>{}(INVALID_SOCKET);
        }
    };
    struct EqualSharedPtrSock {
        bool operator()(const std::shared_ptr<const Sock>& lhs, const std::shared_ptr<const Sock>& rhs) const
        {
            if (lhs && rhs) return lhs->m_socket == rhs->m_socket;
            return !lhs && !rhs;
        }
    };
    using EventsPerSock = std::unordered_map<std::shared_ptr<const Sock>, Events, HashSharedPtrSock, EqualSharedPtrSock>;

    /** Wait for the requested events on this socket. False when the wait
     *  failed; a timeout succeeds with nothing occurred. */
    virtual bool Wait(std::chrono::milliseconds timeout, Event requested, Event* occurred = nullptr) const;
    /** Wait for any requested event of any socket in the map and fill in every
     *  entry's occurred events. False, with the map untouched, when a socket is
     *  not valid (closed or invalid descriptor) or the wait failed. */
    virtual bool WaitMany(std::chrono::milliseconds timeout, EventsPerSock& events_per_sock) const;

    /** Send all bytes, waiting as needed; throws std::runtime_error on a
     *  permanent error, at the deadline (node clock) or when interrupted. */
    virtual void SendComplete(Span<const unsigned char> data, std::chrono::milliseconds timeout,
                              CThreadInterrupt& interrupt) const;
    virtual void SendComplete(Span<const char> data, std::chrono::milliseconds timeout,
                              CThreadInterrupt& interrupt) const;

    /** The bytes before the first terminator, having consumed exactly those and
     *  the terminator; throws std::runtime_error on errors, a closed peer, the
     *  deadline, an interrupt or more than max_data bytes without terminator. */
    virtual std::string RecvUntilTerminator(uint8_t terminator, std::chrono::milliseconds timeout,
                                            CThreadInterrupt& interrupt, size_t max_data) const;

    /** Whether the peer is still connected, without consuming data; otherwise
     *  the reason in errmsg. */
    virtual bool IsConnected(std::string& errmsg) const;

    bool operator==(SOCKET s) const { return m_socket == s; }

protected:
    SOCKET m_socket;

private:
    void Close();
};

/** The text of a socket error number. */
std::string NetworkErrorString(int err);

#endif // VORLENT_UTIL_SOCK_H

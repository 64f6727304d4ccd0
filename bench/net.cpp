// Network address rows, each with the ratio to a plain reference timed in the same run.
#include <crypto/sha3.h>
#include <netaddress.h>
#include <netbase.h>
#include <netgroup.h>
#include <random.h>
#include <tinyformat.h>
#include <test/util/asmap_program.h>
#include <util/asmap.h>
#include <util/sock.h>
#include <util/strencodings.h>

#include "timing.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Number of texts, addresses or names a row handles in one pass: 100000, or 2000 in a smoke run.
const size_t NET_BENCH_ITEMS{BenchSize<size_t>(100000, 2000)};




// Even indexes hold dotted IPv4 and odd ones IPv6. The generator is deterministic, so the
// LookupNumeric and GetAddrInfoNumeric rows parse the same texts and their ratios can be compared.
std::vector<std::string> MixedNumericTexts()
{
    FastRandomContext rng{/*fDeterministic=*/true};
    std::vector<std::string> texts;
    texts.reserve(NET_BENCH_ITEMS);
    for (size_t i = 0; i < NET_BENCH_ITEMS; ++i) {
        std::vector<uint8_t> bytes(16);
        for (auto& b : bytes) b = uint8_t(rng.RandomBits(8));
        if (i % 2 == 0) {
            texts.push_back(strprintf("%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]));
        } else {
            // Only odd indexes get here, so this picks 3, 9, 15 and so on, every sixth text. Bytes
            // 4 to 9 are the 16-bit groups 2 to 4.
            if (i % 3 == 0) std::fill(bytes.begin() + 4, bytes.begin() + 10, 0); // some zero runs
            texts.push_back(IPv6ToString(bytes, 0));
        }
    }
    return texts;
}

void InetPtonAll(const std::vector<std::string>& texts)
{
    // Sixteen bytes, which is also room enough for the four that inet_pton writes for AF_INET.
    in6_addr buf;
    for (const std::string& t : texts) {
        // A colon occurs in every IPv6 text and in no dotted IPv4 one, so it is enough to choose
        // the family, which inet_pton can't detect itself.
        const int family = t.find(':') == std::string::npos ? AF_INET : AF_INET6;
        benchmark::DoNotOptimize(inet_pton(family, t.c_str(), &buf));
    }
}

void LookupHostAll(const std::vector<std::string>& texts)
{
    for (const std::string& t : texts) benchmark::DoNotOptimize(LookupHost(t, /*fAllowLookup=*/false));
}

void NumericGetAddrInfoAll(const std::vector<std::string>& texts)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Fixing the socket type and protocol keeps getaddrinfo from returning one entry per socket
    // type for the same address.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // With this flag getaddrinfo only parses numeric hosts and never asks a name service, which
    // keeps the row free of network delays.
    hints.ai_flags = AI_NUMERICHOST;
    for (const std::string& t : texts) {
        addrinfo* res = nullptr;
        if (getaddrinfo(t.c_str(), nullptr, &hints, &res) == 0) freeaddrinfo(res);
        benchmark::DoNotOptimize(res);
    }
}

void LookupNumeric(benchmark::State& state)
{
    // Numeric texts only, with lookups off: nothing here can reach DNS.
    const auto texts = MixedNumericTexts();
    for (auto _ : state) LookupHostAll(texts);
    state.SetItemsProcessed(int64_t(state.iterations()) * texts.size());
    // The reference runs outside the timed loop, over the same texts. A counter of 3 means
    // LookupHost took three times as long as bare inet_pton.
    const double ref = BestSeconds([&] { InetPtonAll(texts); });
    state.counters["x_inet_pton"] = BestSeconds([&] { LookupHostAll(texts); }) / ref;
}

void GetAddrInfoNumeric(benchmark::State& state)
{
    const auto texts = MixedNumericTexts();
    for (auto _ : state) NumericGetAddrInfoAll(texts);
    state.SetItemsProcessed(int64_t(state.iterations()) * texts.size());
    const double ref = BestSeconds([&] { InetPtonAll(texts); });
    state.counters["x_inet_pton"] = BestSeconds([&] { NumericGetAddrInfoAll(texts); }) / ref;
}

// Draws random addresses and discards the unsuitable ones until the list is full, so the loop may
// run more often than NET_BENCH_ITEMS. AddrToString relies on the filter: it aborts if the two
// printers disagree on a single address.
std::vector<CNetAddr> PlainIPv6Addresses()
{
    FastRandomContext rng{/*fDeterministic=*/true};
    std::vector<CNetAddr> addrs;
    addrs.reserve(NET_BENCH_ITEMS);
    while (addrs.size() < NET_BENCH_ITEMS) {
        in6_addr a6;
        auto* p = reinterpret_cast<uint8_t*>(&a6);
        for (int i = 0; i < 16; ++i) p[i] = uint8_t(rng.RandomBits(8));
        // Zero runs of assorted lengths and places, as real addresses have.
        const int start = int(rng.RandomRange(8));
        const int len = int(rng.RandomRange(5));
        // Zeroes whole 16-bit groups, two bytes each, and stops at the last one: start 6 with
        // length 4 clears groups 6 and 7. Length 0 leaves the address as drawn.
        for (int g = start; g < std::min(8, start + len); ++g) p[2 * g] = p[2 * g + 1] = 0;
        const CNetAddr addr{a6};
        // Outside ::/96 and ::ffff:0:0/96, whose texts the two printers form differently.
        if (!addr.IsIPv6() || std::all_of(p, p + 12, [](uint8_t b) { return b == 0; })) continue;
        if (std::all_of(p, p + 10, [](uint8_t b) { return b == 0; }) && p[10] == 0xFF && p[11] == 0xFF) continue;
        addrs.push_back(addr);
    }
    return addrs;
}

void ToStringAll(const std::vector<CNetAddr>& addrs)
{
    for (const CNetAddr& a : addrs) benchmark::DoNotOptimize(a.ToStringAddr());
}

void InetNtopAll(const std::vector<in6_addr>& raw)
{
    char buf[INET6_ADDRSTRLEN];
    for (const in6_addr& a : raw) {
        inet_ntop(AF_INET6, &a, buf, sizeof(buf));
        // Building a string charges the reference for the same kind of result that ToStringAddr
        // returns, not just for filling a buffer.
        benchmark::DoNotOptimize(std::string{buf});
    }
}

void AddrToString(benchmark::State& state)
{
    const auto addrs = PlainIPv6Addresses();
    std::vector<in6_addr> raw(addrs.size());
    for (size_t i = 0; i < addrs.size(); ++i) {
        // Before any timing, each address is copied to its raw form and printed both ways. A
        // mismatch aborts, so the ratio always compares two routes to identical text.
        if (!addrs[i].GetIn6Addr(&raw[i])) std::abort();
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &raw[i], buf, sizeof(buf));
        if (addrs[i].ToStringAddr() != buf) {
            std::fprintf(stderr, "texts differ: %s %s\n", addrs[i].ToStringAddr().c_str(), buf);
            std::abort();
        }
    }
    for (auto _ : state) ToStringAll(addrs);
    state.SetItemsProcessed(int64_t(state.iterations()) * addrs.size());
    const double ref = BestSeconds([&] { InetNtopAll(raw); });
    state.counters["x_inet_ntop"] = BestSeconds([&] { ToStringAll(addrs); }) / ref;
}

std::vector<std::string> OnionNames()
{
    FastRandomContext rng{/*fDeterministic=*/true};
    std::vector<std::string> names;
    names.reserve(NET_BENCH_ITEMS);
    for (size_t i = 0; i < NET_BENCH_ITEMS; ++i) {
        // 32 random bytes stand where the public key goes; no key pair is generated.
        std::vector<uint8_t> key(32);
        for (auto& b : key) b = uint8_t(rng.RandomBits(8));
        names.push_back(OnionToString(key));
    }
    return names;
}

void SetSpecialAll(const std::vector<std::string>& names)
{
    for (const std::string& n : names) {
        CNetAddr addr;
        // A rejected name would make the parser look fast by returning early, so it ends the run
        // instead.
        if (!addr.SetSpecial(n)) std::abort();
        benchmark::DoNotOptimize(addr);
    }
}

/** Decoding and the checksum hash alone: the work no onion parser can skip. */
void DecodeAndHashAll(const std::vector<std::string>& names)
{
    static constexpr std::string_view prefix{".onion checksum"};
    for (const std::string& n : names) {
        // Cuts the six characters of ".onion" before decoding. The names must come from OnionNames
        // or be just as well formed, because the result is used as at least 32 bytes.
        const auto decoded = DecodeBase32(std::string_view{n}.substr(0, n.size() - 6));
        unsigned char data[48];
        std::copy(prefix.begin(), prefix.end(), data);
        // The prefix is 15 characters long, so the key fills bytes 15 to 46 and the version byte
        // lands at 47, the last of the 48.
        std::copy_n(decoded->begin(), 32, data + 15);
        data[47] = 0x03;
        unsigned char digest[32];
        SHA3_256().Write(data).Finalize(digest);
        benchmark::DoNotOptimize(digest);
    }
}

void ParseOnion(benchmark::State& state)
{
    const auto names = OnionNames();
    for (auto _ : state) SetSpecialAll(names);
    state.SetItemsProcessed(int64_t(state.iterations()) * names.size());
    // The reference hashes but doesn't compare the checksum, so the ratio shows what SetSpecial
    // costs beyond decoding and hashing.
    const double ref = BestSeconds([&] { DecodeAndHashAll(names); });
    state.counters["x_decode_sha3"] = BestSeconds([&] { SetSpecialAll(names); }) / ref;
}

/** 10,000 IPv4 /20s and 10,000 IPv6 /32s (250 of each in a smoke run): equal lengths, so no
 *  prefix nests in another. */
std::vector<bool> GeneratedAsmap()
{
    FastRandomContext rng{/*fDeterministic=*/true};
    std::set<std::vector<bool>> seen;
    std::vector<test_util::AsmapPrefix> prefixes;
    while (prefixes.size() < BenchSize<size_t>(20000, 500)) {
        std::vector<bool> bits;
        if (prefixes.size() % 2 == 0) {
            // IPv4 is written in its mapped IPv6 form: 80 zero bits and 16 one bits, then the 20
            // bits of the /20, 116 bits in all. The leading 000 also keeps these apart from the
            // IPv6 prefixes, which start with 001.
            for (int i = 0; i < 80; ++i) bits.push_back(false);
            for (int i = 0; i < 16; ++i) bits.push_back(true);
            for (int i = 0; i < 20; ++i) bits.push_back(rng.RandomBool());
        } else {
            bits = {false, false, true}; // 2000::/3
            for (int i = 0; i < 29; ++i) bits.push_back(rng.RandomBool());
        }
        // A duplicate leaves the size unchanged, so the next try draws the same family again and
        // the two families stay equal in number.
        if (!seen.insert(bits).second) continue;
        prefixes.emplace_back(bits, 1 + uint32_t(rng.RandomRange(60000u)));
    }
    return test_util::ProgramFromPrefixes(std::move(prefixes)).bits;
}

std::vector<CNetAddr> PublicAddresses()
{
    FastRandomContext rng{/*fDeterministic=*/true};
    std::vector<CNetAddr> addrs;
    while (addrs.size() < NET_BENCH_ITEMS) {
        in6_addr a6;
        auto* p = reinterpret_cast<uint8_t*>(&a6);
        for (int i = 0; i < 16; ++i) p[i] = uint8_t(rng.RandomBits(8));
        // Even slots become IPv4-mapped addresses with four random bytes at the end. As the size
        // grows only on success, a rejected address is redrawn in the same family.
        if (addrs.size() % 2 == 0) {
            std::fill(p, p + 10, 0);
            p[10] = p[11] = 0xFF;
        } else {
            // Forces the top three bits to 001, the 2000::/3 range that GeneratedAsmap draws its
            // IPv6 prefixes from; 0xE7 becomes 0x27.
            p[0] = 0x20 | (p[0] & 0x1F);
        }
        const CNetAddr addr{a6};
        if (addr.GetNetClass() == NET_IPV4 || addr.GetNetClass() == NET_IPV6) addrs.push_back(addr);
    }
    return addrs;
}

std::vector<bool> AddressBitsOf(const CNetAddr& addr)
{
    const std::vector<uint8_t> bytes = addr.GetAddrBytes();
    std::vector<bool> bits(128);
    // Most significant bit first, the order in which the prefixes are written: bit 10 is byte 1
    // shifted right by 5. The loop needs all 16 bytes, for IPv4 addresses too.
    for (int i = 0; i < 128; ++i) bits[i] = (bytes[i / 8] >> (7 - i % 8)) & 1;
    return bits;
}

void GetGroupASMap(benchmark::State& state)
{
    const std::vector<bool> asmap = GeneratedAsmap();
    const NetGroupManager mgr{asmap};
    const auto addrs = PublicAddresses();
    std::vector<std::vector<bool>> prepared;
    prepared.reserve(addrs.size());
    // The bits are unpacked ahead of time so that the reference times Interpret alone; the ratio
    // then includes whatever GetGroup does around it.
    for (const CNetAddr& a : addrs) prepared.push_back(AddressBitsOf(a));
    const auto groups = [&] {
        for (const CNetAddr& a : addrs) benchmark::DoNotOptimize(mgr.GetGroup(a));
    };
    for (auto _ : state) groups();
    state.SetItemsProcessed(int64_t(state.iterations()) * addrs.size());
    const double ref = BestSeconds([&] {
        for (const auto& bits : prepared) benchmark::DoNotOptimize(Interpret(asmap, bits));
    });
    state.counters["x_interpret"] = BestSeconds(groups) / ref;
}

// The SOCKS5 handshake with credentials against a responder that answers at once, as a
// ratio to the same bytes exchanged by plain blocking send and recv in the same run.
const std::string SOCKS5_BENCH_DEST{"bench.example"};
const ProxyCredentials SOCKS5_BENCH_AUTH{"1234567", "1234567"};
// Handshakes per pass. Each pass also creates a socket pair and a thread, and this count spreads
// that cost.
const int SOCKS5_BENCH_HANDSHAKES{BenchSize(500, 10)};

bool ReadFull(int fd, uint8_t* buf, size_t n)
{
    while (n > 0) {
        // A stream socket may deliver fewer bytes than asked for, hence the loop. End of stream
        // counts as failure, just like an error.
        const ssize_t r = read(fd, buf, n);
        if (r <= 0) return false;
        buf += r;
        n -= size_t(r);
    }
    return true;
}

bool WriteFull(int fd, const std::vector<uint8_t>& data)
{
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // could end the whole benchmark.
        const ssize_t r = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += size_t(r);
    }
    return true;
}

/** Each turn: how many bytes the client sends, and the answer that follows at once. */
std::vector<std::pair<size_t, std::vector<uint8_t>>> Socks5Turns()
{
    // Greeting, credentials, then connect request. With 7-character credentials and a 13-character
    // destination the client sends 4, 17 and 20 bytes. The responder counts bytes without looking
    // at them, so these lengths must match exactly what Socks5 sends: too large a count leaves
    // both sides waiting, too small a one shifts every later turn.
    return {{4, {0x05, 0x02}},
            {3 + SOCKS5_BENCH_AUTH.username.size() + SOCKS5_BENCH_AUTH.password.size(), {0x01, 0x00}},
            {7 + SOCKS5_BENCH_DEST.size(), {0x05, 0x00, 0x00, 0x01, 127, 0, 0, 1, 0x20, 0x8D}}};
}

/** Serves `handshakes` handshakes on fd, then closes it. */
std::thread Responder(int fd, int handshakes)
{
    // Captures by value, because the thread goes on running after this function has returned.
    return std::thread([fd, handshakes] {
        const auto turns = Socks5Turns();
        uint8_t buf[512];
        for (int i = 0; i < handshakes; ++i) {
            for (const auto& [n, answer] : turns) {
                if (!ReadFull(fd, buf, n) || !WriteFull(fd, answer)) {
                    // Closing on failure lets the peer see the end of the stream instead of
                    // waiting for an answer.
                    close(fd);
                    return;
                }
            }
        }
        close(fd);
    });
}

void HandshakesWithSocks5()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    std::thread responder = Responder(fds[1], SOCKS5_BENCH_HANDSHAKES);
    {
        // The inner block destroys the Sock, and with it closes fds[0], before the join. If a
        // handshake stopped halfway, the responder would otherwise stay blocked in read and the
        // join would never return.
        Sock sock{static_cast<SOCKET>(fds[0])};
        sock.SetNonBlocking();
        for (int i = 0; i < SOCKS5_BENCH_HANDSHAKES; ++i) {
            benchmark::DoNotOptimize(Socks5(SOCKS5_BENCH_DEST, 8343, &SOCKS5_BENCH_AUTH, sock));
        }
    }
    responder.join();
}

/** The reference: the client's bytes of each turn sent and the answer read, blocking. */
void HandshakesPlain()
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    std::thread responder = Responder(fds[1], SOCKS5_BENCH_HANDSHAKES);
    const auto turns = Socks5Turns();
    uint8_t buf[512];
    for (int i = 0; i < SOCKS5_BENCH_HANDSHAKES; ++i) {
        for (const auto& [n, answer] : turns) {
            // Only the length matters to the responder, so filler bytes will do.
            const std::vector<uint8_t> request(n, 0x05);
            if (!WriteFull(fds[0], request) || !ReadFull(fds[0], buf, answer.size())) break;
        }
    }
    // Closed before the join for the same reason as in HandshakesWithSocks5: it releases a
    // responder still waiting for input.
    close(fds[0]);
    responder.join();
}

void Socks5Handshake(benchmark::State& state)
{
    for (auto _ : state) HandshakesWithSocks5();
    state.SetItemsProcessed(int64_t(state.iterations()) * SOCKS5_BENCH_HANDSHAKES);
    // Both sides include the socket pair, the thread and the same responder, so the ratio reflects
    // the client's side of the exchange.
    const double ref = BestSeconds(HandshakesPlain);
    state.counters["x_plain_exchange"] = BestSeconds(HandshakesWithSocks5) / ref;
}

} // namespace

// One iteration of each row covers its whole input set, hence milliseconds; the per-item rate
// comes from SetItemsProcessed.
BENCHMARK(LookupNumeric)->Name("Net/LookupNumeric")->Unit(benchmark::kMillisecond);
BENCHMARK(GetAddrInfoNumeric)->Name("Net/GetAddrInfoNumeric")->Unit(benchmark::kMillisecond);
BENCHMARK(AddrToString)->Name("Net/AddrToString")->Unit(benchmark::kMillisecond);
BENCHMARK(ParseOnion)->Name("Net/ParseOnion")->Unit(benchmark::kMillisecond);
BENCHMARK(GetGroupASMap)->Name("Net/GetGroupASMap")->Unit(benchmark::kMillisecond);
BENCHMARK(Socks5Handshake)->Name("Net/Socks5Handshake")->Unit(benchmark::kMillisecond);

// The two transports, each beside the cryptography it cannot avoid, timed in the same run:
// the ratio shows what the framing, buffering and locking add.
#include <chainparams.h>
#include <crypto/chacha20.h>
#include <crypto/chacha20poly1305.h>
#include <crypto/common.h>
#include <hash.h>
#include <key.h>
#include <net.h>
#include <random.h>
#include <span.h>
#include <streams.h>
#include <test/net/transport_test_util.h>
#include <vip324.h>

#include "timing.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

constexpr size_t TRANSPORT_BENCH_MESSAGES = 256;
constexpr size_t TRANSPORT_BENCH_PAYLOAD = 4096;
constexpr size_t TRANSPORT_BENCH_VIEW = 64 * 1024;
/** Handshakes per timed run; several, so that one run is long enough to time well. */
constexpr int TRANSPORT_BENCH_HANDSHAKES = 16;

/** One fixed key per side, so that every handshake does the same work. */
CKey TransportBenchKey(unsigned char fill)
{
    std::array<unsigned char, 32> secret;
    secret.fill(fill);
    CKey key;
    key.Set(secret.begin(), secret.end(), true);
    return key;
}

const std::array<std::byte, 32> TRANSPORT_BENCH_ENTROPY{std::byte{0x42}, std::byte{0x17}};

/** The main chain's parameters, once. The signing context is each row's own: a context
 *  kept for the process would clash with the other rows that make theirs. */
void TransportBenchSetup()
{
    static const bool selected = [] {
        SelectParams(ChainType::MAIN);
        return true;
    }();
    (void)selected;
}

/** Sends the messages, marks every byte sent, feeds the stream to the receiver in 64 KiB
 *  views and takes each message, as the socket loop and the message handler do. */
void TransportBenchCarry(Transport& sender, Transport& receiver, const std::vector<unsigned char>& payload,
                   std::vector<uint8_t>& stream)
{
    stream.clear();
    for (size_t i = 0; i < TRANSPORT_BENCH_MESSAGES; ++i) {
        CSerializedNetMsg msg;
        msg.m_type = NetMsgType::TX; // a short id in v2
        msg.m_data = payload;
        if (!sender.SetMessageToSend(msg)) return;
        while (true) {
            const auto sendable = sender.GetBytesToSend(i + 1 < TRANSPORT_BENCH_MESSAGES);
            if (sendable.bytes.empty()) break;
            stream.insert(stream.end(), sendable.bytes.begin(), sendable.bytes.end());
            sender.MarkBytesSent(sendable.bytes.size());
        }
    }
    Span<const uint8_t> rest{stream};
    while (!rest.empty()) {
        Span<const uint8_t> view = rest.first(std::min(rest.size(), TRANSPORT_BENCH_VIEW));
        rest = rest.subspan(view.size());
        while (!view.empty()) {
            if (!receiver.ReceivedBytes(view)) return;
            if (receiver.ReceivedMessageComplete()) {
                bool reject{false};
                benchmark::DoNotOptimize(receiver.GetReceivedMessage(std::chrono::microseconds{0}, reject));
            }
        }
    }
}

/** Both transports through their handshakes, with fixed keys and garbage. */
struct TransportBenchV2Pair {
    TransportBenchV2Pair()
        : init{1, true, TransportBenchKey(0x11), TRANSPORT_BENCH_ENTROPY, std::vector<uint8_t>(32, 0xaa)},
          resp{2, false, TransportBenchKey(0x22), TRANSPORT_BENCH_ENTROPY, std::vector<uint8_t>(32, 0xbb)}
    {
        for (int flight = 0; flight < 2; ++flight) {
            transport_test::Feed(resp, transport_test::Drain(init));
            transport_test::Feed(init, transport_test::Drain(resp));
        }
    }
    bool Established() const
    {
        return init.GetInfo().transport_type == TransportProtocolType::V2 &&
               resp.GetInfo().transport_type == TransportProtocolType::V2;
    }
    V2Transport init, resp;
};

void V2TransportBench(benchmark::State& state)
{
    TransportBenchSetup();
    ECC_Context ecc;
    const std::vector<unsigned char> payload(TRANSPORT_BENCH_PAYLOAD, 0x5a);
    TransportBenchV2Pair pair;
    if (!pair.Established()) {
        state.SkipWithError("v2 handshake failed");
        return;
    }
    std::vector<uint8_t> stream;
    stream.reserve(TRANSPORT_BENCH_MESSAGES * (TRANSPORT_BENCH_PAYLOAD + 64));
    const auto carry = [&] { TransportBenchCarry(pair.init, pair.resp, payload, stream); };
    for (auto _ : state) carry();
    state.SetBytesProcessed(int64_t(state.iterations()) * TRANSPORT_BENCH_MESSAGES * TRANSPORT_BENCH_PAYLOAD);

    // The bare AEAD on the same 4,097-byte contents (short id and payload), each way.
    const std::array<std::byte, 32> key{std::byte{7}};
    FSChaCha20Poly1305 enc{key, VIP324Cipher::REKEY_INTERVAL}, dec{key, VIP324Cipher::REKEY_INTERVAL};
    std::vector<std::byte> contents(1 + TRANSPORT_BENCH_PAYLOAD, std::byte{0x5a});
    std::vector<std::byte> cipher(contents.size() + FSChaCha20Poly1305::EXPANSION), plain(contents.size());
    const auto bare = [&] {
        for (size_t i = 0; i < TRANSPORT_BENCH_MESSAGES; ++i) {
            enc.Encrypt(Span<const std::byte>{contents}.first(1), Span<const std::byte>{contents}.subspan(1), {}, cipher);
            benchmark::DoNotOptimize(dec.Decrypt(cipher, {}, Span<std::byte>{plain}.first(1), Span<std::byte>{plain}.subspan(1)));
        }
    };
    // The floor of the framing itself: the same stream carried by bare code doing only the
    // steps each packet must take, without the transports' states, locks and calls. The sender
    // builds the contents (short id, payload), sizes a packet buffer, encrypts the length and the
    // contents into it and releases it once sent; the receiver appends the bytes to its buffer,
    // decrypts the length, sizes a decode buffer and decrypts into it, feeds the tag's end to
    // the event hasher, copies the payload into the message and releases both buffers. The
    // message's payload as the caller hands it over and the stream are as in the carry. On core
    // 7 at load 30, six repetitions gave the floor 1.34-1.36-1.40 times the bare AEAD (the
    // carry's copies alone 1.03-1.04), the transport 0.99-1.01-1.01 times the floor and
    // 1.35-1.37-1.41 times the bare AEAD.
    FSChaCha20 send_len{key, VIP324Cipher::REKEY_INTERVAL}, recv_len{key, VIP324Cipher::REKEY_INTERVAL};
    FSChaCha20Poly1305 send_packet{key, VIP324Cipher::REKEY_INTERVAL}, recv_packet{key, VIP324Cipher::REKEY_INTERVAL};
    const auto framing = [&] {
        stream.clear();
        for (size_t i = 0; i < TRANSPORT_BENCH_MESSAGES; ++i) {
            std::vector<unsigned char> data{payload};
            std::vector<uint8_t> contents;
            contents.reserve(1 + data.size());
            contents.push_back(21);
            contents.insert(contents.end(), data.begin(), data.end());
            std::vector<uint8_t>{}.swap(data);
            std::vector<uint8_t> packet(contents.size() + VIP324Cipher::EXPANSION);
            const std::byte len[VIP324Cipher::LENGTH_LEN]{std::byte(contents.size() & 0xff), std::byte((contents.size() >> 8) & 0xff), std::byte(contents.size() >> 16)};
            send_len.Crypt(len, MakeWritableByteSpan(packet).first(VIP324Cipher::LENGTH_LEN));
            const std::byte header[VIP324Cipher::HEADER_LEN]{};
            send_packet.Encrypt(header, MakeByteSpan(contents), {}, MakeWritableByteSpan(packet).subspan(VIP324Cipher::LENGTH_LEN));
            stream.insert(stream.end(), packet.begin(), packet.end());
        }
        Span<const uint8_t> rest{stream};
        while (!rest.empty()) {
            std::vector<uint8_t> buffer;
            buffer.reserve(VIP324Cipher::LENGTH_LEN);
            buffer.insert(buffer.end(), rest.begin(), rest.begin() + VIP324Cipher::LENGTH_LEN);
            std::byte len[VIP324Cipher::LENGTH_LEN];
            recv_len.Crypt(MakeByteSpan(buffer), len);
            const size_t contents_len{size_t(len[0]) | size_t(len[1]) << 8 | size_t(len[2]) << 16};
            const size_t packet_len{contents_len + VIP324Cipher::EXPANSION};
            buffer.reserve(packet_len);
            buffer.insert(buffer.end(), rest.begin() + VIP324Cipher::LENGTH_LEN, rest.begin() + packet_len);
            rest = rest.subspan(packet_len);
            std::vector<uint8_t> decoded(contents_len);
            std::byte header[VIP324Cipher::HEADER_LEN];
            if (!recv_packet.Decrypt(MakeByteSpan(buffer).subspan(VIP324Cipher::LENGTH_LEN), {}, header, MakeWritableByteSpan(decoded))) std::abort();
            RandAddEvent(ReadLE32(buffer.data() + packet_len - 4));
            std::vector<uint8_t>{}.swap(buffer);
            DataStream message{Span<const uint8_t>{decoded}.subspan(1)};
            std::vector<uint8_t>{}.swap(decoded);
            benchmark::DoNotOptimize(message);
        }
    };
    // The bare AEAD with only the carry's own copies: the payload into each message and the
    // packets into the stream. What the framing adds lies between this and the floor above.
    const auto bare_with_copies = [&] {
        stream.clear();
        for (size_t i = 0; i < TRANSPORT_BENCH_MESSAGES; ++i) {
            std::vector<unsigned char> data{payload};
            benchmark::DoNotOptimize(data.data());
            enc.Encrypt(Span<const std::byte>{contents}.first(1), Span<const std::byte>{contents}.subspan(1), {}, cipher);
            stream.insert(stream.end(), UCharCast(cipher.data()), UCharCast(cipher.data()) + cipher.size());
            benchmark::DoNotOptimize(dec.Decrypt(cipher, {}, Span<std::byte>{plain}.first(1), Span<std::byte>{plain}.subspan(1)));
        }
    };
    std::vector<double> over_bare, over_framing, framing_over_bare, copies_over_bare;
    for (int round = 0; round < BenchSize(9, 1); ++round) {
        const double c{BestThreadSeconds(carry)};
        const double b{BestThreadSeconds(bare)};
        const double f{BestThreadSeconds(framing)};
        const double k{BestThreadSeconds(bare_with_copies)};
        over_bare.push_back(c / b);
        over_framing.push_back(c / f);
        framing_over_bare.push_back(f / b);
        copies_over_bare.push_back(k / b);
    }
    state.counters["x_bare_aead"] = MedianRatio(std::move(over_bare));
    state.counters["x_framing_floor"] = MedianRatio(std::move(over_framing));
    state.counters["framing_floor_x_bare_aead"] = MedianRatio(std::move(framing_over_bare));
    state.counters["carry_copies_x_bare_aead"] = MedianRatio(std::move(copies_over_bare));
}

void V1TransportBench(benchmark::State& state)
{
    TransportBenchSetup();
    ECC_Context ecc;
    const std::vector<unsigned char> payload(TRANSPORT_BENCH_PAYLOAD, 0x5a);
    V1Transport sender{1}, receiver{2};
    std::vector<uint8_t> stream;
    stream.reserve(TRANSPORT_BENCH_MESSAGES * (TRANSPORT_BENCH_PAYLOAD + 24));
    const auto carry = [&] { TransportBenchCarry(sender, receiver, payload, stream); };
    for (auto _ : state) carry();
    state.SetBytesProcessed(int64_t(state.iterations()) * TRANSPORT_BENCH_MESSAGES * TRANSPORT_BENCH_PAYLOAD);

    // The checksum each side must compute: a double SHA-256 of the payload, twice.
    const auto bare = [&] {
        for (size_t i = 0; i < TRANSPORT_BENCH_MESSAGES; ++i) {
            benchmark::DoNotOptimize(Hash(payload));
            benchmark::DoNotOptimize(Hash(payload));
        }
    };
    state.counters["x_two_hashes"] = BestSeconds(carry) / BestSeconds(bare);
}

void V2HandshakeBench(benchmark::State& state)
{
    TransportBenchSetup();
    ECC_Context ecc;
    const auto handshake = [] {
        for (int i = 0; i < TRANSPORT_BENCH_HANDSHAKES; ++i) {
            TransportBenchV2Pair pair;
            benchmark::DoNotOptimize(pair.Established());
        }
    };
    for (auto _ : state) handshake();
    state.SetItemsProcessed(int64_t(state.iterations()) * TRANSPORT_BENCH_HANDSHAKES);
    {
        TransportBenchV2Pair pair;
        if (!pair.Established()) state.SkipWithError("v2 handshake failed");
    }

    // What no handshake can skip: each side encodes its key and derives the shared secret.
    const CKey init_key = TransportBenchKey(0x11), resp_key = TransportBenchKey(0x22);
    const auto bare = [&] {
        for (int i = 0; i < TRANSPORT_BENCH_HANDSHAKES; ++i) {
            const EllSwiftPubKey init_pub = init_key.EllSwiftCreate(TRANSPORT_BENCH_ENTROPY);
            const EllSwiftPubKey resp_pub = resp_key.EllSwiftCreate(TRANSPORT_BENCH_ENTROPY);
            benchmark::DoNotOptimize(init_key.ComputeVIP324ECDHSecret(resp_pub, init_pub, true));
            benchmark::DoNotOptimize(resp_key.ComputeVIP324ECDHSecret(init_pub, resp_pub, false));
        }
    };
    state.counters["x_ellswift_ecdh"] = BestSeconds(handshake) / BestSeconds(bare);
}

} // namespace

BENCHMARK(V2TransportBench)->Name("Net/V2Transport")->Unit(benchmark::kMillisecond);
BENCHMARK(V1TransportBench)->Name("Net/V1Transport")->Unit(benchmark::kMillisecond);
BENCHMARK(V2HandshakeBench)->Name("Net/V2Handshake")->Unit(benchmark::kMicrosecond);

// A snapshot file's header as a hostile hand may write it, read by a node of the chain the
// input's first byte picks. The reader fails with a stream error or reads all 51 bytes,
// which then write back unchanged.
#include <test/fuzz/fuzz.h>

#include <chainparams.h>
#include <node/utxo_snapshot.h>
#include <streams.h>

#include <cassert>
#include <ios>
#include <memory>
#include <vector>

FUZZ_TARGET(utxo_snapshot)
{
    if (buffer.empty()) return;
    static const std::vector<std::unique_ptr<const CChainParams>> chains = [] {
        std::vector<std::unique_ptr<const CChainParams>> out;
        out.push_back(CChainParams::Main());
        out.push_back(CChainParams::TestNet());
        out.push_back(CChainParams::RegTest({}));
        out.push_back(CChainParams::SigNet({.challenge = std::vector<uint8_t>{0x51}}));
        return out;
    }();
    const CChainParams& params{*chains[buffer[0] % chains.size()]};
    const Span<const uint8_t> file{buffer.subspan(1)};
    DataStream in{MakeByteSpan(file)};
    node::SnapshotMetadata metadata{params.MessageStart()};
    try {
        in >> metadata;
    } catch (const std::ios_base::failure&) {
        return;
    }
    assert(in.size() == file.size() - node::SNAPSHOT_HEADER_SIZE);
    DataStream out{};
    out << metadata;
    assert(out.size() == node::SNAPSHOT_HEADER_SIZE);
    assert(std::equal(out.begin(), out.end(), MakeByteSpan(file).begin()));
}

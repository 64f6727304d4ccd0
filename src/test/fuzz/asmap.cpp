// AS maps from the file a user names: the loader takes a program only when the check
// passes, and a checked program answers every address without reading outside itself.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>
#include <test/fuzz/util.h>

#include <netaddress.h>
#include <netgroup.h>
#include <util/asmap.h>
#include <util/fs.h>

FUZZ_TARGET(asmap)
{
    FuzzSplitter in{buffer};
    const std::vector<uint8_t> address = in.Bytes(16);
    const bool from_file = in.Bool();
    const std::vector<uint8_t> program = in.RemainingBytes();
    std::vector<bool> bits;
    for (uint8_t byte : program) {
        for (int i = 0; i < 8; ++i) bits.push_back((byte >> i) & 1);
    }
    const bool sane = SanityCheckASMap(bits, 128);
    if (from_file) {
        const std::vector<bool> loaded = DecodeAsmap(fs::PathFromString(fuzz::ScratchFile("asmap", program).string()));
        assert(loaded == (sane ? bits : std::vector<bool>{}));
    }
    if (!sane) return;

    std::vector<bool> ip;
    for (size_t i = 0; i < 128; ++i) ip.push_back(i / 8 < address.size() && ((address[i / 8] >> (7 - i % 8)) & 1));
    (void)Interpret(bits, ip);

    const NetGroupManager groups{bits};
    std::vector<uint8_t> v6(16, 0);
    std::copy(address.begin(), address.end(), v6.begin());
    CNetAddr addr;
    addr.SetLegacyIPv6(v6);
    (void)groups.GetMappedAS(addr);
    assert(!groups.GetGroup(addr).empty());
}

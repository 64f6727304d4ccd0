// Message headers and inventory entries from peers: they read and write back unchanged,
// the command is at most twelve characters, and naming an entry never fails other than
// by the out-of-range error for an unknown type.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <protocol.h>

#include <stdexcept>

FUZZ_TARGET(protocol)
{
    size_t used = 0;
    if (const auto header = fuzz::ReadFront<CMessageHeader>(buffer, used, [](DataStream& r) { CMessageHeader h; r >> h; return h; })) {
        assert(used == CMessageHeader::HEADER_SIZE && fuzz::Serialized(*header) == std::vector<uint8_t>(buffer.begin(), buffer.begin() + used));
        const std::string command = header->GetCommand();
        assert(command.size() <= CMessageHeader::COMMAND_SIZE);
        if (header->IsCommandValid()) {
            // Twelve zero bytes are a valid (empty) command too.
            for (char c : command) assert(c >= ' ' && c <= '~');
        }
    }
    if (const auto inv = fuzz::ReadFront<CInv>(buffer, used, [](DataStream& r) { CInv i; r >> i; return i; })) {
        assert(used == 36);
        try {
            assert(!inv->GetCommand().empty());
        } catch (const std::out_of_range&) {
        }
        (void)inv->ToString();
    }
    if (buffer.size() >= 8) {
        uint64_t flags;
        std::memcpy(&flags, buffer.data(), 8);
        (void)serviceFlagsToStr(flags);
    }
}

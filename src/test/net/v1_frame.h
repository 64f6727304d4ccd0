#ifndef VORLENT_TEST_NET_V1_FRAME_H
#define VORLENT_TEST_NET_V1_FRAME_H

// v1 frames built from the header layout alone, as a peer on the wire would send them.

#include <chainparams.h>
#include <hash.h>
#include <protocol.h>
#include <span.h>
#include <uint256.h>

#include <cstdint>
#include <string>

namespace net_test {

/** Magic, type padded to 12 bytes, little-endian size, checksum, payload. */
inline std::string V1Frame(const std::string& type, const std::string& payload)
{
    std::string frame;
    const auto& magic = Params().MessageStart();
    frame.append(reinterpret_cast<const char*>(magic.data()), magic.size());
    std::string command = type;
    command.resize(CMessageHeader::COMMAND_SIZE, '\0');
    frame += command;
    const uint32_t size = static_cast<uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
    uint256 hash;
    CHash256().Write(MakeUCharSpan(payload)).Finalize(hash);
    frame.append(reinterpret_cast<const char*>(hash.begin()), 4);
    frame += payload;
    return frame;
}

} // namespace net_test

#endif // VORLENT_TEST_NET_V1_FRAME_H

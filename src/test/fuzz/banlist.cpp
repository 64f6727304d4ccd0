// The ban list file (JSON): any text either fails with an exception the loader catches or
// reads to a map that writes back and reads again to the same map.
#include <test/fuzz/fuzz.h>

#include <net_types.h>
#include <netaddress.h>
#include <univalue/univalue.h>

#include <stdexcept>
#include <string>

FUZZ_TARGET(banlist)
{
    UniValue json;
    if (!json.read(std::string{buffer.begin(), buffer.end()})) return;
    banmap_t bans;
    try {
        BanMapFromJson(json, bans);
    } catch (const std::runtime_error&) {
        // Wrong member types; the ban manager then starts with an empty list.
        return;
    }
    const UniValue written = BanMapToJson(bans);
    banmap_t again;
    BanMapFromJson(written, again);
    assert(again.size() == bans.size());
    assert(BanMapToJson(again).write() == written.write());
}

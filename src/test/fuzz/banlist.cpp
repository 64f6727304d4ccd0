// The ban list file (JSON): any text either fails with an exception the loader catches (a list
// that is no array) or reads to a map that writes back and reads again to the same map, with
// every entry of the array either loaded or counted as dropped.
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
    size_t dropped{0};
    try {
        dropped = BanMapFromJson(json, bans);
    } catch (const std::runtime_error&) {
        // Not an array; the ban manager then starts with an empty list.
        assert(!json.isArray());
        return;
    }
    assert(bans.size() + dropped <= json.size());
    const UniValue written = BanMapToJson(bans);
    banmap_t again;
    assert(BanMapFromJson(written, again) == 0);
    assert(again.size() == bans.size());
    assert(BanMapToJson(again).write() == written.write());
}

// The body of peers.dat: any bytes either fail to read with a stream error (the start then
// reports a corrupt file) or give a manager that passes its consistency check, serves
// queries, and writes a body that reads back to a manager writing the same bytes.
#include <test/fuzz/fuzz.h>

#include <addrman.h>
#include <netgroup.h>
#include <streams.h>

#include <vector>

FUZZ_TARGET(addrman)
{
    const NetGroupManager netgroup{{}};
    DataStream in{buffer};
    AddrMan addrman{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/1};
    try {
        in >> addrman;
    } catch (const std::ios_base::failure&) {
        return;
    }
    (void)addrman.Select();
    (void)addrman.Select(/*new_only=*/true);
    (void)addrman.GetAddr(/*max_addresses=*/0, /*max_pct=*/0, /*network=*/std::nullopt);
    (void)addrman.GetEntries(/*from_tried=*/true);

    DataStream written;
    written << addrman;
    AddrMan again{netgroup, /*deterministic=*/true, /*consistency_check_ratio=*/1};
    DataStream copy{written};
    copy >> again;
    assert(copy.empty());
    assert(again.Size() == addrman.Size());
    DataStream rewritten;
    rewritten << again;
    assert(rewritten.str() == written.str());
}

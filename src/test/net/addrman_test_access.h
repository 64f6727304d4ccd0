#ifndef VORLENT_TEST_NET_ADDRMAN_TEST_ACCESS_H
#define VORLENT_TEST_NET_ADDRMAN_TEST_ACCESS_H

// Reaches into the address manager's tables: to break an invariant on purpose, or to read
// what a connection attempt recorded.

#include <addrman.h>
#include <addrman_impl.h>

#include <optional>
#include <utility>

struct AddrManTestAccess {
    static AddrManImpl& Impl(AddrMan& a) { return *a.m_impl; }
    static void PutInTried(AddrMan& a, int bucket, int pos, int slot) { Impl(a).vvTried[bucket][pos] = slot; }
    static void SetAttempts(AddrMan& a, const CService& s, int n) { Impl(a).Find(s)->nAttemptCount = n; }
    static int Attempts(AddrMan& a, const CService& s) { return Impl(a).Find(s)->nAttemptCount; }
    static int32_t CheckRatio(AddrMan& a) { return Impl(a).nCheckRatio; }
    static NodeSeconds LastTry(AddrMan& a, const CService& s) { return Impl(a).Find(s)->nLastTry; }
    /** A copy of the entry, or nothing when the address is not known. */
    static std::optional<AddrInfo> Info(AddrMan& a, const CService& s)
    {
        const AddrInfo* info = Impl(a).Find(s);
        return info ? std::optional<AddrInfo>{*info} : std::nullopt;
    }
    static CNetAddr Source(AddrMan& a, const CService& s) { return Impl(a).Find(s)->addrSource; }
    static NodeSeconds LastSuccess(AddrMan& a, const CService& s) { return Impl(a).Find(s)->nLastSuccess; }
    /** The tried-table bucket and position the address would take. */
    static std::pair<int, int> TriedSlot(AddrMan& a, const CAddress& addr)
    {
        AddrInfo info{addr, CNetAddr{}};
        const int bucket = info.GetTriedBucket(Impl(a).nBucketKey, Impl(a).m_netgroup_manager);
        return {bucket, info.GetBucketPosition(Impl(a).nBucketKey, false, bucket)};
    }
};

#endif // VORLENT_TEST_NET_ADDRMAN_TEST_ACCESS_H

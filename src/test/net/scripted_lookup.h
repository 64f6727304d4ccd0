#ifndef VORLENT_TEST_NET_SCRIPTED_LOOKUP_H
#define VORLENT_TEST_NET_SCRIPTED_LOOKUP_H

// The lookup function of every network test: names come from a table the test sets, numeric
// texts go to the real resolver with lookups off, and nothing ever reaches DNS. The test
// binary's main installs it in g_dns_lookup before any test runs.

#include <netaddress.h>
#include <netbase.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace net_test {

class ScriptedLookup
{
public:
    std::vector<CNetAddr> Resolve(const std::string& name, bool allow_lookup)
    {
        ++m_calls;
        if (allow_lookup) {
            // With lookups off a name stays unresolved, as with the real resolver.
            std::lock_guard<std::mutex> lock(m_mutex);
            if (const auto it = m_table.find(name); it != m_table.end()) return it->second;
        }
        std::vector<CNetAddr> numeric = WrappedGetAddrInfo(name, /*allow_lookup=*/false);
        if (numeric.empty() && allow_lookup) {
            ADD_FAILURE() << "a test asked DNS for the unscripted name '" << name << "'";
        }
        return numeric;
    }

    void SetTable(std::map<std::string, std::vector<CNetAddr>> table)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_table = std::move(table);
    }
    unsigned Calls() const { return m_calls.load(); }
    void ResetCalls() { m_calls = 0; }

private:
    std::mutex m_mutex;
    std::map<std::string, std::vector<CNetAddr>> m_table;
    std::atomic<unsigned> m_calls{0};
};

inline ScriptedLookup& TheScriptedLookup()
{
    static ScriptedLookup lookup;
    return lookup;
}

/** The lookup function main installs; also what a test passes where it wants the script. */
inline std::vector<CNetAddr> ScriptedDnsLookup(const std::string& name, bool allow_lookup)
{
    return TheScriptedLookup().Resolve(name, allow_lookup);
}

inline void InstallScriptedLookup() { g_dns_lookup = ScriptedDnsLookup; }

/** Sets a table for one test; restores g_dns_lookup, g_reachable_nets and an empty table after. */
class LookupScriptGuard
{
public:
    explicit LookupScriptGuard(std::map<std::string, std::vector<CNetAddr>> table = {})
        : m_saved_lookup{g_dns_lookup}
    {
        for (int n = 0; n < NET_MAX; ++n) {
            if (g_reachable_nets.Contains(static_cast<Network>(n))) m_saved_reachable.push_back(static_cast<Network>(n));
        }
        TheScriptedLookup().SetTable(std::move(table));
        TheScriptedLookup().ResetCalls();
    }
    ~LookupScriptGuard()
    {
        TheScriptedLookup().SetTable({});
        g_dns_lookup = m_saved_lookup;
        g_reachable_nets.RemoveAll();
        for (Network net : m_saved_reachable) g_reachable_nets.Add(net);
    }
    LookupScriptGuard(const LookupScriptGuard&) = delete;
    LookupScriptGuard& operator=(const LookupScriptGuard&) = delete;

    unsigned Calls() const { return TheScriptedLookup().Calls(); }

private:
    DNSLookupFn m_saved_lookup;
    std::vector<Network> m_saved_reachable;
};

} // namespace net_test

#endif // VORLENT_TEST_NET_SCRIPTED_LOOKUP_H

#ifndef VORLENT_SCRIPT_KEYORIGIN_H
#define VORLENT_SCRIPT_KEYORIGIN_H

#include <cstdint>
#include <cstring>
#include <vector>

/** Where a key was derived from: the fingerprint of the root key and the child indexes to it. */
struct KeyOriginInfo {
    unsigned char fingerprint[4] = {0, 0, 0, 0};
    std::vector<uint32_t> path;

    friend bool operator==(const KeyOriginInfo& a, const KeyOriginInfo& b)
    {
        return std::memcmp(a.fingerprint, b.fingerprint, sizeof(a.fingerprint)) == 0 && a.path == b.path;
    }

    /** Fingerprint bytes first, then the shorter path, then the steps as numbers: the order
     *  of records keyed by origin. */
    friend bool operator<(const KeyOriginInfo& a, const KeyOriginInfo& b)
    {
        if (int c = std::memcmp(a.fingerprint, b.fingerprint, sizeof(a.fingerprint)); c != 0) return c < 0;
        if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
        return a.path < b.path;
    }

    void clear()
    {
        std::memset(fingerprint, 0, sizeof(fingerprint));
        path.clear();
    }
};

#endif // VORLENT_SCRIPT_KEYORIGIN_H

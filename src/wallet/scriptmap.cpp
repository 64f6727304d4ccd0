#include <wallet/scriptmap.h>

#include <util/hasher.h>

namespace wallet {
size_t ScriptMapHash(const CScript& script)
{
    static const SaltedSipHasher hasher;
    const size_t hash{hasher(script)};
    return hash == 0 ? 1 : hash;
}
} // namespace wallet

#ifndef VORLENT_KERNEL_REORG_FILTER_H
#define VORLENT_KERNEL_REORG_FILTER_H

class Chainstate;
class CTxMemPoolEntry;

/**
 * Judges a pool entry for the block after the active tip once a reorganisation is over:
 * true means the entry (with its descendants) must leave the pool. An entry it keeps has
 * its stale lock points replaced, so every survivor's lock points fit the active chain.
 * Needs cs_main and the pool's lock.
 */
class ReorgRemovalFilter
{
public:
    explicit ReorgRemovalFilter(Chainstate& chainstate) : m_chainstate{chainstate} {}
    bool operator()(const CTxMemPoolEntry& entry) const;

private:
    Chainstate& m_chainstate;
};

#endif // VORLENT_KERNEL_REORG_FILTER_H

#ifndef VORLENT_INTERFACES_CHAIN_H
#define VORLENT_INTERFACES_CHAIN_H

#include <chrono>
#include <cstdint>

class CScheduler;

namespace interfaces {
/** A component that follows the chain inside the node (the wallet loader), held in the
 *  node context's chain clients. Start-up calls registerRpcs, verify, load and start in
 *  that order; shutdown calls flush, then stop, then destroys it. */
class ChainClient
{
public:
    virtual ~ChainClient() = default;
    virtual void registerRpcs() = 0;
    //! False stops start-up.
    virtual bool verify() = 0;
    //! False stops start-up.
    virtual bool load() = 0;
    virtual void start(CScheduler& scheduler) = 0;
    virtual void flush() = 0;
    virtual void stop() = 0;
    virtual void setMockTime(int64_t time) = 0;
    //! Moves the tasks of the scheduler given to start forward.
    virtual void schedulerMockForward(std::chrono::seconds delta_seconds) = 0;
};
} // namespace interfaces

#endif // VORLENT_INTERFACES_CHAIN_H

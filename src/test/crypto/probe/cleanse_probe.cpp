// Built on its own with the plain optimised flags and no sanitizers, so that its
// machine code shows what the optimiser does to a wipe of a dying local buffer.
// The cleanse test disassembles this object.

#include <support/cleanse.h>

#include <cstring>

/** Defined by the test: makes the buffer's contents used, so the buffer must exist. */
extern "C" unsigned CleanseProbeConsume(const unsigned char* buf, unsigned len);

extern "C" unsigned CleanseProbeWithCleanse(unsigned char seed)
{
    unsigned char buf[64];
    std::memset(buf, seed, sizeof(buf));
    const unsigned r = CleanseProbeConsume(buf, sizeof(buf));
    memory_cleanse(buf, sizeof(buf));
    return r;
}

extern "C" unsigned CleanseProbeWithMemset(unsigned char seed)
{
    unsigned char buf[64];
    std::memset(buf, seed, sizeof(buf));
    const unsigned r = CleanseProbeConsume(buf, sizeof(buf));
    // A dead store: the buffer leaves scope unread, so the optimiser may drop it.
    std::memset(buf, 0, sizeof(buf));
    return r;
}

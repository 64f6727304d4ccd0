#ifndef VORLENT_TEST_FUZZ_ECC_H
#define VORLENT_TEST_FUZZ_ECC_H

#include <key.h>

namespace fuzz {

/** The signing context, for the init function of harnesses that use private keys. */
inline void InitEcc()
{
    static const ECC_Context context;
}

} // namespace fuzz

#endif // VORLENT_TEST_FUZZ_ECC_H

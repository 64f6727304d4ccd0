#ifndef VORLENT_COMPAT_ASSERTIONS_ON_H
#define VORLENT_COMPAT_ASSERTIONS_ON_H

// Force-included into every unit by the top CMakeLists.txt. Several checks
// that guard keys and consensus are plain assert (sign-then-verify, the
// context randomisation, the SHA-256 self-test); a build that compiled them
// out would sign and hash unchecked, so such a build must not exist.
#ifdef NDEBUG
#error "NDEBUG is defined: this code relies on assert() being compiled in; remove -DNDEBUG."
#endif

#endif // VORLENT_COMPAT_ASSERTIONS_ON_H

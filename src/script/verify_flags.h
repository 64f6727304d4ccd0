#ifndef VORLENT_SCRIPT_VERIFY_FLAGS_H
#define VORLENT_SCRIPT_VERIFY_FLAGS_H

#include <cstdint>

/**
 * Script verification flags: each bit switches on one rule. The values are fixed because
 * callers combine them into named sets; bits 21-31 mean nothing and are ignored.
 */
enum : uint32_t {
    SCRIPT_VERIFY_NONE = 0,
    SCRIPT_VERIFY_P2SH = (1U << 0),
    SCRIPT_VERIFY_STRICTENC = (1U << 1),
    SCRIPT_VERIFY_DERSIG = (1U << 2),
    SCRIPT_VERIFY_LOW_S = (1U << 3),
    SCRIPT_VERIFY_NULLDUMMY = (1U << 4),
    SCRIPT_VERIFY_SIGPUSHONLY = (1U << 5),
    SCRIPT_VERIFY_MINIMALDATA = (1U << 6),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS = (1U << 7),
    SCRIPT_VERIFY_CLEANSTACK = (1U << 8),
    SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY = (1U << 9),
    SCRIPT_VERIFY_CHECKSEQUENCEVERIFY = (1U << 10),
    SCRIPT_VERIFY_WITNESS = (1U << 11),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM = (1U << 12),
    SCRIPT_VERIFY_MINIMALIF = (1U << 13),
    SCRIPT_VERIFY_NULLFAIL = (1U << 14),
    SCRIPT_VERIFY_WITNESS_PUBKEYTYPE = (1U << 15),
    SCRIPT_VERIFY_CONST_SCRIPTCODE = (1U << 16),
    SCRIPT_VERIFY_TAPROOT = (1U << 17),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION = (1U << 18),
    SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS = (1U << 19),
    SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE = (1U << 20),
};

/** The rules under which a script runs. */
enum class SigVersion : uint32_t {
    BASE = 0,       //!< script signatures, output scripts, P2SH redeem scripts
    WITNESS_V0 = 1, //!< P2WPKH's implied script and P2WSH witness scripts
    TAPROOT = 2,    //!< key-path spends; no script runs
    TAPSCRIPT = 3,  //!< script-path scripts of leaf version 0xc0
};

/** What a transaction signature checker does when signature-hash data is missing. */
enum class MissingDataBehavior : uint32_t {
    ASSERT_FAIL = 0, //!< stop the process: the caller promised complete data
    FAIL = 1,        //!< fail the signature check (signing, partially signed transactions)
};

#endif // VORLENT_SCRIPT_VERIFY_FLAGS_H

#ifndef VORLENT_POLICY_POLICY_H
#define VORLENT_POLICY_POLICY_H

#include <consensus/amount.h>
#include <policy/feerate.h>
#include <script/solver.h>

#include <cstdint>
#include <optional>
#include <string>

class CCoinsViewCache;
class CTransaction;
class CTxOut;
class CScript;

/** Versions 1 up to this one are standard. */
static constexpr uint32_t TX_MAX_STANDARD_VERSION{3};
static constexpr int32_t MAX_STANDARD_TX_WEIGHT{400000};
static constexpr unsigned int MAX_STANDARD_SCRIPTSIG_SIZE{1650};
/** Largest key count of a standard bare multisig output. */
static constexpr unsigned int MAX_STANDARD_BARE_MULTISIG_KEYS{3};
/** Accurately counted signature operations allowed in a P2SH redeem script. */
static constexpr unsigned int MAX_P2SH_SIGOPS{15};
static constexpr unsigned int MAX_STANDARD_P2WSH_SCRIPT_SIZE{3600};
/** Stack items of a P2WSH spend, not counting the witness script. */
static constexpr unsigned int MAX_STANDARD_P2WSH_STACK_ITEMS{100};
static constexpr unsigned int MAX_STANDARD_P2WSH_STACK_ITEM_SIZE{80};
static constexpr unsigned int MAX_STANDARD_TAPSCRIPT_STACK_ITEM_SIZE{80};
static constexpr unsigned int DEFAULT_BYTES_PER_SIGOP{20};
static constexpr unsigned int DUST_RELAY_TX_FEE{3000};
static constexpr unsigned int DEFAULT_INCREMENTAL_RELAY_FEE{1000};
static constexpr unsigned int DEFAULT_MIN_RELAY_TX_FEE{1000};
static constexpr unsigned int MAX_OP_RETURN_RELAY{83};
static constexpr bool DEFAULT_ACCEPT_DATACARRIER{true};
static constexpr bool DEFAULT_PERMIT_BAREMULTISIG{true};

/** Virtual bytes charged per signature operation; set once at start-up from -bytespersigop. */
extern unsigned int nBytesPerSigOp;

/** The smallest value at which out is not dust; 0 for an unspendable script. */
CAmount GetDustThreshold(const CTxOut& out, const CFeeRate& dust_relay_fee);
bool IsDust(const CTxOut& out, const CFeeRate& dust_relay_fee);

/** Whether an output script is standard; always stores its class in type_out. A nulldata
 *  script is standard only when max_datacarrier_bytes is present and the script fits it. */
bool IsStandard(const CScript& script, const std::optional<unsigned>& max_datacarrier_bytes, TxoutType& type_out);

/** The transaction's own shape: on false, reason holds the reject reason of the first rule
 *  broken; on true it is left as it was. */
bool IsStandardTx(const CTransaction& tx, const std::optional<unsigned>& max_datacarrier_bytes,
                  bool permit_bare_multisig, const CFeeRate& dust_relay_fee, std::string& reason);

/** The outputs the transaction spends are standard to spend; a P2SH redeem script may hold at
 *  most MAX_P2SH_SIGOPS signature operations. A coin missing from inputs reads as an empty
 *  script, which is nonstandard. */
bool AreInputsStandard(const CTransaction& tx, const CCoinsViewCache& inputs);
/** The witness data stays within the P2WSH and tapscript bounds, carries no annex, and no
 *  anchor spend carries a witness. */
bool IsWitnessStandard(const CTransaction& tx, const CCoinsViewCache& inputs);

/** (max(weight, sigop_cost x bytes_per_sigop) + 3) / 4. */
int64_t GetVirtualTransactionSize(int64_t weight, int64_t sigop_cost, unsigned int bytes_per_sigop);
int64_t GetVirtualTransactionSize(const CTransaction& tx, int64_t sigop_cost, unsigned int bytes_per_sigop);

#endif // VORLENT_POLICY_POLICY_H

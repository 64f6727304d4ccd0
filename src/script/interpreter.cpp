/*
 * Runs scripts to decide whether a transaction input may spend an output, and computes the hashes
 * that signatures commit to. VerifyScript is the top level: it runs the script signature and the
 * output script over one stack, then any script-hash or witness form they reveal. EvalScript walks
 * the opcodes, handles data pushes itself and hands the rest to family functions, which share one
 * EvalScriptState and report failure by returning false with the error code set. Signature opcodes
 * call the checker, which hashes the transaction and then verifies. ScriptExecutionData carries
 * taproot facts down to the hash functions, which assert that earlier steps have filled them in.
 */
#include <script/interpreter.h>

#include <crypto/ripemd160.h>
#include <crypto/sha1.h>
#include <crypto/sha256.h>
#include <hash.h>
#include <pubkey.h>
#include <util/check.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <limits>

// One stack element: bytes with no type of their own. Each opcode reads them as a number, a truth
// value, a key or a signature, so values with equal meaning can differ in bytes: the empty vector
// and 0x80 are both false to CastToBool, but OP_EQUAL tells them apart.
typedef std::vector<unsigned char> valtype;

namespace {

// Returns true so that a caller can record the outcome and leave in one statement. The pointer may
// be null when nobody wants the code; set_error keeps the same contract with false.
inline bool set_success(ScriptError* ret)
{
    if (ret) *ret = SCRIPT_ERR_OK;
    return true;
}

// EvalScript and VerifyScript also call this on entry with SCRIPT_ERR_UNKNOWN_ERROR and ignore the
// result, so that an exit which sets no code of its own does not leave an old success behind.
inline bool set_error(ScriptError* ret, const ScriptError serror)
{
    if (ret) *ret = serror;
    return false;
}

// Elements are addressed from the top: stacktop(-1) is the last element.
#define stacktop(i) (stack.at(size_t(int64_t(stack.size()) + int64_t{i})))
// The index is negative and the sum is signed: with 3 elements, -1 gives 2. Reaching below the
// bottom, as with -4, wraps to a huge size_t, so at() throws instead of reading outside the
// vector, and EvalScript turns that into a script failure.
#define altstacktop(i) (altstack.at(size_t(int64_t(altstack.size()) + int64_t{i})))

// Callers test the size first, so the throw is a backstop against pop_back on an empty vector,
// which is undefined behaviour. VerifyScript calls this outside EvalScript's exception handler,
// after asserting that the stack holds something.
inline void popstack(std::vector<valtype>& stack)
{
    if (stack.empty()) throw std::runtime_error("popstack(): stack empty");
    stack.pop_back();
}

// Looks at length and prefix alone; whether the bytes name a point on the curve is left to
// verification. The prefixes 0x06 and 0x07 at 65 bytes fail here. Testing the size first keeps the
// read of byte 0 in range for an empty key.
bool IsCompressedOrUncompressedPubKey(const valtype& vchPubKey)
{
    if (vchPubKey.size() == 33) return vchPubKey[0] == 0x02 || vchPubKey[0] == 0x03;
    if (vchPubKey.size() == 65) return vchPubKey[0] == 0x04;
    return false;
}

bool IsCompressedPubKey(const valtype& vchPubKey)
{
    return vchPubKey.size() == 33 && (vchPubKey[0] == 0x02 || vchPubKey[0] == 0x03);
}

/** Strict DER with a trailing hash-type byte. */
bool IsValidSignatureEncoding(const valtype& sig)
{
    // Layout: 0x30, total length, 0x02, lenR, R, 0x02, lenS, S, hash type. With 32-byte R and S
    // that is 32 + 32 + 7 = 71 bytes; R starts at index 4 and lenS sits at 5 + 32 = 37.
    const size_t len = sig.size();
    // 9 is a one-byte R and S plus 7 framing bytes, 73 is two 33-byte numbers plus 7. The lower
    // bound also keeps the fixed indexes below in range.
    if (len < 9 || len > 73) return false;
    if (sig[0] != 0x30) return false;
    // The length excludes the 0x30, the length byte itself and the trailing hash type, so a
    // 71-byte signature must say 68.
    if (sig[1] != len - 3) return false;
    const size_t lenR = sig[3];
    // Has to come before lenS is read at 5 + lenR: a lenR of 200 in a 71-byte signature would
    // index past the end.
    if (5 + lenR >= len) return false;
    const size_t lenS = sig[5 + lenR];
    // The exact sum leaves no room for stray bytes, and it proves that both numbers lie inside the
    // signature, so the later indexes need no range check.
    if (lenR + lenS + 7 != len) return false;
    if (sig[2] != 0x02) return false;
    if (lenR == 0) return false;
    // DER integers are signed, so a set top bit in the first byte would make R negative.
    if (sig[4] & 0x80) return false;
    // A leading zero is allowed just when the next byte has its top bit set: 00 80 passes, while
    // 00 7f is a longer spelling of 7f and fails. Without this rule one number would have several
    // encodings.
    if (lenR > 1 && sig[4] == 0x00 && !(sig[5] & 0x80)) return false;
    if (sig[lenR + 4] != 0x02) return false;
    if (lenS == 0) return false;
    // S gets the same tests as R. Its first byte is at lenR + 6: four bytes before R, then R, then
    // the two bytes that introduce S.
    if (sig[lenR + 6] & 0x80) return false;
    if (lenS > 1 && sig[lenR + 6] == 0x00 && !(sig[lenR + 7] & 0x80)) return false;
    return true;
}

/** Strict DER whose S is already low, by the same lax reading that verification uses. */
bool IsLowDERSignature(const valtype& vchSig, ScriptError* serror)
{
    if (!IsValidSignatureEncoding(vchSig)) return set_error(serror, SCRIPT_ERR_SIG_DER);
    // The trailing hash-type byte is not part of the DER data.
    const valtype vchSigCopy(vchSig.begin(), vchSig.begin() + vchSig.size() - 1);
    // For a valid S, its negation modulo the group order verifies as well. Accepting the lower one
    // alone leaves a single form per signature.
    if (!CPubKey::CheckLowS(vchSigCopy)) return set_error(serror, SCRIPT_ERR_SIG_HIGH_S);
    return true;
}

// Masking off ANYONECANPAY first means that 0x01 to 0x03 and 0x81 to 0x83 pass, while 0x00 and
// 0x04 fail. An empty signature fails here, but CheckSignatureEncoding accepts it before it gets
// this far.
bool IsDefinedHashtypeSignature(const valtype& sig)
{
    if (sig.empty()) return false;
    const unsigned char nHashType = sig.back() & (~(SIGHASH_ANYONECANPAY));
    return nHashType >= SIGHASH_ALL && nHashType <= SIGHASH_SINGLE;
}

// The two flags are independent. STRICTENC applies to base and witness v0 alike, the
// compressed-only rule to witness v0 alone, so one uncompressed key can pass in a base script and
// fail in a witness script.
bool CheckPubKeyEncoding(const valtype& vchPubKey, unsigned int flags, const SigVersion& sigversion, ScriptError* serror)
{
    if ((flags & SCRIPT_VERIFY_STRICTENC) != 0 && !IsCompressedOrUncompressedPubKey(vchPubKey)) {
        return set_error(serror, SCRIPT_ERR_PUBKEYTYPE);
    }
    if ((flags & SCRIPT_VERIFY_WITNESS_PUBKEYTYPE) != 0 && sigversion == SigVersion::WITNESS_V0 && !IsCompressedPubKey(vchPubKey)) {
        return set_error(serror, SCRIPT_ERR_WITNESS_PUBKEYTYPE);
    }
    return true;
}

/** The IF/ELSE state as two integers: how many are open and where the lowest false one sits. */
class ConditionStack
{
private:
    // Means that no condition is false. It could collide with a real position only after 2^32 - 1
    // conditionals had been opened.
    static constexpr uint32_t NO_FALSE = std::numeric_limits<uint32_t>::max();
    uint32_t m_stack_size = 0;
    // Entries below this position are all true; the values of entries above it are not recorded,
    // because nothing runs there whatever they are. That is why two integers suffice and all_true
    // costs the same at any depth.
    uint32_t m_first_false_pos = NO_FALSE;

public:
    bool empty() const { return m_stack_size == 0; }
    bool all_true() const { return m_first_false_pos == NO_FALSE; }
    void push_back(bool f)
    {
        // Pushing true, false, true gives size 3 with the first false at 1; the third push changes
        // the size alone. One pop leaves the false in force, and the next brings the size down to
        // 1, equal to the position, which clears it.
        if (m_first_false_pos == NO_FALSE && !f) m_first_false_pos = m_stack_size;
        ++m_stack_size;
    }
    void pop_back()
    {
        assert(m_stack_size > 0);
        --m_stack_size;
        if (m_first_false_pos == m_stack_size) m_first_false_pos = NO_FALSE;
    }
    // If a lower entry is false, neither branch applies and the state stays as it is: the top will
    // be popped before that lower entry can change, so its own value cannot matter. This keeps an
    // OP_ELSE nested in a skipped branch from switching execution on.
    void toggle_top()
    {
        assert(m_stack_size > 0);
        if (m_first_false_pos == NO_FALSE) {
            m_first_false_pos = m_stack_size - 1;
        } else if (m_first_false_pos == m_stack_size - 1) {
            m_first_false_pos = NO_FALSE;
        }
    }
};

// False is the empty vector, not a zero byte, and true is the single byte 0x01: the same bytes
// that CScriptNum produces for 0 and 1.
const valtype vchFalse(0);
const valtype vchTrue(1, 1);

// The return value and fSuccess answer different questions. False ends the script with serror set;
// true with fSuccess false means that the signature did not match, and the opcode goes on to push
// false.
bool EvalChecksigPreTapscript(const valtype& vchSig, const valtype& vchPubKey, CScript::const_iterator pbegincodehash, CScript::const_iterator pend, unsigned int flags, const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror, bool& fSuccess)
{
    assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0);

    // The signed bytes run from the last executed OP_CODESEPARATOR, or from the start of the
    // script, to its end.
    CScript scriptCode(pbegincodehash, pend);
    if (sigversion == SigVersion::BASE) {
        // A signature cannot commit to itself, so base scripts drop its push from the signed
        // bytes. Witness v0 hashes the code unchanged.
        const int found = FindAndDelete(scriptCode, CScript() << vchSig);
        if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) return set_error(serror, SCRIPT_ERR_SIG_FINDANDDELETE);
    }
    if (!CheckSignatureEncoding(vchSig, flags, serror) || !CheckPubKeyEncoding(vchPubKey, flags, sigversion, serror)) {
        return false;
    }
    fSuccess = checker.CheckECDSASignature(vchSig, vchPubKey, scriptCode, sigversion);
    // Under NULLFAIL an empty signature is the one accepted way to get false; any other failing
    // signature ends the script.
    if (!fSuccess && (flags & SCRIPT_VERIFY_NULLFAIL) && !vchSig.empty()) return set_error(serror, SCRIPT_ERR_SIG_NULLFAIL);
    return true;
}

// With a 32-byte key a non-empty signature either verifies or ends the script, so false on the
// stack can come from an empty signature alone. The budget is charged before the key is looked at,
// so unknown key types cost as much as known ones.
bool EvalChecksigTapscript(const valtype& sig, const valtype& pubkey, ScriptExecutionData& execdata, unsigned int flags, const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror, bool& success)
{
    assert(sigversion == SigVersion::TAPSCRIPT);

    success = !sig.empty();
    if (success) {
        // Tie the number of signature checks to the witness size, so it cannot be inflated.
        assert(execdata.m_validation_weight_left_init);
        // A budget of exactly zero is still enough. If a check costs 50, a budget of 120 admits
        // two checks, leaving 20, and the third brings it to -30 and fails.
        execdata.m_validation_weight_left -= VALIDATION_WEIGHT_PER_SIGOP_PASSED;
        if (execdata.m_validation_weight_left < 0) return set_error(serror, SCRIPT_ERR_TAPSCRIPT_VALIDATION_WEIGHT);
    }
    // Refused even with an empty signature, so that an empty key is not taken for an unknown key
    // type below.
    if (pubkey.size() == 0) {
        return set_error(serror, SCRIPT_ERR_PUBKEYTYPE);
    } else if (pubkey.size() == 32) {
        if (success && !checker.CheckSchnorrSignature(sig, pubkey, sigversion, execdata, serror)) {
            return false; // the checker set the code
        }
    } else {
        // Unknown key types are reserved for later upgrades and pass for now.
        if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_PUBKEYTYPE) return set_error(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_PUBKEYTYPE);
    }
    return true;
}

// Chooses the rules by signature version. TAPROOT stands for a key-path spend, which runs no
// script, so arriving here with it is a programming error and hits the assertion.
bool EvalChecksig(const valtype& sig, const valtype& pubkey, CScript::const_iterator pbegincodehash, CScript::const_iterator pend, ScriptExecutionData& execdata, unsigned int flags, const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror, bool& success)
{
    switch (sigversion) {
    case SigVersion::BASE:
    case SigVersion::WITNESS_V0:
        return EvalChecksigPreTapscript(sig, pubkey, pbegincodehash, pend, flags, checker, sigversion, serror, success);
    case SigVersion::TAPSCRIPT:
        return EvalChecksigTapscript(sig, pubkey, execdata, flags, checker, sigversion, serror, success);
    case SigVersion::TAPROOT:
        break;
    }
    assert(false);
}

} // namespace

// False is any run of zero bytes, the empty one included, whose last byte may also be 0x80. Script
// numbers are little-endian with the sign in the last byte, so 00 80 is negative zero, while 80 00
// is 128 and true.
bool CastToBool(const valtype& vch)
{
    for (size_t i = 0; i < vch.size(); i++) {
        if (vch[i] != 0) {
            // Negative zero is false too.
            if (i == vch.size() - 1 && vch[i] == 0x80) return false;
            return true;
        }
    }
    return false;
}

// Any one of the three flags switches on the DER check; LOW_S and STRICTENC then add their own. A
// signature with several faults reports them in that order: DER, high S, hash type. With none of
// the flags set any bytes pass.
bool CheckSignatureEncoding(const valtype& vchSig, unsigned int flags, ScriptError* serror)
{
    // The empty signature is the compact way to provide a failing one.
    if (vchSig.size() == 0) return true;
    if ((flags & (SCRIPT_VERIFY_DERSIG | SCRIPT_VERIFY_LOW_S | SCRIPT_VERIFY_STRICTENC)) != 0 && !IsValidSignatureEncoding(vchSig)) {
        return set_error(serror, SCRIPT_ERR_SIG_DER);
    }
    if ((flags & SCRIPT_VERIFY_LOW_S) != 0 && !IsLowDERSignature(vchSig, serror)) return false;
    if ((flags & SCRIPT_VERIFY_STRICTENC) != 0 && !IsDefinedHashtypeSignature(vchSig)) {
        return set_error(serror, SCRIPT_ERR_SIG_HASHTYPE);
    }
    return true;
}

// Removes the copies of b that start at an opcode boundary or right after a removed copy, and
// returns how many. Matches inside push data stay: deleting 51 from 01 51 51 skips the pushed 51,
// removes the opcode after it and leaves 01 51 with a count of 1.
int FindAndDelete(CScript& script, const CScript& b)
{
    int nFound = 0;
    // An empty pattern would match without moving pc, and the inner loop would never end.
    if (b.empty()) return nFound;
    CScript result;
    CScript::const_iterator pc = script.begin(), pc2 = script.begin(), end = script.end();
    opcodetype opcode;
    do {
        // Copies the opcode that GetOp has just stepped over. On the first pass both iterators are
        // at the start and nothing is copied.
        result.insert(result.end(), pc2, pc);
        while (static_cast<size_t>(end - pc) >= b.size() && std::equal(b.begin(), b.end(), pc)) {
            pc = pc + b.size();
            ++nFound;
        }
        pc2 = pc;
    } while (script.GetOp(pc, opcode));

    // GetOp stops at the end or at a truncated push. The tail from pc2 is then copied unparsed, so
    // a malformed ending survives. Without a match the script is not written to at all.
    if (nFound > 0) {
        result.insert(result.end(), pc2, end);
        script = std::move(result);
    }
    return nFound;
}

namespace {

/** What one run of EvalScript carries from one opcode to the next. */
struct EvalScriptState {
    // The caller's own vector, changed in place; this is how VerifyScript carries results from the
    // script signature to the output script. The alternate stack belongs to the run, so nothing
    // left on it reaches the next script.
    std::vector<valtype>& stack;
    std::vector<valtype> altstack;
    ConditionStack vfExec;
    const unsigned int flags;
    const BaseSignatureChecker& checker;
    const SigVersion sigversion;
    // Held by reference because signature checks lower the weight budget and store the cached
    // output hash in it.
    ScriptExecutionData& execdata;
    ScriptError* const serror;
    // Whether pushes and numbers must use their shortest encoding. It is passed to each conversion
    // of a stack element to a number.
    const bool fRequireMinimal;
    // Already past the opcode being run, since GetOp advances it before a family function is
    // called. OP_CODESEPARATOR depends on this.
    CScript::const_iterator pc;
    const CScript::const_iterator pend;
    CScript::const_iterator pbegincodehash;
    // Counts opcodes, not bytes, from 0 and with skipped ones included.
    uint32_t opcode_pos = 0;
    // Counted against MAX_OPS_PER_SCRIPT outside tapscript. A multisig adds its number of keys on
    // top of the one for the opcode itself.
    int nOpCount = 0;
    bool fExec = true;
};

/** Small-number pushes, no-ops, lock-time checks, conditionals, VERIFY and RETURN. */
bool EvalPushOrFlowOp(opcodetype opcode, EvalScriptState& st)
{
    // The stacktop macro expands to a variable called stack, so each family function needs a local
    // of that name; as a reference it lets edits reach the caller.
    std::vector<valtype>& stack = st.stack;
    ScriptError* const serror = st.serror;
    switch (opcode) {
    case OP_1NEGATE:
    case OP_1:
    case OP_2:
    case OP_3:
    case OP_4:
    case OP_5:
    case OP_6:
    case OP_7:
    case OP_8:
    case OP_9:
    case OP_10:
    case OP_11:
    case OP_12:
    case OP_13:
    case OP_14:
    case OP_15:
    case OP_16: {
        // Subtracting OP_1 - 1 maps OP_1 to 1 and OP_16 to 16. OP_1NEGATE lies two below OP_1, so
        // it gives -1.
        CScriptNum bn((int)opcode - (int)(OP_1 - 1));
        stack.push_back(bn.getvch());
        break;
    }

    case OP_NOP:
        break;

    // The operand is read but not popped. Without the flag the opcode does nothing, so with it the
    // opcode may reject the script but must not change the stack; otherwise later opcodes would
    // see different stacks depending on the flag.
    case OP_CHECKLOCKTIMEVERIFY: {
        if (!(st.flags & SCRIPT_VERIFY_CHECKLOCKTIMEVERIFY)) break; // still a NOP
        if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // Five bytes: lock times reach 2^39-1, beyond the 4-byte arithmetic range.
        const CScriptNum nLockTime(stacktop(-1), st.fRequireMinimal, 5);
        // A negative operand would pass the checker's "not greater than" test against any lock
        // time below the threshold, so it has to be refused here.
        if (nLockTime < 0) return set_error(serror, SCRIPT_ERR_NEGATIVE_LOCKTIME);
        if (!st.checker.CheckLockTime(nLockTime)) return set_error(serror, SCRIPT_ERR_UNSATISFIED_LOCKTIME);
        break;
    }

    case OP_CHECKSEQUENCEVERIFY: {
        if (!(st.flags & SCRIPT_VERIFY_CHECKSEQUENCEVERIFY)) break; // still a NOP
        if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // The operand mirrors an unsigned 32-bit sequence field whose top bit is the disable flag,
        // which a signed 4-byte number cannot hold.
        const CScriptNum nSequence(stacktop(-1), st.fRequireMinimal, 5);
        if (nSequence < 0) return set_error(serror, SCRIPT_ERR_NEGATIVE_LOCKTIME);
        // A set disable bit leaves room for future relative lock-time rules.
        if ((nSequence & CTxIn::SEQUENCE_DISABLE_FLAG) != 0) break;
        if (!st.checker.CheckSequence(nSequence)) return set_error(serror, SCRIPT_ERR_UNSATISFIED_LOCKTIME);
        break;
    }

    // Valid without effect unless the flag is set. The flag lets a caller refuse scripts whose
    // meaning may change later without treating them as invalid everywhere.
    case OP_NOP1:
    case OP_NOP4:
    case OP_NOP5:
    case OP_NOP6:
    case OP_NOP7:
    case OP_NOP8:
    case OP_NOP9:
    case OP_NOP10:
        if (st.flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_NOPS) return set_error(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_NOPS);
        break;

    case OP_IF:
    case OP_NOTIF: {
        // In a skipped branch the opcode still opens an entry, so that its OP_ENDIF finds a
        // partner, but it takes no operand. The false pushed then changes nothing, because a lower
        // entry is false already.
        bool fValue = false;
        if (st.fExec) {
            if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
            valtype& vch = stacktop(-1);
            if (st.sigversion == SigVersion::TAPSCRIPT) {
                // Minimal IF arguments are consensus in tapscript.
                if (vch.size() > 1 || (vch.size() == 1 && vch[0] != 1)) return set_error(serror, SCRIPT_ERR_TAPSCRIPT_MINIMALIF);
            }
            // Witness v0 applies the same rule, empty or the single byte 01, under a flag. Base
            // scripts take any operand and judge it by CastToBool alone.
            if (st.sigversion == SigVersion::WITNESS_V0 && (st.flags & SCRIPT_VERIFY_MINIMALIF)) {
                if (vch.size() > 1 || (vch.size() == 1 && vch[0] != 1)) return set_error(serror, SCRIPT_ERR_MINIMALIF);
            }
            fValue = CastToBool(vch);
            if (opcode == OP_NOTIF) fValue = !fValue;
            popstack(stack);
        }
        st.vfExec.push_back(fValue);
        break;
    }

    case OP_ELSE:
        if (st.vfExec.empty()) return set_error(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
        // Nothing limits an IF to one ELSE: each further one flips the branch again.
        st.vfExec.toggle_top();
        break;

    case OP_ENDIF:
        if (st.vfExec.empty()) return set_error(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);
        st.vfExec.pop_back();
        break;

    case OP_VERIFY: {
        if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        if (!CastToBool(stacktop(-1))) return set_error(serror, SCRIPT_ERR_VERIFY);
        popstack(stack);
        break;
    }

    case OP_RETURN:
        return set_error(serror, SCRIPT_ERR_OP_RETURN);

    default:
        // A string literal is a non-null pointer, so its negation is false and the text shows up
        // in the failure message. This fires when the dispatch in EvalScript and the cases here
        // fall out of step.
        assert(!"not a push or flow opcode");
    }
    return true;
}

/** The copies, drops, rotations and swaps of pairs and triples of items. */
bool EvalMultiItemStackOp(opcodetype opcode, EvalScriptState& st)
{
    std::vector<valtype>& stack = st.stack;
    ScriptError* const serror = st.serror;
    switch (opcode) {
    case OP_2DROP:
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        popstack(stack);
        popstack(stack);
        break;

    case OP_2DUP: {
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // Both values are copied before the first push, because after a push each offset names a
        // different element. From a b, top on the right, the result is a b a b.
        valtype vch1 = stacktop(-2);
        valtype vch2 = stacktop(-1);
        stack.push_back(std::move(vch1));
        stack.push_back(std::move(vch2));
        break;
    }

    case OP_3DUP: {
        if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        valtype vch1 = stacktop(-3);
        valtype vch2 = stacktop(-2);
        valtype vch3 = stacktop(-1);
        stack.push_back(std::move(vch1));
        stack.push_back(std::move(vch2));
        stack.push_back(std::move(vch3));
        break;
    }

    case OP_2OVER: {
        if (stack.size() < 4) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // x1 x2 x3 x4 becomes x1 x2 x3 x4 x1 x2, top on the right.
        valtype vch1 = stacktop(-4);
        valtype vch2 = stacktop(-3);
        stack.push_back(std::move(vch1));
        stack.push_back(std::move(vch2));
        break;
    }

    case OP_2ROT: {
        if (stack.size() < 6) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        valtype vch1 = stacktop(-6);
        valtype vch2 = stacktop(-5);
        // x1 x2 x3 x4 x5 x6 becomes x3 x4 x5 x6 x1 x2. The range is half-open, so it covers x1 and
        // x2 alone, and the copies above have to be made before it.
        stack.erase(stack.end() - 6, stack.end() - 4);
        stack.push_back(std::move(vch1));
        stack.push_back(std::move(vch2));
        break;
    }

    case OP_2SWAP:
        if (stack.size() < 4) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // x1 x2 x3 x4 becomes x3 x4 x1 x2. Swapping vectors exchanges their buffers, so no element
        // bytes are copied.
        swap(stacktop(-4), stacktop(-2));
        swap(stacktop(-3), stacktop(-1));
        break;

    default:
        assert(!"not a multi-item stack opcode");
    }
    return true;
}

/** Moves between the two stacks, the single-item moves, copies and drops, SIZE, and byte
 *  equality. */
bool EvalStackOp(opcodetype opcode, EvalScriptState& st)
{
    std::vector<valtype>& stack = st.stack;
    std::vector<valtype>& altstack = st.altstack;
    ScriptError* const serror = st.serror;
    switch (opcode) {
    case OP_TOALTSTACK:
        if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        altstack.push_back(stacktop(-1));
        popstack(stack);
        break;

    case OP_FROMALTSTACK:
        if (altstack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_ALTSTACK_OPERATION);
        stack.push_back(altstacktop(-1));
        popstack(altstack);
        break;

    case OP_IFDUP: {
        if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        valtype vch = stacktop(-1);
        if (CastToBool(vch)) stack.push_back(std::move(vch));
        break;
    }

    case OP_DEPTH: {
        // Taken before the push, so the result does not count itself. An empty stack gives 0,
        // which is pushed as the empty vector.
        CScriptNum bn(static_cast<int64_t>(stack.size()));
        stack.push_back(bn.getvch());
        break;
    }

    case OP_DROP:
        if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        popstack(stack);
        break;

    case OP_DUP: {
        if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        valtype vch = stacktop(-1);
        stack.push_back(std::move(vch));
        break;
    }

    case OP_NIP:
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        stack.erase(stack.end() - 2);
        break;

    case OP_OVER: {
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        valtype vch = stacktop(-2);
        stack.push_back(std::move(vch));
        break;
    }

    case OP_PICK:
    case OP_ROLL: {
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // n counts from the top after its own operand has been popped, so 0 names the new top.
        // With a b c 2, the pop leaves a b c and offset -3 is a: PICK gives a b c a and ROLL gives
        // b c a.
        const int n = CScriptNum(stacktop(-1), st.fRequireMinimal).getint();
        popstack(stack);
        if (n < 0 || static_cast<size_t>(n) >= stack.size()) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        valtype vch = stacktop(-n - 1);
        if (opcode == OP_ROLL) stack.erase(stack.end() - n - 1);
        stack.push_back(std::move(vch));
        break;
    }

    case OP_ROT:
        if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // Two neighbour swaps make the rotation: x1 x2 x3 becomes x2 x1 x3, then x2 x3 x1.
        swap(stacktop(-3), stacktop(-2));
        swap(stacktop(-2), stacktop(-1));
        break;

    case OP_SWAP:
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        swap(stacktop(-2), stacktop(-1));
        break;

    case OP_TUCK: {
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        valtype vch = stacktop(-1);
        // x1 x2 becomes x2 x1 x2.
        stack.insert(stack.end() - 2, std::move(vch));
        break;
    }

    case OP_SIZE: {
        if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // The operand is measured, not consumed: it stays on the stack below its length in bytes.
        CScriptNum bn(static_cast<int64_t>(stacktop(-1).size()));
        stack.push_back(bn.getvch());
        break;
    }

    case OP_EQUAL:
    case OP_EQUALVERIFY: {
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        const bool fEqual = (stacktop(-2) == stacktop(-1));
        popstack(stack);
        popstack(stack);
        stack.push_back(fEqual ? vchTrue : vchFalse);
        // The VERIFY form takes the same path as the plain one and then pops the result again, so
        // a successful check leaves nothing behind.
        if (opcode == OP_EQUALVERIFY) {
            if (!fEqual) return set_error(serror, SCRIPT_ERR_EQUALVERIFY);
            popstack(stack);
        }
        break;
    }

    default:
        assert(!"not a stack opcode");
    }
    return true;
}

/** The number operations: one operand, two operands, and WITHIN. */
bool EvalArithmeticOp(opcodetype opcode, EvalScriptState& st)
{
    static const CScriptNum bnZero(0);
    static const CScriptNum bnOne(1);
    std::vector<valtype>& stack = st.stack;
    ScriptError* const serror = st.serror;
    switch (opcode) {
    case OP_1ADD:
    case OP_1SUB:
    case OP_NEGATE:
    case OP_ABS:
    case OP_NOT:
    case OP_0NOTEQUAL: {
        if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // Operands are limited to four bytes, but results may be longer: 2147483647 + 1 is pushed
        // as five bytes. Such an element can still be compared or hashed, while reading it as a
        // number again throws, which EvalScript reports as a failure.
        CScriptNum bn(stacktop(-1), st.fRequireMinimal);
        switch (opcode) {
        case OP_1ADD: bn += bnOne; break;
        case OP_1SUB: bn -= bnOne; break;
        case OP_NEGATE: bn = -bn; break;
        case OP_ABS: if (bn < bnZero) bn = -bn; break;
        // A logical not: 0 gives 1, and any other number, such as 5 or -1, gives 0.
        case OP_NOT: bn = (bn == bnZero); break;
        case OP_0NOTEQUAL: bn = (bn != bnZero); break;
        default: assert(!"invalid opcode"); break;
        }
        popstack(stack);
        stack.push_back(bn.getvch());
        break;
    }

    case OP_ADD:
    case OP_SUB:
    case OP_BOOLAND:
    case OP_BOOLOR:
    case OP_NUMEQUAL:
    case OP_NUMEQUALVERIFY:
    case OP_NUMNOTEQUAL:
    case OP_LESSTHAN:
    case OP_GREATERTHAN:
    case OP_LESSTHANOREQUAL:
    case OP_GREATERTHANOREQUAL:
    case OP_MIN:
    case OP_MAX: {
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // The deeper element is the left operand, so 5 3 OP_SUB gives 2. Both are converted before
        // anything is popped, and a malformed one throws at this point.
        const CScriptNum bn1(stacktop(-2), st.fRequireMinimal);
        const CScriptNum bn2(stacktop(-1), st.fRequireMinimal);
        CScriptNum bn(0);
        switch (opcode) {
        case OP_ADD: bn = bn1 + bn2; break;
        case OP_SUB: bn = bn1 - bn2; break;
        case OP_BOOLAND: bn = (bn1 != bnZero && bn2 != bnZero); break;
        case OP_BOOLOR: bn = (bn1 != bnZero || bn2 != bnZero); break;
        case OP_NUMEQUAL: bn = (bn1 == bn2); break;
        case OP_NUMEQUALVERIFY: bn = (bn1 == bn2); break;
        case OP_NUMNOTEQUAL: bn = (bn1 != bn2); break;
        case OP_LESSTHAN: bn = (bn1 < bn2); break;
        case OP_GREATERTHAN: bn = (bn1 > bn2); break;
        case OP_LESSTHANOREQUAL: bn = (bn1 <= bn2); break;
        case OP_GREATERTHANOREQUAL: bn = (bn1 >= bn2); break;
        case OP_MIN: bn = (bn1 < bn2 ? bn1 : bn2); break;
        case OP_MAX: bn = (bn1 > bn2 ? bn1 : bn2); break;
        default: assert(!"invalid opcode"); break;
        }
        popstack(stack);
        popstack(stack);
        stack.push_back(bn.getvch());
        if (opcode == OP_NUMEQUALVERIFY) {
            if (!CastToBool(stacktop(-1))) return set_error(serror, SCRIPT_ERR_NUMEQUALVERIFY);
            popstack(stack);
        }
        break;
    }

    case OP_WITHIN: {
        if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        const CScriptNum bn1(stacktop(-3), st.fRequireMinimal);
        const CScriptNum bn2(stacktop(-2), st.fRequireMinimal);
        const CScriptNum bn3(stacktop(-1), st.fRequireMinimal);
        // The lower bound is included and the upper one is not: 1 is within 1 and 5, 5 is not.
        // When the bounds are equal or reversed the result is false.
        const bool fValue = (bn2 <= bn1 && bn1 < bn3);
        popstack(stack);
        popstack(stack);
        popstack(stack);
        stack.push_back(fValue ? vchTrue : vchFalse);
        break;
    }

    default:
        assert(!"not an arithmetic opcode");
    }
    return true;
}

/** The five hash operations on the top element. */
bool EvalHashOp(opcodetype opcode, EvalScriptState& st)
{
    std::vector<valtype>& stack = st.stack;
    if (stack.size() < 1) return set_error(st.serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
    // A reference into the stack, so the digest must be complete in its own buffer before the pop
    // destroys this element.
    valtype& vch = stacktop(-1);
    // Finalize fills the whole buffer, so its size has to match the digest: HASH160 ends in
    // RIPEMD-160 and gives 20 bytes, HASH256 ends in SHA-256 and gives 32.
    valtype vchHash((opcode == OP_RIPEMD160 || opcode == OP_SHA1 || opcode == OP_HASH160) ? 20 : 32);
    switch (opcode) {
    case OP_RIPEMD160: CRIPEMD160().Write(vch.data(), vch.size()).Finalize(vchHash.data()); break;
    case OP_SHA1: CSHA1().Write(vch.data(), vch.size()).Finalize(vchHash.data()); break;
    case OP_SHA256: CSHA256().Write(vch.data(), vch.size()).Finalize(vchHash.data()); break;
    case OP_HASH160: CHash160().Write(vch).Finalize(vchHash); break;
    case OP_HASH256: CHash256().Write(vch).Finalize(vchHash); break;
    default: assert(!"not a hash opcode");
    }
    popstack(stack);
    stack.push_back(std::move(vchHash));
    return true;
}

/** CHECKMULTISIG and CHECKMULTISIGVERIFY, outside tapscript. */
bool EvalCheckMultisig(opcodetype opcode, EvalScriptState& st)
{
    std::vector<valtype>& stack = st.stack;
    ScriptError* const serror = st.serror;
    const unsigned int flags = st.flags;
    if (st.sigversion == SigVersion::TAPSCRIPT) return set_error(serror, SCRIPT_ERR_TAPSCRIPT_CHECKMULTISIG);

    // i is the depth reached so far, with the top at 1. For 2 of 3: the key count is at 1, keys at
    // 2 to 4, the signature count at 5, signatures at 6 and 7, and the extra element at 8, where i
    // ends up.
    int i = 1;
    if (static_cast<int>(stack.size()) < i) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);

    int nKeysCount = CScriptNum(stacktop(-i), st.fRequireMinimal).getint();
    if (nKeysCount < 0 || nKeysCount > MAX_PUBKEYS_PER_MULTISIG) return set_error(serror, SCRIPT_ERR_PUBKEY_COUNT);
    // Charged by the keys offered, not by the signatures, because each key may cost a
    // verification.
    st.nOpCount += nKeysCount;
    if (st.nOpCount > MAX_OPS_PER_SCRIPT) return set_error(serror, SCRIPT_ERR_OP_COUNT);
    int ikey = ++i;
    // ikey2 is the position of the last key, for the NULLFAIL scan below.
    int ikey2 = nKeysCount + 2;
    i += nKeysCount;
    // i now names the signature count; this proves that the element is there before it is read.
    // The same test follows after i moves past the signatures.
    if (static_cast<int>(stack.size()) < i) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);

    int nSigsCount = CScriptNum(stacktop(-i), st.fRequireMinimal).getint();
    if (nSigsCount < 0 || nSigsCount > nKeysCount) return set_error(serror, SCRIPT_ERR_SIG_COUNT);
    int isig = ++i;
    i += nSigsCount;
    if (static_cast<int>(stack.size()) < i) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);

    CScript scriptCode(st.pbegincodehash, st.pend);
    if (st.sigversion == SigVersion::BASE) {
        // All signatures are removed before the first is checked, so each is hashed over the same
        // code.
        for (int k = 0; k < nSigsCount; k++) {
            const valtype& vchSig = stacktop(-isig - k);
            const int found = FindAndDelete(scriptCode, CScript() << vchSig);
            if (found > 0 && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) return set_error(serror, SCRIPT_ERR_SIG_FINDANDDELETE);
        }
    }

    bool fSuccess = true;
    // Both lists are walked once from the top, and a key that does not match is dropped for good,
    // so signatures must stand in the order of their keys. With keys A B C, signatures by A then C
    // pass: C matches, B is skipped, A matches. In the order C then A, signature A uses up C and
    // B, and one key is left for two signatures.
    while (fSuccess && nSigsCount > 0) {
        const valtype& vchSig = stacktop(-isig);
        const valtype& vchPubKey = stacktop(-ikey);
        // Encodings are judged as each pair is tried. A malformed key that is not reached goes
        // unnoticed, so changing the order of the walk would change which scripts are valid.
        if (!CheckSignatureEncoding(vchSig, flags, serror) || !CheckPubKeyEncoding(vchPubKey, flags, st.sigversion, serror)) {
            return false;
        }
        const bool fOk = st.checker.CheckECDSASignature(vchSig, vchPubKey, scriptCode, st.sigversion);
        if (fOk) {
            isig++;
            nSigsCount--;
        }
        ikey++;
        nKeysCount--;
        // More signatures left than keys: no way to succeed.
        if (nSigsCount > nKeysCount) fSuccess = false;
    }

    // Pops everything down to the extra element. With 3 keys ikey2 starts at 5 and reaches 0 once
    // the key count, the keys and the signature count are gone, so from the sixth pass on the top
    // is a signature. After a failed check NULLFAIL wants each of those empty.
    while (i-- > 1) {
        if (!fSuccess && (flags & SCRIPT_VERIFY_NULLFAIL) && !ikey2 && stacktop(-1).size()) {
            return set_error(serror, SCRIPT_ERR_SIG_NULLFAIL);
        }
        if (ikey2 > 0) ikey2--;
        popstack(stack);
    }

    // The extra element an old off-by-one consumes; NULLDUMMY pins it to empty.
    if (stack.size() < 1) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
    if ((flags & SCRIPT_VERIFY_NULLDUMMY) && stacktop(-1).size()) return set_error(serror, SCRIPT_ERR_SIG_NULLDUMMY);
    popstack(stack);

    stack.push_back(fSuccess ? vchTrue : vchFalse);
    if (opcode == OP_CHECKMULTISIGVERIFY) {
        if (!fSuccess) return set_error(serror, SCRIPT_ERR_CHECKMULTISIGVERIFY);
        popstack(stack);
    }
    return true;
}

/** CODESEPARATOR and the signature checks. */
bool EvalSignatureOp(opcodetype opcode, EvalScriptState& st)
{
    std::vector<valtype>& stack = st.stack;
    ScriptError* const serror = st.serror;
    switch (opcode) {
    case OP_CODESEPARATOR:
        // Signatures commit to the script from here on.
        st.pbegincodehash = st.pc;
        // Tapscript signatures commit to this position and to the leaf hash; the older versions
        // commit to the shortened code instead.
        st.execdata.m_codeseparator_pos = st.opcode_pos;
        break;

    case OP_CHECKSIG:
    case OP_CHECKSIGVERIFY: {
        if (stack.size() < 2) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        // These references stay valid during the check because EvalChecksig has no access to the
        // stack. The pops have to wait until it returns.
        valtype& vchSig = stacktop(-2);
        valtype& vchPubKey = stacktop(-1);
        bool fSuccess = true;
        if (!EvalChecksig(vchSig, vchPubKey, st.pbegincodehash, st.pend, st.execdata, st.flags, st.checker, st.sigversion, serror, fSuccess)) return false;
        popstack(stack);
        popstack(stack);
        stack.push_back(fSuccess ? vchTrue : vchFalse);
        if (opcode == OP_CHECKSIGVERIFY) {
            if (!fSuccess) return set_error(serror, SCRIPT_ERR_CHECKSIGVERIFY);
            popstack(stack);
        }
        break;
    }

    case OP_CHECKSIGADD: {
        if (st.sigversion == SigVersion::BASE || st.sigversion == SigVersion::WITNESS_V0) return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
        if (stack.size() < 3) return set_error(serror, SCRIPT_ERR_INVALID_STACK_OPERATION);
        const valtype& sig = stacktop(-3);
        // From the bottom up the operands are signature, count, key. With sig2 sig1 on the stack,
        // key1 OP_CHECKSIG leaves sig2 1, and key2 OP_CHECKSIGADD turns that into 2. An empty
        // signature leaves the count as it was.
        const CScriptNum num(stacktop(-2), st.fRequireMinimal);
        const valtype& pubkey = stacktop(-1);
        bool success = true;
        if (!EvalChecksig(sig, pubkey, st.pbegincodehash, st.pend, st.execdata, st.flags, st.checker, st.sigversion, serror, success)) return false;
        popstack(stack);
        popstack(stack);
        popstack(stack);
        stack.push_back((num + (success ? 1 : 0)).getvch());
        break;
    }

    case OP_CHECKMULTISIG:
    case OP_CHECKMULTISIGVERIFY:
        return EvalCheckMultisig(opcode, st);

    default:
        assert(!"not a signature opcode");
    }
    return true;
}

} // namespace

// Runs one script to its end and returns true when no rule was broken; whether the remaining stack
// means success is for the caller to judge. An empty script succeeds and leaves the stack alone.
// After a failure the stack holds whatever had been done so far.
bool EvalScript(std::vector<valtype>& stack, const CScript& script, unsigned int flags, const BaseSignatureChecker& checker, SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror)
{
    assert(sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0 || sigversion == SigVersion::TAPSCRIPT);

    set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    if ((sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) && script.size() > MAX_SCRIPT_SIZE) {
        return set_error(serror, SCRIPT_ERR_SCRIPT_SIZE);
    }
    EvalScriptState st{.stack = stack,
                       .altstack = {},
                       .vfExec = {},
                       .flags = flags,
                       .checker = checker,
                       .sigversion = sigversion,
                       .execdata = execdata,
                       .serror = serror,
                       .fRequireMinimal = (flags & SCRIPT_VERIFY_MINIMALDATA) != 0,
                       .pc = script.begin(),
                       .pend = script.end(),
                       .pbegincodehash = script.begin()};
    opcodetype opcode;
    valtype vchPushValue;
    // Means that no OP_CODESEPARATOR has run; positions count from 0, so 0 would name a real one.
    // The tapscript signature hash asserts the flag on the next line, so both are set before the
    // first opcode.
    execdata.m_codeseparator_pos = 0xFFFFFFFFUL;
    execdata.m_codeseparator_pos_init = true;

    try {
        for (; st.pc < st.pend; ++st.opcode_pos) {
            // Fixed before the opcode runs, so an IF or ELSE takes effect from the next opcode on.
            st.fExec = st.vfExec.all_true();

            // The tests from here down to the OP_CODESEPARATOR one do not look at fExec, so a
            // truncated push or an oversized one fails the script even in a skipped branch.
            if (!script.GetOp(st.pc, opcode, vchPushValue)) return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
            if (vchPushValue.size() > MAX_SCRIPT_ELEMENT_SIZE) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);

            if (sigversion == SigVersion::BASE || sigversion == SigVersion::WITNESS_V0) {
                // Counted whether executed or not.
                if (opcode > OP_16 && ++st.nOpCount > MAX_OPS_PER_SCRIPT) return set_error(serror, SCRIPT_ERR_OP_COUNT);
            }

            if (opcode == OP_CAT || opcode == OP_SUBSTR || opcode == OP_LEFT || opcode == OP_RIGHT ||
                opcode == OP_INVERT || opcode == OP_AND || opcode == OP_OR || opcode == OP_XOR ||
                opcode == OP_2MUL || opcode == OP_2DIV || opcode == OP_MUL || opcode == OP_DIV ||
                opcode == OP_MOD || opcode == OP_LSHIFT || opcode == OP_RSHIFT) {
                return set_error(serror, SCRIPT_ERR_DISABLED_OPCODE); // even in an unexecuted branch
            }

            if (opcode == OP_CODESEPARATOR && sigversion == SigVersion::BASE && (flags & SCRIPT_VERIFY_CONST_SCRIPTCODE)) {
                return set_error(serror, SCRIPT_ERR_OP_CODESEPARATOR);
            }

            // OP_0 belongs here too and arrives as an empty value. Minimal encoding is asked of
            // executed pushes alone.
            if (st.fExec && 0 <= opcode && opcode <= OP_PUSHDATA4) {
                if (st.fRequireMinimal && !CheckMinimalPush(vchPushValue, opcode)) return set_error(serror, SCRIPT_ERR_MINIMALDATA);
                stack.push_back(vchPushValue);
            } else if (st.fExec || (OP_IF <= opcode && opcode <= OP_ENDIF)) {
                // Each family function returns false with serror set when the script fails.
                switch (opcode) {
                case OP_1NEGATE: case OP_1: case OP_2: case OP_3: case OP_4: case OP_5: case OP_6: case OP_7:
                case OP_8: case OP_9: case OP_10: case OP_11: case OP_12: case OP_13: case OP_14: case OP_15:
                case OP_16: case OP_NOP: case OP_CHECKLOCKTIMEVERIFY: case OP_CHECKSEQUENCEVERIFY: case OP_NOP1:
                case OP_NOP4: case OP_NOP5: case OP_NOP6: case OP_NOP7: case OP_NOP8: case OP_NOP9: case OP_NOP10:
                case OP_IF: case OP_NOTIF: case OP_ELSE: case OP_ENDIF: case OP_VERIFY: case OP_RETURN:
                    if (!EvalPushOrFlowOp(opcode, st)) return false;
                    break;

                case OP_2DROP: case OP_2DUP: case OP_3DUP: case OP_2OVER: case OP_2ROT: case OP_2SWAP:
                    if (!EvalMultiItemStackOp(opcode, st)) return false;
                    break;

                case OP_TOALTSTACK: case OP_FROMALTSTACK: case OP_IFDUP: case OP_DEPTH: case OP_DROP: case OP_DUP:
                case OP_NIP: case OP_OVER: case OP_PICK: case OP_ROLL: case OP_ROT: case OP_SWAP: case OP_TUCK:
                case OP_SIZE: case OP_EQUAL: case OP_EQUALVERIFY:
                    if (!EvalStackOp(opcode, st)) return false;
                    break;

                case OP_1ADD: case OP_1SUB: case OP_NEGATE: case OP_ABS: case OP_NOT: case OP_0NOTEQUAL: case OP_ADD:
                case OP_SUB: case OP_BOOLAND: case OP_BOOLOR: case OP_NUMEQUAL: case OP_NUMEQUALVERIFY:
                case OP_NUMNOTEQUAL: case OP_LESSTHAN: case OP_GREATERTHAN: case OP_LESSTHANOREQUAL:
                case OP_GREATERTHANOREQUAL: case OP_MIN: case OP_MAX: case OP_WITHIN:
                    if (!EvalArithmeticOp(opcode, st)) return false;
                    break;

                case OP_RIPEMD160: case OP_SHA1: case OP_SHA256: case OP_HASH160: case OP_HASH256:
                    if (!EvalHashOp(opcode, st)) return false;
                    break;

                case OP_CODESEPARATOR: case OP_CHECKSIG: case OP_CHECKSIGVERIFY: case OP_CHECKSIGADD:
                case OP_CHECKMULTISIG: case OP_CHECKMULTISIGVERIFY:
                    if (!EvalSignatureOp(opcode, st)) return false;
                    break;

                // The range OP_IF to OP_ENDIF also takes in OP_VERIF and OP_VERNOTIF, which land
                // here and fail even in a skipped branch. Other undefined opcodes fail only when
                // executed.
                default:
                    return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
                }
            }

            // One limit covers both stacks together, so moving elements to the alternate stack
            // gains no room. It is tested after each opcode, skipped ones included.
            if (stack.size() + st.altstack.size() > MAX_STACK_SIZE) return set_error(serror, SCRIPT_ERR_STACK_SIZE);
        }
    } catch (const std::bad_alloc&) {
        throw; // lack of memory says nothing about the script
    } catch (...) {
        // Catches what CScriptNum throws for an operand that is too long or not minimal, as well
        // as the range errors of at() and popstack.
        return set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    }

    // Catches an IF left open at the end; the opposite case, an OP_ENDIF without an IF, was caught
    // when it ran.
    if (!st.vfExec.empty()) return set_error(serror, SCRIPT_ERR_UNBALANCED_CONDITIONAL);

    return set_success(serror);
}

// For scripts whose signature hashes take nothing from ScriptExecutionData. VerifyScript runs its
// base scripts through this, and the temporary is dropped on return, so nothing carries over from
// one to the next.
bool EvalScript(std::vector<valtype>& stack, const CScript& script, unsigned int flags, const BaseSignatureChecker& checker, SigVersion sigversion, ScriptError* serror)
{
    ScriptExecutionData execdata;
    return EvalScript(stack, script, flags, checker, sigversion, execdata, serror);
}

// Each holds the tag already absorbed and is copied on use, so the tag is hashed once. The
// distinct tags give the same bytes different hashes as a leaf, a branch or a signature message.
const HashWriter HASHER_TAPSIGHASH{TaggedHash("TapSighash")};
const HashWriter HASHER_TAPLEAF{TaggedHash("TapLeaf")};
const HashWriter HASHER_TAPBRANCH{TaggedHash("TapBranch")};

namespace {

// This and the helpers below return single SHA-256, the form taproot messages use. Witness v0
// wants double SHA-256 and hashes the result once more, so one pass over the transaction serves
// both.
template <class T>
uint256 GetPrevoutsSHA256(const T& txTo)
{
    HashWriter ss{};
    for (const auto& txin : txTo.vin) ss << txin.prevout;
    return ss.GetSHA256();
}

template <class T>
uint256 GetSequencesSHA256(const T& txTo)
{
    HashWriter ss{};
    for (const auto& txin : txTo.vin) ss << txin.nSequence;
    return ss.GetSHA256();
}

template <class T>
uint256 GetOutputsSHA256(const T& txTo)
{
    HashWriter ss{};
    for (const auto& txout : txTo.vout) ss << txout;
    return ss.GetSHA256();
}

// Amounts and scripts are hashed in the order given, so outputs_spent must hold one entry per
// input, in input order. Init asserts the count but cannot see the order.
uint256 GetSpentAmountsSHA256(const std::vector<CTxOut>& outputs_spent)
{
    HashWriter ss{};
    for (const auto& txout : outputs_spent) ss << txout.nValue;
    return ss.GetSHA256();
}

uint256 GetSpentScriptsSHA256(const std::vector<CTxOut>& outputs_spent)
{
    HashWriter ss{};
    for (const auto& txout : outputs_spent) ss << txout.scriptPubKey;
    return ss.GetSHA256();
}

/** The legacy script code: compact-size length, then the bytes between OP_CODESEPARATORs. */
template <typename S>
void SerializeScriptCode(S& s, const CScript& scriptCode)
{
    CScript::const_iterator it = scriptCode.begin();
    CScript::const_iterator itBegin = it;
    opcodetype opcode;
    unsigned int nCodeSeparators = 0;
    // Two passes are needed because the length comes first. A truncated push stops both loops at
    // the same place and the remaining bytes are written unparsed, so length and content agree.
    while (scriptCode.GetOp(it, opcode)) {
        if (opcode == OP_CODESEPARATOR) nCodeSeparators++;
    }
    ::WriteCompactSize(s, scriptCode.size() - nCodeSeparators);
    it = itBegin;
    while (scriptCode.GetOp(it, opcode)) {
        if (opcode == OP_CODESEPARATOR) {
            // it is already past the separator, hence the - 1. For 51 ab 52, with ab the
            // separator, the first run is the one byte 51, the tail is 52, and the length written
            // above was 3 - 1 = 2.
            s.write(std::as_bytes(Span<const unsigned char>{&itBegin[0], size_t(it - itBegin - 1)}));
            itBegin = it;
        }
    }
    // The guard avoids taking the address of an element at the end when the script is empty or
    // ends in a separator.
    if (itBegin != scriptCode.end()) s.write(std::as_bytes(Span<const unsigned char>{&itBegin[0], size_t(scriptCode.end() - itBegin)}));
}

// Writes the transaction straight into the hasher in the form the signature covers, without
// building a modified copy. The hash type decides which inputs, sequences and outputs take part.
template <class T>
uint256 LegacySignatureHash(const CScript& scriptCode, const T& txTo, unsigned int nIn, int32_t nHashType)
{
    // The low five bits choose the outputs. A value other than NONE and SINGLE acts as ALL, which
    // matters because undefined hash types get this far when STRICTENC is off.
    const int base = nHashType & 0x1f;
    const bool fAnyoneCanPay = (nHashType & SIGHASH_ANYONECANPAY) != 0;
    const bool fHashSingle = base == SIGHASH_SINGLE;
    const bool fHashNone = base == SIGHASH_NONE;

    // Without this return nOutputs would be nIn + 1, and the output loop would index vout past its
    // end.
    if (fHashSingle && nIn >= txTo.vout.size()) {
        // No output to commit to: the fixed value one stands in for the hash.
        return uint256::ONE;
    }

    HashWriter ss{};
    ss << txTo.version;
    const unsigned int nInputs = fAnyoneCanPay ? 1 : txTo.vin.size();
    ::WriteCompactSize(ss, nInputs);
    for (unsigned int k = 0; k < nInputs; k++) {
        // With ANYONECANPAY the single pass takes input nIn, so a signature stays valid when other
        // inputs are added or removed.
        const unsigned int i = fAnyoneCanPay ? nIn : k;
        ss << txTo.vin[i].prevout;
        // Other inputs get an empty script, so the hash does not depend on what they spend beyond
        // their outpoints.
        if (i != nIn) {
            ss << CScript();
        } else {
            SerializeScriptCode(ss, scriptCode);
        }
        // Zeroed sequences leave the other signers free to change theirs under SINGLE and NONE.
        if (i != nIn && (fHashSingle || fHashNone)) {
            ss << uint32_t{0};
        } else {
            ss << txTo.vin[i].nSequence;
        }
    }
    // SINGLE writes outputs 0 to nIn. For nIn = 2 that is three outputs, of which the first two
    // are blank placeholders that hold the position without committing to their contents.
    const unsigned int nOutputs = fHashNone ? 0 : (fHashSingle ? nIn + 1 : txTo.vout.size());
    ::WriteCompactSize(ss, nOutputs);
    for (unsigned int i = 0; i < nOutputs; i++) {
        if (fHashSingle && i != nIn) {
            ss << CTxOut();
        } else {
            ss << txTo.vout[i];
        }
    }
    ss << txTo.nLockTime;
    // Hashed as four bytes, although the signature carries one.
    ss << nHashType;
    return ss.GetHash();
}

// The abort keeps the [[noreturn]] promise even in a build where assertions are compiled out.
[[noreturn]] void MissingDataAbort()
{
    assert(!"Missing data");
    std::abort();
}

// Decides what happens when a check lacks data it needs: ASSERT_FAIL treats that as a programming
// error and ends the process, FAIL lets the signature count as failing.
bool HandleMissingData(MissingDataBehavior mdb)
{
    switch (mdb) {
    case MissingDataBehavior::ASSERT_FAIL:
        MissingDataAbort();
    case MissingDataBehavior::FAIL:
        return false;
    }
    MissingDataAbort();
}

} // namespace

// An empty spent_outputs means that they are unknown; otherwise there must be one per input. force
// asks for both sets of hashes whatever the witnesses look like. The object may not be initialised
// again once it holds spent outputs.
template <class T>
void PrecomputedTransactionData::Init(const T& txTo, std::vector<CTxOut>&& spent_outputs, bool force)
{
    assert(!m_spent_outputs_ready);

    m_spent_outputs = std::move(spent_outputs);
    if (!m_spent_outputs.empty()) {
        assert(m_spent_outputs.size() == txTo.vin.size());
        m_spent_outputs_ready = true;
    }

    // Compute only what the transaction's inputs will ask for.
    bool needs_v0 = force;
    bool needs_taproot = force;
    // Stops as soon as both kinds have been seen. Inputs without a witness ask for nothing, since
    // the legacy hash does not use these values.
    for (size_t inpos = 0; inpos < txTo.vin.size() && !(needs_v0 && needs_taproot); ++inpos) {
        if (!txTo.vin[inpos].scriptWitness.IsNull()) {
            if (m_spent_outputs_ready && m_spent_outputs[inpos].scriptPubKey.size() == 2 + WITNESS_V1_TAPROOT_SIZE &&
                m_spent_outputs[inpos].scriptPubKey[0] == OP_1) {
                needs_taproot = true;
            } else {
                // Unknown versions and P2SH-wrapped spends cannot be told apart here.
                needs_v0 = true;
            }
        }
    }

    if (needs_v0 || needs_taproot) {
        m_prevouts_single_hash = GetPrevoutsSHA256(txTo);
        m_sequences_single_hash = GetSequencesSHA256(txTo);
        m_outputs_single_hash = GetOutputsSHA256(txTo);
    }
    if (needs_v0) {
        m_prevouts_double_hash = SHA256Uint256(m_prevouts_single_hash);
        m_sequences_double_hash = SHA256Uint256(m_sequences_single_hash);
        m_outputs_double_hash = SHA256Uint256(m_outputs_single_hash);
        m_segwit_v0_ready = true;
    }
    // Amounts and scripts come from the spent outputs, so without them taproot stays not ready
    // even under force, and SignatureHashSchnorr then takes its missing-data path.
    if (needs_taproot && m_spent_outputs_ready) {
        m_spent_amounts_single_hash = GetSpentAmountsSHA256(m_spent_outputs);
        m_spent_scripts_single_hash = GetSpentScriptsSHA256(m_spent_outputs);
        m_taproot_ready = true;
    }
}

// The template bodies are defined in this source, so both transaction types are instantiated
// explicitly; a use with a third type would fail to link.
template void PrecomputedTransactionData::Init(const CTransaction& txTo, std::vector<CTxOut>&& spent_outputs, bool force);
template void PrecomputedTransactionData::Init(const CMutableTransaction& txTo, std::vector<CTxOut>&& spent_outputs, bool force);

// Builds the message covered by key-path and script-path signatures. The order of the writes is
// the message format, so none may move. False means an undefined hash type, SINGLE without a
// matching output or, depending on mdb, missing data; hash_out is then left alone.
template <class T>
bool SignatureHashSchnorr(uint256& hash_out, ScriptExecutionData& execdata, const T& tx_to, uint32_t in_pos, uint8_t hash_type, SigVersion sigversion, const PrecomputedTransactionData& cache, MissingDataBehavior mdb)
{
    uint8_t ext_flag, key_version;
    switch (sigversion) {
    case SigVersion::TAPROOT:
        ext_flag = 0;
        key_version = 0; // unused
        break;
    case SigVersion::TAPSCRIPT:
        ext_flag = 1;
        key_version = 0;
        break;
    default:
        assert(false);
    }
    assert(in_pos < tx_to.vin.size());
    if (!(cache.m_taproot_ready && cache.m_spent_outputs_ready)) return HandleMissingData(mdb);

    HashWriter ss{HASHER_TAPSIGHASH};

    static constexpr uint8_t EPOCH = 0;
    ss << EPOCH;

    // DEFAULT covers the same fields as ALL, but the byte hashed below is the original 0x00, so
    // the two still give different hashes.
    const uint8_t output_type = (hash_type == SIGHASH_DEFAULT) ? SIGHASH_ALL : (hash_type & SIGHASH_OUTPUT_MASK);
    const uint8_t input_type = hash_type & SIGHASH_INPUT_MASK;
    // 0x80 on its own is refused, since ANYONECANPAY needs an explicit output type. Undefined
    // values fail here, whereas the older hashes interpret them.
    if (!(hash_type <= 0x03 || (hash_type >= 0x81 && hash_type <= 0x83))) return false;
    ss << hash_type;

    ss << tx_to.version;
    ss << tx_to.nLockTime;
    // The amounts and scripts of all spent outputs go in, so a signer who was told a wrong amount
    // for any input produces a signature that does not verify.
    if (input_type != SIGHASH_ANYONECANPAY) {
        ss << cache.m_prevouts_single_hash;
        ss << cache.m_spent_amounts_single_hash;
        ss << cache.m_spent_scripts_single_hash;
        ss << cache.m_sequences_single_hash;
    }
    if (output_type == SIGHASH_ALL) ss << cache.m_outputs_single_hash;

    assert(execdata.m_annex_init);
    const bool have_annex = execdata.m_annex_present;
    // The annex takes the lowest bit and the script path the one above it: a key-path spend gives
    // 0 or 1, a tapscript one 2 or 3.
    const uint8_t spend_type = (ext_flag << 1) + (have_annex ? 1 : 0);
    ss << spend_type;
    if (input_type == SIGHASH_ANYONECANPAY) {
        ss << tx_to.vin[in_pos].prevout;
        ss << cache.m_spent_outputs[in_pos];
        ss << tx_to.vin[in_pos].nSequence;
    } else {
        ss << in_pos;
    }
    if (have_annex) ss << execdata.m_annex_hash;

    if (output_type == SIGHASH_SINGLE) {
        // The legacy hash returns a fixed value in this case; here the signature fails.
        if (in_pos >= tx_to.vout.size()) return false;
        // Kept in execdata because several checks in one script cover the same output. For the
        // same reason an execdata must not be reused for another input.
        if (!execdata.m_output_hash) {
            HashWriter sha_single_output{};
            sha_single_output << tx_to.vout[in_pos];
            execdata.m_output_hash.emplace(sha_single_output.GetSHA256());
        }
        ss << execdata.m_output_hash.value();
    }

    // Ties the signature to one leaf and to the last OP_CODESEPARATOR run in it, so it does not
    // carry over to another leaf with the same key. The assertions rely on VerifyWitnessProgram
    // and EvalScript having set both values.
    if (sigversion == SigVersion::TAPSCRIPT) {
        assert(execdata.m_tapleaf_hash_init);
        ss << execdata.m_tapleaf_hash;
        ss << key_version;
        assert(execdata.m_codeseparator_pos_init);
        ss << execdata.m_codeseparator_pos;
    }

    hash_out = ss.GetSHA256();
    return true;
}

// Covers base and witness v0 signatures; amount and cache are used for witness v0 alone. A null or
// unready cache gives the same result but hashes all inputs and outputs again on each call.
template <class T>
uint256 SignatureHash(const CScript& scriptCode, const T& txTo, unsigned int nIn, int32_t nHashType, const CAmount& amount, SigVersion sigversion, const PrecomputedTransactionData* cache)
{
    assert(nIn < txTo.vin.size());

    if (sigversion != SigVersion::WITNESS_V0) return LegacySignatureHash(scriptCode, txTo, nIn, nHashType);

    const int base = nHashType & 0x1f;
    const bool acp = (nHashType & SIGHASH_ANYONECANPAY) != 0;
    // These start as zeros, and zeros are what the message holds for a part that the hash type
    // leaves out.
    uint256 hashPrevouts;
    uint256 hashSequence;
    uint256 hashOutputs;
    const bool cacheready = cache && cache->m_segwit_v0_ready;

    if (!acp) {
        hashPrevouts = cacheready ? cache->m_prevouts_double_hash : SHA256Uint256(GetPrevoutsSHA256(txTo));
    }
    // Left out under NONE and SINGLE, so that other signers can change their sequences. This
    // input's own sequence is written further down in every case.
    if (!acp && base != SIGHASH_SINGLE && base != SIGHASH_NONE) {
        hashSequence = cacheready ? cache->m_sequences_double_hash : SHA256Uint256(GetSequencesSHA256(txTo));
    }
    if (base != SIGHASH_SINGLE && base != SIGHASH_NONE) {
        hashOutputs = cacheready ? cache->m_outputs_double_hash : SHA256Uint256(GetOutputsSHA256(txTo));
    } else if (base == SIGHASH_SINGLE && nIn < txTo.vout.size()) {
        // When SINGLE has no matching output this branch is skipped and the zeros stay, where the
        // legacy hash would return its fixed value.
        HashWriter ss{};
        ss << txTo.vout[nIn];
        hashOutputs = ss.GetHash();
    }

    HashWriter ss{};
    ss << txTo.version;
    ss << hashPrevouts;
    ss << hashSequence;
    ss << txTo.vin[nIn].prevout;
    // Written whole, with any OP_CODESEPARATOR still in it, unlike the legacy form.
    ss << scriptCode;
    ss << amount;
    ss << txTo.vin[nIn].nSequence;
    ss << hashOutputs;
    ss << txTo.nLockTime;
    ss << nHashType;
    return ss.GetHash();
}

template uint256 SignatureHash(const CScript&, const CTransaction&, unsigned int, int32_t, const CAmount&, SigVersion, const PrecomputedTransactionData*);
template uint256 SignatureHash(const CScript&, const CMutableTransaction&, unsigned int, int32_t, const CAmount&, SigVersion, const PrecomputedTransactionData*);
template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const CTransaction&, uint32_t, uint8_t, SigVersion, const PrecomputedTransactionData&, MissingDataBehavior);
template bool SignatureHashSchnorr(uint256&, ScriptExecutionData&, const CMutableTransaction&, uint32_t, uint8_t, SigVersion, const PrecomputedTransactionData&, MissingDataBehavior);

// The version is hashed along with the script, so the same script under another leaf version is a
// different leaf.
uint256 ComputeTapleafHash(uint8_t leaf_version, Span<const unsigned char> script)
{
    HashWriter ss{HASHER_TAPLEAF};
    ss << leaf_version;
    ::WriteCompactSize(ss, script.size());
    ss.write(std::as_bytes(script));
    return ss.GetSHA256();
}

// Sorting the pair makes the result independent of the argument order, so a control block needs
// the sibling hashes alone and no left or right marks.
uint256 ComputeTapbranchHash(Span<const unsigned char> a, Span<const unsigned char> b)
{
    HashWriter ss{HASHER_TAPBRANCH};
    if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) {
        ss.write(std::as_bytes(a));
        ss.write(std::as_bytes(b));
    } else {
        ss.write(std::as_bytes(b));
        ss.write(std::as_bytes(a));
    }
    return ss.GetSHA256();
}

// Folds the sibling hashes that follow the control block's base part into the leaf hash, from the
// leaf upwards. With no siblings the leaf hash is itself the root. Sizes are asserted, not
// reported, so the caller has to check them first.
uint256 ComputeTaprootMerkleRoot(Span<const unsigned char> control, const uint256& tapleaf_hash)
{
    assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    assert(control.size() <= TAPROOT_CONTROL_MAX_SIZE);
    assert((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE == 0);

    const size_t path_len = (control.size() - TAPROOT_CONTROL_BASE_SIZE) / TAPROOT_CONTROL_NODE_SIZE;
    uint256 k = tapleaf_hash;
    for (size_t i = 0; i < path_len; ++i) {
        Span<const unsigned char> node{control.data() + TAPROOT_CONTROL_BASE_SIZE + TAPROOT_CONTROL_NODE_SIZE * i, TAPROOT_CONTROL_NODE_SIZE};
        k = ComputeTapbranchHash(k, node);
    }
    return k;
}

// Tests that the output key q is the internal key p tweaked with the merkle root. The lowest bit
// of control byte 0 gives the parity of q, and the internal key fills the rest of the base part.
bool VerifyTaprootCommitment(const std::vector<unsigned char>& control, const std::vector<unsigned char>& program, const uint256& tapleaf_hash)
{
    assert(control.size() >= TAPROOT_CONTROL_BASE_SIZE);
    assert(program.size() >= uint256::size());
    const uint256 merkle_root = ComputeTaprootMerkleRoot(control, tapleaf_hash);
    const XOnlyPubKey p{Span<const unsigned char>{control.data() + 1, control.data() + TAPROOT_CONTROL_BASE_SIZE}};
    const XOnlyPubKey q{Span<const unsigned char>{program.data(), uint256::size()}};
    return q.CheckTapTweak(p, merkle_root, control[0] & 1);
}

namespace {

// Works on its own copy of the stack and adds the tests that witness scripts need before and after
// EvalScript.
bool ExecuteWitnessScript(const Span<const valtype>& stack_span, const CScript& exec_script, unsigned int flags, SigVersion sigversion, const BaseSignatureChecker& checker, ScriptExecutionData& execdata, ScriptError* serror)
{
    std::vector<valtype> stack{stack_span.begin(), stack_span.end()};

    if (sigversion == SigVersion::TAPSCRIPT) {
        // One scan before anything else: the first OP_SUCCESS decides, what follows it is never read.
        CScript::const_iterator pc = exec_script.begin();
        while (pc < exec_script.end()) {
            opcodetype opcode;
            if (!exec_script.GetOp(pc, opcode)) return set_error(serror, SCRIPT_ERR_BAD_OPCODE);
            if (IsOpSuccess(opcode)) {
                if (flags & SCRIPT_VERIFY_DISCOURAGE_OP_SUCCESS) return set_error(serror, SCRIPT_ERR_DISCOURAGE_OP_SUCCESS);
                // Succeeds without running anything: the stack limit, the element sizes and the
                // clean-stack rule below are all passed over.
                return set_success(serror);
            }
        }
        // EvalScript tests the size after an opcode has run, so the initial stack needs a test of
        // its own.
        if (stack.size() > MAX_STACK_SIZE) return set_error(serror, SCRIPT_ERR_STACK_SIZE);
    }

    // EvalScript limits the pushes written in a script; these elements come from the witness and
    // would escape that limit.
    for (const valtype& elem : stack) {
        if (elem.size() > MAX_SCRIPT_ELEMENT_SIZE) return set_error(serror, SCRIPT_ERR_PUSH_SIZE);
    }

    if (!EvalScript(stack, exec_script, flags, checker, sigversion, execdata, serror)) return false;

    // Witness scripts always need a clean stack.
    if (stack.size() != 1) return set_error(serror, SCRIPT_ERR_CLEANSTACK);
    if (!CastToBool(stack.back())) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    return true;
}

// A count prefix, then a length prefix and the bytes for each element. Elements of 64 and 34 bytes
// give 1 + 65 + 35 = 101.
size_t SerializedWitnessSize(const std::vector<valtype>& stack)
{
    size_t size = GetSizeOfCompactSize(stack.size());
    for (const auto& e : stack) size += GetSizeOfCompactSize(e.size()) + e.size();
    return size;
}

bool VerifyWitnessProgram(const CScriptWitness& witness, int witversion, const std::vector<unsigned char>& program, unsigned int flags, const BaseSignatureChecker& checker, ScriptError* serror, bool is_p2sh)
{
    CScript exec_script;
    // A view that is narrowed from the end as the script, annex and control block are taken off.
    // Nothing is copied, references to removed elements stay valid, and witness.stack remains
    // whole for the weight budget.
    Span<const valtype> stack{witness.stack};
    ScriptExecutionData execdata;

    if (witversion == 0) {
        // Script-hash form: the last witness element is the script, whose single SHA-256 must
        // equal the program, and the elements before it are its inputs. The hash is compared
        // before anything runs.
        if (program.size() == WITNESS_V0_SCRIPTHASH_SIZE) {
            if (stack.size() == 0) return set_error(serror, SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY);
            const valtype& script_bytes = stack.back();
            exec_script = CScript(script_bytes.begin(), script_bytes.end());
            stack = stack.first(stack.size() - 1);
            uint256 hash_exec_script;
            CSHA256().Write(exec_script.data(), exec_script.size()).Finalize(hash_exec_script.begin());
            if (std::memcmp(hash_exec_script.begin(), program.data(), 32)) return set_error(serror, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
            return ExecuteWitnessScript(stack, exec_script, flags, SigVersion::WITNESS_V0, checker, execdata, serror);
        } else if (program.size() == WITNESS_V0_KEYHASH_SIZE) {
            if (stack.size() != 2) return set_error(serror, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
            // The script is implied by the program, so the witness holds just the signature and
            // the key.
            exec_script << OP_DUP << OP_HASH160 << program << OP_EQUALVERIFY << OP_CHECKSIG;
            return ExecuteWitnessScript(stack, exec_script, flags, SigVersion::WITNESS_V0, checker, execdata, serror);
        } else {
            // Other lengths fail under version 0, whereas unknown versions pass further down.
            return set_error(serror, SCRIPT_ERR_WITNESS_PROGRAM_WRONG_LENGTH);
        }
    } else if (witversion == 1 && program.size() == WITNESS_V1_TAPROOT_SIZE && !is_p2sh) {
        // A version 1 program wrapped in a script hash does not reach this branch and is treated
        // like one without rules.
        if (!(flags & SCRIPT_VERIFY_TAPROOT)) return set_success(serror);
        if (stack.size() == 0) return set_error(serror, SCRIPT_ERR_WITNESS_PROGRAM_WITNESS_EMPTY);
        // An annex needs at least one element besides it, so a lone element that begins with the
        // tag byte still counts as the signature. Removing it first means that a key-path spend
        // with an annex also arrives below with one element.
        if (stack.size() >= 2 && !stack.back().empty() && stack.back()[0] == ANNEX_TAG) {
            const valtype& annex = stack.back();
            HashWriter annex_hasher{};
            annex_hasher << annex;
            execdata.m_annex_hash = annex_hasher.GetSHA256();
            execdata.m_annex_present = true;
            stack = stack.first(stack.size() - 1);
        } else {
            execdata.m_annex_present = false;
        }
        // The signature hash asserts this flag, so it is set in both cases and before either
        // spending path begins.
        execdata.m_annex_init = true;
        if (stack.size() == 1) {
            // Key path: the program is the output key itself.
            return checker.CheckSchnorrSignature(stack.front(), program, SigVersion::TAPROOT, execdata, serror) && set_success(serror);
        }
        const valtype& control = stack.back();
        const valtype& script = stack[stack.size() - 2];
        stack = stack.first(stack.size() - 2);
        // Has to come before the merkle computation, which asserts these sizes and would abort on
        // a badly sized witness element.
        if (control.size() < TAPROOT_CONTROL_BASE_SIZE || control.size() > TAPROOT_CONTROL_MAX_SIZE ||
            ((control.size() - TAPROOT_CONTROL_BASE_SIZE) % TAPROOT_CONTROL_NODE_SIZE) != 0) {
            return set_error(serror, SCRIPT_ERR_TAPROOT_WRONG_CONTROL_SIZE);
        }
        execdata.m_tapleaf_hash = ComputeTapleafHash(control[0] & TAPROOT_LEAF_MASK, script);
        if (!VerifyTaprootCommitment(control, program, execdata.m_tapleaf_hash)) return set_error(serror, SCRIPT_ERR_WITNESS_PROGRAM_MISMATCH);
        execdata.m_tapleaf_hash_init = true;
        if ((control[0] & TAPROOT_LEAF_MASK) == TAPROOT_LEAF_TAPSCRIPT) {
            exec_script = CScript(script.begin(), script.end());
            // Measured over the whole witness, with annex, script and control block included, so a
            // script that needs more signature checks has to come with a larger witness.
            execdata.m_validation_weight_left = static_cast<int64_t>(SerializedWitnessSize(witness.stack)) + VALIDATION_WEIGHT_OFFSET;
            execdata.m_validation_weight_left_init = true;
            return ExecuteWitnessScript(stack, exec_script, flags, SigVersion::TAPSCRIPT, checker, execdata, serror);
        }
        // An unknown leaf version succeeds without running its script, but only after the
        // commitment to the leaf has been verified.
        if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION) return set_error(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_TAPROOT_VERSION);
        return set_success(serror);
    } else if (!is_p2sh && CScript::IsPayToAnchor(witversion, program)) {
        // Passes whatever the witness holds, and no signature is asked for.
        return true;
    } else {
        // Versions and sizes without rules yet are left to later upgrades.
        if (flags & SCRIPT_VERIFY_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM) return set_error(serror, SCRIPT_ERR_DISCOURAGE_UPGRADABLE_WITNESS_PROGRAM);
        return true;
    }
}

// Stands in for a null witness, so the code that follows can dereference the pointer without
// testing it.
const CScriptWitness EMPTY_WITNESS;

} // namespace

// Later stages can add reasons to fail but never rescue a spend: the script signature and the
// output script must first leave a true element, and then come the native witness, the script-hash
// script with any witness program in it, and the final stack and witness tests.
bool VerifyScript(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, unsigned int flags, const BaseSignatureChecker& checker, ScriptError* serror)
{
    set_error(serror, SCRIPT_ERR_UNKNOWN_ERROR);
    if (witness == nullptr) witness = &EMPTY_WITNESS;
    bool hadWitness = false;

    if ((flags & SCRIPT_VERIFY_SIGPUSHONLY) != 0 && !scriptSig.IsPushOnly()) return set_error(serror, SCRIPT_ERR_SIG_PUSHONLY);

    std::vector<valtype> stack, stackCopy;
    // The two scripts run separately and share the stack alone, so an open IF or an
    // alternate-stack element cannot reach from the first into the second.
    if (!EvalScript(stack, scriptSig, flags, checker, SigVersion::BASE, serror)) return false;
    // Saved now because the output script of a script-hash spend consumes the serialized script
    // that the later stage needs.
    if (flags & SCRIPT_VERIFY_P2SH) stackCopy = stack;
    if (!EvalScript(stack, scriptPubKey, flags, checker, SigVersion::BASE, serror)) return false;
    if (stack.empty()) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
    if (CastToBool(stack.back()) == false) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);

    int witnessversion;
    std::vector<unsigned char> witnessprogram;
    if (flags & SCRIPT_VERIFY_WITNESS) {
        if (scriptPubKey.IsWitnessProgram(witnessversion, witnessprogram)) {
            hadWitness = true;
            // A native witness spend must leave the script signature empty, or it could be malleated.
            if (scriptSig.size() != 0) return set_error(serror, SCRIPT_ERR_WITNESS_MALLEATED);
            if (!VerifyWitnessProgram(*witness, witnessversion, witnessprogram, flags, checker, serror, /*is_p2sh=*/false)) return false;
            // The witness script ran on a stack of its own, while this one still holds the version
            // and the program pushed by the output script. Cutting it to one element lets the
            // clean-stack test pass.
            stack.resize(1);
        }
    }

    if ((flags & SCRIPT_VERIFY_P2SH) && scriptPubKey.IsPayToScriptHash()) {
        // Required for script-hash spends even when SCRIPT_VERIFY_SIGPUSHONLY is off.
        if (!scriptSig.IsPushOnly()) return set_error(serror, SCRIPT_ERR_SIG_PUSHONLY);
        swap(stack, stackCopy);
        // The output script hashed the top element, so an empty stack would have failed above.
        assert(!stack.empty());
        const valtype& pubKeySerialized = stack.back();
        CScript pubKey2(pubKeySerialized.begin(), pubKeySerialized.end());
        // Ends the life of the element behind pubKeySerialized, so the copy in pubKey2 has to be
        // made first and used from here on.
        popstack(stack);

        if (!EvalScript(stack, pubKey2, flags, checker, SigVersion::BASE, serror)) return false;
        if (stack.empty()) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);
        if (!CastToBool(stack.back())) return set_error(serror, SCRIPT_ERR_EVAL_FALSE);

        if (flags & SCRIPT_VERIFY_WITNESS) {
            if (pubKey2.IsWitnessProgram(witnessversion, witnessprogram)) {
                hadWitness = true;
                // The script signature must be exactly the one push that CScript writes for this
                // script. Any other spelling would alter the transaction while the witness
                // signatures stayed valid.
                if (scriptSig != CScript() << std::vector<unsigned char>(pubKey2.begin(), pubKey2.end())) {
                    return set_error(serror, SCRIPT_ERR_WITNESS_MALLEATED_P2SH);
                }
                if (!VerifyWitnessProgram(*witness, witnessversion, witnessprogram, flags, checker, serror, /*is_p2sh=*/true)) return false;
                stack.resize(1);
            }
        }
    }

    if ((flags & SCRIPT_VERIFY_CLEANSTACK) != 0) {
        // Without those two stages a script-hash or witness spend would leave its inputs or its
        // program on the stack and be refused here, although it passes with them on.
        assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        assert((flags & SCRIPT_VERIFY_WITNESS) != 0);
        if (stack.size() != 1) return set_error(serror, SCRIPT_ERR_CLEANSTACK);
    }

    if (flags & SCRIPT_VERIFY_WITNESS) {
        assert((flags & SCRIPT_VERIFY_P2SH) != 0);
        // No rule would look at a witness on an input that uses none, so it could be added or
        // changed freely; hence it is refused.
        if (!hadWitness && !witness->IsNull()) return set_error(serror, SCRIPT_ERR_WITNESS_UNEXPECTED);
    }

    return set_success(serror);
}

namespace {

// A key-hash program stands for one check. For a script hash the last witness element is counted
// as a script, and the argument true makes a multisig with a stated key count cost that count
// instead of the maximum. An empty witness counts as 0.
size_t WitnessSigOps(int witversion, const std::vector<unsigned char>& witprogram, const CScriptWitness& witness)
{
    if (witversion == 0) {
        if (witprogram.size() == WITNESS_V0_KEYHASH_SIZE) return 1;
        if (witprogram.size() == WITNESS_V0_SCRIPTHASH_SIZE && witness.stack.size() > 0) {
            const CScript subscript(witness.stack.back().begin(), witness.stack.back().end());
            return subscript.GetSigOpCount(true);
        }
    }
    // Taproot and future versions count through the validation weight budget instead.
    return 0;
}

} // namespace

// Counts without running or verifying anything, so the input may still prove invalid. Forms that
// are not witness programs give 0.
size_t CountWitnessSigOps(const CScript& scriptSig, const CScript& scriptPubKey, const CScriptWitness* witness, unsigned int flags)
{
    if ((flags & SCRIPT_VERIFY_WITNESS) == 0) return 0;
    assert((flags & SCRIPT_VERIFY_P2SH) != 0);
    if (witness == nullptr) witness = &EMPTY_WITNESS;

    int witnessversion;
    std::vector<unsigned char> witnessprogram;
    if (scriptPubKey.IsWitnessProgram(witnessversion, witnessprogram)) return WitnessSigOps(witnessversion, witnessprogram, *witness);

    if (scriptPubKey.IsPayToScriptHash() && scriptSig.IsPushOnly()) {
        CScript::const_iterator pc = scriptSig.begin();
        std::vector<unsigned char> data;
        // Each GetOp overwrites data, so the loop ends with the last push, which is the script
        // behind the hash. IsPushOnly has parsed the same bytes before, which is why the result is
        // not tested. An empty script signature leaves data empty, and no program is found.
        while (pc < scriptSig.end()) {
            opcodetype opcode;
            scriptSig.GetOp(pc, opcode, data);
        }
        const CScript subscript(data.begin(), data.end());
        if (subscript.IsWitnessProgram(witnessversion, witnessprogram)) return WitnessSigOps(witnessversion, witnessprogram, *witness);
    }
    return 0;
}

// Gets bare DER: CheckECDSASignature has already removed the hash-type byte and used it for
// sighash.
template <class T>
bool GenericTransactionSignatureChecker<T>::VerifyECDSASignature(const std::vector<unsigned char>& vchSig, const CPubKey& pubkey, const uint256& sighash) const
{
    return pubkey.Verify(sighash, vchSig);
}

template <class T>
bool GenericTransactionSignatureChecker<T>::VerifySchnorrSignature(Span<const unsigned char> sig, const XOnlyPubKey& pubkey, const uint256& sighash) const
{
    return pubkey.VerifySchnorr(sighash, sig);
}

// A malformed key, an empty signature and a mismatch all return false without an error code,
// because the opcode decides whether that ends the script.
template <class T>
bool GenericTransactionSignatureChecker<T>::CheckECDSASignature(const std::vector<unsigned char>& vchSigIn, const std::vector<unsigned char>& vchPubKey, const CScript& scriptCode, SigVersion sigversion) const
{
    const CPubKey pubkey(vchPubKey);
    if (!pubkey.IsValid()) return false;

    // The last byte is the hash type, not part of the DER signature.
    std::vector<unsigned char> vchSig(vchSigIn);
    if (vchSig.empty()) return false;
    // The byte is unsigned, so the value lies between 0 and 255 and never turns negative: 0x83
    // becomes 131.
    const int nHashType = vchSig.back();
    vchSig.pop_back();

    // Witness v0 signatures commit to the amount, so an unknown one cannot be checked.
    if (sigversion == SigVersion::WITNESS_V0 && amount < 0) return HandleMissingData(m_mdb);

    const uint256 sighash = SignatureHash(scriptCode, *txTo, nIn, nHashType, amount, sigversion, this->txdata);
    return VerifyECDSASignature(vchSig, pubkey, sighash);
}

// Callers treat false as final, so the failures found here set their own code. An empty signature
// fails on size; EvalChecksigTapscript deals with its empty case before calling.
template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSchnorrSignature(Span<const unsigned char> sig, Span<const unsigned char> pubkey_in, SigVersion sigversion, ScriptExecutionData& execdata, ScriptError* serror) const
{
    assert(sigversion == SigVersion::TAPROOT || sigversion == SigVersion::TAPSCRIPT);
    assert(pubkey_in.size() == 32);
    const XOnlyPubKey pubkey{pubkey_in};

    uint8_t hashtype = SIGHASH_DEFAULT;
    // 64 bytes mean SIGHASH_DEFAULT; 65 carry an explicit type in the last byte, which is cut off
    // before verification.
    if (sig.size() == 65) {
        hashtype = sig.back();
        // An explicit 0x00 would make a second encoding of SIGHASH_DEFAULT.
        if (hashtype == SIGHASH_DEFAULT) return set_error(serror, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
        sig = sig.first(64);
    } else if (sig.size() != 64) {
        return set_error(serror, SCRIPT_ERR_SCHNORR_SIG_SIZE);
    }
    if (!this->txdata) return HandleMissingData(m_mdb);
    uint256 sighash;
    if (!SignatureHashSchnorr(sighash, execdata, *txTo, nIn, hashtype, sigversion, *this->txdata, m_mdb)) {
        return set_error(serror, SCRIPT_ERR_SCHNORR_SIG_HASHTYPE);
    }
    if (!VerifySchnorrSignature(sig, pubkey, sighash)) return set_error(serror, SCRIPT_ERR_SCHNORR_SIG);
    return true;
}

// Does not consult the chain. A transaction is not final before its own lock time, so a lock time
// at or past the operand proves that the operand has been reached. With a transaction lock time of
// 500 the operand 500 passes and 501 fails.
template <class T>
bool GenericTransactionSignatureChecker<T>::CheckLockTime(const CScriptNum& nLockTime) const
{
    // Heights and times cannot be compared with each other.
    if (!((txTo->nLockTime < LOCKTIME_THRESHOLD && nLockTime < LOCKTIME_THRESHOLD) ||
          (txTo->nLockTime >= LOCKTIME_THRESHOLD && nLockTime >= LOCKTIME_THRESHOLD))) {
        return false;
    }
    if (nLockTime > int64_t(txTo->nLockTime)) return false;
    // A final input disables the transaction's lock time, which would make the check moot.
    if (CTxIn::SEQUENCE_FINAL == txTo->vin[nIn].nSequence) return false;
    return true;
}

// Follows the same idea for the age of the spent output: the input's own sequence must ask for at
// least the delay that the script demands, and that sequence is enforced elsewhere.
template <class T>
bool GenericTransactionSignatureChecker<T>::CheckSequence(const CScriptNum& nSequence) const
{
    // Widened so that a sequence with its top bit set stays positive when it is compared with
    // script numbers.
    const int64_t txToSequence = static_cast<int64_t>(txTo->vin[nIn].nSequence);
    // Relative lock times apply from version 2 on.
    if (txTo->version < 2) return false;
    // An input with this flag has no relative lock time, so its sequence proves nothing about age.
    if (txToSequence & CTxIn::SEQUENCE_DISABLE_FLAG) return false;

    // Bits outside the type flag and the value carry no lock-time meaning, so they are cleared on
    // both sides before the comparison.
    const uint32_t nLockTimeMask = CTxIn::SEQUENCE_TYPE_FLAG | CTxIn::SEQUENCE_VALUE_MASK;
    const int64_t txToSequenceMasked = txToSequence & nLockTimeMask;
    const CScriptNum nSequenceMasked = nSequence & nLockTimeMask;
    // The type flag lies above the value bits, so a masked number below it counts blocks and one
    // at or above it counts time. With the flag at bit 22, 10 blocks is 10 and 10 time units is
    // 4194304 + 10 = 4194314; the two kinds must not be compared.
    if (!((txToSequenceMasked < CTxIn::SEQUENCE_TYPE_FLAG && nSequenceMasked < CTxIn::SEQUENCE_TYPE_FLAG) ||
          (txToSequenceMasked >= CTxIn::SEQUENCE_TYPE_FLAG && nSequenceMasked >= CTxIn::SEQUENCE_TYPE_FLAG))) {
        return false;
    }
    if (nSequenceMasked > txToSequenceMasked) return false;
    return true;
}

template class GenericTransactionSignatureChecker<CTransaction>;
template class GenericTransactionSignatureChecker<CMutableTransaction>;

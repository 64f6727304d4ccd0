// Message signatures a user checks (address, Base64 signature, message): verification
// never fails other than by its result, and a signature made with a key from the input
// verifies against that key's address, and not against another message.
#include <test/fuzz/chains.h>
#include <test/fuzz/ecc.h>
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <addresstype.h>
#include <common/signmessage.h>
#include <key.h>
#include <key_io.h>


FUZZ_TARGET_INIT(signmessage, fuzz::InitEcc)
{
    FuzzSplitter in{buffer};
    fuzz::SelectChain(in.Integral<uint8_t>());
    const bool sign = in.Bool();
    const std::string address = in.String(100);
    const std::string signature = in.String(200);
    const std::string message = in.RemainingString();

    (void)MessageVerify(address, signature, message);
    if (!sign || address.size() < 32) return;
    CKey key;
    key.Set(address.begin(), address.begin() + 32, true);
    if (!key.IsValid()) return;
    std::string made;
    assert(MessageSign(key, message, made));
    const std::string own = EncodeDestination(PKHash(key.GetPubKey()));
    assert(MessageVerify(own, made, message) == MessageVerificationResult::OK);
    assert(MessageVerify(own, made, message + "x") != MessageVerificationResult::OK);
}

// Hex, Base64 and Base32 texts: Base64 decodes only canonical text, so what decodes
// encodes back to the same text, hex back to it in lower case, Base32 to an equal value;
// and any bytes encode to texts that decode to them.
#include <test/fuzz/fuzz.h>

#include <crypto/hex_base.h>
#include <util/strencodings.h>

FUZZ_TARGET(encodings)
{
    const std::string_view text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};

    const auto hex = TryParseHex<uint8_t>(text);
    if (IsHex(text)) assert(hex && HexStr(*hex) == ToLower(text));
    (void)ParseHex(text);
    (void)IsHexNumber(text);

    if (const auto b64 = DecodeBase64(text)) assert(EncodeBase64(*b64) == text);
    if (const auto b32 = DecodeBase32(text)) {
        assert(DecodeBase32(EncodeBase32(*b32)) == b32);
    }

    assert(TryParseHex<uint8_t>(HexStr(buffer)) == std::vector<uint8_t>(buffer.begin(), buffer.end()));
    assert(DecodeBase64(EncodeBase64(buffer)) == std::vector<uint8_t>(buffer.begin(), buffer.end()));
    assert(DecodeBase32(EncodeBase32(buffer)) == std::vector<uint8_t>(buffer.begin(), buffer.end()));
}

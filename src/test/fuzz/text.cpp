// Other texts from users and peers: host and port, key paths, URL escapes, signature-hash
// and output-type names, sanitising and wrapping. A key path writes back to a path that reads the same.
#include <test/fuzz/fuzz.h>

#include <common/url.h>
#include <core_io.h>
#include <outputtype.h>
#include <util/strencodings.h>
#include <util/string.h>
#include <util/vip32.h>

#include <string>

FUZZ_TARGET(text)
{
    const std::string text{reinterpret_cast<const char*>(buffer.data()), buffer.size()};

    uint16_t port = 8343;
    std::string host;
    if (SplitHostPort(text, port, host)) assert(port != 0);

    std::vector<uint32_t> path;
    if (ParseHDKeypath(text, path)) {
        // Only the apostrophe marks a hardened step when reading ("h" is for writing only).
        std::vector<uint32_t> again;
        assert(ParseHDKeypath(WriteHDKeypath(path, /*apostrophe=*/true), again) && again == path);
        (void)WriteHDKeypath(path, false);
    }

    (void)UrlDecode(text);
    for (int rule : {SafeCharsRule::Default, SafeCharsRule::UserAgentComment, SafeCharsRule::FileName, SafeCharsRule::Uri}) {
        const std::string clean = SanitizeString(text, rule);
        assert(clean.size() <= text.size() && SanitizeString(clean, rule) == clean);
    }
    (void)FormatParagraph(text, 79, 4);
    (void)FormatParagraph(text, 0, 0);
    (void)ToUpper(text);
    (void)Capitalize(text);

    // DEFAULT (0) is a name for reading only.
    if (const auto sighash = SighashFromStr(text); sighash && *sighash != 0) {
        assert(SighashToStr(static_cast<unsigned char>(*sighash)) == text);
    }
    if (const auto type = ParseOutputType(text)) assert(ParseOutputType(FormatOutputType(*type)) == type);

    if (!text.empty()) (void)SighashToStr(static_cast<unsigned char>(text[0]));
}

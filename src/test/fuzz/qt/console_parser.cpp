// Console lines as typed, parsed for the history without running anything: the parser never
// fails other than by its syntax errors, the history form grows only by its masks, and an
// argument of a secret-taking command never reaches the history form of a line that parsed.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <qt/rpcconsole.h>
#include <util/strencodings.h>

#include <cassert>
#include <stdexcept>
#include <string>

namespace {
const char* const SECRET_TAKING[] = {
    "importprivkey", "importmulti", "sethdseed", "signmessagewithprivkey", "signrawtransactionwithkey",
    "walletpassphrase", "walletpassphrasechange", "encryptwallet", "createwallet", "migratewallet",
    "importdescriptors",
};
const std::string MARKER{"QxSECRETxQ"};

//! Parses with execution off; false when the parser threw or found the line unbalanced.
bool Filter(const std::string& line, std::string& filtered)
{
    std::string result;
    try {
        return RPCConsole::RPCParseCommandLine(nullptr, result, line, /*fExecute=*/false, &filtered);
    } catch (const std::runtime_error& e) {
        const std::string what{e.what()};
        assert(what == "Invalid Syntax" || what == "Invalid result query");
        return false;
    }
}

size_t Count(const std::string& text, const std::string& word)
{
    size_t n{0};
    for (size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1)) ++n;
    return n;
}
} // namespace

FUZZ_TARGET(console_parser)
{
    FuzzSplitter split{buffer};
    const size_t name_index{split.IntegralInRange<size_t>(0, std::size(SECRET_TAKING) - 1)};
    const bool nested{split.Bool()};
    const bool bracket{split.Bool()};
    const bool upper{split.Bool()};
    std::string tail{split.RemainingString()};

    // Any line: the history form is the line with ranges replaced by the 5-byte mask, at most
    // one range after each secret-taking name the parser reads. It reads a name with its
    // escapes and quotes taken out ("im\portprivkey" is importprivkey), and no such name holds
    // a backslash or a quote, so every one it reads is whole in the line without them.
    std::string filtered;
    Filter(tail, filtered);
    std::string bare{ToLower(tail)};
    std::erase_if(bare, [](char c) { return c == '\\' || c == '"' || c == '\''; });
    size_t names{0};
    for (const char* name : SECRET_TAKING) names += Count(bare, name);
    assert(filtered.empty() || filtered.size() <= tail.size() + 5 * names);

    // A secret-taking call with its secret first, possibly nested (a nested call needs its
    // bracket: inside "echo(" a name and a blank is echo's argument): a line that parsed
    // never shows the secret.
    for (size_t pos = tail.find(MARKER); pos != std::string::npos; pos = tail.find(MARKER)) tail.erase(pos, MARKER.size());
    std::string name{SECRET_TAKING[name_index]};
    if (upper) name = ToUpper(name);
    const std::string line{(nested && bracket ? "echo(" : "") + name + (bracket ? "(" : " ") + MARKER + tail};
    filtered.clear();
    if (Filter(line, filtered)) assert(filtered.find(MARKER) == std::string::npos);
}

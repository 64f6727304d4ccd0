// The command line and configuration files: any tokens and any file text parse or fail
// with an error text, never otherwise, and every option then answers its queries.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/provider.h>

#include <test/common/args_fixture.h>

#include <stdexcept>

namespace {

const std::vector<std::pair<std::string, unsigned int>> g_args_options{
    {"-a", ArgsManager::ANY_VALUE},
    {"-b", ArgsManager::ANY_VALUE | ArgsManager::NO_NEGATION},
    {"-n", ArgsManager::ANY_VALUE | ArgsManager::VALUE_REQUIRED},
    {"-s", ArgsManager::ANY_VALUE | ArgsManager::NETWORK_SECTION_ONLY},
    {"-conf", ArgsManager::ANY_VALUE},
    {"-includeconf", ArgsManager::ANY_VALUE},
    {"-datadir", ArgsManager::ANY_VALUE},
};

std::vector<std::string> ArgsSplit(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size() && out.size() < 64) {
        const size_t end = text.find('\0', start);
        out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

} // namespace

FUZZ_TARGET(args)
{
    FuzzSplitter in{buffer};
    const bool tolerate_unknown = in.Bool();
    const std::string line = in.String(500);
    const std::string conf = in.RemainingString();

    test_common::TestArgs args{g_args_options, /*chain_options=*/true};
    std::string error;
    if (!args.Parse(ArgsSplit(line), error)) assert(!error.empty());
    error.clear();
    if (!args.ReadConf(conf, error, tolerate_unknown)) assert(!error.empty());

    for (const auto& [name, _] : g_args_options) {
        (void)args.GetArg(name);
        (void)args.GetArgs(name);
        (void)args.IsArgSet(name);
        (void)args.IsArgNegated(name);
        (void)args.GetIntArg(name, 7);
        (void)args.GetBoolArg(name, false);
    }
    (void)args.GetCommandWords();
    (void)args.GetUnsuitableSectionOnlyArgs();
    (void)args.GetUnrecognizedSections();
    try {
        (void)args.GetChainTypeString();
    } catch (const std::runtime_error&) {
        // More than one chain asked for: an error the caller shows.
    }
}

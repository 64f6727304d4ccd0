// The harness registry and the two ways in: libFuzzer's entry points (VK_FUZZ_LIBFUZZER,
// harness chosen by the FUZZ environment variable), or a replay main that feeds files
// to one harness: `fuzz NAME PATH...`, each PATH a file or a directory of files.
#include <test/fuzz/fuzz.h>

#include <logging.h>
#include <netbase.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

struct FuzzTargetEntry {
    FuzzTargetFn fn;
    FuzzInitFn init;
};

std::map<std::string, FuzzTargetEntry, std::less<>>& FuzzTargets()
{
    static std::map<std::string, FuzzTargetEntry, std::less<>> targets;
    return targets;
}

FuzzTargetFn g_fuzz_selected{nullptr};

void FuzzListTargets()
{
    for (const auto& [name, _] : FuzzTargets()) std::printf("%s\n", name.c_str());
}

/** Selects the harness and runs its init; false (with a message) for an unknown name. */
bool FuzzSelect(std::string_view name)
{
    const auto it = FuzzTargets().find(name);
    if (it == FuzzTargets().end()) {
        std::fprintf(stderr, "unknown fuzz target \"%.*s\"; the targets are:\n", int(name.size()), name.data());
        FuzzListTargets();
        return false;
    }
    // No harness may reach the system resolver: names are read as numeric addresses only.
    g_dns_lookup = [](const std::string& host, bool) { return WrappedGetAddrInfo(host, /*allow_lookup=*/false); };
    // Lines are formatted, as the node would, and dropped: kept in the early buffer they
    // would grow from one input to the next and make every input look like a leak.
    static const auto discard_lines = LogInstance().PushBackCallback([](const std::string&) {});
    LogInstance().StartLogging();
    if (it->second.init) it->second.init();
    g_fuzz_selected = it->second.fn;
    return true;
}

} // namespace

FuzzTargetRegistration::FuzzTargetRegistration(std::string_view name, FuzzTargetFn fn, FuzzInitFn init)
{
    const bool fresh = FuzzTargets().emplace(std::string{name}, FuzzTargetEntry{fn, init}).second;
    if (!fresh) std::abort(); // two harnesses of one name
}

#ifdef VK_FUZZ_LIBFUZZER

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    const char* name = std::getenv("FUZZ");
    if (!name || !FuzzSelect(name)) {
        std::fprintf(stderr, "set FUZZ to the name of a fuzz target\n");
        std::exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    g_fuzz_selected({data, size});
    return 0;
}

#else

namespace {

int FuzzReplayFile(const std::filesystem::path& path)
{
    std::ifstream in{path, std::ios::binary};
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>{in}, std::istreambuf_iterator<char>{}};
    g_fuzz_selected(bytes);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s NAME [FILE|DIRECTORY]...   (NAME \"list\" lists the targets)\n", argv[0]);
        return 1;
    }
    if (std::string_view{argv[1]} == "list") {
        FuzzListTargets();
        return 0;
    }
    if (!FuzzSelect(argv[1])) return 1;
    size_t count = 0;
    for (int i = 2; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::directory_iterator{argv[i]}) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& f : files) {
            if (FuzzReplayFile(f) != 0) return 1;
            ++count;
        }
    }
    std::printf("%s: %zu inputs replayed\n", argv[1], count);
    return 0;
}

#endif

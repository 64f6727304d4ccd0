#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

extern "C" unsigned CleanseProbeWithCleanse(unsigned char seed);
extern "C" unsigned CleanseProbeWithMemset(unsigned char seed);

extern "C" unsigned CleanseProbeConsume(const unsigned char* buf, unsigned len)
{
    unsigned sum = 0;
    for (unsigned i = 0; i < len; ++i) sum += buf[i];
    return sum;
}

namespace {

/** Disassembly (with relocations) of the probe object, as lines per function. */
std::map<std::string, std::vector<std::string>> DisassembleProbe()
{
    const std::string cmd = std::string{VK_OBJDUMP} + " -d -r --no-show-raw-insn '" + VK_CLEANSE_PROBE_OBJECT + "'";
    std::map<std::string, std::vector<std::string>> functions;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) return functions;
    static const std::regex header{R"(^[0-9a-f]+ <([A-Za-z_][A-Za-z0-9_]*)>:)"};
    std::vector<std::string>* current = nullptr;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        std::smatch m;
        const std::string text{line};
        if (std::regex_search(text, m, header)) {
            current = &functions[m[1]];
        } else if (current && text.size() > 1) {
            current->push_back(text);
        }
    }
    pclose(pipe);
    return functions;
}

struct AfterUse {
    bool calls_wipe{false};     // a call to memory_cleanse or memset
    bool stores_to_stack{false}; // any store into the frame, e.g. an inlined zero-fill
};

/** What a function does after it has passed the buffer to CleanseProbeConsume. */
AfterUse InspectAfterUse(const std::vector<std::string>& body)
{
    // AT&T syntax: the destination is the last operand.
    static const std::regex stack_store{R"(\s(mov|stos)\w*\s.*,\s*-?(0x[0-9a-f]+)?\(%r[sb]p[^,]*\)\s*$)"};
    static const std::regex wipe_call{R"(R_X86_64_\w+\s+(_Z14memory_cleansePvm|memset)\b)"};
    AfterUse seen;
    bool used = false;
    for (const auto& line : body) {
        if (!used) {
            used = line.find("CleanseProbeConsume") != std::string::npos;
            continue;
        }
        if (std::regex_search(line, wipe_call)) seen.calls_wipe = true;
        if (std::regex_search(line, stack_store)) seen.stores_to_stack = true;
    }
    EXPECT_TRUE(used) << "the buffer is never passed on";
    return seen;
}

} // namespace

TEST(CleanseOptimiser, WipeSurvivesWhereMemsetIsDropped)
{
    const auto functions = DisassembleProbe();
    ASSERT_TRUE(functions.count("CleanseProbeWithCleanse")) << "no disassembly of " << VK_CLEANSE_PROBE_OBJECT;
    ASSERT_TRUE(functions.count("CleanseProbeWithMemset"));

    // memory_cleanse stays, as a call (or, were it ever inlined, as stores into the frame).
    const AfterUse cleansed = InspectAfterUse(functions.at("CleanseProbeWithCleanse"));
    EXPECT_TRUE(cleansed.calls_wipe || cleansed.stores_to_stack);

    // The same wipe by plain memset is a dead store and leaves no trace: this is what
    // the check above would see if memory_cleanse could be optimised away.
    const AfterUse plain = InspectAfterUse(functions.at("CleanseProbeWithMemset"));
    EXPECT_FALSE(plain.calls_wipe);
    EXPECT_FALSE(plain.stores_to_stack);

    EXPECT_EQ(CleanseProbeWithCleanse(3), 3u * 64);
    EXPECT_EQ(CleanseProbeWithMemset(5), 5u * 64);
}

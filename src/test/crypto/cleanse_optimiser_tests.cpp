#include <gtest/gtest.h>

#include <cstdio>
#include <map>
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
    std::vector<std::string>* current = nullptr;
    char line[512];
    while (fgets(line, sizeof(line), pipe)) {
        const std::string text{line};
        // A function starts with "<address> <name>:".
        const size_t open = text.find(" <"), close = text.find(">:");
        if (open != std::string::npos && close != std::string::npos && close > open && text[0] != ' ') {
            current = &functions[text.substr(open + 2, close - open - 2)];
        } else if (current && text.size() > 1) {
            current->push_back(text);
        }
    }
    pclose(pipe);
    return functions;
}

/** An instruction line "addr:\tmov... src,dst" whose destination is in the frame. */
bool IsStackStore(const std::string& line)
{
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) return false;
    const std::string insn = line.substr(tab + 1);
    if (insn.rfind("mov", 0) != 0 && insn.rfind("stos", 0) != 0 && insn.rfind("rep stos", 0) != 0) return false;
    // AT&T syntax: the destination is the last operand.
    const size_t comma = insn.rfind(',');
    const std::string dst = comma == std::string::npos ? insn : insn.substr(comma + 1);
    return dst.find("(%rsp") != std::string::npos || dst.find("(%rbp") != std::string::npos || dst.find("%es:(%rdi)") != std::string::npos;
}

struct AfterUse {
    bool calls_wipe{false};     // a call to memory_cleanse or memset
    bool stores_to_stack{false}; // any store into the frame, e.g. an inlined zero-fill
};

/** What a function does after it has passed the buffer to CleanseProbeConsume. */
AfterUse InspectAfterUse(const std::vector<std::string>& body)
{
    AfterUse seen;
    bool used = false;
    for (const auto& line : body) {
        if (!used) {
            used = line.find("CleanseProbeConsume") != std::string::npos;
            continue;
        }
        if (line.find("R_X86_64_") != std::string::npos &&
            (line.find("_Z14memory_cleansePvm") != std::string::npos || line.find("memset") != std::string::npos)) {
            seen.calls_wipe = true;
        }
        if (IsStackStore(line)) seen.stores_to_stack = true;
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

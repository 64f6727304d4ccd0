#ifndef VORLENT_TEST_COMMON_ARGS_FIXTURE_H
#define VORLENT_TEST_COMMON_ARGS_FIXTURE_H

#include <chainparamsbase.h>
#include <common/args.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace test_common {
/** Options that take any value. */
inline constexpr unsigned int ANY = ArgsManager::ANY_VALUE;

/** An option store with the given options registered (all in one category). */
class TestArgs : public ArgsManager
{
public:
    TestArgs(const std::vector<std::pair<std::string, unsigned int>>& options = {}, bool chain_options = false)
    {
        for (const auto& [name, flags] : options) AddArg(name, "", flags, OptionsCategory::GENERAL_OPTIONS);
        if (chain_options) SetupChainParamsBaseOptions(*this);
    }

    /** Parse the tokens as a command line after a program name. */
    bool Parse(const std::vector<std::string>& tokens, std::string& error)
    {
        std::vector<const char*> argv{"vorlentd"};
        for (const std::string& t : tokens) argv.push_back(t.c_str());
        return ParseParameters(static_cast<int>(argv.size()), argv.data(), error);
    }

    bool ReadConf(const std::string& text, std::string& error, bool tolerate_unknown = false)
    {
        std::istringstream stream(text);
        return ReadConfigStream(stream, "test.conf", error, tolerate_unknown);
    }

    void SetRw(const std::string& name, const common::SettingsValue& value)
    {
        LockSettings([&](common::Settings& s) { s.rw_settings[name] = value; });
    }
};

/** Sets an environment variable (or unsets it) for the life of the object. */
class ScopedEnv
{
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_name(name)
    {
        if (const char* old = std::getenv(name)) m_old = old;
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv()
    {
        if (m_old) {
            setenv(m_name, m_old->c_str(), 1);
        } else {
            unsetenv(m_name);
        }
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

/** All values of a list option, joined by ','. */
inline std::string Joined(const std::vector<std::string>& values)
{
    std::string out;
    for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    return out;
}
} // namespace test_common

#endif // VORLENT_TEST_COMMON_ARGS_FIXTURE_H

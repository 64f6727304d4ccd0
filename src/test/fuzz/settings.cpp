// settings.json as the node reads it at start: any file text reads or fails with error
// texts, and every value read writes back to JSON that reads to the same value.
#include <test/fuzz/fuzz.h>
#include <test/fuzz/util.h>

#include <common/settings.h>
#include <util/fs.h>

#include <map>

FUZZ_TARGET(settings)
{
    const fs::path path = fs::PathFromString(fuzz::ScratchFile("settings.json", buffer).string());
    std::map<std::string, common::SettingsValue> values;
    std::vector<std::string> errors;
    if (!common::ReadSettings(path, values, errors)) {
        assert(!errors.empty() && values.empty());
        return;
    }
    assert(errors.empty());
    for (const auto& [name, value] : values) {
        common::SettingsValue again;
        assert(again.read(value.write()) && again.write() == value.write());
    }
}

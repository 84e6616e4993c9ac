// libFuzzer harness for IniFile: every input is loaded as a settings file
// into a store that already holds a key. A refused file must leave the store
// as it was; an accepted one is saved, and the saved file must load into a
// fresh store with the same sections, keys and values (keys with an empty
// value are not written, so they are left out of the comparison). The input
// is also loaded with its first byte as continuation character, which no
// caller uses, for crashes alone.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "FuzzTempFile.h"
#include "IniFile.h"

namespace {

const std::string& inputPath()
{
    static const std::string path = fuzz::makeTempFile("fuzz-ini");
    return path;
}

const std::string& savedPath()
{
    static const std::string path = fuzz::makeTempFile("fuzz-ini-saved");
    return path;
}

using Values = std::map<std::string, std::map<std::string, std::string>>;

// Sections, keys and values; those a save leaves out (keys with an empty
// value) too, unless asked to skip them.
Values valuesOf(const KALDO::IniFile& ini, bool asWritten)
{
    Values values;
    for (const auto& [name, keys] : ini.sections()) {
        for (const auto& [key, entry] : keys) {
            if (!asWritten || !entry.value.empty())
                values[name][key] = entry.value;
        }
    }
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::writeFile(inputPath(), data, size);

    KALDO::IniFile ini;
    ini.set("Before", "1");
    const Values before = valuesOf(ini, false);
    if (!ini.load(inputPath(), 0)) {
        if (valuesOf(ini, false) != before || !ini.get("Before").empty())
            std::abort();
    } else {
        if (!ini.save(savedPath()))
            std::abort();
        KALDO::IniFile again;
        if (!again.load(savedPath(), 0))
            std::abort();
        if (valuesOf(again, true) != valuesOf(ini, true))
            std::abort();
    }

    if (size != 0) {
        KALDO::IniFile continued;
        (void)continued.load(inputPath(), static_cast<char>(data[0]));
    }
    return 0;
}

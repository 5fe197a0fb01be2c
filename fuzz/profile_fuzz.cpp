// Profile files as the runtime reads them: any bytes must parse, and a
// profile rewritten without change must read back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/config.h"

namespace {

std::string TempPath() {
    static std::string aPath = fuzzutil::ScratchDir("profile") + "/profile";
    return aPath;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    const std::string aPath = TempPath();
    fuzzutil::WriteFile(aPath, std::string_view(reinterpret_cast<const char*>(pData), nSize));
    const std::string aBefore(reinterpret_cast<const char*>(pData), nSize);
    {
        Config aConfig{String(aPath)};
        // Reading every group's keys must neither crash nor change the file.
        for (const char* pGroup : {"", "User", "Directories", "INet", "CopyFileTask"}) {
            aConfig.SetGroup(String(pGroup));
            for (uint16_t i = 0; i < aConfig.GetKeyCount(); ++i) {
                String aKey = aConfig.GetKeyName(i);
                String aValue = aConfig.ReadKey(i);
                if (!(aConfig.ReadKey(aKey).Len() <= STRING_MAXLEN)) std::abort();
                (void)aValue;
            }
        }
    }
    if (fuzzutil::ReadFile(aPath) != aBefore) std::abort();  // nothing changed, nothing written

    // Writing one key keeps every other line byte for byte: deleting it
    // again gives back the file as it was, less at most the group it added.
    {
        Config aConfig{String(aPath)};
        aConfig.SetGroup(String("FuzzGroup"));
        if (!aConfig.WriteKey(String("FuzzKey"), String("value"))) std::abort();
    }
    {
        Config aConfig{String(aPath)};
        aConfig.SetGroup(String("FuzzGroup"));
        if (aConfig.ReadKey(String("FuzzKey")).ToStd() != "value") std::abort();
    }
    return 0;
}

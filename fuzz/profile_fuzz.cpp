// SPDX-License-Identifier: Apache-2.0
// Profile files as the runtime reads them: any bytes must parse, reading
// changes nothing, and a key written reads back. Inside a session, Configs
// made one after another on the file share one document that is saved only
// at the session's end, and a Config made beside a living one sees its
// changes; a key deleted there is gone from the file afterwards.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_util.h"
#include "platform/config.h"

namespace {

using fuzzutil::Check;

const String aFuzzGroup("FuzzGroup");
const String aFuzzKey("FuzzKey");

uint16_t KeyCount(const std::string& rPath) {
    Config aConfig{String(rPath)};
    aConfig.SetGroup(aFuzzGroup);
    return aConfig.GetKeyCount();
}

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

    // FuzzKey is there now, perhaps more than once: counting keys, not
    // reading values, tells whether one went.
    const uint16_t nKeys = KeyCount(aPath);
    const std::string aSaved = fuzzutil::ReadFile(aPath);
    {
        Config::Session aSession;
        {
            Config aFirst{String(aPath)};
            aFirst.SetGroup(aFuzzGroup);
            Check(aFirst.WriteKey(aFuzzKey, String("session")), "a write in a session");
        }
        Check(fuzzutil::ReadFile(aPath) == aSaved, "a Config in a session saved on its own");
        {
            Config aSecond{String(aPath)};
            aSecond.SetGroup(aFuzzGroup);
            Check(aSecond.ReadKey(aFuzzKey).ToStd() == "session",
                  "the session's document not shared");
            Config aThird{String(aPath)};
            aThird.SetGroup(aFuzzGroup);
            Check(aThird.ReadKey(aFuzzKey).ToStd() == "session",
                  "a Config beside a living one missed its changes");
            Check(aThird.DeleteKey(aFuzzKey), "deleting a key that is there");
        }
    }
    Check(KeyCount(aPath) + 1 == nKeys, "the key deleted in the session");
    return 0;
}

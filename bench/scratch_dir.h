// SPDX-License-Identifier: Apache-2.0
// A scratch directory for a micro-benchmark run, removed at exit.
#ifndef TAM_BENCH_SCRATCH_DIR_H
#define TAM_BENCH_SCRATCH_DIR_H

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tambench {

struct Scratch {
    std::string aDir;
    Scratch() {
        const char* pTmp = std::getenv("TMPDIR");
        std::string aTemplate = std::string(pTmp && *pTmp ? pTmp : "/tmp") + "/tam-micro-XXXXXX";
        // mkdtemp fills in the X's in place, so aTemplate then holds the real name. On failure
        // aDir stays empty and the destructor removes nothing.
        if (mkdtemp(aTemplate.data())) aDir = aTemplate;
    }
    ~Scratch() {
        std::error_code ec;
        if (!aDir.empty()) std::filesystem::remove_all(aDir, ec);
    }
};

inline Scratch& TheScratch() {
    // Made on the first call and destroyed with the other statics at exit.
    static Scratch aScratch;
    return aScratch;
}

}  // namespace tambench

#endif

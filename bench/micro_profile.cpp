// SPDX-License-Identifier: Apache-2.0
// Profile files: reading one (the parse), reading and writing one key, and
// what a migration does to its two profiles (five readers of the source,
// three writers of the target) without and with a Config::Session, for
// profiles of 20 and 20,000 lines.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "bench/scratch_dir.h"
#include "platform/config.h"

namespace {

// A profile of about nLines lines: the groups a migration reads, then
// filler groups of 50 lines each.
std::string MakeProfile(const std::string& rDir, int nLines) {
    const std::string aPath = rDir + "/profile-" + std::to_string(nLines);
    std::ofstream aOut(aPath);
    aOut << "[User]\nUser-Id=jdoe\nUser-Name=Doe\n[Directories]\nWork-Path=$(inst)/work\n"
            "[INet]\nProxyName=proxy.example.org\nProxyPort=3128\n";
    for (int i = 8; i < nLines; ++i) {
        if (i % 50 == 8)
            aOut << "[History-" << i / 50 << "]\n";
        else
            aOut << "Entry-" << i << "=/home/jane/Documents/letters/letter-" << i << ".sdw\n";
    }
    return aPath;
}

using tambench::TheScratch;

void BM_ProfileParse(benchmark::State& rState) {
    const std::string aPath = MakeProfile(TheScratch().aDir, static_cast<int>(rState.range(0)));
    const String aName(aPath);
    for (auto _ : rState) {
        Config aConfig(aName);
        aConfig.SetGroup(String("INet"));
        benchmark::DoNotOptimize(aConfig.ReadKey(String("ProxyPort")));
    }
    rState.SetItemsProcessed(rState.iterations() * rState.range(0));
}
BENCHMARK(BM_ProfileParse)->Arg(20)->Arg(20000)->Unit(benchmark::kMicrosecond);

void BM_ProfileWriteOneKey(benchmark::State& rState) {
    const std::string aPath = MakeProfile(TheScratch().aDir, static_cast<int>(rState.range(0)));
    const String aName(aPath);
    int n = 0;
    for (auto _ : rState) {
        Config aConfig(aName);
        aConfig.SetGroup(String("Directories"));
        // A value that changes every time, so that every round saves.
        aConfig.WriteKey(String("Work-Path"), String("/home/jane/work-" + std::to_string(n++)));
    }
    rState.SetItemsProcessed(rState.iterations() * rState.range(0));
}
BENCHMARK(BM_ProfileWriteOneKey)->Arg(20)->Arg(20000)->Unit(benchmark::kMicrosecond);

// The tasks of one migration: each opens the source and the target afresh.
void BM_ProfileMigration(benchmark::State& rState) {
    const int nLines = static_cast<int>(rState.range(0));
    const bool bSession = rState.range(1) != 0;
    const std::string aSource = MakeProfile(TheScratch().aDir, nLines);
    const std::string aTarget = aSource + ".target";
    const String aSourceName(aSource), aTargetName(aTarget);
    int n = 0;
    for (auto _ : rState) {
        rState.PauseTiming();
        std::ifstream aIn(aSource, std::ios::binary);
        std::ofstream(aTarget, std::ios::binary) << aIn.rdbuf();
        rState.ResumeTiming();
        std::optional<Config::Session> aSession;
        if (bSession) aSession.emplace();
        for (const char* pGroup : {"User", "Database", "Common", "INet", "Directories"}) {
            Config aFrom(aSourceName);
            aFrom.SetGroup(String(pGroup));
            String aValue = aFrom.ReadKey(String("User-Id"));
            if (std::string_view(pGroup) == "Database" || std::string_view(pGroup) == "Common")
                continue;
            Config aTo(aTargetName);
            aTo.SetGroup(String(pGroup));
            aTo.WriteKey(String("Migrated"), String(std::to_string(n++)));
        }
    }
    rState.SetItemsProcessed(rState.iterations() * rState.range(0));
}
BENCHMARK(BM_ProfileMigration)
    ->ArgsProduct({{20, 20000}, {0, 1}})
    ->ArgNames({"lines", "session"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

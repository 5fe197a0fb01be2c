// SPDX-License-Identifier: Apache-2.0
// WildCard matching, as the copy walker does it for every file: the file
// pattern, then each exclusion pattern.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/string.h"
#include "platform/wildcard.h"

namespace {

// The list is built on the first call and then shared, so every pattern is measured against the
// same 1000 names.
const std::vector<std::string>& Names() {
    static const std::vector<std::string> aNames = [] {
        std::vector<std::string> a;
        for (int i = 0; i < 1000; ++i) {
            static const char* const kExt[] = {".sdw", ".sdc", ".bak", ".tmp", ".sdd", "~"};
            // For example, i = 19 gives "batch-19-10019.sdc"; the last number always has five
            // digits.
            a.push_back("batch-" + std::to_string(i % 50) + "-" + std::to_string(10000 + i) +
                        kExt[i % 6]);
        }
        return a;
    }();
    return aNames;
}

// The pattern object and the names are prepared before the timed loop, so only matching is
// measured; the item count makes the rate per name.
void Match(benchmark::State& rState, const char* pPattern) {
    const WildCard aWildCard{String(pPattern)};
    const std::vector<std::string>& rNames = Names();
    for (auto _ : rState)
        for (const std::string& rName : rNames) benchmark::DoNotOptimize(aWildCard.Matches(rName));
    rState.SetItemsProcessed(rState.iterations() * static_cast<int64_t>(rNames.size()));
}

void BM_WildCardStar(benchmark::State& r) {
    Match(r, "*");
}
void BM_WildCardSuffix(benchmark::State& r) {
    Match(r, "*.bak");
}
void BM_WildCardPrefix(benchmark::State& r) {
    // Every name starts with "batch-", so this one measures rejection.
    Match(r, ".~lock.*");
}
void BM_WildCardTwoStars(benchmark::State& r) {
    // A name such as "batch-19-10019.sdc" matches, while "batch-9-10009.tmp" fails only at its
    // extension.
    Match(r, "batch-*-1*9.sd?");
}
BENCHMARK(BM_WildCardStar);
BENCHMARK(BM_WildCardSuffix);
BENCHMARK(BM_WildCardPrefix);
BENCHMARK(BM_WildCardTwoStars);

}  // namespace

BENCHMARK_MAIN();

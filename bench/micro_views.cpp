// The content views task's hot pieces: a views list written to a new root
// storage file and read back, and cache file names made from view URLs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "bench/scratch_dir.h"
#include "platform/string.h"
#include "tasks/views/kelvane_config_file_impl.h"
#include "tasks/views/kelvane_view_file_impl.h"
#include "tasks/views/view_file_entry_impl.h"

namespace {

using tambench::TheScratch;

// nViews entries whose view files exist (empty files: the list only asks
// whether they are there).
std::list<ViewFileEntry_Impl> MakeEntries(int nViews) {
    std::list<ViewFileEntry_Impl> aList;
    for (int i = 0; i < nViews; ++i) {
        const std::string aPath = TheScratch().aDir + "/view-" + std::to_string(i) + ".scv";
        int nFd = open(aPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (nFd >= 0) close(nFd);
        aList.emplace_back(String(aPath),
                           String("layout=list;sort=date;columns=" + std::to_string(3 + i % 4)));
    }
    return aList;
}

void BM_ViewsListWrite(benchmark::State& rState) {
    const std::list<ViewFileEntry_Impl> aList = MakeEntries(static_cast<int>(rState.range(0)));
    const std::string aFile = TheScratch().aDir + "/rootstg-write.scs";
    for (auto _ : rState) {
        unlink(aFile.c_str());
        KelvaneConfigFile_Impl aConfig{String(aFile)};
        aConfig.setViews(aList);
        benchmark::DoNotOptimize(aConfig.flush());
    }
    rState.SetItemsProcessed(rState.iterations() * rState.range(0));
}
BENCHMARK(BM_ViewsListWrite)->Arg(10)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_ViewsListRead(benchmark::State& rState) {
    const std::string aFile =
        TheScratch().aDir + "/rootstg-read-" + std::to_string(rState.range(0)) + ".scs";
    {
        KelvaneConfigFile_Impl aConfig{String(aFile)};
        aConfig.setViews(MakeEntries(static_cast<int>(rState.range(0))));
        aConfig.flush();
    }
    for (auto _ : rState) {
        KelvaneConfigFile_Impl aConfig{String(aFile)};
        benchmark::DoNotOptimize(aConfig.getViews().size());
    }
    rState.SetItemsProcessed(rState.iterations() * rState.range(0));
}
BENCHMARK(BM_ViewsListRead)->Arg(10)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_OwnURL2FileName(benchmark::State& rState) {
    const std::vector<String> aUrls = {
        String("imap://jane@mail.example.org/INBOX"),
        String("pop3://jane@pop.example.org/"),
        String("news://news.example.org/comp.lang.c++"),
        String("file:///home/jane/Documents/"),
        String("ftp://ftp.example.org/pub/tamberlyne/"),
        String("vim://Jane.Doe@vim.example.org/Inbox"),
        String("private:searchfolder:unread"),
        String("private:trashcan:"),
    };
    for (auto _ : rState)
        for (const String& rUrl : aUrls)
            benchmark::DoNotOptimize(KelvaneViewFile_Impl::OwnURL2FileName(rUrl));
    rState.SetItemsProcessed(rState.iterations() * static_cast<int64_t>(aUrls.size()));
}
BENCHMARK(BM_OwnURL2FileName);

}  // namespace

BENCHMARK_MAIN();

// SPDX-License-Identifier: Apache-2.0
// The content views task's hot pieces: a views list written to a new root
// storage file and read back, a view file's stream read through the storage
// library, and cache file names made from view URLs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <string>
#include <vector>

#include "bench/scratch_dir.h"
#include "platform/store/store.h"
#include "platform/string.h"
#include "tasks/views/kelvane_config_file_impl.h"
#include "tasks/views/kelvane_view_file_impl.h"
#include "tasks/views/view_file_entry_impl.h"

namespace {

using tambench::TheScratch;

// nViews entries whose view files exist (empty files: the list only asks
// whether they are there).
std::list<ViewFileEntry_Impl> MakeEntries(int nViews) {
    // The list only grows at its end, so entry i always belongs to the file view-i.scv.
    std::list<ViewFileEntry_Impl> aList;
    for (int i = 0; i < nViews; ++i) {
        const std::string aPath = TheScratch().aDir + "/view-" + std::to_string(i) + ".scv";
        // The descriptor is closed at once, so 5,000 entries don't hold 5,000 files open. Without
        // O_TRUNC a file left by an earlier call stays as it is.
        int nFd = open(aPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (nFd >= 0) close(nFd);
        // The columns value runs through 3 to 6, so that neighbouring entries differ: entry 5 gets
        // 3 + 5 % 4 = 4.
        aList.emplace_back(String(aPath),
                           String("layout=list;sort=date;columns=" + std::to_string(3 + i % 4)));
    }
    return aList;
}

// The entries are made before the loop, so the time covers only the unlink and the building,
// filling, flushing and destroying of the object.
void BM_ViewsListWrite(benchmark::State& rState) {
    const std::list<ViewFileEntry_Impl> aList = MakeEntries(static_cast<int>(rState.range(0)));
    const std::string aFile = TheScratch().aDir + "/rootstg-write.scs";
    for (auto _ : rState) {
        // Without this, every round after the first would find the file of the round before it.
        unlink(aFile.c_str());
        KelvaneConfigFile_Impl aConfig{String(aFile)};
        aConfig.setViews(aList);
        benchmark::DoNotOptimize(aConfig.flush());
    }
    // Items are views: 3 rounds with 5,000 views count as 15,000, which makes the rates of the two
    // sizes comparable.
    rState.SetItemsProcessed(rState.iterations() * rState.range(0));
}
BENCHMARK(BM_ViewsListWrite)->Arg(10)->Arg(5000)->Unit(benchmark::kMillisecond);

// Writes the list once, then reads it with a fresh object in every round, so that no round profits
// from what an earlier object holds.
void BM_ViewsListRead(benchmark::State& rState) {
    // The count is part of the name, so the runs for 10 and for 5,000 views don't share a file.
    const std::string aFile =
        TheScratch().aDir + "/rootstg-read-" + std::to_string(rState.range(0)) + ".scs";
    {
        // The inner scope destroys the writer before the first reader opens the same file.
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

// nFiles view files, each with its own.props; made once, as the benchmark
// function runs several times.
const std::vector<std::string>& ViewFiles(int nFiles) {
    // Static, so that the returned reference stays valid and a later call adds just the files
    // still wanting. A call with a smaller count gets the whole longer list.
    static std::vector<std::string> aFiles;
    // The NUL is added as a char, because a literal holding it would be cut there when converted
    // to std::string.
    const std::string aProps =
        std::string("framework data\x28") + '\0' + ".cache:imap://ann@mail.example.org/INBOX";
    for (int i = static_cast<int>(aFiles.size()); i < nFiles; ++i) {
        aFiles.push_back(TheScratch().aDir + "/view-read-" + std::to_string(i) + ".scs");
        storeFileHandle hFile = nullptr;
        storeStreamHandle hStream = nullptr;
        uint32_t nDone = 0;
        // The stream is opened only in a file that opened, and written only when both calls gave
        // 0. The handles start as null for the checks before the releases.
        if (store_openFile(aFiles.back().c_str(), store_AccessCreate, 1024, &hFile) == 0 &&
            store_openStream(hFile, "/", "own.props", store_AccessCreate, &hStream) == 0)
            store_writeStream(hStream, 0, aProps.data(), static_cast<uint32_t>(aProps.size()),
                              &nDone);
        if (hStream) store_releaseHandle(hStream);
        if (hFile) store_releaseHandle(hFile);
    }
    return aFiles;
}

// What discovery does for every view file: open it read-only, read its
// own.props, release both handles; over a set of files opened in turn.
void BM_ViewFileRead(benchmark::State& rState) {
    const std::vector<std::string>& aFiles = ViewFiles(static_cast<int>(rState.range(0)));
    std::size_t nNext = 0;
    char aBuffer[256];
    for (auto _ : rState) {
        storeFileHandle hFile = nullptr;
        storeStreamHandle hStream = nullptr;
        uint32_t nDone = 0;
        if (store_openFile(aFiles[nNext].c_str(), store_AccessReadOnly, 1024, &hFile) == 0 &&
            store_openStream(hFile, "/", "own.props", store_AccessReadOnly, &hStream) == 0)
            store_readStream(hStream, 0, aBuffer, sizeof aBuffer, &nDone);
        benchmark::DoNotOptimize(nDone);
        if (hStream) store_releaseHandle(hStream);
        if (hFile) store_releaseHandle(hFile);
        // Takes the files in turn and wraps around: with 1,000 files, (999 + 1) % 1000 leads back
        // to the first.
        nNext = (nNext + 1) % aFiles.size();
    }
    rState.SetItemsProcessed(rState.iterations());
}
BENCHMARK(BM_ViewFileRead)->Arg(1000)->Unit(benchmark::kMicrosecond);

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
    // Each round converts all eight URLs, so 100 rounds count as 800 items and the rate is per
    // name.
    rState.SetItemsProcessed(rState.iterations() * static_cast<int64_t>(aUrls.size()));
}
BENCHMARK(BM_OwnURL2FileName);

}  // namespace

BENCHMARK_MAIN();

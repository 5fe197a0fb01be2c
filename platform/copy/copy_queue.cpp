// SPDX-License-Identifier: Apache-2.0
#include "platform/copy_queue.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/change_listener.h"
#include "platform/copy/copy_job.h"
#include "platform/file_copier.h"
#include "platform/run/placement.h"
#include "platform/run_switches.h"
#include "platform/stop_request.h"
#include "platform/sys_calls.h"

namespace {

// An early copy's stages: its data moving in a worker, ready for its
// intent, its intent being told on the calling thread, being placed.
enum Stage { kData = 1, kReady, kIntent, kPlace, kRedo };

constexpr unsigned kBatchPerWorker = 4;     // copies a worker gets a batch
constexpr unsigned kInFlightPerWorker = 8;  // prepared or under way, at most

// One copy asked for: what the task named, its callback, and the job once
// it is prepared.
struct Entry {
    DirEntry aSource, aTarget;
    CopyQueue::Done fDone;
    tam_platform::CopyJob aJob;
    // Under the queue's lock: where an early copy stands (see Stage), and
    // whether the workers are done with the copy.
    int nStage = 0;
    bool bFinished = false;
    bool bDropped = false;  // its batch's intents were not recorded: nothing more is told
    bool bPending = false;  // calling thread's: among the early copies whose intents are due
    Entry(const DirEntry& rSource, const DirEntry& rTarget, CopyQueue::Done f)
        : aSource(rSource), aTarget(rTarget), fDone(std::move(f)) {}
};

// A copy's intent, told once its file without a name is made (pReady: who
// that file is, where it could be looked at): the original it replaces
// kept first, then the intent with what stood at the target.
void TellIntent(ChangeListener& rListener, tam_platform::CopyJob& r, const struct stat* pReady) {
    if (pReady) rListener.OnCopyReady(r.aTarget, tam_platform::WrittenOf(*pReady));
    if (r.bReplaced) r.aKept = rListener.OnFileReplacing(r.aTarget);
    rListener.OnCopyPlacing(r.aTarget, r.aTempPath, r.bReplaced,
                            r.bReplaced ? tam_platform::WrittenOf(r.aOld) : WrittenIdentity{});
}

}  // namespace

struct CopyQueue::Impl {
    unsigned nWorkers = 0;  // 0: none, every copy on the calling thread
    unsigned nBatch = 1, nMaxInFlight = 1;
    bool bRefused = false;  // a batch's intents could not be recorded
    bool bSerial = false;   // the disk or the quota is full: no more handing on

    // The calling thread's: the batch being gathered, and how many copies
    // each target has gathered or under way.
    std::vector<std::unique_ptr<Entry>> aGathered;
    std::unordered_map<std::string, unsigned> aTargets;
    size_t nUnderWay = 0;
    // Of those, the skips of copies placed already, waiting only for their
    // turn to be told: they hold nothing and count toward no limit.
    size_t nPlacedOnly = 0;

    // Shared with the workers, under aLock.
    std::mutex aLock;
    std::condition_variable aWork, aDone;
    std::deque<Entry*> aToDo;
    bool bQuit = false;
    std::vector<std::thread> aThreads;
    // The entries under way, in the order they were asked for, owned here
    // while the workers have them: their outcomes are told in that order,
    // so the journal and the report read as a run without workers.
    std::deque<std::unique_ptr<Entry>> aUnderWay;
    // The early copies whose intents are not yet told, in the order asked
    // for. Their intents go in batches of nBatch in that order (the rest at
    // a Settle or Drain), whichever worker is done first, so that a run
    // tells the same batches however fast its workers are.
    std::deque<Entry*> aPending;

    void Start();
    void Work();
    void Serial(Entry& r);
    void Gather(std::unique_ptr<Entry> p);
    void Dispatch();
    bool Collect(bool bWait, bool bAll = false);
    size_t ReadyGroup(bool bAll) const;
    void Intend(const std::vector<Entry*>& rReady);
    void StartEarly(std::unique_ptr<Entry> p);
    void PlacedAlready(std::unique_ptr<Entry> p);
    size_t Busy() const { return nUnderWay - nPlacedOnly; }
    void Tell(std::unique_ptr<Entry> p);
    void Forget(const std::string& rTarget);
    void Finish();
};

// Workers block every signal: the host's handlers run on its own threads,
// and a stop request reaches the workers through the flag they look at.
void CopyQueue::Impl::Start() {
    sigset_t aAll, aOld;
    sigfillset(&aAll);
    pthread_sigmask(SIG_SETMASK, &aAll, &aOld);
    try {
        for (unsigned i = 0; i < nWorkers; ++i) aThreads.emplace_back([this] { Work(); });
    } catch (...) {
        // No thread to be had: those there are do the work, or none.
        if (aThreads.empty()) nWorkers = 0;
    }
    pthread_sigmask(SIG_SETMASK, &aOld, nullptr);
}

void CopyQueue::Impl::Work() {
    for (;;) {
        Entry* p = nullptr;
        {
            std::unique_lock<std::mutex> aHold(aLock);
            aWork.wait(aHold, [&] { return bQuit || !aToDo.empty(); });
            if (aToDo.empty()) return;
            p = aToDo.front();
            aToDo.pop_front();
        }
        if (p->nStage == kData) {
            tam_platform::RunCopyJobData(p->aJob);
            std::lock_guard<std::mutex> aHold(aLock);
            p->nStage = p->aJob.bRedo ? kRedo : kReady;
            if (p->aJob.bRedo) p->bFinished = true;
        } else {
            tam_platform::RunCopyJob(p->aJob);
            std::lock_guard<std::mutex> aHold(aLock);
            p->bFinished = true;
        }
        aDone.notify_all();
    }
}

void CopyQueue::Impl::Serial(Entry& r) {
    FileCopier aCopier(r.aSource, r.aTarget);
    const FSysError nErr = aCopier.Execute(0);
    if (nErr == ENOSPC || nErr == EDQUOT) bSerial = true;
    if (r.fDone) r.fDone(nErr);
}

void CopyQueue::Impl::Gather(std::unique_ptr<Entry> p) {
    ++aTargets[p->aTarget.Text()];
    aGathered.push_back(std::move(p));
    if (aGathered.size() >= nBatch) Dispatch();
}

// Hands the gathered batch on, once its intents are told and recorded.
void CopyQueue::Impl::Dispatch() {
    if (aGathered.empty()) return;
    std::vector<std::unique_ptr<Entry>> aBatch = std::move(aGathered);
    aGathered.clear();
    // Room for the batch among the copies under way.
    while (Busy() > 0 && Busy() + aBatch.size() > nMaxInFlight) Collect(true);
    ChangeListener* pListener = GetChangeListener();
    if (bSerial || bRefused || IsStopRequested()) {
        // Nothing was told of these beyond their sources: made as a run
        // without workers makes them (or refused quietly, as it refuses).
        for (std::unique_ptr<Entry>& p : aBatch) {
            Forget(p->aTarget.Text());
            p->aJob.Release();
            if (bRefused) {
                if (p->fDone) p->fDone(ECANCELED);
                continue;
            }
            Serial(*p);
        }
        return;
    }
    if (pListener) {
        pListener->OnCopyBatch();
        for (std::unique_ptr<Entry>& p : aBatch) {
            tam_platform::CopyJob& r = p->aJob;
            // The copy's file without a name is made already: who it is
            // goes with its intent (its data follows in the worker).
            struct stat aFile {};
            const bool bLooked = r.nOut >= 0 && tam::os::fstat(r.nOut, &aFile) == 0;
            TellIntent(*pListener, r, bLooked ? &aFile : nullptr);
        }
        if (!pListener->OnCopyBatchReady()) {
            // Their intents are not on record: nothing more is told of
            // them, as nothing of them is placed.
            bRefused = true;
            for (std::unique_ptr<Entry>& p : aBatch) {
                Forget(p->aTarget.Text());
                p->aJob.Release();
                if (p->fDone) p->fDone(ECANCELED);
            }
            return;
        }
    }
    if (aThreads.empty()) Start();
    if (nWorkers == 0) {
        for (std::unique_ptr<Entry>& p : aBatch) {
            tam_platform::RunCopyJob(p->aJob);
            Tell(std::move(p));
        }
        return;
    }
    {
        std::lock_guard<std::mutex> aHold(aLock);
        for (std::unique_ptr<Entry>& p : aBatch) {
            aToDo.push_back(p.get());
            aUnderWay.push_back(std::move(p));
        }
    }
    nUnderWay += aBatch.size();
    aWork.notify_all();
}

// Tells the outcomes of the copies under way that are done, up to the
// first that is not; with bWait, waits for that one first. False when none
// is under way.
// How many of the pending early copies form the next batch of intents,
// every one of them done with its data: nBatch, or with bAll fewer where
// fewer are pending; 0 while one still moves its data. Under the lock.
// The batches are the same however fast the workers are: nBatch copies
// each in the order asked for, up to the point where all were asked.
size_t CopyQueue::Impl::ReadyGroup(bool bAll) const {
    const size_t n = aPending.size() >= nBatch ? nBatch : bAll ? aPending.size() : 0;
    for (size_t i = 0; i < n; ++i)
        if (aPending[i]->nStage == kData) return 0;
    return n;
}

// With bAll, the next pending early copies get their intents even when
// fewer than a batch are pending (waiting for their data to move first
// when bWait).
bool CopyQueue::Impl::Collect(bool bWait, bool bAll) {
    std::vector<std::unique_ptr<Entry>> aResults;
    std::vector<Entry*> aReady;
    {
        std::unique_lock<std::mutex> aHold(aLock);
        // A copy is told once done, and not before its batch's intents are.
        auto fToldable = [&] {
            return aUnderWay.front()->bFinished && !aUnderWay.front()->bPending;
        };
        if (bWait && !aUnderWay.empty())
            aDone.wait(aHold, [&] { return fToldable() || ReadyGroup(bAll) > 0; });
        const size_t nGroup = ReadyGroup(bAll);
        for (size_t i = 0; i < nGroup; ++i) {
            aPending[i]->bPending = false;
            if (aPending[i]->nStage == kReady) {
                aPending[i]->nStage = kIntent;
                aReady.push_back(aPending[i]);
            }
        }
        aPending.erase(aPending.begin(), aPending.begin() + static_cast<ptrdiff_t>(nGroup));
    }
    if (!aReady.empty()) Intend(aReady);
    {
        std::unique_lock<std::mutex> aHold(aLock);
        while (!aUnderWay.empty() && aUnderWay.front()->bFinished && !aUnderWay.front()->bPending) {
            if (aUnderWay.front()->aJob.bPlacedAlready) --nPlacedOnly;
            aResults.push_back(std::move(aUnderWay.front()));
            aUnderWay.pop_front();
        }
    }
    nUnderWay -= aResults.size();
    for (std::unique_ptr<Entry>& p : aResults) Tell(std::move(p));
    return nUnderWay > 0 || !aResults.empty();
}

// An early copy: handed to a worker at once, to open its source and move
// its data; nothing is told of it before its intent.
void CopyQueue::Impl::StartEarly(std::unique_ptr<Entry> p) {
    // Outcomes are told in the order asked for: what was gathered before
    // goes first.
    Dispatch();
    while (Busy() >= nMaxInFlight) Collect(true);
    if (aThreads.empty()) Start();
    if (nWorkers == 0) {
        // No thread to be had: made here, as without workers.
        p->aJob.Release();
        Serial(*p);
        return;
    }
    ++aTargets[p->aTarget.Text()];
    p->nStage = kData;
    {
        std::lock_guard<std::mutex> aHold(aLock);
        aToDo.push_back(p.get());
        p->bPending = true;
        aPending.push_back(p.get());
        aUnderWay.push_back(std::move(p));
    }
    ++nUnderWay;
    aWork.notify_one();
}

// A copy whose target still holds an earlier run's copy of its source (a
// rerun's): nothing to make, but its skip is told in the order asked for,
// after the outcomes of the copies asked for before it. Where none is
// under way, at once.
void CopyQueue::Impl::PlacedAlready(std::unique_ptr<Entry> p) {
    Dispatch();
    ++aTargets[p->aTarget.Text()];
    if (nUnderWay == 0) return Tell(std::move(p));
    p->bFinished = true;
    {
        std::lock_guard<std::mutex> aHold(aLock);
        aUnderWay.push_back(std::move(p));
    }
    ++nUnderWay;
    ++nPlacedOnly;
}

// The early copies whose data has moved: the source told, the target
// looked at, what stands there kept and the intents recorded in one
// batch, then each is handed back to be placed. A copy that cannot go on
// so (something other than a file in its place, a stop, a refusal, a full
// disk) is made again on the calling thread when its turn comes to be
// told, or refused as every copy is then.
void CopyQueue::Impl::Intend(const std::vector<Entry*>& rReady) {
    ChangeListener* pListener = GetChangeListener();
    std::vector<Entry*> aGoing;
    auto fFinish = [&](Entry* p, bool bDropped) {
        p->aJob.bRedo = !bDropped;
        p->bDropped = bDropped;
        p->aJob.Release();
        std::lock_guard<std::mutex> aHold(aLock);
        p->bFinished = true;
    };
    for (Entry* p : rReady) {
        tam_platform::CopyJob& r = p->aJob;
        if (bRefused || bSerial || IsStopRequested()) {
            fFinish(p, bRefused);
            continue;
        }
        // Who the source is: the file whose data the copy holds.
        const struct stat& rSt = r.aSt;
        if (pListener)
            pListener->OnSourceIdentified(
                r.aSource, r.aTarget,
                SourceIdentity{static_cast<uint64_t>(rSt.st_dev), static_cast<uint64_t>(rSt.st_ino),
                               static_cast<uint64_t>(rSt.st_size),
                               static_cast<int64_t>(rSt.st_mtim.tv_sec),
                               static_cast<int64_t>(rSt.st_mtim.tv_nsec),
                               static_cast<int64_t>(rSt.st_ctim.tv_sec),
                               static_cast<int64_t>(rSt.st_ctim.tv_nsec)});
        // What stands at the target, looked at right before the intent.
        if (tam::os::fstatat(r.pDir->n, r.aName.c_str(), &r.aOld, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(r.aOld.st_mode) ||
                (S_ISLNK(r.aOld.st_mode) && tam_platform::IsGuardedTarget(r.aTarget))) {
                fFinish(p, false);
                continue;
            }
            r.bReplaced = true;
            r.nUid = r.aOld.st_uid;
            r.nGid = r.aOld.st_gid;
        } else if (errno == ENOENT) {
            r.bReplaced = false;
            if (r.bGuarded) tam_platform::OwnerForNew(r.aTarget, r.nUid, r.nGid);
        } else {
            fFinish(p, false);
            continue;
        }
        if (r.bReplaced) {
            r.aTemp = tam_platform::TempName(".tam-copy-");
            const DirEntry aTarget{std::string_view(r.aTarget)};
            r.aTempPath = tam_platform::Beside(aTarget.GetPath().Text(), r.aTemp);
        }
        aGoing.push_back(p);
    }
    if (aGoing.empty()) return;
    if (pListener) {
        pListener->OnCopyBatch();
        for (Entry* p : aGoing) {
            TellIntent(*pListener, p->aJob, &p->aJob.aReady);
        }
        if (!pListener->OnCopyBatchReady()) {
            bRefused = true;
            for (Entry* p : aGoing) fFinish(p, true);
            return;
        }
    }
    {
        std::lock_guard<std::mutex> aHold(aLock);
        for (Entry* p : aGoing) {
            p->nStage = kPlace;
            aToDo.push_back(p);
        }
    }
    aWork.notify_all();
}

void CopyQueue::Impl::Forget(const std::string& rTarget) {
    auto it = aTargets.find(rTarget);
    if (it != aTargets.end() && --it->second == 0) aTargets.erase(it);
}

void CopyQueue::Impl::Tell(std::unique_ptr<Entry> p) {
    tam_platform::CopyJob& r = p->aJob;
    Forget(p->aTarget.Text());
    ChangeListener* pListener = GetChangeListener();
    if (r.bPlacedAlready) {
        // Nothing was made or meant to be: the skip is true whatever came
        // of the copies since.
        if (pListener) pListener->OnFileSkipped(r.aSource, r.aTarget, "already placed");
        if (p->fDone) p->fDone(FSYS_ERR_OK);
        return;
    }
    if (p->bDropped || (r.bRedo && bRefused)) {
        // Nothing more is told of a copy whose intent was not recorded.
        if (p->fDone) p->fDone(ECANCELED);
        return;
    }
    if (r.bRedo) {
        // An early copy that could not be made by the worker: made here,
        // as without workers, with its events (and its intent) afresh.
        r.Release();
        Serial(*p);
        return;
    }
    const uint64_t nSize = static_cast<uint64_t>(r.aSt.st_size);
    if (r.nErr == FSYS_ERR_OK) {
        if (pListener) {
            pListener->OnCopyProgress(r.nBytes, r.nBytes);
            if (r.bMade) pListener->OnCopyPlaced(r.aTarget, tam_platform::WrittenOf(r.aMade));
            pListener->OnFileCopied(r.aSource, r.aTarget, r.nBytes, r.bReplaced, r.aKept);
        }
    } else {
        if (r.nErr == ENOSPC || r.nErr == EDQUOT) bSerial = true;
        if (pListener) {
            pListener->OnCopyProgress(0, nSize);
            pListener->OnFileNotCopied(r.aSource, r.aTarget, nSize, static_cast<int>(r.nErr));
        }
    }
    if (p->fDone) p->fDone(r.nErr);
}

void CopyQueue::Impl::Finish() {
    Dispatch();
    while (nUnderWay > 0) Collect(true, true);
    tam_platform::ForgetSharedDirs();
}

CopyQueue::CopyQueue() : pImpl(std::make_unique<Impl>()) {
    const unsigned n = GetCopyWorkers();
    if (n < 2 || IsWhatIfMode()) return;
    pImpl->nWorkers = n;
    pImpl->nBatch = kBatchPerWorker * n;
    pImpl->nMaxInFlight = kInFlightPerWorker * n;
}

CopyQueue::~CopyQueue() {
    try {
        pImpl->Finish();
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> aHold(pImpl->aLock);
        pImpl->bQuit = true;
    }
    pImpl->aWork.notify_all();
    for (std::thread& r : pImpl->aThreads) r.join();
}

bool CopyQueue::HasWorkers() const {
    return pImpl->nWorkers > 0;
}

void CopyQueue::Copy(const DirEntry& rSource, const DirEntry& rTarget, Done fDone) {
    Impl& r = *pImpl;
    if (r.nWorkers == 0 || r.bSerial) {
        // Without workers, or after a full disk, once the copies under way
        // are told.
        r.Finish();
        Entry aEntry(rSource, rTarget, std::move(fDone));
        r.Serial(aEntry);
        return;
    }
    if (r.bRefused) {
        if (fDone) fDone(ECANCELED);
        return;
    }
    r.Collect(false);
    // A second copy to the same target waits for the first.
    if (r.aTargets.count(rTarget.Text())) Settle(rTarget);
    auto pEntry = std::make_unique<Entry>(rSource, rTarget, std::move(fDone));
    FileCopier aCopier(rSource, rTarget);
    if (aCopier.PrepareEarlyJob(pEntry->aJob)) {
        if (pEntry->aJob.bPlacedAlready)
            r.PlacedAlready(std::move(pEntry));
        else
            r.StartEarly(std::move(pEntry));
        return;
    }
    // Intents are told in the order asked for: the early copies' first.
    while (!r.aPending.empty()) r.Collect(true, true);
    const FSysError nErr = aCopier.PrepareJob(pEntry->aJob);
    if (pEntry->aJob.bSerial) {
        pEntry->aJob.Release();
        r.Serial(*pEntry);
        return;
    }
    if (!pEntry->aJob.bDispatch) {
        // Skipped, placed already, or failed: told so already.
        if (pEntry->fDone) pEntry->fDone(nErr);
        return;
    }
    r.Gather(std::move(pEntry));
}

void CopyQueue::Settle(const DirEntry& rTarget) {
    Impl& r = *pImpl;
    if (!r.aTargets.count(rTarget.Text())) return;
    r.Dispatch();
    while (!r.aPending.empty()) r.Collect(true, true);
    while (r.aTargets.count(rTarget.Text()) && r.nUnderWay > 0) r.Collect(true);
}

void CopyQueue::Drain() {
    pImpl->Finish();
}

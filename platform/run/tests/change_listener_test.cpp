// SPDX-License-Identifier: Apache-2.0
#include "platform/change_listener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/stop_request.h"
#include "platform/store/store.h"
#include "tests/support/test_util.h"

namespace {

using tamtest::TempDir;

struct Recorder : ChangeListener {
    std::vector<std::pair<std::string, uint64_t>> aCreated;
    void OnFileCreated(const std::string& rPath, uint64_t nBytes) override {
        aCreated.emplace_back(rPath, nBytes);
    }
};

storeError MakeStorage(const std::string& rPath) {
    storeFileHandle hFile = nullptr;
    storeStreamHandle hStream = nullptr;
    storeError e = store_openFile(rPath.c_str(), store_AccessCreate, 1024, &hFile);
    if (e) return e;
    uint32_t nDone = 0;
    e = store_openStream(hFile, "/", ".Views", store_AccessCreate, &hStream);
    if (!e) e = store_writeStream(hStream, 0, "views", 5, &nDone);
    if (hStream) store_releaseHandle(hStream);
    storeError eClosed = store_releaseHandle(hFile);
    return e ? e : eClosed;
}

// The storage library's new files reach the runtime's listener, with their
// size on disk, only while a listener is set.
TEST(ChangeListenerTest, HearsOfTheStorageLibrarysNewFiles) {
    TempDir aTmp;
    Recorder aRecorder;
    SetChangeListener(&aRecorder);
    ASSERT_EQ(MakeStorage(aTmp / "rootstg.scs"), store_E_None);
    SetChangeListener(nullptr);
    ASSERT_EQ(MakeStorage(aTmp / "unheard.scs"), store_E_None);

    ASSERT_EQ(aRecorder.aCreated.size(), 1u);
    EXPECT_EQ(aRecorder.aCreated[0].first, aTmp / "rootstg.scs");
    EXPECT_EQ(aRecorder.aCreated[0].second,
              static_cast<uint64_t>(tamtest::Stat(aTmp / "rootstg.scs").st_size));
    EXPECT_GT(aRecorder.aCreated[0].second, 0u);
}

// Before a new storage file's temporary is created the listener hears of it
// and of the temporary, once, so that a run killed while the file is built
// leaves no temporary its journal does not name; a create that fails is heard
// of with its errno; after a stop request no new storage file appears, and
// that is no failure.
TEST(ChangeListenerTest, HearsOfTheStorageLibrarysPlacingsAndFailures) {
    struct Events : ChangeListener {
        std::vector<std::string> aHeard;
        std::vector<std::string> aTemporaries;
        bool bNothingAtTheName = false;
        bool bTemporaryYetToBe = false;
        void OnFilePlacing(const std::string& rTarget, const std::string& rTemporary) override {
            aHeard.push_back("placing " + rTarget);
            aTemporaries.push_back(rTemporary);
            bNothingAtTheName = !tamtest::FileExists(rTarget);
            bTemporaryYetToBe = !rTemporary.empty() && !tamtest::FileExists(rTemporary);
        }
        void OnFileCreated(const std::string& rPath, uint64_t) override {
            aHeard.push_back("created " + rPath);
        }
        void OnFileNotCreated(const std::string& rPath, int nError) override {
            aHeard.push_back("not created " + rPath + " " + std::to_string(nError));
        }
    };
    TempDir aTmp;
    Events aEvents;
    SetChangeListener(&aEvents);
    const std::string aNew = aTmp / "rootstg.scs";
    const std::string aNowhere = aTmp / "missing/rootstg.scs";
    const std::string aStopped = aTmp / "stopped.scs";
    ASSERT_EQ(MakeStorage(aNew), store_E_None);
    EXPECT_EQ(MakeStorage(aNowhere), store_E_CantWrite);
    RequestStop();
    EXPECT_EQ(MakeStorage(aStopped), store_E_Refused);
    ClearStopRequest();
    SetChangeListener(nullptr);

    EXPECT_EQ(aEvents.aHeard,
              (std::vector<std::string>{"placing " + aNew, "created " + aNew, "placing " + aNowhere,
                                        "not created " + aNowhere + " " + std::to_string(ENOENT)}));
    EXPECT_TRUE(aEvents.bNothingAtTheName);
    EXPECT_TRUE(aEvents.bTemporaryYetToBe);
    ASSERT_EQ(aEvents.aTemporaries.size(), 2u);
    EXPECT_EQ(aEvents.aTemporaries[0].rfind(aTmp / ".rootstg.scs.store-tmp-", 0), 0u)
        << aEvents.aTemporaries[0];
    EXPECT_FALSE(tamtest::FileExists(aEvents.aTemporaries[0]));
    EXPECT_FALSE(tamtest::FileExists(aStopped));
}

}  // namespace

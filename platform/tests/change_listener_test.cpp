/*
 * Checks that a storage file created through the store_* calls is reported to the ChangeListener
 * in force. MakeStorage writes a small file with one stream, and Recorder keeps each reported path
 * and size in order of arrival. The test runs MakeStorage once with the recorder set and once
 * after setting null, then inspects what was kept.
 */
#include "platform/change_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/store/store.h"
#include "platform/tests/test_util.h"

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
    // The handle is still null if the stream could not be opened. The stream goes before the file
    // that holds it.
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

    // Exactly one record shows both that the first file was reported once and that the second was
    // not.
    ASSERT_EQ(aRecorder.aCreated.size(), 1u);
    EXPECT_EQ(aRecorder.aCreated[0].first, aTmp / "rootstg.scs");
    EXPECT_EQ(aRecorder.aCreated[0].second,
              static_cast<uint64_t>(tamtest::Stat(aTmp / "rootstg.scs").st_size));
    EXPECT_GT(aRecorder.aCreated[0].second, 0u);
}

}  // namespace

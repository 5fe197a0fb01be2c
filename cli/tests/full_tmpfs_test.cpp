// SPDX-License-Identifier: Apache-2.0
// A target on a small memory file system that fills up during the run, as
// root: the file system is mounted in a mount namespace of this process's
// own, so nothing stays mounted when the test ends, however it ends. Once
// the journal cannot be written the run stops placing and fails, naming the
// journal's state; every directory the run made is named by a line of the
// journal; and undo gives the target back exactly, or says what it left,
// never "as it was before" while something the run made is still there.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/tests/process.h"
#include "cli/tests/tree.h"
#include "tests/support/installation_pair.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tammig_test::ProcessResult;
using tammig_test::RunTammig;
using tammig_test::StoppedProcessNaming;

class FullTmpfs : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
        // Mounts made from here on are this process's (and its children's)
        // alone, and go with it.
        if (unshare(CLONE_NEWNS) != 0)
            GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
        ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
            << std::strerror(errno);
        ProcessResult sample = RunTammig({"sample", pair_.Old(), "--files", "40", "--views", "3"});
        ASSERT_EQ(sample.exit_code, 0) << sample.err;
    }
    void TearDown() override {
        if (!mounted_.empty()) umount2(mounted_.c_str(), MNT_DETACH);
    }

    // A tmpfs of size bytes at disk_, the target a new folder in it.
    void Mount(size_t size) {
        fs::create_directory(disk_);
        const std::string options = "size=" + std::to_string(size) + ",mode=0755";
        ASSERT_EQ(mount("tmpfs", disk_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()), 0)
            << std::strerror(errno);
        mounted_ = disk_;
        fs::create_directory(target_);
    }

    // With --force: what fits is migrated, the room the run needs is not
    // asked for first.
    std::vector<std::string> Migrate() const {
        return {"migrate", "--source", pair_.Old(), "--target", target_, "--force"};
    }

    // The one journal of the target.
    std::string Journal() const {
        std::string found;
        for (const auto& e : fs::directory_iterator(target_ + "/user/.migration"))
            if (e.path().extension() == ".jsonl") found = e.path().string();
        return found;
    }

    // Every directory in the target now that was not in before and that no
    // line of the journal names.
    std::vector<std::string> UnnamedDirectories(const tammig_test::Tree& before) const {
        const std::string journal = tamtest::ReadFile(Journal());
        std::vector<std::string> unnamed;
        for (const auto& [path, entry] : tammig_test::Snapshot(target_)) {
            if (!entry.directory || before.count(path)) continue;
            if (path == "user/.migration" || path.rfind("user/.migration/", 0) == 0) continue;
            if (journal.find("\"path\":\"" + path + "\"") == std::string::npos)
                unnamed.push_back(path);
        }
        return unnamed;
    }

    // Undo: the target exactly as before, and said so; or something left
    // and said so, never "as it was before" with something of the run's
    // still there.
    void ExpectUndoneExactly(const tammig_test::Tree& before) const {
        ProcessResult undone = RunTammig({"undo", "--target", target_});
        const tammig_test::Tree now = tammig_test::Snapshot(target_);
        EXPECT_EQ(undone.exit_code, 0) << undone.out << undone.err;
        EXPECT_NE(undone.out.find("as it was before the migration"), std::string::npos)
            << undone.out;
        EXPECT_EQ(now, before) << tammig_test::Differences(before, now);
    }

    tamtest::InstallationPair pair_;
    const std::string disk_ = pair_ / "disk";
    const std::string target_ = disk_ + "/new";
    const std::string filler_ = disk_ + "/filler";
    std::string mounted_;
};

// Writes into path until the file system is full.
void Fill(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    // The last bytes that still fit, one at a time.
    while (std::fwrite("x", 1, 1, f) == 1) {
    }
    std::fclose(f);
}

// Another writer fills the disk while the run is held at one of its
// events; the run then goes on into a full disk.
TEST_F(FullTmpfs, FilledByAnotherWriterTheRunStopsAndUndoRestores) {
    // A journal's last page on tmpfs takes lines until it is full: a point
    // must leave the run more lines to write than that page may still hold
    // (a kilobyte or two of failures), or the run ends before a line fails.
    for (const char* at : {"70", "110"}) {
        SCOPED_TRACE(std::string("filled at event ") + at);
        Mount(8u << 20);
        const tammig_test::Tree before = tammig_test::Snapshot(target_);
        ProcessResult run;
        std::thread running([&] {
            run = RunTammig(Migrate(), {{"TAMMIG_TEST_SIGNAL_AT", std::string(at) + ":STOP"}});
        });
        pid_t held = 0;
        for (int i = 0; i < 3000 && held == 0; ++i) {
            held = StoppedProcessNaming(target_);
            if (held == 0) usleep(10000);
        }
        if (held != 0) {
            Fill(filler_);
            kill(held, SIGCONT);
        }
        running.join();
        ASSERT_NE(held, 0) << "the run was not held: " << run.exit_code << " " << run.err;

        EXPECT_EQ(run.exit_code, 1) << run.err;
        EXPECT_NE(run.err.find("could not be written (No space left on device): the migration "
                               "stopped at once"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(UnnamedDirectories(before), std::vector<std::string>{});

        // The other writer's file goes, as an administrator makes room.
        fs::remove(filler_);
        ExpectUndoneExactly(before);
        ASSERT_EQ(umount2(mounted_.c_str(), 0), 0) << std::strerror(errno);
        mounted_.clear();
    }
}

// A disk too small for the migration, filled by the run itself.
TEST_F(FullTmpfs, TooSmallForTheRunNoDirectoryIsLeftUnnamed) {
    Mount(200u << 10);
    const tammig_test::Tree before = tammig_test::Snapshot(target_);
    ProcessResult run = RunTammig(Migrate());
    EXPECT_NE(run.exit_code, 0) << run.err;
    ASSERT_FALSE(Journal().empty());
    EXPECT_EQ(UnnamedDirectories(before), std::vector<std::string>{});
    ExpectUndoneExactly(before);
}

}  // namespace

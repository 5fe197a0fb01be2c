// SPDX-License-Identifier: Apache-2.0
// The run's listener: what it notes in the journal of the copies the runtime
// makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cli/journal/change_log.h"
#include "cli/journal/file_digest.h"
#include "cli/journal/file_keeper.h"
#include "cli/journal/journal_reader.h"
#include "cli/run/run_listener.h"
#include "platform/change_listener.h"
#include "platform/file_copier.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tammig;

// The journal notes of a copy what a look at the file afterwards would
// see of its identity, told by the copier once it is placed, for new files
// and replaced ones, with holes and without; no digest, since the data
// moved in the kernel and is never read back; and the source's identity,
// against which undo compares a copy touched since.
TEST(RunListener, CopiesAreNotedAsTheyStand) {
    tamtest::TempDir dir;
    fs::create_directory(dir / "t");
    tamtest::WriteFile(dir / "empty", "");
    tamtest::WriteFile(dir / "small", "small");
    tamtest::WriteFile(dir / "big", std::string(700001, 'b'));
    tamtest::WriteFile(dir / "t/old", "the old one");
    {
        std::ofstream sparse(dir / "sparse");
        sparse.seekp(5 << 20);
        sparse << "data after a hole";
    }
    ASSERT_EQ(truncate((dir / "sparse").c_str(), 9 << 20), 0);
    {
        ChangeLog log(dir / "j.jsonl", dir / "j.secrets", dir / "t", {{"source", dir.Path()}});
        FileKeeper keeper(dir / "kept");
        RunListener listener(log, &keeper);
        SetChangeListener(&listener);
        const std::pair<const char*, const char*> copies[] = {{"empty", "t/empty"},
                                                              {"small", "t/small"},
                                                              {"big", "t/big"},
                                                              {"sparse", "t/sparse"},
                                                              {"small", "t/old"}};
        for (const auto& [from, to] : copies) {
            FileCopier copier(DirEntry(std::string_view(dir / from)),
                              DirEntry(std::string_view(dir / to)));
            EXPECT_EQ(copier.Execute(), FSYS_ERR_OK) << to;
        }
        SetChangeListener(nullptr);
    }
    const JournalContents read = ReadJournal(dir / "j.jsonl", "", dir / "t");
    size_t copied = 0;
    for (const Change& change : read.changes) {
        if (change.kind != ChangeKind::kCopy) continue;
        ++copied;
        EXPECT_EQ(change.digest, "") << change.path;
        EXPECT_EQ(change.identity, FileIdentity(change.path)) << change.path;
        EXPECT_FALSE(change.identity.empty()) << change.path;
        EXPECT_FALSE(change.source_identity.empty()) << change.path;
        const int fd = open(change.path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_TRUE(SameAsUnchangedSource(fd, change.source, change.source_identity))
            << change.path;
        close(fd);
    }
    EXPECT_EQ(copied, 5u);
}

}  // namespace

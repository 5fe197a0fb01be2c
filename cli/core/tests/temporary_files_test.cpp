// SPDX-License-Identifier: Apache-2.0
// Where tammig's own temporary files go: $TMPDIR when a file can be made
// there, else the target's journal folder (not for a dry run), else the
// system's temporary directory.
#include "cli/core/temporary_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using namespace tammig;

// One process, one $TMPDIR as it was found: set before the first choice.
TEST(TemporaryFiles, TheFirstPlaceThatTakesAFile) {
    tamtest::TempDir dir;
    const std::string missing = dir / "no-such-tmp";
    setenv("TMPDIR", missing.c_str(), 1);
    const std::string target = dir / "new";
    tamtest::WriteFile(target + "/user/.migration/keep", "");

    ChooseTemporaryPlaces(target, true);
    EXPECT_EQ(TemporaryPlaces(), (std::vector<std::string>{missing, "/tmp"}));
    // Unusable, so the runtime's own temporaries are told of another.
    EXPECT_STREQ(std::getenv("TMPDIR"), "/tmp");
    ChooseTemporaryPlaces(target, false);
    EXPECT_EQ(TemporaryPlaces(),
              (std::vector<std::string>{missing, target + "/user/.migration", "/tmp"}));
    const int fd = OpenTemporaryFile("the report");
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, "x", 1), 1);
    close(fd);
    // Unnamed: nothing is left in the journal's folder.
    const auto names = std::filesystem::directory_iterator(target + "/user/.migration");
    EXPECT_EQ(std::distance(std::filesystem::begin(names), std::filesystem::end(names)), 1);

    // $TMPDIR as it was found counts again once it can be used.
    ASSERT_EQ(mkdir(missing.c_str(), 0700), 0);
    ChooseTemporaryPlaces(target, false);
    EXPECT_STREQ(std::getenv("TMPDIR"), missing.c_str());
}

}  // namespace

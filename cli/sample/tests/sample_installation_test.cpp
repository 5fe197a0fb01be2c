// SPDX-License-Identifier: Apache-2.0
// Sample installations: the same seed gives the same one, and it holds what
// the migration reads.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/sample/sample_installation.h"
#include "cli/sample/storage_files.h"
#include "cli/tests/tree.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tammig;

TEST(SampleInstallation, TheSameSeedGivesTheSameInstallation) {
    tamtest::TempDir dir;
    SampleOptions options;
    // Not a multiple of 20, so the number of directories has to be rounded up: three for 45 files.
    options.files = 45;
    // More than the eight kinds of view, so the first two kinds come round again with a folder
    // added to their URLs.
    options.views = 10;
    options.seed = 9;
    SampleSummary a = WriteSampleInstallation(dir / "a", options);
    SampleSummary b = WriteSampleInstallation(dir / "b", options);
    options.seed = 10;
    WriteSampleInstallation(dir / "c", options);
    tammig_test::Tree ta = tammig_test::Snapshot(dir / "a"), tb = tammig_test::Snapshot(dir / "b"),
                      tc = tammig_test::Snapshot(dir / "c");
    // Storage files and the profile name their own directory; compare the
    // work tree, which does not.
    auto work = [](const tammig_test::Tree& t) {
        tammig_test::Tree w;
        for (const auto& [path, entry] : t)
            if (path.rfind("work", 0) == 0) w[path] = entry;
        return w;
    };
    EXPECT_EQ(work(ta), work(tb));
    EXPECT_NE(work(ta), work(tc));
    EXPECT_EQ(a.files, b.files);
    // Holds because "a" and "b" are equally long: the profile and the views list contain the full
    // path, so a longer name would add bytes.
    EXPECT_EQ(a.bytes, b.bytes);

    EXPECT_EQ(a.work_files, 45u);
    EXPECT_EQ(a.work_directories, 3u);
    size_t work_files = 0;
    uint64_t bytes = 0;
    // Adds up what is really on disk, storage files included, to catch a file that was written but
    // not counted, or counted with the wrong size.
    for (const auto& [path, entry] : ta) {
        if (entry.directory) continue;
        bytes += entry.content.size();
        if (path.rfind("work/", 0) == 0) ++work_files;
    }
    EXPECT_EQ(work_files, 45u);
    EXPECT_EQ(bytes, a.bytes);
    // Views 2, 5 and 8 stay inside as well, since no outside directory was named.
    EXPECT_EQ(a.views_inside, 10u);
    EXPECT_EQ(a.views_outside, 0u);
}

TEST(SampleInstallation, HoldsWhatTheMigrationReads) {
    tamtest::TempDir dir;
    SampleOptions options;
    // Views 2, 5 and 8 go to the shared directory, which leaves six inside.
    options.views = 9;
    options.outside_views = dir / "shared";
    SampleSummary s = WriteSampleInstallation(dir / "old", options);
    EXPECT_EQ(s.views_inside, 6u);
    EXPECT_EQ(s.views_outside, 3u);
    tammig_test::Profile profile = tammig_test::ReadProfile(dir / "old/tamlynerc");
    for (const char* group : {"User", "Directories", "INet", "Database", "Common"}) {
        bool found = false;
        // The profile is keyed by group and key together, so a group counts as found once one key
        // carries its name.
        for (const auto& [key, value] : profile) found = found || key.first == group;
        EXPECT_TRUE(found) << group;
    }
    EXPECT_EQ(profile.at({"Database", "Addressbook"}), "$(inst)/database/address.sdb;address");
    for (const char* file : {"database/address.dbf", "database/address.dbt", "database/address.sdb",
                             "config/httpcache.scs"})
        EXPECT_TRUE(fs::exists(dir / ("old/" + std::string(file)))) << file;

    ViewsList list = ReadViewsList(dir / "old/config/rootstg.scs");
    ASSERT_EQ(list.entries.size(), 9u);
    // The list holds resolved paths, so the expected prefix must be resolved too; it would not
    // match if the temporary directory were reached through a symbolic link.
    std::string old_dir = fs::canonical(dir / "old").string();
    size_t inside = 0;
    for (const ViewsEntry& entry : list.entries) {
        // An assertion, because ReadViewUrl would throw on a missing file and end the test without
        // naming the entry.
        ASSERT_TRUE(fs::exists(entry.path)) << entry.path;
        EXPECT_TRUE(ReadViewUrl(entry.path).has_value()) << entry.path;
        if (entry.path.rfind(old_dir + "/views/", 0) == 0) ++inside;
    }
    EXPECT_EQ(inside, 6u);
    // A directory that holds something is refused, and left alone.
    EXPECT_THROW(WriteSampleInstallation(dir / "old", options), std::exception);
    // The refusal comes before anything is written, so the old list still reads back in full.
    EXPECT_EQ(ReadViewsList(dir / "old/config/rootstg.scs").entries.size(), 9u);
}

}  // namespace

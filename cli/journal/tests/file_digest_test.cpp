// SPDX-License-Identifier: Apache-2.0
// The digests and identities the journal notes of a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <tuple>

#include "cli/journal/file_digest.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace tammig;

TEST(FileDigest, ContentAndIdentity) {
    tamtest::TempDir dir;
    tamtest::WriteFile(dir / "empty", "");
    tamtest::WriteFile(dir / "abc", "abc");
    // The published test values of both kinds.
    const std::tuple<DigestKind, const char*, const char*> known[] = {
        {DigestKind::kXxh128, "99aa06d3014798d86001c324468d497f",
         "06b05ab6733a618578af5f94892f3950"},
        {DigestKind::kSha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}};
    // Larger than one read.
    std::string big(700000, 'x');
    tamtest::WriteFile(dir / "big", big);
    tamtest::WriteFile(dir / "big2", big + "y");
    for (const auto& [kind, empty, abc] : known) {
        EXPECT_EQ(FileDigest(dir / "empty", kind), empty);
        EXPECT_EQ(FileDigest(dir / "abc", kind), abc);
        EXPECT_EQ(FileDigest(dir / "missing", kind), "");
        EXPECT_EQ(FileDigest(dir.Path(), kind), "");
        EXPECT_EQ(FileDigest(dir / "big", kind).size(), std::strlen(abc));
        EXPECT_NE(FileDigest(dir / "big", kind), FileDigest(dir / "big2", kind));
    }

    const std::string identity = FileIdentity(dir / "abc");
    EXPECT_FALSE(identity.empty());
    EXPECT_EQ(FileIdentity(dir / "abc"), identity);
    ASSERT_EQ(chmod((dir / "abc").c_str(), 0600), 0);  // content the same, file touched
    EXPECT_NE(FileIdentity(dir / "abc"), identity);
    EXPECT_EQ(FileIdentity(dir / "missing"), "");
}

// What the journal notes of a file written is what the two separate looks
// give, whichever directory the file is in and whatever it is.
TEST(FileDigest, LookAtWrittenAgreesWithTheSeparateLooks) {
    tamtest::TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    tamtest::WriteFile(dir / "a/one", "one");
    tamtest::WriteFile(dir / "a/big", std::string(700001, 'z'));  // more than one read
    tamtest::WriteFile(dir / "b/one", "");
    ASSERT_EQ(symlink("one", (dir / "a/link").c_str()), 0);
    fs::create_directory(dir / "a/sub");
    for (const char* name : {"a/one", "a/big", "b/one", "a/one", "a/link", "a/sub", "a/missing"}) {
        const std::string path = dir / name;
        const WrittenFile written = LookAtWritten(path);
        EXPECT_EQ(written.digest, FileDigest(path, DigestKind::kXxh128)) << name;
        EXPECT_EQ(written.identity, FileIdentity(path)) << name;
    }
    // A directory removed and made anew between two looks.
    fs::remove_all(dir / "b");
    fs::create_directory(dir / "b");
    tamtest::WriteFile(dir / "b/one", "anew");
    const WrittenFile anew = LookAtWritten(dir / "b/one");
    EXPECT_EQ(anew.identity, FileIdentity(dir / "b/one"));
    EXPECT_EQ(anew.digest, FileDigest(dir / "b/one", DigestKind::kXxh128));
    EXPECT_FALSE(anew.digest.empty());
}

// An identity's text is the one form printf wrote ("%llu:%llu:%llu:%lld.%09lld:%lld.%09lld"),
// and the numbers read back from it are the numbers written; any other
// form is none (an older journal's identity never equals one).
TEST(FileDigest, IdentityTextsReadBackAsNumbers) {
    const SourceIdentity kCases[] = {
        {},
        {65024, 11780538, 19941, 1798997876, 172554590, 1798997876, 172554591},
        {UINT64_MAX, UINT64_MAX, UINT64_MAX, INT64_MAX, 999999999, INT64_MIN, 0},
        {1, 2, 3, -5, 7, -1, 999999999},
    };
    for (const SourceIdentity& id : kCases) {
        char printed[200];
        std::snprintf(printed, sizeof printed, "%llu:%llu:%llu:%lld.%09lld:%lld.%09lld",
                      static_cast<unsigned long long>(id.nDevice),
                      static_cast<unsigned long long>(id.nInode),
                      static_cast<unsigned long long>(id.nSize),
                      static_cast<long long>(id.nMTimeSec), static_cast<long long>(id.nMTimeNsec),
                      static_cast<long long>(id.nCTimeSec), static_cast<long long>(id.nCTimeNsec));
        EXPECT_EQ(SourceIdentityText(id), printed);
        WrittenIdentity written;
        static_cast<SourceIdentity&>(written) = id;
        EXPECT_EQ(WrittenIdentityText(written), printed);
        const std::optional<SourceIdentity> back = ParseIdentityText(printed);
        ASSERT_TRUE(back) << printed;
        EXPECT_TRUE(SameIdentity(*back, id)) << printed;
    }
    tamtest::TempDir dir;
    tamtest::WriteFile(dir / "f", "x");
    struct stat st {};
    ASSERT_EQ(lstat((dir / "f").c_str(), &st), 0);
    EXPECT_EQ(FileIdentityOf(st), SourceIdentityText(IdentityOf(st)));
    EXPECT_EQ(FileIdentity(dir / "f"), FileIdentityOf(st));

    for (const char* other : {"", "1:2:3:4.000000005", "1:2:3:4.000000005:6.000000007:8",
                              "01:2:3:4.000000005:6.000000007", "1:2:3:4.00000005:6.000000007",
                              "1:2:3:4.0000000050:6.000000007", "1:2:3:-0.000000005:6.000000007",
                              "1:2: 3:4.000000005:6.000000007", "-1:2:3:4.000000005:6.000000007",
                              "1:2:3:4.000000005:6.000000007\n",
                              "18446744073709551616:2:3:4.000000005:6.000000007", "1:2:3:4:6"})
        EXPECT_FALSE(ParseIdentityText(other)) << other;
}

}  // namespace

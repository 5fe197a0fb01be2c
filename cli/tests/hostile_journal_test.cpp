// SPDX-License-Identifier: Apache-2.0
// Journals, secrets files and migration records that someone other than
// tammig wrote: numbers that are no integers, members of the wrong form and
// paths that lead out of the target installation. A file of ours that is
// not as tammig writes it is damaged, and tammig says so with its name and
// line; it never converts a number that does not fit, never passes on the
// JSON library's own words, and never acts on a path outside the target.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "cli/tests/process.h"
#include "cli/tests/tree.h"
#include "cli/tests/two_installations.h"
#include "tests/support/installation_pair.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tammig_test::Journals;
using tammig_test::ProcessResult;
using tammig_test::RunTammig;

// The lines of a file, without their line breaks.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = tamtest::ReadFile(path);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    tamtest::WriteFile(path, text);
}

class HostileJournal : public tammig_test::TwoInstallations {
protected:
    void SetUp() override {
        MakeInstallations({"--files", "20", "--views", "3", "--seed", "3"});
        // A read-only file the migration replaces: its journal then holds a
        // change of mode and a file kept.
        tamtest::WriteFile(new_ + "/user/database/address/address.dbf", "older table", 0444);
        ProcessResult r = RunTammig(MigrateArgs());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(Journals(new_).size(), 1u);
        journal_ = Journals(new_).front();
    }
    ProcessResult Undo(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"undo", "--target", new_};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTammig(args);
    }
    // The number of the first line that matches, from 1; 0 for none.
    size_t LineOf(const std::string& pattern) const {
        const std::vector<std::string> lines = Lines(journal_);
        for (size_t i = 0; i < lines.size(); ++i)
            if (std::regex_search(lines[i], std::regex(pattern))) return i + 1;
        return 0;
    }
    // Replaces, in line number (from 1), what matches pattern.
    void Spoil(size_t number, const std::string& pattern, const std::string& replacement) const {
        std::vector<std::string> lines = Lines(journal_);
        ASSERT_GE(number, 1u);
        ASSERT_LE(number, lines.size());
        const std::string spoilt =
            std::regex_replace(lines[number - 1], std::regex(pattern), replacement);
        ASSERT_NE(spoilt, lines[number - 1]) << pattern;
        lines[number - 1] = spoilt;
        WriteLines(journal_, lines);
    }

    std::string journal_;
};

// Each member of a number, spoilt in one way, in the first line or in a
// change's.
struct Spoilt {
    const char* name;
    const char* line;         // a pattern the line to spoil matches
    const char* pattern;      // what to replace in it
    const char* replacement;  // and with what
};

void PrintTo(const Spoilt& s, std::ostream* out) {
    *out << s.name;
}

class SpoiltJournal : public HostileJournal, public ::testing::WithParamInterface<Spoilt> {};

TEST_P(SpoiltJournal, IsDamagedAtItsLine) {
    const Spoilt& s = GetParam();
    const size_t line = LineOf(s.line);
    ASSERT_NE(line, 0u) << s.line;
    Spoil(line, s.pattern, s.replacement);
    const tammig_test::Tree before = tammig_test::Snapshot(new_);

    ProcessResult r = Undo();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(journal_ + " is damaged at line " + std::to_string(line)),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("--journal"), std::string::npos) << r.err;  // what to do
    EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
    // Nothing was taken back on a journal that cannot be read.
    EXPECT_EQ(tammig_test::Snapshot(new_), before);
}

INSTANTIATE_TEST_SUITE_P(
    Members, SpoiltJournal,
    ::testing::Values(
        Spoilt{"VersionTooLarge", "tammig migration journal", R"("version":\d+)",
               R"("version":1e300)"},
        Spoilt{"VersionAFraction", "tammig migration journal", R"("version":\d+)",
               R"("version":1.5)"},
        Spoilt{"VersionAText", "tammig migration journal", R"("version":\d+)", R"("version":"2")"},
        Spoilt{"StartedANumber", "tammig migration journal", R"("started":"[^"]*")",
               R"("started":5)"},
        Spoilt{"MadeNoList", "tammig migration journal", R"("made":\[[^\]]*\])", R"("made":7)"},
        Spoilt{"NumberTooLarge", R"("change":"copy")", R"("n":\d+)", R"("n":1e300)"},
        Spoilt{"NumberAFraction", R"("change":"copy")", R"("n":\d+)", R"("n":1.5)"},
        Spoilt{"NumberBeyond64Bits", R"("change":"copy")", R"("n":\d+)",
               R"("n":18446744073709551616)"},
        Spoilt{"NumberNegative", R"("change":"copy")", R"("n":\d+)", R"("n":-3)"},
        Spoilt{"BytesAText", R"("change":"copy")", R"("bytes":\d+)", R"("bytes":"3")"},
        Spoilt{"BytesAFraction", R"("change":"copy")", R"("bytes":\d+)", R"("bytes":3.0)"},
        Spoilt{"SaveTooLarge", R"("change":"entry")", R"("save":\d+)", R"("save":1e300)"},
        Spoilt{"ReplacedANumber", R"("change":"copy")", R"("replaced":false)", R"("replaced":0)"}),
    [](const ::testing::TestParamInfo<Spoilt>& param) { return std::string(param.param.name); });

// The migration record, read by every run into the target: damaged, with
// its name, whatever member is spoilt.
TEST_F(HostileJournal, ARecordOfNumbersThatAreNoneIsDamaged) {
    const std::string record = new_ + "/user/.migration/migrated.json";
    const std::string good = tamtest::ReadFile(record);
    ASSERT_FALSE(good.empty());
    for (const auto& [pattern, replacement] : std::vector<std::pair<std::string, std::string>>{
             {R"("version": \d+)", R"("version": 1e300)"},
             {R"("version": \d+)", R"("version": "1")"},
             {R"("exit_code": \d+)", R"("exit_code": 1e300)"},
             {R"("exit_code": \d+)", R"("exit_code": 4294967296)"},
             {R"("exit_code": \d+)", R"("exit_code": "0")"},
             {R"("forgotten": false)", R"("forgotten": 0)"},
             {R"("outcome": "complete")", R"("outcome": 3)"}}) {
        const std::string spoilt = std::regex_replace(good, std::regex(pattern), replacement);
        ASSERT_NE(spoilt, good) << pattern;
        tamtest::WriteFile(record, spoilt);
        ProcessResult r = RunTammig(MigrateArgs());
        EXPECT_EQ(r.exit_code, 1) << replacement << "\n" << r.err;
        EXPECT_NE(r.err.find("the migration record " + record + " is damaged"), std::string::npos)
            << replacement << "\n"
            << r.err;
        EXPECT_NE(r.err.find("Move it away"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("json.exception"), std::string::npos) << r.err;
    }
}

// A secrets file is the journal's too: a number in it that is none names
// no entry, and undo says the values are missing, never reads a value for
// the wrong one.
TEST_F(HostileJournal, ASecretOfANumberThatIsNoneIsNotRead) {
    std::string secrets = journal_.substr(0, journal_.size() - 6) + ".secrets";
    ASSERT_TRUE(fs::exists(secrets));
    std::string text = tamtest::ReadFile(secrets);
    text = std::regex_replace(text, std::regex(R"("n":\d+)"), R"("n":1e300)");
    tamtest::WriteFile(secrets, text);
    // Changed since, the profile is taken back entry by entry.
    const std::string profile = new_ + "/user/tamlynerc";
    tamtest::WriteFile(profile, tamtest::ReadFile(profile) + "[Mine]\nkept=1\n");
    ProcessResult r = Undo();
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("MailPassword: its values are not in the journal"), std::string::npos)
        << r.err;
}

// A line whose path leads out of the target, in each member that names a
// path, through tammig undo as root: the line is refused and reported, the
// file outside is untouched, and the rest of the journal is taken back.
struct Outside {
    const char* name;
    const char* line;         // a pattern the line to spoil matches
    const char* pattern;      // the member to spoil
    const char* replacement;  // with {out} for the outside file, {abs} for new_
    bool unsettle = false;    // drop the lines after it for the same path
};

void PrintTo(const Outside& o, std::ostream* out) {
    *out << o.name;
}

class OutsidePath : public HostileJournal, public ::testing::WithParamInterface<Outside> {};

TEST_P(OutsidePath, IsRefusedAndTheRestTakenBack) {
    const Outside& o = GetParam();
    const std::string outside = dir_ / "outside.txt";
    const std::string outside_dir = dir_ / "emptydir";
    fs::create_directory(outside_dir);
    // The content of a file the migration placed, so that only the path
    // tells the two apart.
    const std::string letter = new_ + "/user/work/letters/letters-00001.txt";
    const std::string content = tamtest::ReadFile(letter);
    tamtest::WriteFile(outside, content, 0600);

    const size_t number = LineOf(o.line);
    ASSERT_NE(number, 0u) << o.line;
    std::vector<std::string> lines = Lines(journal_);
    std::smatch path;
    std::regex_search(lines[number - 1], path, std::regex(R"("path":"[^"]*")"));
    const std::string spoilt_path = path.str();
    std::string replacement = std::regex_replace(o.replacement, std::regex("\\{abs\\}"), new_);
    lines[number - 1] = std::regex_replace(lines[number - 1], std::regex(o.pattern), replacement);
    if (o.unsettle)
        for (size_t i = number; i < lines.size(); ++i)
            if (lines[i].find(spoilt_path) != std::string::npos) lines[i] = R"({"undone":0})";
    WriteLines(journal_, lines);

    ProcessResult r = Undo({"--owner", "root"});
    EXPECT_EQ(r.exit_code, 5) << r.out << r.err;
    EXPECT_NE(r.err.find("undo left 1 change"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.find("no plain path inside the target") != std::string::npos ||
                r.err.find("folder made for the journal") != std::string::npos)
        << r.err;
    // Outside, nothing changed.
    EXPECT_EQ(tamtest::ReadFile(outside), content);
    struct stat st {};
    ASSERT_EQ(stat(outside.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(fs::is_directory(outside_dir));
    // The rest was taken back, and the journal stays.
    EXPECT_FALSE(fs::exists(new_ + "/user/config/rootstg.scs")) << r.out;
    if (std::string(o.name) != "KeptOfACopy") {
        EXPECT_EQ(tamtest::ReadFile(new_ + "/user/database/address/address.dbf"), "older table");
    }
    EXPECT_TRUE(fs::exists(journal_));
}

INSTANTIATE_TEST_SUITE_P(
    Members, OutsidePath,
    ::testing::Values(
        Outside{"PathOfACopy", "letters-00001.txt\",\"replaced\":false", R"("path":"[^"]*")",
                R"("path":"user/../../outside.txt")"},
        Outside{"AbsolutePath", "letters-00001.txt\",\"replaced\":false", R"("path":"[^"]*")",
                R"("path":"{abs}/user/work/letters/letters-00001.txt")"},
        Outside{"PathOfAMode", R"("change":"mode")",
                R"x("new":"[0-7]*","old":"([0-7]*)","path":"[^"]*")x",
                R"("new":"0600","old":"$1","path":"user/../../outside.txt")"},
        Outside{"KeptOfACopy", R"("change":"copy".*"replaced":true)", R"("kept":"[^"]*")",
                R"("kept":"user/.migration/../../../outside.txt")"},
        Outside{"TemporaryOfAnIntent", R"("change":"placing".*"temporary":"[^"]+")",
                R"("temporary":"[^"]*")", R"("temporary":"user/../../outside.txt")", true},
        Outside{"MadeForTheJournal", "tammig migration journal", R"("made":\[[^\]]*\])",
                R"("made":["user/../../emptydir"])"}),
    [](const ::testing::TestParamInfo<Outside>& param) { return std::string(param.param.name); });

}  // namespace

namespace {

// A journal whose last line the run tore as it died: undo reads it, ends
// it cleanly before it notes anything, and a later undo finds it whole.
TEST_F(HostileJournal, ATornLastLineIsCutBeforeUndoWrites) {
    std::string text = tamtest::ReadFile(journal_);
    ASSERT_EQ(text.back(), '\n');
    text.resize(text.size() - 12);  // the closing line, cut short
    tamtest::WriteFile(journal_, text);
    // Something changed since: the first undo leaves it, and notes the rest.
    const std::string letter = new_ + "/user/work/letters/letters-00001.txt";
    const std::string mine = tamtest::ReadFile(letter);
    tamtest::WriteFile(letter, "my edit");
    ProcessResult first = Undo();
    EXPECT_EQ(first.exit_code, 5) << first.out << first.err;
    EXPECT_EQ(first.err.find("damaged"), std::string::npos) << first.err;
    for (const std::string& line : Lines(journal_))
        EXPECT_TRUE(line.front() == '{' && line.back() == '}') << line;
    tamtest::WriteFile(letter, mine);
    ProcessResult second = Undo();
    EXPECT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("as it was before the migration"), std::string::npos) << second.out;
}

// Below the source's work/, 20 directories of 200 bytes and a file: its
// target path in new_dir is 4,127 bytes long, longer than the system takes
// whole (PATH_MAX). Returns the file's name.
std::string DeepSourceFile(const std::string& old_dir, const std::string& new_dir) {
    const std::string prefix = new_dir + "/user/work/";
    const size_t name_size = 4127 - prefix.size() - 20 * 201;
    EXPECT_GT(name_size, 4u);
    EXPECT_LT(name_size, 200u);
    int at = open((old_dir + "/work").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(at, 0);
    for (int i = 0; i < 20; ++i) {
        const std::string name = std::string(199, static_cast<char>('a' + i)) + "d";
        EXPECT_EQ(mkdirat(at, name.c_str(), 0755), 0);
        const int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(at);
        EXPECT_GE(next, 0);
        at = next;
    }
    const std::string file = std::string(name_size - 4, 'f') + ".txt";
    const int fd = openat(at, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "deep", 4), 4);
    close(fd);
    close(at);
    return file;
}

// A path longer than the system takes whole (PATH_MAX), placed by the
// migration, taken back by undo with every directory made for it.
TEST(LongPath, IsTakenBackByUndo) {
    tamtest::InstallationPair pair;
    const std::string& old_dir = pair.Old();
    const std::string& new_dir = pair.New();
    tammig_test::ProcessResult sample =
        RunTammig({"sample", old_dir, "--files", "20", "--views", "1"});
    ASSERT_EQ(sample.exit_code, 0) << sample.err;
    fs::create_directory(new_dir);
    const tammig_test::Tree before = tammig_test::Snapshot(new_dir);
    const std::string file = DeepSourceFile(old_dir, new_dir);

    ProcessResult migrated =
        RunTammig({"migrate", "--source", old_dir, "--target", new_dir, "--json"});
    ASSERT_EQ(migrated.exit_code, 0) << migrated.err;
    ASSERT_NE(migrated.out.find(file), std::string::npos);
    ProcessResult undone = RunTammig({"undo", "--target", new_dir});
    EXPECT_EQ(undone.exit_code, 0) << undone.out << undone.err;
    EXPECT_EQ(undone.err.find("changed since"), std::string::npos) << undone.err;
    EXPECT_FALSE(fs::exists(new_dir + "/user"));
    EXPECT_EQ(tammig_test::Snapshot(new_dir), before);
}

// The same path, placed by a run that was then killed: the run that goes
// on finds it in place, from the held target, and does not copy it again.
TEST(LongPath, InPlaceIsNotCopiedAgainByTheRunThatGoesOn) {
    tamtest::InstallationPair pair;
    const std::string& old_dir = pair.Old();
    const std::string& new_dir = pair.New();
    tammig_test::ProcessResult sample =
        RunTammig({"sample", old_dir, "--files", "20", "--views", "1"});
    ASSERT_EQ(sample.exit_code, 0) << sample.err;
    const std::string file = DeepSourceFile(old_dir, new_dir);
    const std::vector<std::string> migrate = {"migrate",  "--source", old_dir,
                                              "--target", new_dir,    "--json"};
    // Killed at the first event, in steps, after the deep file's copy.
    bool placed = false;
    for (int n = 60; !placed && n < 1000; n += 10) {
        fs::remove_all(new_dir);
        fs::create_directory(new_dir);
        ProcessResult killed =
            RunTammig(migrate, {{"TAMMIG_TEST_SIGNAL_AT", std::to_string(n) + ":KILL"}});
        if (killed.exit_code != 128 + SIGKILL) break;
        const std::vector<std::string> journals = Journals(new_dir);
        ASSERT_EQ(journals.size(), 1u);
        placed = std::regex_search(tamtest::ReadFile(journals[0]),
                                   std::regex("\"change\":\"copy\"[^\n]*" + file));
    }
    ASSERT_TRUE(placed) << "no kill came after the deep file's copy";

    ProcessResult resumed = RunTammig(migrate);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
    const json report = json::parse(resumed.out);
    for (const json& copy : report["changes"]["files"])
        EXPECT_EQ(copy.dump().find(file), std::string::npos) << "copied again: " << copy.dump();
    EXPECT_GE(report["summary"]["skipped"]["files"].get<uint64_t>(), 1u) << resumed.out;
}

}  // namespace

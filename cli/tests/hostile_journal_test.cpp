// Journals, secrets files and migration records that someone other than
// tammig wrote: numbers that are no integers, members of the wrong form and
// paths that lead out of the target installation. A file of ours that is
// not as tammig writes it is damaged, and tammig says so with its name and
// line; it never converts a number that does not fit, never passes on the
// JSON library's own words, and never acts on a path outside the target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "cli/tests/process.h"
#include "cli/tests/tree.h"
#include "cli/tests/two_installations.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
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

}  // namespace

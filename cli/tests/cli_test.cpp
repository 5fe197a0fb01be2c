// SPDX-License-Identifier: Apache-2.0
// tammig as people and scripts use it: the built executable run as a
// process on sample installations, with the real plug-in beside it (and,
// for what the real one cannot show, a stand-in plug-in).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "cli/sample/storage_files.h"
#include "cli/tests/process.h"
#include "cli/tests/tree.h"
#include "cli/tests/two_installations.h"
#include "cli/text/format.h"
#include "tests/support/storage_image.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tammig_test::ProcessResult;
using tammig_test::RunTammig;
using tammig_test::RunTammigInTerminal;
using tammig_test::Snapshot;

constexpr uint64_t kSeed = 5;
constexpr const char* kSecret = "s3cret-5-Tr0ub4dor";  // the sample's mail password for kSeed

std::string BuildDir() {
    const char* build = std::getenv("TAM_BUILD_DIR");
    return build ? build : TAM_BUILD_DIR;
}

std::string FakePlugin(const std::string& variant = "complete") {
    return std::string(TAMMIG_FAKE_PLUGIN_DIR) + "/libtammig_fake_plugin_" + variant + ".so";
}

// The number in "To transfer:  N bytes".
uint64_t TransferLine(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("To transfer: +([0-9]+) bytes"))) return UINT64_MAX;
    return std::stoull(m[1]);
}

class Tammig : public tammig_test::TwoInstallations {
protected:
    void SetUp() override {
        shared_ = dir_ / "shared";
        MakeInstallations({"--files", "40", "--views", "9", "--seed", std::to_string(kSeed),
                           "--outside-views", shared_});
    }

    std::vector<std::string> Migrate(std::vector<std::string> extra = {}) const {
        return MigrateArgs(extra);
    }

    json MigrateJson(std::vector<std::string> extra = {}) const {
        extra.push_back("--json");
        ProcessResult r = RunTammig(Migrate(extra));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        return json::parse(r.out);
    }

    std::string shared_;
};

TEST_F(Tammig, DryRunChangesNothingAndReportsTheBytes) {
    tamtest::WriteFile(new_ + "/user/tamlynerc", "[User]\nUser-Id=someone\n");
    tamtest::WriteFile(new_ + "/user/database/address/address.dbf", "older");
    const tammig_test::Tree before = Snapshot(new_);

    ProcessResult text = RunTammig(Migrate({"--dry-run"}));
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(Snapshot(new_), before);
    EXPECT_NE(text.out.find("Dry run: nothing was changed."), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("A real run would make these changes"), std::string::npos);
    EXPECT_NE(text.out.find("replaced  user/database/address/address.dbf"), std::string::npos)
        << text.out;
    uint64_t bytes = TransferLine(text.out);
    // At least the sample's address book (16 + 8 + 2 KiB) is counted.
    EXPECT_GE(bytes, 26u * 1024) << text.out;
    EXPECT_NE(text.out.find(tammig::BytesWithHuman(bytes)), std::string::npos);

    json j = MigrateJson({"--dry-run"});
    EXPECT_EQ(Snapshot(new_), before);
    EXPECT_EQ(j["calculated_bytes"], bytes);
    EXPECT_EQ(j["dry_run"], true);
    EXPECT_EQ(j["executed"], true);  // in the runtime's what-if mode
    EXPECT_EQ(j["changed"], false);
    EXPECT_EQ(j["supported"], true);
    EXPECT_FALSE(j["changes"]["files"].empty());
    EXPECT_FALSE(j["changes"]["directories"].empty());
    EXPECT_FALSE(j["changes"]["profiles"].empty());
}

// The report is made of the runtime's events; here it is held against the
// disk. Whatever tasks the plug-in has, every file, directory and profile
// entry in the (empty before) target must be reported, and nothing else.
TEST_F(Tammig, FullMigrationReportsExactlyWhatChanged) {
    json j = MigrateJson();
    EXPECT_EQ(j["executed"], true);
    EXPECT_EQ(j["source_version"], "Tamberlyne 5.1");
    EXPECT_EQ(j["plugin"]["version"], "569");
    EXPECT_EQ(j["plugin"]["minor"], "a");
    EXPECT_EQ(j["plugin"]["build"], "5171");
    EXPECT_EQ(j["plugin"]["date"], "May 10 2000");
    EXPECT_EQ(j["plugin"]["time"], "12:34:17");
    EXPECT_EQ(j["target"], fs::canonical(new_).string());
    EXPECT_EQ(j["report_complete"], true);

    const tammig_test::Tree after = Snapshot(new_);
    std::set<std::string> reported_files, profile_files, reported_dirs;
    uint64_t copied = 0;
    for (const json& f : j["changes"]["files"]) {
        std::string path = f["path"];
        EXPECT_TRUE(reported_files.insert(path).second) << "reported twice: " << path;
        EXPECT_EQ(f["action"], "added") << path;
        ASSERT_TRUE(after.count(path)) << "reported but not there: " << path;
        EXPECT_EQ(after.at(path).content.size(), f["bytes"].get<uint64_t>()) << path;
        if (!f["source"].is_null()) {
            EXPECT_EQ(tamtest::ReadFile(f["source"]), after.at(path).content) << path;
            copied += f["bytes"].get<uint64_t>();
        }
    }
    for (const json& d : j["changes"]["directories"]) reported_dirs.insert(d.get<std::string>());
    for (const json& p : j["changes"]["profiles"])
        profile_files.insert(p["file"].get<std::string>());
    for (const auto& [path, entry] : after) {
        if (path.rfind("user/.migration", 0) == 0) continue;  // the journal itself
        if (entry.directory)
            EXPECT_TRUE(reported_dirs.count(path)) << "directory not reported: " << path;
        else
            EXPECT_TRUE(reported_files.count(path) || profile_files.count(path))
                << "file not reported: " << path;
    }
    for (const std::string& path : reported_dirs)
        EXPECT_TRUE(after.count(path) && after.at(path).directory) << path;

    // Every entry of every profile written is reported, with its value.
    for (const std::string& file : profile_files) {
        tammig_test::Profile profile = tammig_test::ReadProfile(new_ + "/" + file);
        size_t entries = 0;
        for (const json& p : j["changes"]["profiles"]) {
            if (p["file"] != file) continue;
            ++entries;
            auto key = std::make_pair(p["group"].get<std::string>(), p["key"].get<std::string>());
            ASSERT_TRUE(profile.count(key)) << key.first << "/" << key.second;
            EXPECT_EQ(p["action"], "set");
            if (key.second.find("Password") != std::string::npos)
                EXPECT_TRUE(p["value"].is_null());
            else
                EXPECT_EQ(p["value"], profile.at(key));
        }
        EXPECT_EQ(entries, profile.size()) << file;
    }
    // Into an empty target, the plug-in copies what it calculated.
    EXPECT_EQ(copied, j["calculated_bytes"].get<uint64_t>());
}

// The sample names its cache files as the plug-in does: every one of them
// is found and carried, and so is every view inside the installation.
TEST_F(Tammig, SampleCacheFilesAndViewsAreCarried) {
    json j = MigrateJson();
    std::set<std::string> copied_from;
    for (const json& f : j["changes"]["files"])
        if (!f["source"].is_null()) copied_from.insert(f["source"].get<std::string>());
    std::string old_dir = fs::canonical(old_).string();
    size_t caches = 0, views = 0;
    for (const char* dir : {"/config", "/store"})
        for (const fs::directory_entry& e : fs::directory_iterator(old_dir + dir)) {
            if (e.path().filename() == "rootstg.scs") continue;
            ++caches;
            EXPECT_TRUE(copied_from.count(e.path().string())) << e.path();
            EXPECT_TRUE(fs::exists(new_ + "/user" + dir + "/" + e.path().filename().string()))
                << e.path();
        }
    for (const fs::directory_entry& e : fs::directory_iterator(old_dir + "/views")) {
        ++views;
        EXPECT_TRUE(copied_from.count(e.path().string())) << e.path();
    }
    EXPECT_GE(caches, 7u);  // the views' URLs of seven kinds, and httpcache.scs
    EXPECT_EQ(views, 6u);
    // The new views list holds the views outside and the copied ones.
    tammig::ViewsList list = tammig::ReadViewsList(new_ + "/user/config/rootstg.scs");
    EXPECT_EQ(list.entries.size(), 9u);
    bool listed = false;
    for (const json& f : j["changes"]["files"])
        listed = listed || (f["path"] == "user/config/rootstg.scs" && f["source"].is_null());
    EXPECT_TRUE(listed);
}

TEST_F(Tammig, TextReportShowsReplacedFilesAndChangedEntries) {
    tamtest::WriteFile(new_ + "/user/tamlynerc", "[User]\nUser-Id=olduser\n");
    tamtest::WriteFile(new_ + "/user/database/address/address.dbf", "older");
    ProcessResult r = RunTammig(Migrate({"--list"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_NE(r.out.find("Plug-in:      " +
                         fs::canonical(BuildDir() + "/lib/libtammigplugin.so").string()),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("version 569a, build 5171"), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("replaced +user/database/address/address\\.dbf +16384 bytes")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out,
        std::regex("changed +user/tamlynerc \\[User\\] User-Id = \"jdoe\" \\(was \"olduser\"\\)")))
        << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("set +user/tamlynerc \\[User\\] User-FirstName = \"Jane\"")))
        << r.out;
    // The closing line counts what the lines above list.
    auto count = [&](const char* pattern) {
        std::regex re(pattern);
        return std::distance(std::sregex_iterator(r.out.begin(), r.out.end(), re),
                             std::sregex_iterator());
    };
    long files = count("\n    (added|replaced) ");
    long entries = count("\n    (set|changed) ");
    EXPECT_NE(r.out.find("Done: " + std::to_string(files) + (files == 1 ? " file" : " files")),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(std::to_string(entries) + " profile entr"), std::string::npos) << r.out;
}

TEST_F(Tammig, MailPasswordIsNeverShown) {
    ProcessResult text = RunTammig(Migrate({"--list"}));
    ASSERT_EQ(text.exit_code, 0) << text.err;
    tammig_test::Profile written = tammig_test::ReadProfile(new_ + "/user/tamlynerc");
    fs::remove_all(new_);
    fs::create_directory(new_);
    ProcessResult js = RunTammig(Migrate({"--json"}));
    ASSERT_EQ(js.exit_code, 0) << js.err;
    for (const std::string* output : {&text.out, &text.err, &js.out, &js.err})
        EXPECT_EQ(output->find(kSecret), std::string::npos) << *output;
    // When the plug-in carries the internet settings, the entry is reported,
    // without its value.
    if (written.count({"INet", "MailPassword"})) {
        EXPECT_EQ(written.at({"INet", "MailPassword"}), kSecret);
        EXPECT_NE(text.out.find("[INet] MailPassword = (hidden)"), std::string::npos) << text.out;
        bool found = false;
        const json report = json::parse(js.out);
        for (const json& p : report["changes"]["profiles"])
            if (p["key"] == "MailPassword") {
                found = true;
                EXPECT_TRUE(p["value"].is_null());
                EXPECT_TRUE(p["old"].is_null());
            }
        EXPECT_TRUE(found);
    }
}

// The stand-in plug-in makes a fixed set of changes, whatever the real
// plug-in's tasks do: one replaced file, a hidden, a changed and a set
// entry, one directory.
TEST_F(Tammig, ReportOfTheStandInPlugin) {
    std::string payload(3 * 1024 * 1024 + 17, 'p');
    tamtest::WriteFile(old_ + "/fake/payload", payload);
    tamtest::WriteFile(new_ + "/fake/payload", "old payload");
    tamtest::WriteFile(new_ + "/user/tamlynerc", "[User]\nUser-Id=before\n");

    ProcessResult r = RunTammig(Migrate({"--plugin", FakePlugin(), "--json"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["plugin"]["version"], "100");
    EXPECT_EQ(j["plugin"]["minor"], "z");
    EXPECT_EQ(j["plugin"]["build"], "42");
    EXPECT_EQ(j["calculated_bytes"], payload.size());

    ASSERT_EQ(j["changes"]["files"].size(), 1u) << j.dump(2);
    const json& f = j["changes"]["files"][0];
    EXPECT_EQ(f["path"], "fake/payload");
    EXPECT_EQ(f["action"], "replaced");
    EXPECT_EQ(f["bytes"], payload.size());
    EXPECT_EQ(f["source"], fs::canonical(old_).string() + "/fake/payload");
    EXPECT_EQ(tamtest::ReadFile(new_ + "/fake/payload"), payload);
    EXPECT_TRUE(j["changes"]["directories"].empty());
    EXPECT_EQ(j["journal"].get<std::string>().rfind("user/.migration/", 0), 0u) << j["journal"];

    std::map<std::string, json> entries;
    for (const json& p : j["changes"]["profiles"]) {
        EXPECT_EQ(p["file"], "user/tamlynerc");
        entries[p["group"].get<std::string>() + "/" + p["key"].get<std::string>()] = p;
    }
    ASSERT_EQ(entries.size(), 3u) << j.dump(2);
    EXPECT_EQ(entries["INet/MailPassword"]["action"], "set");
    EXPECT_TRUE(entries["INet/MailPassword"]["value"].is_null());
    EXPECT_EQ(entries["User/User-Id"]["action"], "changed");
    EXPECT_EQ(entries["User/User-Id"]["value"], "jdoe");
    EXPECT_EQ(entries["User/User-Id"]["old"], "before");
    // The plug-in asked for the code file: the default copy script.
    EXPECT_EQ(entries["Fake/CodeFile"]["value"],
              fs::canonical(BuildDir() + "/share/tammig/copyscript.ini").string());
    EXPECT_EQ(tammig_test::ReadProfile(new_ + "/user/tamlynerc").at({"INet", "MailPassword"}),
              kSecret);
    EXPECT_EQ(r.out.find(kSecret), std::string::npos);
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);

    fs::remove_all(new_);
    fs::create_directory(new_);
    ProcessResult text = RunTammig(Migrate({"--plugin", FakePlugin(), "-v"}));
    ASSERT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("user/tamlynerc [INet] MailPassword = (hidden)"), std::string::npos)
        << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("added +fake/payload +3145745 bytes")))
        << text.out;
    EXPECT_EQ(text.out.find(kSecret), std::string::npos);
}

// Whether a journal is kept changes where the log is kept and how, never
// what the report says: both forms are the same to the byte, but for the
// journal's own lines.
TEST_F(Tammig, TheReportIsTheSameWithAndWithoutTheJournal) {
    tamtest::WriteFile(old_ + "/fake/payload", std::string(70000, 'p'));
    const std::vector<std::vector<std::string>> runs = {
        {}, {"--json"}, {"--plugin", FakePlugin()}, {"--plugin", FakePlugin(), "--json"}};
    for (const std::vector<std::string>& run : runs) {
        std::string reports[2];
        for (int journal = 0; journal < 2; ++journal) {
            fs::remove_all(new_);
            fs::create_directory(new_);
            // A file and a profile entry replaced; user/ there, so the
            // journal needs no directory of the installation's.
            tamtest::WriteFile(new_ + "/user/tamlynerc", "[User]\nUser-Id=olduser\n");
            tamtest::WriteFile(new_ + "/user/database/address/address.dbf", "older");
            tamtest::WriteFile(new_ + "/fake/payload", "old payload");
            std::vector<std::string> args = run;
            if (!journal) args.push_back("--no-journal");
            ProcessResult r = RunTammig(Migrate(args));
            ASSERT_EQ(r.exit_code, 0) << r.err;
            // When it ran is no part of what it did.
            reports[journal] = std::regex_replace(
                r.out, std::regex("\"(started|finished)\": \"[^\"]*\""), "\"$1\": \"\"");
        }
        const bool json_report = std::count(run.begin(), run.end(), "--json") == 1;
        std::string& kept = reports[1];
        const size_t at = kept.find(json_report ? "\"journal\": \"" : "Journal:      ");
        ASSERT_NE(at, std::string::npos) << kept;
        kept.replace(at, kept.find('\n', at) - at, json_report ? "\"journal\": null" : "");
        if (!json_report) kept.erase(kept.rfind('\n', at - 1) + 1);
        EXPECT_EQ(reports[0], kept) << json_report;
        EXPECT_NE(reports[0].find("replaced"), std::string::npos) << reports[0];
    }
}

std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Two names that differ only in bytes that are not UTF-8 read the same in
// JSON (U+FFFD for each); path_hex and source_hex tell them apart, byte for
// byte, in every list that names files, and the document stays valid.
TEST_F(Tammig, NamesThatAreNotUtf8KeepTheirBytesInJson) {
    const std::string names[] = {"bad\xff.txt", "bad\xfe.txt"};
    for (const std::string& name : names) tamtest::WriteFile(old_ + "/work/" + name, "12345");
    const std::string script = dir_ / "work.ini";
    tamtest::WriteFile(script, "[CopyFileTask]\nwork/=work/\n");
    ProcessResult r = RunTammig(Migrate({"--script", script, "--json"}));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(tammig_test::SchemaErrors(r.out, dir_.Path()), "") << r.out;
    json doc = json::parse(r.out);
    std::set<std::string> readable, exact;
    for (const json& file : doc["changes"]["files"]) {
        if (file["path"].get<std::string>().rfind("work/bad", 0) != 0) continue;
        readable.insert(file["path"].get<std::string>());
        ASSERT_TRUE(file.contains("path_hex")) << file;
        ASSERT_TRUE(file.contains("source_hex")) << file;
        exact.insert(file["path_hex"].get<std::string>());
    }
    EXPECT_EQ(readable, std::set<std::string>{"work/bad\xef\xbf\xbd.txt"});
    EXPECT_EQ(exact, (std::set<std::string>{Hex("work/" + names[0]), Hex("work/" + names[1])}));

    // Not transferred: the same names, a file where their folder belongs.
    fs::remove_all(new_);
    fs::create_directory(new_);
    tamtest::WriteFile(new_ + "/work", "not a directory");
    r = RunTammig(Migrate({"--script", script, "--json", "--no-journal"}));
    EXPECT_EQ(r.exit_code, 6) << r.err;
    EXPECT_EQ(tammig_test::SchemaErrors(r.out, dir_.Path()), "") << r.out;
    doc = json::parse(r.out);
    exact.clear();
    for (const json& item : doc["not_transferred"])
        if (item.contains("path_hex")) exact.insert(item["path_hex"].get<std::string>());
    EXPECT_EQ(exact, (std::set<std::string>{Hex("work/" + names[0]), Hex("work/" + names[1])}))
        << r.out;
}

// File names may hold any byte but '/' and NUL: the text report shows
// them on one line each, escaped as Printable() does; the JSON report is
// valid UTF-8, with U+FFFD for what is none.
TEST_F(Tammig, HostileNamesInBothReports) {
    struct Name {
        std::string file, text, json;
    };
    const std::string kBad = "\xef\xbf\xbd";  // U+FFFD
    const Name names[] = {
        {"new\nline", "new\\nline", "new\\nline"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"tab\tq\"uote", "tab\\tq\"uote", "tab\\tq\\\"uote"},
        {"ctl\x01\x7f", "ctl\\x01\\x7f", "ctl\\u0001\x7f"},
        {"bad\xff", "bad\xff", "bad" + kBad},
        {"caf\xc3\xa9", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const Name& name : names) tamtest::WriteFile(old_ + "/work/" + name.file, "12345");
    const std::string script = dir_ / "work.ini";
    tamtest::WriteFile(script, "[CopyFileTask]\nwork/=work/\n");
    const std::string source = fs::canonical(old_).string() + "/work/";
    for (bool kept : {false, true})
        for (bool as_json : {false, true}) {
            fs::remove_all(new_);
            fs::create_directory(new_);
            std::vector<std::string> args = {"--script", script, "--list"};
            if (!kept) args.push_back("--no-journal");
            if (as_json) args.push_back("--json");
            ProcessResult r = RunTammig(Migrate(args));
            ASSERT_EQ(r.exit_code, 0) << r.err;
            if (as_json) {
                EXPECT_TRUE(json::accept(r.out));
            }
            for (const Name& name : names) {
                // Beside a name that is not UTF-8, its bytes in hex.
                const bool odd = name.json.find(kBad) != std::string::npos;
                const std::string line =
                    as_json
                        ? "{\"action\":\"added\",\"bytes\":5,\"path\":\"work/" + name.json + "\"" +
                              (odd ? ",\"path_hex\":\"" + Hex("work/" + name.file) + "\"" : "") +
                              ",\"source\":\"" + source + name.json + "\"" +
                              (odd ? ",\"source_hex\":\"" + Hex(source + name.file) + "\"" : "") +
                              "}"
                        : "\n    added     work/" + name.text + "  5 bytes\n";
                EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
            }
        }
}

// The directories of one failure case.
struct Paths {
    std::string old_dir, new_dir, dir;
};
using Args = std::vector<std::string>;

Args MigrateArgs(const Paths& p, Args extra = {}) {
    Args args = {"migrate", "--source", p.old_dir, "--target", p.new_dir};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

struct Failure {
    const char* name;
    std::function<Args(const Paths&)> args;
    int code;
    std::vector<std::string> says;  // in the message on stderr
    tammig_test::Environment env = {};
};

void PrintTo(const Failure& failure, std::ostream* out) {
    *out << failure.name;
}

class TammigFailure : public Tammig, public ::testing::WithParamInterface<Failure> {};

// Each failure says what is wrong and what to do, and changes nothing.
TEST_P(TammigFailure, ExitCodeAndMessage) {
    const Failure& failure = GetParam();
    fs::create_directory_symlink(old_, dir_ / "link-to-old");
    const tammig_test::Tree before = Snapshot(new_);
    const tammig_test::Tree old_before = Snapshot(old_);
    ProcessResult r = RunTammig(failure.args({old_, new_, dir_.Path()}), failure.env);
    EXPECT_EQ(r.exit_code, failure.code) << r.err;
    EXPECT_EQ(r.out.find("Changes in the target"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.rfind("tammig: ", 0), 0u) << r.err;
    for (const std::string& text : failure.says)
        EXPECT_NE(r.err.find(text), std::string::npos) << "missing \"" << text << "\" in\n"
                                                       << r.err;
    EXPECT_EQ(Snapshot(new_), before);
    EXPECT_EQ(Snapshot(old_), old_before);
}

const Failure kFailures[] = {
    {"UnknownOption",
     [](const Paths& p) { return MigrateArgs(p, {"--frobnicate"}); },
     2,
     {"unknown option --frobnicate", "tammig help migrate"}},
    {"NoCommand", [](const Paths&) { return Args{}; }, 2, {"tammig --help"}},
    {"NoTarget",
     [](const Paths& p) {
         return Args{"migrate", "--source", p.old_dir};
     },
     2,
     {"--target"}},
    {"MissingSource",
     [](const Paths& p) {
         return Args{"migrate", "--source", p.dir + "/nowhere", "--target", p.new_dir};
     },
     2,
     {"nowhere does not exist", "--source DIR"}},
    {"SourceIsAFile",
     [](const Paths& p) {
         return Args{"migrate", "--source", p.old_dir + "/tamlynerc", "--target", p.new_dir};
     },
     2,
     {"is not a directory", "--source DIR"}},
    {"TargetIsTheSource",
     [](const Paths& p) {
         return Args{"migrate", "--source", p.old_dir, "--target", p.old_dir};
     },
     2,
     {"is the source installation", "--target DIR"}},
    {"TargetIsTheSourceThroughALink",
     [](const Paths& p) {
         return Args{"migrate", "--source", p.old_dir, "--target", p.dir + "/link-to-old"};
     },
     2,
     {"is the source installation"}},
    {"TargetInsideTheSource",
     [](const Paths& p) {
         return Args{"migrate", "--source", p.old_dir, "--target", p.old_dir + "/work"};
     },
     2,
     {"lies inside the source installation", "outside it"}},
    {"MissingTarget",
     [](const Paths& p) {
         return Args{"migrate", "--source", p.old_dir, "--target", p.dir + "/nowhere"};
     },
     2,
     {"nowhere does not exist", "--target DIR"}},
    {"UnreadableScript",
     [](const Paths& p) {
         return MigrateArgs(p, {"--script", p.dir + "/none.ini"});
     },
     2,
     {"cannot read the copy script", "none.ini", "--script FILE"}},
    {"UnsupportedVersion",
     [](const Paths& p) {
         return MigrateArgs(p, {"--source-version", "Tamberlyne 4.0"});
     },
     3,
     {"does not migrate \"Tamberlyne 4.0\"", "\"Tamberlyne 5.0\" and \"Tamberlyne 5.1\"",
      "--source-version"}},
    {"CustomInitRefused",
     [](const Paths& p) {
         return MigrateArgs(p, {"--plugin", FakePlugin()});
     },
     3,
     {"CustomInit returned 0"},
     {{"TAMMIG_FAKE_PLUGIN", "refuse-init"}}},
    {"CustomMainRefused",
     [](const Paths& p) {
         return MigrateArgs(p, {"--plugin", FakePlugin()});
     },
     3,
     {"CustomMain returned 0"},
     {{"TAMMIG_FAKE_PLUGIN", "refuse-main"}}},
    {"PluginMissing",
     [](const Paths& p) {
         return MigrateArgs(p, {"--plugin", p.dir + "/none.so"});
     },
     4,
     {"cannot load the plug-in", "none.so", "--plugin FILE"}},
    {"PluginIsNoLibrary",
     [](const Paths& p) {
         return MigrateArgs(p, {"--plugin", p.old_dir + "/tamlynerc"});
     },
     4,
     {"cannot load the plug-in", "tamlynerc"}},
    {"LibraryWithoutEntryPoints",
     [](const Paths& p) {
         return MigrateArgs(p, {"--plugin", BuildDir() + "/lib/libtamplatform.so"});
     },
     4,
     {"libtamplatform.so lacks the entry point GetVersionInfo"}},
    {"PluginWithoutExecuteCalc",
     [](const Paths& p) {
         return MigrateArgs(p, {"--plugin", FakePlugin("without_executecalc")});
     },
     4,
     {"libtammig_fake_plugin_without_executecalc.so lacks the entry point ExecuteCalc"}},
    {"SampleIntoAFullDirectory",
     [](const Paths& p) {
         return Args{"sample", p.old_dir};
     },
     2,
     {"is not empty"}},
    {"DemoIntoAFullDirectory",
     [](const Paths& p) {
         return Args{"demo", "--keep", p.old_dir};
     },
     2,
     {"is not empty", "--keep DIR"}},
    {"UndoWithoutTarget", [](const Paths&) { return Args{"undo"}; }, 2, {"--target"}},
    {"UndoOfAMissingTarget",
     [](const Paths& p) {
         return Args{"undo", "--target", p.dir + "/nowhere"};
     },
     2,
     {"nowhere is not a directory", "--target DIR"}},
    {"UndoOfAMissingJournal",
     [](const Paths& p) {
         return Args{"undo", "--target", p.new_dir, "--journal", p.dir + "/none.jsonl"};
     },
     2,
     {"cannot read the journal", "none.jsonl"}},
    {"UndoOfAFileThatIsNoJournal",
     [](const Paths& p) {
         return Args{"undo", "--target", p.new_dir, "--journal", p.old_dir + "/tamlynerc"};
     },
     1,
     {"is no migration journal of tammig"}},
    {"ViewsOfAMissingFile",
     [](const Paths& p) {
         return Args{"views", p.dir + "/none.scs"};
     },
     2,
     {"does not exist"}},
    {"ViewsOfAFileThatIsNoStorage",
     [](const Paths& p) {
         return Args{"views", p.old_dir + "/tamlynerc"};
     },
     1,
     {"not a storage file"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TammigFailure, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<Failure>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(Tammig, UnreadableSource) {
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);  // others may look in, not into old
    ASSERT_EQ(chmod(old_.c_str(), 0), 0);
    ProcessResult r = tammig_test::RunTammigUnprivileged(Migrate());
    ASSERT_EQ(chmod(old_.c_str(), 0755), 0);
    if (r.exit_code == tammig_test::kCannotExec) GTEST_SKIP() << "cannot run tammig as nobody";
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("cannot read the source installation " + old_), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
}

TEST_F(Tammig, UnwritableTarget) {
    ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(new_.c_str(), 0555), 0);
    ProcessResult r = tammig_test::RunTammigUnprivileged(Migrate());
    if (r.exit_code == tammig_test::kCannotExec) GTEST_SKIP() << "cannot run tammig as nobody";
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("cannot write into the target installation"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--dry-run"), std::string::npos) << r.err;
    // A dry run foretells the real run's refusal, and sends nobody to itself.
    ProcessResult dry = tammig_test::RunTammigUnprivileged(Migrate({"--dry-run"}));
    EXPECT_EQ(dry.exit_code, 2) << dry.err;
    EXPECT_NE(dry.err.find("cannot write into the target installation"), std::string::npos);
    EXPECT_EQ(dry.err.find("--dry-run"), std::string::npos) << dry.err;
    EXPECT_TRUE(fs::is_empty(new_));
}

TEST_F(Tammig, RefusalStillGivesOneJsonDocument) {
    ProcessResult r = RunTammig(Migrate({"--json", "--source-version", "Tamberlyne 5.2"}));
    EXPECT_EQ(r.exit_code, 3);
    json j = json::parse(r.out);
    EXPECT_EQ(j["supported"], false);
    EXPECT_EQ(j["executed"], false);
    EXPECT_TRUE(j["calculated_bytes"].is_null());
    EXPECT_EQ(j["source_version"], "Tamberlyne 5.2");
    EXPECT_NE(r.err.find("does not migrate"), std::string::npos);
}

// The last frame of the progress bar: what follows the last "\r" that
// starts a redraw.
std::string LastFrame(const std::string& out) {
    size_t end = out.rfind("\x1b[K");
    if (end == std::string::npos) return {};
    size_t start = out.rfind('\r', end);
    return out.substr(start + 1, end - start - 1);
}

TEST_F(Tammig, ProgressBarOnATerminal) {
    ProcessResult r = RunTammigInTerminal(Migrate(), 100);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    uint64_t total = TransferLine(r.out);
    std::string frame = LastFrame(r.out);
    ASSERT_FALSE(frame.empty()) << r.out;
    EXPECT_LE(frame.size(), 99u);
    EXPECT_EQ(frame.rfind("100% [", 0), 0u) << frame;
    // Into an empty target the plug-in copies exactly what it calculated.
    EXPECT_NE(frame.find(tammig::HumanBytes(total) + " of " + tammig::HumanBytes(total)),
              std::string::npos)
        << frame;
    EXPECT_NE(frame.find("done in"), std::string::npos) << frame;
    // The report follows on its own line.
    EXPECT_LT(r.out.rfind("\x1b[K"), r.out.find("Changes in the target installation"));
}

TEST_F(Tammig, ProgressBarCountsTheBytesCopied) {
    std::string payload(20 * 1024 * 1024, 'x');
    tamtest::WriteFile(old_ + "/fake/payload", payload);
    ProcessResult r = RunTammigInTerminal(Migrate({"--plugin", FakePlugin()}), 60);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    std::string frame = LastFrame(r.out);
    EXPECT_LE(frame.size(), 59u);
    EXPECT_NE(frame.find("20.0 MiB of 20.0 MiB"), std::string::npos) << frame;
}

TEST_F(Tammig, NoProgressBarWhenQuietOrWithoutATerminal) {
    ProcessResult quiet = RunTammigInTerminal(Migrate({"--quiet"}));
    ASSERT_EQ(quiet.exit_code, 0) << quiet.out;
    EXPECT_EQ(quiet.out.find("\x1b[K"), std::string::npos);
    EXPECT_EQ(quiet.out.find("100%"), std::string::npos);
    // Quiet is quiet: only warnings and errors, and there are none.
    EXPECT_EQ(quiet.out, "");

    fs::remove_all(new_);
    fs::create_directory(new_);
    ProcessResult piped = RunTammig(Migrate());
    ASSERT_EQ(piped.exit_code, 0);
    EXPECT_EQ(piped.err, "");
}

TEST(TammigHelp, EveryCommandHasHelpWithAnExample) {
    for (std::string command : {"", "migrate", "undo", "demo", "sample", "views"}) {
        std::vector<std::string> args;
        if (!command.empty()) args.push_back(command);
        args.push_back("--help");
        ProcessResult r = RunTammig(args);
        EXPECT_EQ(r.exit_code, 0) << command;
        EXPECT_NE(r.out.find("Example"), std::string::npos) << command << "\n" << r.out;
        EXPECT_NE(r.out.find("tammig " + command), std::string::npos) << command << "\n" << r.out;
    }
    ProcessResult migrate = RunTammig({"migrate", "--help"});
    for (const char* option : {"--source", "--target", "--script", "--source-version", "--dry-run",
                               "--json", "--quiet", "--no-journal", "--plugin", "Tamberlyne 5.1"})
        EXPECT_NE(migrate.out.find(option), std::string::npos) << option;
    ProcessResult undo = RunTammig({"undo", "--help"});
    for (const char* option : {"--target", "--journal", "--dry-run"})
        EXPECT_NE(undo.out.find(option), std::string::npos) << option;
}

TEST_F(Tammig, ViewsListsEveryEntry) {
    ProcessResult r = RunTammig({"views", old_ + "/config/rootstg.scs"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(": 9 views\n"), std::string::npos) << r.out;
    std::string old_dir = fs::canonical(old_).string(), shared = fs::canonical(shared_).string();
    for (int k = 1; k <= 9; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "view-%03d.scv", k);
        std::string where = (k % 3 == 0 ? shared : old_dir + "/views") + "/" + name;
        EXPECT_NE(r.out.find(std::to_string(k) + ". " + where + "\n"), std::string::npos)
            << where << "\n"
            << r.out;
    }
    EXPECT_NE(r.out.find("shows: imap://jane@mail.example.org/INBOX\n"), std::string::npos);
    EXPECT_NE(r.out.find("shows: private:trashcan:\n"), std::string::npos);
}

TEST_F(Tammig, ViewsHidesAPasswordInAUrlAndNamesMissingViews) {
    std::string root = dir_ / "rootstg.scs";
    tammig::WriteViewFile(dir_ / "a.scv", "Mail", "imap://ann:hunter2@mail.example.org/INBOX");
    tammig::WriteViewsList(root, {{dir_ / "a.scv", "one"}, {dir_ / "gone.scv", "two"}});
    ProcessResult r = RunTammig({"views", root});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("shows: imap://ann:(hidden)@mail.example.org/INBOX"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("(the view file is missing)"), std::string::npos) << r.out;
}

// Root storage files laid out in ways SQLite reads otherwise than their
// bytes seem to say: tammig lists what SQLite reads of them, which is no
// views list at all, as the new installation's SQLite would.
TEST(TammigViews, AListSQLiteCannotReadIsNoList) {
    tamtest::TempDir dir;
    const std::string view = dir / "a.scv";
    tammig::WriteViewFile(view, "Mail", "imap://ann@mail.example.org/INBOX");
    // A ".Views" of 123 bytes: its row's record is 135 bytes long, a size
    // whose low byte has the high bit set (see the storage library's test).
    ASSERT_LE(view.size(), 111u);
    std::string list = std::string("\x01\x00\x00\x00\x01\x00\x00\x00", 8);
    const std::string info(111 - view.size(), 'i');
    for (const std::string& s : {view, info}) {
        list += static_cast<char>(s.size());
        list += '\0';
        list += s;
    }
    ASSERT_EQ(list.size(), 123u);
    storeimage::Content content;
    content.rows = {{1, "/", ".Views", storeimage::Bytes(list.begin(), list.end())}};
    struct Case {
        const char* name;
        storeimage::Oddity oddity;
        const char* message;
    };
    const Case cases[] = {
        {"index-row-first", storeimage::Oddity::kIndexRowFirst, ": it is damaged."},
        {"nine-byte-payload-sizes", storeimage::Oddity::kNineBytePayloadSizes, ": it is damaged."},
        {"padded-index-varints", storeimage::Oddity::kPaddedIndexVarints,
         ": it does not exist, or lacks the stream."},
    };
    for (const Case& c : cases) {
        const std::string root = dir / (std::string(c.name) + ".scs");
        const storeimage::Bytes image = storeimage::build(content, c.oddity);
        tamtest::WriteFile(root, std::string(image.begin(), image.end()));
        ProcessResult r = RunTammig({"views", root});
        EXPECT_EQ(r.exit_code, 1) << c.name << "\n" << r.out;
        EXPECT_EQ(r.out.find(view), std::string::npos) << c.name << "\n" << r.out;
        EXPECT_NE(r.err.find(root + c.message), std::string::npos) << c.name << "\n" << r.err;
    }
    // Laid out as SQLite does, the list is the view.
    const std::string root = dir / "plain.scs";
    const storeimage::Bytes image = storeimage::build(content);
    tamtest::WriteFile(root, std::string(image.begin(), image.end()));
    ProcessResult r = RunTammig({"views", root});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("1. " + view + "\n"), std::string::npos) << r.out;
}

TEST(TammigDemo, BuildsMigratesAndSaysWhere) {
    tamtest::TempDir dir;
    std::string keep = dir / "demo";
    ProcessResult r = RunTammig({"demo", "--keep", keep});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string root = fs::canonical(keep).string();
    EXPECT_TRUE(fs::exists(root + "/old-installation/tamlynerc"));
    EXPECT_TRUE(fs::exists(root + "/old-installation/config/rootstg.scs"));
    EXPECT_TRUE(fs::exists(root + "/new-installation/user/tamlynerc"));
    EXPECT_NE(r.out.find("the old installation:            " + root + "/old-installation"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("the new installation:            " + root + "/new-installation"),
              std::string::npos);
    EXPECT_NE(r.out.find("Done: "), std::string::npos);
    EXPECT_EQ(r.out.find("s3cret-"), std::string::npos);
}

TEST(TammigInstalled, FindsItsPluginAndCopyScript) {
    tamtest::TempDir dir;
    std::string prefix = dir / "prefix";
    ProcessResult install =
        tammig_test::RunProgram("cmake", {"--install", BuildDir(), "--prefix", prefix});
    ASSERT_EQ(install.exit_code, 0) << install.out << install.err;
    EXPECT_TRUE(fs::exists(prefix + "/share/man/man1/tammig.1"));
    EXPECT_TRUE(fs::exists(prefix + "/share/tammig/copyscript.ini"));

    std::string old_dir = dir / "old", new_dir = dir / "new";
    ASSERT_EQ(tammig_test::RunProgram(prefix + "/bin/tammig", {"sample", old_dir, "--files", "5"})
                  .exit_code,
              0);
    fs::create_directory(new_dir);
    std::vector<std::string> args = {"migrate", "--source", old_dir, "--target", new_dir, "--json"};
    if (geteuid() == 0) args.insert(args.end(), {"--owner", "root"});
    ProcessResult r = tammig_test::RunProgram(prefix + "/bin/tammig", args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    json j = json::parse(r.out);
    std::string installed = fs::canonical(prefix).string();
    EXPECT_EQ(j["plugin"]["file"], installed + "/" TAMMIG_INSTALL_PKGLIBDIR "/libtammigplugin.so")
        << j["plugin"];
    EXPECT_EQ(j["copy_script"], installed + "/share/tammig/copyscript.ini");
    EXPECT_EQ(j["executed"], true);
}

}  // namespace

// The command line as a person meets it: help COMMAND's usage line is
// COMMAND --help's, --verbose is another name of --list, and every message
// starts in lower case, CLI11's own ones too.
TEST(CommandLine, ConventionsOfTheHelpAndTheMessages) {
    for (const char* command : {"migrate", "undo", "forget", "demo", "sample", "views"}) {
        ProcessResult help = RunTammig({"help", command});
        ProcessResult own = RunTammig({command, "--help"});
        EXPECT_EQ(help.exit_code, 0) << command;
        EXPECT_NE(help.out.find(std::string("Usage: tammig ") + command), std::string::npos)
            << help.out;
        EXPECT_EQ(help.out, own.out) << command;
    }
    tamtest::TempDir dir;
    for (const char* name : {"-v", "--verbose", "--list"}) {
        ProcessResult r = RunTammig({"undo", "--target", dir.Path(), name});
        EXPECT_EQ(r.exit_code, 0) << name << ": " << r.err;
    }
    const std::vector<std::vector<std::string>> bad = {
        {}, {"migrate"}, {"undo", "--target"}, {"sample"}, {"views", "a", "b"}};
    for (const auto& args : bad) {
        ProcessResult r = tammig_test::RunTammigExactly(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        ASSERT_GT(r.err.size(), 9u) << r.err;
        EXPECT_EQ(r.err.rfind("tammig: ", 0), 0u) << r.err;
        EXPECT_FALSE(r.err[8] >= 'A' && r.err[8] <= 'Z' && r.err[9] >= 'a' && r.err[9] <= 'z')
            << r.err;
    }
    EXPECT_EQ(tammig_test::RunTammigExactly({}).err.rfind("tammig: a subcommand is required", 0),
              0u);
}

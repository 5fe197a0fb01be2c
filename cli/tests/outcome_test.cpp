// SPDX-License-Identifier: Apache-2.0
// How runs end, with the built tammig as a process: what did not arrive,
// interruptions and kills at chosen points, one run at a time, the guard
// rails, every exit code's JSON document against the schema, and the
// command line's conventions. The stand-in plug-in tells the runtime's
// listener what the real runtime tells it once it reports failures and
// intents; the real plug-in is stopped and killed too.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "cli/tests/process.h"
#include "cli/tests/tree.h"
#include "cli/tests/two_installations.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tammig_test::Differences;
using tammig_test::Environment;
using tammig_test::ProcessResult;
using tammig_test::RunTammig;
using tammig_test::SchemaErrors;
using tammig_test::Snapshot;
using tammig_test::StoppedProcessNaming;
using tammig_test::Tree;

// The folder comes from TAMMIG_FAKE_PLUGIN_DIR in the program text, not from the environment
// variable TAMMIG_FAKE_PLUGIN, which a test sets for each run to choose what the plug-in does.
std::string FakePlugin() {
    return std::string(TAMMIG_FAKE_PLUGIN_DIR) + "/libtammig_fake_plugin_complete.so";
}

// The target as undo must leave it: the journal's folder aside, which
// holds other journals only.
Tree Installation(const std::string& root) {
    Tree tree = Snapshot(root);
    // The loop header has no step of its own, because erase already returns the next entry;
    // stepping again after an erase would pass over one. rfind with position 0 is a prefix test,
    // so the folder's own entry and the ones below it both go.
    for (auto it = tree.begin(); it != tree.end();)
        it = it->first.rfind("user/.migration", 0) == 0 ? tree.erase(it) : std::next(it);
    return tree;
}

class Outcome : public tammig_test::TwoInstallations {
protected:
    void SetUp() override {
        MakeInstallations({"--files", "40", "--seed", "3"});
        tamtest::WriteFile(old_ + "/fake/payload", std::string(5000, 'p'));
    }

    std::vector<std::string> Migrate(std::vector<std::string> extra = {}) const {
        return MigrateArgs(extra);
    }
    std::vector<std::string> Fake(std::vector<std::string> extra = {}) const {
        extra.insert(extra.begin(), {"--plugin", FakePlugin()});
        return Migrate(extra);
    }
    ProcessResult Undo(std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"undo", "--target", new_};
        args.insert(args.end(), extra.begin(), extra.end());
        return RunTammig(args);
    }
    void ManyFiles(int n) const {
        for (int i = 0; i < n; ++i)
            tamtest::WriteFile(old_ + "/fake/many/f" + std::to_string(1000 + i),
                               std::string(100 + i, char('a' + i % 26)));
    }
    // A file of 4.5 GiB and a bit in the source's work/letters, all hole but
    // for tail at its end: its size.
    uint64_t BigSparseSource(const std::string& tail) const {
        const uint64_t size = (uint64_t(9) << 29) + 7;
        const std::string big = old_ + "/work/letters/big.sdw";
        int fd = open(big.c_str(), O_WRONLY | O_CREAT, 0644);
        EXPECT_GE(fd, 0) << big;
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
        EXPECT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
                  static_cast<ssize_t>(tail.size()));
        close(fd);
        return size;
    }
    void ExpectValid(const std::string& document) const {
        ASSERT_TRUE(json::accept(document)) << document;
        EXPECT_EQ(SchemaErrors(document, dir_.Path()), "") << document;
    }
};

// Runs the same failing migration twice, as text and as JSON, with an undo between them so that
// both start from the same target. In this mode the plug-in still copies its payload, so the run
// has one file that arrived and one that did not.
TEST_F(Outcome, AFailedCopyMakesTheRunIncomplete) {
    tamtest::WriteFile(new_ + "/user/tamlynerc", "[User]\nUser-Id=before\n");
    const Tree before = Installation(new_);
    const Environment env = {{"TAMMIG_FAKE_PLUGIN", "fail-copy"}};

    ProcessResult text = RunTammig(Fake(), env);
    EXPECT_EQ(text.exit_code, 6) << text.err;
    EXPECT_EQ(text.out.find("Done"), std::string::npos) << text.out;
    EXPECT_TRUE(std::regex_search(
        text.out, std::regex("Not transferred \\(1 item, 4\\.9 KiB\\):\n    fake/denied  5000 "
                             "bytes  Permission denied\n")))
        << text.out;
    // The section comes before the summary, which says what happened.
    EXPECT_LT(text.out.find("Not transferred"), text.out.find("Incomplete: "));
    EXPECT_NE(text.err.find("tammig: the migration is incomplete: 1 item was not transferred"),
              std::string::npos)
        << text.err;
    EXPECT_NE(text.err.find("\nRemove the cause and run the same tammig migrate again"),
              std::string::npos);

    // The journal and undo work on an incomplete run.
    ProcessResult undo = Undo();
    // An incomplete run must be undone completely, which also readies the target for the JSON run.
    EXPECT_EQ(undo.exit_code, 0) << undo.out << undo.err;
    EXPECT_EQ(Installation(new_), before) << Differences(before, Installation(new_));

    ProcessResult js = RunTammig(Fake({"--json"}), env);
    EXPECT_EQ(js.exit_code, 6);
    ExpectValid(js.out);
    json j = json::parse(js.out);
    EXPECT_EQ(j["status"], "incomplete");
    EXPECT_EQ(j["exit_code"], 6);
    ASSERT_EQ(j["not_transferred"].size(), 1u);
    EXPECT_EQ(j["not_transferred"][0]["path"], "fake/denied");
    EXPECT_EQ(j["not_transferred"][0]["bytes"], 5000);
    EXPECT_EQ(j["not_transferred"][0]["error"], "Permission denied");
    EXPECT_EQ(j["summary"]["not_placed"]["items"], 1);
    // fake/payload is the one file added. The profile was there before the run and is edited, so
    // it counts as neither added nor replaced, and fake/denied appears under not_placed only.
    EXPECT_EQ(j["summary"]["replaced"]["files"], 0);
    EXPECT_EQ(j["summary"]["added"]["files"], 1);
    EXPECT_EQ(j["report_complete"], true);  // tammig kept all it was told
}

TEST_F(Outcome, ASkippedFileIsNoFailure) {
    ProcessResult text = RunTammig(Fake(), {{"TAMMIG_FAKE_PLUGIN", "skip"}});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_NE(text.out.find("Skipped: 1 file"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Done: "), std::string::npos);
    // The target is emptied by hand here, journal and all, so the second run meets the same empty
    // folder as the first.
    fs::remove_all(new_);
    fs::create_directory(new_);
    ProcessResult js = RunTammig(Fake({"--json"}), {{"TAMMIG_FAKE_PLUGIN", "skip"}});
    EXPECT_EQ(js.exit_code, 0);
    ExpectValid(js.out);
    json j = json::parse(js.out);
    EXPECT_EQ(j["status"], "done");
    ASSERT_EQ(j["skipped"].size(), 1u);
    EXPECT_EQ(j["skipped"][0]["path"], "fake/none");
    EXPECT_EQ(j["skipped"][0]["reason"], "no source file");
    EXPECT_TRUE(j["not_transferred"].empty());
}

// The plug-in's 32-bit sum wraps; the counts the runtime tells do not.
TEST_F(Outcome, TheTrueTotalBeyondFourGiB) {
    const uint64_t total = 5000 + (uint64_t(5) << 30) + 3;
    // fake/big exists only as a count told to the listener, so a dry run is all this needs, and no
    // disk space for 5 GiB is asked for.
    ProcessResult js = RunTammig(Fake({"--json", "--dry-run"}), {{"TAMMIG_FAKE_PLUGIN", "big"}});
    ASSERT_EQ(js.exit_code, 0) << js.err;
    ExpectValid(js.out);
    json j = json::parse(js.out);
    EXPECT_EQ(j["total_bytes"], total);
    // The total is 5368714123, and less 2^32 that leaves 1073746827. The plug-in reaches the same
    // number by adding the wrapped 1073741827 to its 5000.
    EXPECT_EQ(j["calculated_bytes"], uint32_t(total));
    ProcessResult text = RunTammig(Fake({"--dry-run"}), {{"TAMMIG_FAKE_PLUGIN", "big"}});
    EXPECT_NE(text.out.find("To transfer:  " + std::to_string(total) + " bytes (5.0 GiB); the " +
                            "plug-in's own 32-bit count: " + std::to_string(uint32_t(total))),
              std::string::npos)
        << text.out;
}

// The real plug-in on a source beyond 4 GiB (a sparse file, so the test
// costs no disk): the total shown is the true one, the plug-in's own the
// wrapped one.
TEST_F(Outcome, TheRealPluginsTrueTotalBeyondFourGiB) {
    // No tail is needed, since a dry run copies nothing whose end could be compared.
    const uint64_t size = BigSparseSource("");
    ProcessResult js = RunTammig(Migrate({"--json", "--dry-run"}));
    ASSERT_EQ(js.exit_code, 0) << js.err;
    ExpectValid(js.out);
    const json j = json::parse(js.out);
    // Stops here if the total is missing or null, as the conversion to uint64_t below would throw
    // on it.
    ASSERT_TRUE(j["total_bytes"].is_number()) << js.out.substr(0, 2000);
    const uint64_t total = j["total_bytes"];
    // The sample's other files are counted too, so the exact total is not known here. It must
    // exceed the big file alone, and the plug-in's own figure must be this total modulo 2^32.
    EXPECT_GT(total, size);
    EXPECT_EQ(j["calculated_bytes"], uint32_t(total));
    ProcessResult text = RunTammig(Migrate({"--dry-run"}));
    EXPECT_NE(text.out.find("To transfer:  " + std::to_string(total) + " bytes (4.5 GiB)"),
              std::string::npos)
        << text.out;
}

// A real run beyond 4 GiB: the total shown, the bar's last frame and the
// report agree with the bytes moved, and the copy keeps its holes.
TEST_F(Outcome, ARealRunBeyondFourGiBShowsAndReportsTheBytesMoved) {
    // The three bytes at the very end are looked for in the copy, to show that the data after the
    // hole arrived at its right offset.
    const uint64_t size = BigSparseSource("end");

    ProcessResult text = tammig_test::RunTammigInTerminal(Migrate(), 100);
    ASSERT_EQ(text.exit_code, 0) << text.out;
    const std::regex transfer("To transfer: +([0-9]+) bytes \\(4\\.5 GiB\\)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text.out, m, transfer)) << text.out.substr(0, 2000);
    const uint64_t total = std::stoull(m[1]);
    EXPECT_GT(total, size);
    // A frame of the bar starts with a carriage return and ends with the escape sequence that
    // clears the rest of the line. The last such sequence thus marks the last frame, and the
    // carriage return before it marks where that frame starts.
    const size_t end = text.out.rfind("\x1b[K");
    ASSERT_NE(end, std::string::npos) << text.out.substr(0, 2000);
    const std::string frame = text.out.substr(text.out.rfind('\r', end) + 1);
    // frame runs on to the end of the output, summary included, so only its beginning is compared
    // with the full bar.
    EXPECT_EQ(frame.rfind("100% [", 0), 0u) << frame;
    EXPECT_NE(frame.find("4.5 GiB of 4.5 GiB"), std::string::npos) << frame;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("Done: [0-9]+ files \\(4\\.5 GiB\\)")))
        << text.out.substr(text.out.size() > 3000 ? text.out.size() - 3000 : 0);

    struct stat st {};
    const std::string copy = new_ + "/user/work/letters/big.sdw";
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), size);
    // st_blocks counts units of 512 bytes, whatever the file system's block size. A copy with its
    // holes filled would take about 4.5 GiB, far above the limit of 1 MiB.
    EXPECT_LT(uint64_t(st.st_blocks) * 512, uint64_t(1) << 20) << "the holes were written";
    // Four zeroed bytes, so the three read below are followed by the terminator EXPECT_STREQ
    // needs.
    char tail[4] = {};
    const int copied = open(copy.c_str(), O_RDONLY);
    ASSERT_GE(copied, 0);
    EXPECT_EQ(pread(copied, tail, 3, static_cast<off_t>(size - 3)), 3);
    close(copied);
    EXPECT_STREQ(tail, "end");

    // The same migration into a second target, for its JSON document (the
    // journal's digests, which read every byte, were had above).
    const std::string second = dir_ / "second";
    fs::create_directory(second);
    ProcessResult js =
        RunTammig({"migrate", "--source", old_, "--target", second, "--json", "--no-journal"});
    ASSERT_EQ(js.exit_code, 0) << js.err;
    ExpectValid(js.out);
    const json j = json::parse(js.out);
    EXPECT_EQ(j["status"], "done");
    EXPECT_EQ(j["total_bytes"], total);
    EXPECT_EQ(j["calculated_bytes"], uint32_t(total));
    // What was added is what was counted, and the new views list, which is
    // written, not counted.
    const uint64_t added = j["summary"]["added"]["bytes"];
    EXPECT_GE(added, total);
    // The difference may be up to 64 KiB. It is unsigned, so if less was added than counted it
    // wraps to a huge number and fails here as well.
    EXPECT_LT(added - total, uint64_t(1) << 16);
    EXPECT_TRUE(j["not_transferred"].empty());
}

TEST_F(Outcome, TooLittleRoomIsRefusedBeforeAnythingIsWritten) {
    // Snapshot rather than Installation: a refused run may not even leave a journal folder behind.
    // The figure in the message below is 2^50 = 1125899906842624 plus the payload's 5000 bytes.
    const Tree before = Snapshot(new_);
    ProcessResult r = RunTammig(Fake(), {{"TAMMIG_FAKE_PLUGIN", "huge"}});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex("the migration needs 1125899906847624 bytes \\(1\\.0 PiB\\), but the "
                          "file system of .* has [0-9]+ bytes \\(.*\\) free\\.\nMake room")))
        << r.err;
    EXPECT_EQ(Snapshot(new_), before);
    // With --force the run can succeed on an ordinary disk, because the petabyte was only counted:
    // the plug-in has no such file to copy.
    ProcessResult forced = RunTammig(Fake({"--force"}), {{"TAMMIG_FAKE_PLUGIN", "huge"}});
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_NE(forced.err.find("(--force: migrating what fits)"), std::string::npos) << forced.err;
}

TEST_F(Outcome, ASecondRunIsRefusedAtOnce) {
    const Tree before = Snapshot(new_);
    // The test plays the other tammig by locking the target folder itself. An flock lock belongs
    // to the open file, so it also conflicts with a lock that tammig asks for through its own
    // descriptor.
    int fd = open(new_.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    // Both commands must run before the close below, which gives up the lock. Their results are
    // checked afterwards.
    ProcessResult r = RunTammig(Migrate({"--json"}));
    ProcessResult undo = Undo({"--json"});
    close(fd);
    EXPECT_EQ(r.exit_code, 7) << r.err;
    EXPECT_NE(r.err.find("another tammig is migrating into or undoing"), std::string::npos);
    EXPECT_NE(r.err.find("\nWait until it has ended"), std::string::npos);
    ExpectValid(r.out);
    EXPECT_EQ(json::parse(r.out)["status"], "busy");
    EXPECT_EQ(undo.exit_code, 7);
    ExpectValid(undo.out);
    // Neither the refused migration nor the refused undo may have written anything, the journal
    // folder included.
    EXPECT_EQ(Snapshot(new_), before);
    // Released with the holder: the run goes ahead now.
    EXPECT_EQ(RunTammig(Migrate()).exit_code, 0);
}

// On a file system that takes no locks, tammig refuses and says how on;
// with --force it migrates unlocked, and warns that it did.
TEST_F(Outcome, AFileSystemWithoutLocksIsRefusedUnlessForced) {
    // The shim takes the place of flock in the tammig process, where calls then fail with ENOLCK.
    // The test's own process is not affected.
    const Environment no_locks = {
        {"LD_PRELOAD", std::string(TAMMIG_FAKE_PLUGIN_DIR) + "/libtammig_no_lock_shim.so"}};
    const Tree before = Snapshot(new_);
    ProcessResult r = RunTammig(Migrate({"--json"}), no_locks);
    // Exit code 2, not 7: nobody holds the lock, there is just no way to take one, so waiting
    // would not help.
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find("(its file system takes no locks).\nMake sure no other tammig works on "
                         "it, then run again with --force."),
              std::string::npos)
        << r.err;
    ExpectValid(r.out);
    EXPECT_EQ(Snapshot(new_), before);

    ProcessResult forced = RunTammig(Migrate({"--json", "--force"}), no_locks);
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    ExpectValid(forced.out);
    const json warnings = json::parse(forced.out)["warnings"];
    // Exactly one warning, so the missing lock is not reported twice and nothing else about this
    // run is found odd.
    ASSERT_EQ(warnings.size(), 1u) << warnings;
    EXPECT_NE(warnings[0].get<std::string>().find("takes no locks (--force: migrating unlocked"),
              std::string::npos)
        << warnings;
    EXPECT_NE(forced.err.find("takes no locks"), std::string::npos) << forced.err;
    // Undo follows the same rule as migrate. The refused undo comes first, while there is still a
    // migration to take back, and the forced one then does it.
    EXPECT_EQ(RunTammig({"undo", "--target", new_}, no_locks).exit_code, 2);
    EXPECT_EQ(RunTammig({"undo", "--target", new_, "--force"}, no_locks).exit_code, 0);
    // The target was empty at first and is compared whole, so undo has to clear away the journal's
    // folder too.
    EXPECT_EQ(Snapshot(new_), before);
}

// Two runs at once: the first, held in the middle of its copies with the
// lock it took, runs to its end; the second, started meanwhile, exits 7 at
// once and changes nothing.
TEST_F(Outcome, TwoRunsAtOnceOneRunsTheOtherIsBusy) {
    ManyFiles(20);
    ProcessResult first;
    // RunTammig blocks until its process ends, so the first run needs a thread of its own. The
    // thread writes to first, which may be read only after the join.
    std::thread running([&] {
        first = RunTammig(Fake({"--json"}),
                          {{"TAMMIG_FAKE_PLUGIN", "many"}, {"TAMMIG_TEST_SIGNAL_AT", "10:STOP"}});
    });
    pid_t held = 0;
    // Waits for up to 3000 pauses of 10 ms, about 30 seconds, for the first run to stop itself.
    for (int i = 0; i < 3000 && held == 0; ++i) {
        held = StoppedProcessNaming(new_);
        if (held == 0) usleep(10000);
    }
    // The join has to come before FAIL returns: destroying a thread that was not joined ends the
    // whole test program, and first is complete only after it.
    if (held == 0) {
        running.join();
        FAIL() << "the first run was not held: " << first.exit_code << " " << first.err;
    }
    const Tree during = Snapshot(new_);
    // EXPECT, not ASSERT, from here to the join: an early return would leave the first run stopped
    // and its thread not joined.
    EXPECT_FALSE(fs::exists(new_ + "/fake/many/f1019")) << "held after its last copy";
    ProcessResult second = RunTammig(Fake({"--json"}), {{"TAMMIG_FAKE_PLUGIN", "many"}});
    // Taken while the first run is still stopped, so a difference from the earlier snapshot can
    // only be the second run's doing.
    const Tree after_second = Snapshot(new_);
    kill(held, SIGCONT);
    running.join();

    EXPECT_EQ(second.exit_code, 7) << second.err;
    ExpectValid(second.out);
    EXPECT_EQ(json::parse(second.out)["status"], "busy");
    EXPECT_EQ(after_second, during) << Differences(during, after_second);
    // Being held while another run was refused must not harm the first: it still succeeds, and all
    // twenty files are in place.
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(json::parse(first.out)["status"], "done");
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(fs::exists(new_ + "/fake/many/f" + std::to_string(1000 + i))) << i;
}

TEST_F(Outcome, AnInterruptedRunSaysSoAndUndoTakesItBack) {
    ManyFiles(30);
    const Tree before = Installation(new_);
    // The exit code is 128 plus the signal's number: SIGINT is 2, SIGTERM 15 and SIGHUP 1.
    const std::pair<const char*, int> signals[] = {{"INT", 130}, {"TERM", 143}, {"HUP", 129}};
    for (const auto& [name, code] : signals) {
        SCOPED_TRACE(name);
        // The payload and the 30 files give 31 count events, then come the folders, then two
        // events for each new file. Event 40 therefore falls after the first copies, while the
        // last file would be reported after event 90.
        const Environment env = {{"TAMMIG_FAKE_PLUGIN", "many"},
                                 {"TAMMIG_TEST_SIGNAL_AT", std::string("40:") + name}};
        ProcessResult r = RunTammig(Fake(), env);
        EXPECT_EQ(r.exit_code, code) << r.err;
        EXPECT_NE(r.out.find("Interrupted: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("tammig undo --target"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find(std::string("interrupted by SIG") + name), std::string::npos) << r.err;
        // It stopped at the next file: not all arrived.
        size_t placed = 0;
        for (const auto& e : fs::directory_iterator(new_ + "/fake/many"))
            placed += !!e.is_regular_file();
        // Both bounds matter. With all 30 files placed the signal had no effect, and with none
        // placed the undo below would have no copies to take back.
        EXPECT_LT(placed, 30u);
        EXPECT_GT(placed, 0u);
        // Besides being checked, the undo gives the next signal in the list the same target to
        // start from.
        ProcessResult undo = Undo();
        EXPECT_EQ(undo.exit_code, 0) << undo.out << undo.err;
        EXPECT_EQ(Installation(new_), before) << Differences(before, Installation(new_));
    }
    // With 31 count events, event 12 still belongs to the calculation. An interruption before the
    // first copy must be reported as one too.
    const Environment env = {{"TAMMIG_FAKE_PLUGIN", "many"}, {"TAMMIG_TEST_SIGNAL_AT", "12:INT"}};
    ProcessResult js = RunTammig(Fake({"--json"}), env);
    EXPECT_EQ(js.exit_code, 130);
    ExpectValid(js.out);
    EXPECT_EQ(json::parse(js.out)["status"], "interrupted");
}

// One way to end a run and the exit code it must give. With ":before" the signal comes as the
// event arrives, without it once the event is recorded. SIGKILL is number 9, hence 137.
struct Kill {
    const char* how;  // TAMMIG_TEST_SIGNAL_AT's signal part
    int code;
};

// Killed at many points, by the event number the runtime told: undo takes
// back exactly what was placed, a leftover temporary and a file placed but
// not yet reported included, and a second migrate completes the migration.
TEST_F(Outcome, KilledAtManyPointsUndoRestoresAndARerunCompletes) {
    ManyFiles(12);
    tamtest::WriteFile(new_ + "/fake/many/f1003", "the user's own, replaced");
    // The plug-in creates its temporaries with mode 0644, so the mode as well as the text tells
    // the user's file from the one that replaces it.
    ASSERT_EQ(chmod((new_ + "/fake/many/f1003").c_str(), 0600), 0);
    const Tree before = Installation(new_);
    // Events: 13 counted in the calculation, the directory (14), then two
    // for a new file (placing, copied) and three for the replaced f1003
    // (21 replacing, 22 placing, 23 copied); a kill on arrival of
    // "copied" finds the file placed but not reported.
    const Kill kills[] = {{"KILL:before", 137}, {"KILL", 137}, {"TERM", 143}, {"INT:before", 130}};
    // 2 falls in the calculation, 15 and 16 are the first file, 17 starts the second, and 21 to 23
    // are the replaced one. 37 is the report of f1010, with f1011 still to come, so even there a
    // polite stop has a file left to hold back. A change to the plug-in's events shifts these
    // numbers.
    for (int at : {2, 14, 15, 16, 17, 21, 22, 23, 24, 30, 37}) {
        for (const Kill& kill : kills) {
            SCOPED_TRACE(std::to_string(at) + ":" + kill.how);
            const Environment env = {
                {"TAMMIG_FAKE_PLUGIN", "many"},
                {"TAMMIG_TEST_SIGNAL_AT", std::to_string(at) + ":" + kill.how}};
            ProcessResult r = RunTammig(Fake(), env);
            EXPECT_EQ(r.exit_code, kill.code) << r.err;
            // After SIGKILL the run had no chance to tidy up, so undo has only what the journal
            // and the target held at that moment.
            ProcessResult undo = Undo();
            EXPECT_EQ(undo.exit_code, 0) << undo.out << undo.err;
            // ASSERT, since each of the 44 rounds relies on the one before having restored the
            // target; going on would bury the first failure under others.
            ASSERT_EQ(Installation(new_), before)
                << Differences(before, Installation(new_)) << undo.out;
            ProcessResult again = RunTammig(Fake(), {{"TAMMIG_FAKE_PLUGIN", "many"}});
            EXPECT_EQ(again.exit_code, 0) << again.err;
            for (int i = 0; i < 12; ++i) {
                const std::string name = "/fake/many/f" + std::to_string(1000 + i);
                // This covers f1003 as well: the rerun must replace the user's text again,
                // although undo has just brought it back.
                EXPECT_EQ(tamtest::ReadFile(new_ + name), tamtest::ReadFile(old_ + name)) << name;
            }
            ASSERT_EQ(Undo().exit_code, 0);
            ASSERT_EQ(Installation(new_), before);
        }
    }
}

// The same with the real plug-in and runtime, killed once an event is
// recorded, and stopped by SIGINT and SIGTERM. (A kill as an event arrives
// can find a directory made and not yet told: the runtime tells no intent
// for a directory, so such a kill may leave an empty one behind.)
TEST_F(Outcome, TheRealPluginKilledAtManyPoints) {
    tamtest::WriteFile(new_ + "/user/tamlynerc", "[User]\nUser-Id=before\n");
    const Tree before = Installation(new_);
    // An undisturbed run gives the state that later reruns must reach. It is then undone, so the
    // interrupted runs start where this one did.
    ASSERT_EQ(RunTammig(Migrate()).exit_code, 0);
    const Tree complete = Installation(new_);
    ASSERT_EQ(Undo().exit_code, 0);
    for (int at : {1, 4, 15, 40, 60}) {
        for (const char* how : {"KILL", "TERM", "INT:before"}) {
            SCOPED_TRACE(std::to_string(at) + ":" + how);
            ProcessResult r =
                RunTammig(Migrate(), {{"TAMMIG_TEST_SIGNAL_AT", std::to_string(at) + ":" + how}});
            // The test asks only that the run did not succeed, with no code for each signal. It
            // depends on the sample giving more than 60 events; with fewer, the last signal would
            // not come and the run would end with 0.
            EXPECT_NE(r.exit_code, 0) << r.out;
            ProcessResult undo = Undo();
            EXPECT_EQ(undo.exit_code, 0) << undo.out << undo.err;
            ASSERT_EQ(Installation(new_), before) << Differences(before, Installation(new_));
            ASSERT_EQ(RunTammig(Migrate()).exit_code, 0);
            // A rerun after an interrupted run and its undo must give the same tree as a run that
            // was never disturbed. Installation leaves the journals out of the comparison.
            EXPECT_EQ(Installation(new_), complete) << Differences(complete, Installation(new_));
            ASSERT_EQ(Undo().exit_code, 0);
        }
    }
}

// A target folder the user cannot write into: the documents that do not
// arrive are named in both reports, nothing says "Done", and undo still
// takes back what did arrive.
TEST_F(Outcome, AnUnwritableFolderMakesTheRealRunIncomplete) {
    const bool root = geteuid() == 0;
    fs::create_directories(new_ + "/user/work");
    if (root) {
        ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
        for (const std::string& path : {new_, new_ + "/user", new_ + "/user/work"})
            ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod((new_ + "/user/work").c_str(), 0555), 0);
    const Tree before = Installation(new_);
    auto run = [&](const std::vector<std::string>& args) {
        return root ? tammig_test::RunTammigUnprivileged(args) : RunTammig(args);
    };
    ProcessResult text = run(Migrate());
    if (text.exit_code == tammig_test::kCannotExec) GTEST_SKIP() << "cannot run as nobody";
    EXPECT_EQ(text.exit_code, 6) << text.err;
    EXPECT_EQ(text.out.find("Done"), std::string::npos) << text.out;
    EXPECT_TRUE(std::regex_search(text.out, std::regex("Not transferred \\([0-9]+ items")))
        << text.out;
    EXPECT_NE(text.out.find("    user/work/"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Permission denied"), std::string::npos) << text.out;
    ProcessResult undo = run({"undo", "--target", new_});
    EXPECT_EQ(undo.exit_code, 0) << undo.out << undo.err;
    EXPECT_EQ(Installation(new_), before) << Differences(before, Installation(new_));

    ProcessResult js = run(Migrate({"--json"}));
    EXPECT_EQ(js.exit_code, 6);
    ExpectValid(js.out);
    const json j = json::parse(js.out);
    EXPECT_EQ(j["status"], "incomplete");
    ASSERT_FALSE(j["not_transferred"].empty());
    bool work = false;
    std::set<std::string> paths;
    for (const json& item : j["not_transferred"]) {
        const std::string path = item["path"];
        work = work || path.rfind("user/work/", 0) == 0;
        // A folder that cannot be made is one item, however many files
        // were to go into it.
        EXPECT_TRUE(paths.insert(path).second) << path << " listed twice";
    }
    EXPECT_TRUE(work) << j["not_transferred"].dump(2);
    EXPECT_EQ(run({"undo", "--target", new_}).exit_code, 0);
    ASSERT_EQ(chmod((new_ + "/user/work").c_str(), 0755), 0);
}

// One refused command line. args is a function because the table is filled before a test has its
// folder: the test passes the folder in, and the paths are built then. All the texts in says must
// appear in the error output.
struct Guard {
    const char* name;
    std::function<std::vector<std::string>(const std::string& dir)> args;
    std::vector<std::string> says;
    bool force_runs = true;       // --force migrates all the same
    bool home_is_target = false;  // $HOME names the target
};

// GoogleTest finds this by its name and its place in the type's namespace, and prints a parameter
// with it; without it, a failure would show the struct as raw bytes.
void PrintTo(const Guard& guard, std::ostream* out) {
    *out << guard.name;
}

// Combines the fixture with a table of cases, so each case gets a sample source and an empty
// target of its own.
class GuardRail : public Outcome, public ::testing::WithParamInterface<Guard> {};

// Each refused with exit 2, a second line that says what to do, the
// target unchanged; --force runs past it.
TEST_P(GuardRail, RefusedWithExitTwoUnlessForced) {
    const Guard& guard = GetParam();
    const std::string dir = dir_.Path();
    fs::create_directories(dir + "/empty");
    tamtest::WriteFile(dir + "/nul.ini", std::string("[CopyFileTask]\nwork/=work/\n\0", 28));
    tamtest::WriteFile(dir + "/nogroup.ini", "work/=work/\n");
    tamtest::WriteFile(dir + "/other.ini", "[Copy]\nwork/=work/\n");
    const Tree before = Snapshot(new_);
    std::vector<std::string> args = guard.args(dir);
    Environment env;
    if (guard.home_is_target) env.emplace_back("HOME", new_);
    ProcessResult r = RunTammig(args, env);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    for (const std::string& text : guard.says)
        EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n" << r.err;
    EXPECT_NE(r.err.find("\n"), r.err.size() - 1) << "no second line: " << r.err;
    EXPECT_EQ(Snapshot(new_), before);
    if (!guard.force_runs) return;
    args.push_back("--force");
    ProcessResult forced = RunTammig(args, env);
    EXPECT_EQ(forced.exit_code, 0) << forced.err;
    EXPECT_NE(forced.err.find("--force: migrating all the same"), std::string::npos) << forced.err;
}

// Does the work of Outcome::Migrate for the table below, whose functions have no fixture to take
// the folders from.
std::vector<std::string> MigrateFrom(const std::string& source, const std::string& target,
                                     std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"migrate", "--source", source, "--target", target};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// The folder names must match the ones the fixture and the test create: old, new, empty and the
// .ini files. In SourceInsideTheTarget the target is the test's whole folder, so old lies within
// it.
const Guard kGuards[] = {
    {"SourceIsNoOldInstallation",
     [](const std::string& d) { return MigrateFrom(d + "/empty", d + "/new"); },
     {"is no old installation", "neither a profile (tamlynerc) nor a root storage file",
      "--source DIR", "--force"}},
    {"SourceInsideTheTarget",
     [](const std::string& d) { return MigrateFrom(d + "/old", d); },
     {"lies inside the target installation", "does not hold the source"},
     false},
    {"TargetIsTheRoot",
     [](const std::string& d) { return MigrateFrom(d + "/old", "/"); },
     {"the root directory /", "--target DIR"},
     false},
    {"TargetIsAHomeDirectory",
     [](const std::string& d) { return MigrateFrom(d + "/old", d + "/new"); },
     {"is a home directory", "--target DIR"},
     true,
     true},
    {"ScriptWithNulBytes",
     [](const std::string& d) {
         return MigrateFrom(d + "/old", d + "/new", {"--script", d + "/nul.ini"});
     },
     {"holds NUL bytes", "--script FILE"}},
    {"ScriptWithoutGroups",
     [](const std::string& d) {
         return MigrateFrom(d + "/old", d + "/new", {"--script", d + "/nogroup.ini"});
     },
     {"has no group line", "--script FILE"}},
    {"ScriptWithoutCopyFileTask",
     [](const std::string& d) {
         return MigrateFrom(d + "/old", d + "/new", {"--script", d + "/other.ini"});
     },
     {"has no [CopyFileTask] group", "an empty group copies no folders"}},
};

// The name of the case becomes part of the test's name, so it must be unique and made of letters
// and digits.
INSTANTIATE_TEST_SUITE_P(Cases, GuardRail, ::testing::ValuesIn(kGuards),
                         [](const ::testing::TestParamInfo<Guard>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(Outcome, AnEmptyCopyFileTaskGroupRuns) {
    // An empty group differs from a missing one, which is refused: here the script says plainly
    // that no folders are to be copied, and the run succeeds without them.
    tamtest::WriteFile(dir_ / "empty.ini", "[CopyFileTask]\n");
    ProcessResult r = RunTammig(Migrate({"--script", dir_ / "empty.ini"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(new_ + "/user/work"));
}

// One document for every exit code, valid against the schema.
TEST_F(Outcome, EveryExitCodeGivesOneValidJsonDocument) {
    ManyFiles(5);
    // This file exists but holds no journal, which makes undo fail with 1. The script and the
    // plug-in named none in the cases below do not exist at all.
    const std::string bad = dir_ / "bad.jsonl";
    tamtest::WriteFile(bad, "not a journal\n");
    // env has a default, so the cases that need no special environment can leave it out.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* status;
        Environment env = {};
    };
    // The first case needs a target without a journal, so it must come before a run that leaves
    // one. Two codes are made elsewhere because they need more than arguments: 5 further down, and
    // 7 in ASecondRunIsRefusedAtOnce. Event 3 falls among the six count events, so the interrupted
    // cases stop before the first copy.
    const std::vector<Case> cases = {
        {{"undo", "--target", new_, "--json"}, 0, "nothing-to-undo"},
        {Migrate({"--json", "--dry-run"}), 0, "done"},
        {{"undo", "--target", new_, "--journal", bad, "--json"}, 1, "failed"},
        {Migrate({"--json", "--bogus"}), 2, "bad-arguments"},
        {{"bogus", "--json"}, 2, "bad-arguments"},
        {Migrate({"--json", "--script", dir_ / "none.ini"}), 2, "bad-arguments"},
        {Migrate({"--json", "--source-version", "Tamberlyne 4"}), 3, "refused"},
        {Migrate({"--json", "--plugin", dir_ / "none.so"}), 4, "unusable"},
        {Fake({"--json"}), 6, "incomplete", {{"TAMMIG_FAKE_PLUGIN", "fail-copy"}}},
        {Fake({"--json"}),
         129,
         "interrupted",
         {{"TAMMIG_FAKE_PLUGIN", "many"}, {"TAMMIG_TEST_SIGNAL_AT", "3:HUP"}}},
        {Fake({"--json"}),
         130,
         "interrupted",
         {{"TAMMIG_FAKE_PLUGIN", "many"}, {"TAMMIG_TEST_SIGNAL_AT", "3:INT"}}},
        {Fake({"--json"}),
         143,
         "interrupted",
         {{"TAMMIG_FAKE_PLUGIN", "many"}, {"TAMMIG_TEST_SIGNAL_AT", "3:TERM"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.status + " " + std::to_string(c.code));
        ProcessResult r = RunTammig(c.args, c.env);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        ExpectValid(r.out);
        // ExpectValid has already reported a broken document. This moves on to the next case, as
        // parsing it would throw and end the test.
        if (!json::accept(r.out)) continue;
        json j = json::parse(r.out);
        EXPECT_EQ(j["status"], c.status);
        EXPECT_EQ(j["exit_code"], c.code);
        // Whatever the failure, the document must say what went wrong and what to do about it; a
        // null in either place fails too, as it cannot be read as a string.
        if (c.code != 0) {
            EXPECT_FALSE(j["error"].get<std::string>().empty());
            EXPECT_FALSE(j["hint"].get<std::string>().empty());
        }
        // Each run's journal is undone, so the next case starts afresh.
        RunTammig({"undo", "--target", new_, "--quiet"});
    }

    // 0 from a real run and its undo, 5 from an undo that leaves a file alone.
    ProcessResult done = RunTammig(Migrate({"--json"}));
    EXPECT_EQ(done.exit_code, 0);
    ExpectValid(done.out);
    std::string copied;
    const json report = json::parse(done.out);
    // Picks a file that was copied from the source, since one that tammig wrote itself has a null
    // source. The last match is used.
    for (const json& f : report["changes"]["files"])
        if (!f["source"].is_null()) copied = f["path"].get<std::string>();
    ASSERT_FALSE(copied.empty()) << done.out.substr(0, 3000);
    // Content that differs from what the migration placed is taken for the user's work, so undo
    // leaves the file alone and exits with 5.
    tamtest::WriteFile(new_ + "/" + copied, "changed by the user");
    ProcessResult left = Undo({"--json"});
    EXPECT_EQ(left.exit_code, 5) << left.err;
    ExpectValid(left.out);
    EXPECT_EQ(json::parse(left.out)["status"], "left-alone");
    EXPECT_FALSE(json::parse(left.out)["left"].empty());
    // With the changed file gone nothing stands in the way, and a second undo can finish what the
    // first left open. A third then finds nothing to undo.
    fs::remove(new_ + "/" + copied);
    ProcessResult undone = Undo({"--json"});
    EXPECT_EQ(undone.exit_code, 0) << undone.err;
    ExpectValid(undone.out);
    EXPECT_EQ(json::parse(undone.out)["status"], "done");
    ProcessResult twice = Undo({"--json"});
    EXPECT_EQ(twice.exit_code, 0);
    EXPECT_EQ(json::parse(twice.out)["status"], "nothing-to-undo");
}

TEST_F(Outcome, QuietPrintsOnlyWarningsAndErrors) {
    ProcessResult r = RunTammig(Migrate({"-q"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    ProcessResult undo = Undo({"-q"});
    EXPECT_EQ(undo.exit_code, 0);
    EXPECT_EQ(undo.out, "");
    // Quiet must not hide a failure: standard output stays empty, but the exit code and the
    // message on standard error remain.
    ProcessResult failed = RunTammig(Fake({"-q"}), {{"TAMMIG_FAKE_PLUGIN", "fail-copy"}});
    EXPECT_EQ(failed.exit_code, 6);
    EXPECT_EQ(failed.out, "");
    EXPECT_NE(failed.err.find("incomplete"), std::string::npos);
}

// What tammig prints must reach stdout: a report lost to a full disk (or
// a closed descriptor) makes exit 1 with a message on stderr, after the
// command's own work is done and journaled, never a silent success.
TEST_F(Outcome, AReportThatCannotBeWrittenFails) {
    const Tree before = Installation(new_);
    auto into = [](const char* where) {
        return [where]() {
            if (std::string(where) == "closed") return close(STDOUT_FILENO) == 0;
            const int fd = open(where, O_WRONLY | O_CLOEXEC);
            return fd >= 0 && dup2(fd, STDOUT_FILENO) == STDOUT_FILENO;
        };
    };
    std::vector<std::string> owner;
    if (geteuid() == 0) owner = {"--owner", "root"};
    auto with_owner = [&](std::vector<std::string> args) {
        args.insert(args.end(), owner.begin(), owner.end());
        return args;
    };
    auto expect_failed = [](const ProcessResult& r, const std::string& what, int code) {
        EXPECT_EQ(r.exit_code, 1) << what << "\n" << r.err;
        EXPECT_NE(r.err.find("tammig: cannot write the report: "), std::string::npos)
            << what << "\n"
            << r.err;
        EXPECT_NE(r.err.find("ended with exit code " + std::to_string(code)), std::string::npos)
            << what << "\n"
            << r.err;
    };

    // The migration is done and journaled, whatever became of its report.
    ProcessResult r =
        tammig_test::RunTammigPrepared(into("/dev/full"), with_owner(Migrate({"--json"})));
    expect_failed(r, "migrate --json", 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    EXPECT_EQ(tammig_test::Journals(new_).size(), 1u);
    EXPECT_TRUE(fs::exists(new_ + "/user/work/letters"));
    // A rerun finds it complete.
    ProcessResult again = RunTammig(Migrate({"--json"}));
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(json::parse(again.out)["status"], "already-migrated");

    // Undo is done too, its journal gone.
    r = tammig_test::RunTammigPrepared(into("/dev/full"),
                                       with_owner({"undo", "--target", new_, "--json"}));
    expect_failed(r, "undo --json", 0);
    EXPECT_TRUE(tammig_test::Journals(new_).empty());
    EXPECT_EQ(Installation(new_), before) << Differences(before, Installation(new_));

    // The text report, and a descriptor that is not open at all.
    r = tammig_test::RunTammigPrepared(into("closed"), with_owner(Migrate()));
    expect_failed(r, "migrate, stdout closed", 0);
    EXPECT_EQ(tammig_test::Journals(new_).size(), 1u);
    EXPECT_EQ(RunTammig({"undo", "--target", new_}).exit_code, 0);

    // Commands that only print.
    r = tammig_test::RunTammigPrepared(into("/dev/full"), {"--version"});
    expect_failed(r, "--version", 0);
    r = tammig_test::RunTammigPrepared(into("/dev/full"), {"views", old_ + "/config/rootstg.scs"});
    expect_failed(r, "views", 0);
    r = tammig_test::RunTammigPrepared(into("/dev/full"), {"help", "migrate"});
    expect_failed(r, "help migrate", 0);
    // A refusal keeps its own code in the message, and exits 1.
    r = tammig_test::RunTammigPrepared(
        into("/dev/full"), {"migrate", "--source", old_ + "/nowhere", "--target", new_, "--json"});
    expect_failed(r, "a refused migrate --json", 2);

    // With a stdout that takes it, the same commands succeed.
    EXPECT_EQ(tammig_test::RunTammigExactly({"--version"}).exit_code, 0);
}

TEST_F(Outcome, TheSummaryByDefaultEveryChangeWithList) {
    // With a User-Id already there, the migration changes an entry instead of adding one, and that
    // is a line the summary must show even without the list.
    tamtest::WriteFile(new_ + "/user/tamlynerc", "[User]\nUser-Id=olduser\n");
    ProcessResult summary = RunTammig(Migrate());
    ASSERT_EQ(summary.exit_code, 0);
    EXPECT_EQ(summary.out.find("    added     "), std::string::npos) << summary.out;
    EXPECT_NE(summary.out.find("changed   user/tamlynerc [User] User-Id"), std::string::npos);
    EXPECT_NE(summary.out.find("Done: "), std::string::npos);
    EXPECT_NE(summary.out.find("Journal:"), std::string::npos);
    // Without this undo, the second run would find the files in place and could not list them as
    // added.
    ASSERT_EQ(Undo().exit_code, 0);
    ProcessResult list = RunTammig(Migrate({"-v"}));
    EXPECT_NE(list.out.find("    added     user/work/"), std::string::npos);
}

TEST(Conventions, CommandsOptionsHelpAndVersion) {
    ProcessResult bogus = RunTammig({"bogus"});
    EXPECT_EQ(bogus.exit_code, 2);
    EXPECT_EQ(bogus.err.rfind("tammig: unknown command 'bogus'; did you mean", 0), 0u) << bogus.err;
    EXPECT_NE(bogus.err.find("\nRun 'tammig help'"), std::string::npos);
    ProcessResult migrat = RunTammig({"migrat"});
    EXPECT_NE(migrat.err.find("did you mean 'migrate'"), std::string::npos) << migrat.err;

    ProcessResult option = RunTammig({"migrate", "--sorce", "x"});
    EXPECT_EQ(option.exit_code, 2);
    EXPECT_EQ(option.err.rfind("tammig: unknown option --sorce for tammig migrate; did you mean "
                               "--source?",
                               0),
              0u)
        << option.err;

    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"-V"}, {"--version"}}) {
        ProcessResult v = RunTammig(args);
        EXPECT_EQ(v.exit_code, 0);
        EXPECT_EQ(v.out.rfind("tammig ", 0), 0u) << v.out;
    }
    ProcessResult help = RunTammig({"help"});
    EXPECT_EQ(help.exit_code, 0);
    // The commands, not the help of "help" itself.
    for (const char* text : {"migrate", "undo", "forget", "demo", "sample", "views"})
        EXPECT_NE(help.out.find(text), std::string::npos) << text << help.out;
    EXPECT_EQ(help.out.find("tammig help [OPTIONS] [COMMAND]"), std::string::npos) << help.out;
    ProcessResult help_migrate = RunTammig({"help", "migrate"});
    EXPECT_EQ(help_migrate.exit_code, 0);
    for (const char* text : {"-n,--dry-run", "-q,--quiet", "-v,--list", "--owner", "--follow-links",
                             "--force", "6 incomplete", "7 busy", "130"})
        EXPECT_NE(help_migrate.out.find(text), std::string::npos) << text << help_migrate.out;
    ProcessResult short_help = RunTammig({"migrate", "-h"});
    EXPECT_EQ(short_help.exit_code, 0);
    EXPECT_NE(short_help.out.find("--dry-run"), std::string::npos);
    ProcessResult help_undo = RunTammig({"help", "undo"});
    for (const char* text : {"--json", "-q,--quiet", "nothing-to-undo"})
        EXPECT_NE(help_undo.out.find(text), std::string::npos) << text;
}

TEST_F(Outcome, ShortDryRunChangesNothing) {
    // The whole target is compared, so a dry run may not leave a journal either.
    const Tree before = Snapshot(new_);
    ProcessResult r = RunTammig(Migrate({"-n"}));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Dry run"), std::string::npos);
    EXPECT_EQ(Snapshot(new_), before);
}

}  // namespace

namespace {

// Runs as root on installations of an unprivileged user, made for the test
// and removed after it; skipped when the tests do not run as root.
class AsRoot : public Outcome {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        Outcome::SetUp();
        if (HasFatalFailure()) return;
        user_ = "tammig-t" + std::to_string(getpid());
        // useradd takes a lock on the user database; another test may hold it.
        for (int attempt = 0; attempt < 20; ++attempt) {
            ProcessResult r =
                tammig_test::RunProgram("useradd", {"-M", "-U", "-s", "/usr/sbin/nologin", user_});
            if (r.exit_code == 0) break;
            usleep(200000);
        }
        passwd* entry = getpwnam(user_.c_str());
        if (!entry) GTEST_SKIP() << "cannot add a user";
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
        ASSERT_EQ(chmod(dir_.Path().c_str(), 0755), 0);
        Own(old_);
        Own(new_);
    }
    void TearDown() override {
        if (!user_.empty()) tammig_test::RunProgram("userdel", {user_});
    }
    void Own(const std::string& root) const {
        ASSERT_EQ(lchown(root.c_str(), uid_, gid_), 0);
        for (const auto& e : fs::recursive_directory_iterator(root))
            ASSERT_EQ(lchown(e.path().c_str(), uid_, gid_), 0) << e.path();
    }
    // Whether the user may open the file for reading.
    bool UserReads(const std::string& path) const {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) _exit(2);
            _exit(open(path.c_str(), O_RDONLY) >= 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    // Every entry below root that is not the user's.
    std::string NotOwned(const std::string& root, uid_t uid) const {
        std::string out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            struct stat st {};
            lstat(e.path().c_str(), &st);
            if (st.st_uid != uid) out += "  " + e.path().string() + "\n";
        }
        return out;
    }

    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

TEST_F(AsRoot, EverythingMadeIsTheOwnersAndNoLinkLeadsOutside) {
    const std::string outside = dir_ / "outside", secret = dir_ / "root-only";
    tamtest::WriteFile(outside, "[System]\nroot=yes\n");
    tamtest::WriteFile(secret, "TOPSECRET of root\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    // A profile linked to root's file, and a source link to a root-only file.
    fs::create_directories(new_ + "/user");
    // Writing the profile through this link would change a file outside the installation, which
    // the test later compares with its original text.
    fs::create_symlink(outside, new_ + "/user/tamlynerc");
    tamtest::WriteFile(new_ + "/user/database/address/address.dbf", "the user's older one");
    fs::create_symlink(secret, old_ + "/work/letters/linked.txt");
    // Comes after the links are made, so that they belong to the user as if the user had made
    // them; the two files they point to stay root's.
    Own(new_);
    Own(old_);

    ProcessResult r = tammig_test::RunTammigExactly(Migrate({"--json"}));
    ASSERT_TRUE(json::accept(r.out)) << r.err;
    // Both codes will do, as the source link may or may not count as an item not transferred. What
    // matters is that the secret does not reach the target and the outside file is unchanged.
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 6) << r.err;
    ExpectValid(r.out);
    // The document says whose rights the run used.
    const json as = json::parse(r.out)["run_as"];
    EXPECT_EQ(as, (json{{"user", user_}, {"uid", uid_}, {"gid", gid_}, {"switched", true}})) << as;
    EXPECT_EQ(NotOwned(new_, uid_), "");
    EXPECT_EQ(tamtest::ReadFile(outside), "[System]\nroot=yes\n");
    for (const auto& e : fs::recursive_directory_iterator(new_)) {
        // is_regular_file follows links, so links are ruled out separately. The test reads as root
        // and would otherwise find the secret through a link that gives the user nothing.
        if (e.is_regular_file() && !e.is_symlink()) {
            EXPECT_EQ(tamtest::ReadFile(e.path()).find("TOPSECRET"), std::string::npos) << e.path();
        }
    }
    EXPECT_TRUE(UserReads(new_ + "/user/database/address/address.dbf"));
}

TEST_F(AsRoot, TheNewProfileIsReadableByItsUser) {
    // A setuid file of a third user: its copy is the user's, without the bit.
    const std::string setuid = old_ + "/work/letters/tool.txt";
    tamtest::WriteFile(setuid, "runs as its owner\n");
    ASSERT_EQ(chown(setuid.c_str(), 65534, 65534), 0);
    // Set after the chown, because a change of owner clears the setuid and setgid bits of an
    // executable file.
    ASSERT_EQ(chmod(setuid.c_str(), 06755), 0);
    ProcessResult r = tammig_test::RunTammigExactly(Migrate());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The line must come first in the output, so whose rights are used is said before anything
    // else.
    EXPECT_EQ(r.out.rfind("Run as:       " + user_ + " (uid " + std::to_string(uid_) + ", gid " +
                              std::to_string(gid_) + ")\n",
                          0),
              0u)
        << r.out;
    EXPECT_EQ(NotOwned(new_, uid_), "");
    EXPECT_TRUE(UserReads(new_ + "/user/tamlynerc"));
    struct stat st {};
    ASSERT_EQ(lstat((new_ + "/user/work/letters/tool.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 06000, 0u) << std::oct << st.st_mode;
    // Undo as root acts as the owner too.
    ProcessResult undo = tammig_test::RunTammigExactly({"undo", "--target", new_});
    EXPECT_EQ(undo.exit_code, 0) << undo.err;
    // Undo leaves nothing at all, not even the journal's folder, since the target was empty to
    // begin with.
    EXPECT_TRUE(fs::is_empty(new_));
}

// A journal folder the user swapped for a link to a folder of root's: forget
// run as root removes nothing there, as it acts with the user's rights.
TEST_F(AsRoot, ForgetRemovesNothingThroughALinkTheUserMade) {
    const std::string roots = dir_ / "roots";
    // The three names share one stem and mimic what a journal's folder holds, so forget would have
    // something to remove if it got through the link.
    fs::create_directories(roots + "/2026-01-02_030405.kept");
    tamtest::WriteFile(roots + "/2026-01-02_030405.jsonl", "{}\n");
    tamtest::WriteFile(roots + "/2026-01-02_030405.secrets", "s\n");
    tamtest::WriteFile(roots + "/2026-01-02_030405.kept/1", "root's own\n");
    // Closed to everyone but root, so a process with the user's rights cannot even look inside,
    // while one with root's rights could empty it.
    ASSERT_EQ(chmod(roots.c_str(), 0700), 0);
    fs::create_directories(new_ + "/user");
    fs::create_symlink(roots, new_ + "/user/.migration");
    Own(new_);
    const Tree before = Snapshot(roots);

    ProcessResult r = tammig_test::RunTammigExactly({"forget", "--target", new_, "--json"});
    ExpectValid(r.out);
    // The exit code is left open here: the proof is that the run used the user's id and that the
    // folder of root's is unchanged.
    EXPECT_EQ(json::parse(r.out)["run_as"]["uid"], uid_) << r.out;
    EXPECT_EQ(Snapshot(roots), before) << Differences(before, Snapshot(roots));
}

// A root run acts as the target's owner, for whom root's own private
// $TMPDIR is no place: tammig's temporaries go where that user can write,
// and the run goes on as it would anywhere else.
TEST_F(AsRoot, TheRunsTemporariesGoWhereItsUserCanWrite) {
    const std::string private_tmp = dir_ / "root-tmp";
    ASSERT_EQ(mkdir(private_tmp.c_str(), 0700), 0);
    const Tree before = Installation(new_);
    for (const bool dry : {true, false}) {
        std::vector<std::string> args = {"migrate", "--source", old_, "--target", new_, "--json"};
        if (dry) args.push_back("--dry-run");
        ProcessResult r = tammig_test::RunTammigExactly(args, {{"TMPDIR", private_tmp}});
        EXPECT_EQ(r.exit_code, 0) << (dry ? "dry run\n" : "") << r.err;
        const json j = json::parse(r.out);
        EXPECT_EQ(j["run_as"]["uid"], uid_);
        EXPECT_EQ(j["status"], "done");
    }
    EXPECT_TRUE(fs::is_empty(private_tmp));
    EXPECT_EQ(tammig_test::RunTammigExactly({"undo", "--target", new_}).exit_code, 0);
    EXPECT_EQ(Installation(new_), before) << Differences(before, Installation(new_));
}

// Where no place takes a temporary file, the message names each place
// tried and why it would not: here $TMPDIR is missing and the system's
// temporary directory read-only, in a mount namespace of the run's own.
TEST_F(AsRoot, NoPlaceForTemporariesIsNamedWithEachReason) {
    const std::string missing = dir_ / "no-such-tmp";
    const std::string target = new_;
    auto read_only_tmp = [target]() {
        return unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount("/tmp", "/tmp", nullptr, MS_BIND | MS_REC, nullptr) == 0 &&
               mount(nullptr, "/tmp", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0 &&
               // The target stays writable wherever it lies.
               mount(target.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
               mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0;
    };
    const Tree before = Installation(new_);
    ProcessResult r = tammig_test::RunTammigPrepared(
        read_only_tmp, {"migrate", "--source", old_, "--target", new_}, {{"TMPDIR", missing}});
    if (r.exit_code == tammig_test::kCannotExec) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_NE(r.err.find("cannot make a temporary file for the report in " + missing +
                         " (No such file or directory), /tmp (Read-only file system)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Set TMPDIR to a directory"), std::string::npos) << r.err;
    EXPECT_EQ(Installation(new_), before) << Differences(before, Installation(new_));
}

TEST_F(AsRoot, ATargetOfRootNeedsAnOwner) {
    const std::string system = dir_ / "system";
    fs::create_directory(system);
    // Anyone may write here, yet the folder stays root's, so the refusal below is about who owns
    // the target and not about missing permissions.
    ASSERT_EQ(chmod(system.c_str(), 0777), 0);
    const std::vector<std::string> args = {"migrate", "--source", old_, "--target", system};
    ProcessResult refused = tammig_test::RunTammigExactly(args);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("belongs to root, and tammig runs as root.\nName the user"),
              std::string::npos)
        << refused.err;
    EXPECT_TRUE(fs::is_empty(system));
    std::vector<std::string> owned = args;
    // The part after the colon is the group. It has the same name as the user because useradd was
    // called with -U, which creates one.
    owned.insert(owned.end(), {"--owner", user_ + ":" + user_});
    ProcessResult r = tammig_test::RunTammigExactly(owned);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(NotOwned(system, uid_), "");
    // The target holds a finished migration by now, but the unknown name alone must lead to the
    // refusal and be named in the message.
    ProcessResult unknown = tammig_test::RunTammigExactly(
        {"migrate", "--source", old_, "--target", system, "--owner", "no-such-user-x"});
    EXPECT_EQ(unknown.exit_code, 2);
    EXPECT_NE(unknown.err.find("there is no user no-such-user-x"), std::string::npos);
}

}  // namespace

// SPDX-License-Identifier: Apache-2.0
// A migration and its undo killed with SIGKILL at every point a test can
// name: each event the runtime tells, as it arrives and once tammig has
// recorded it, and each step of undo, once taken and once noted. After
// every cut:
//   - undo gives back the target as it was before the migration: every
//     path, its kind, content, mode and owner;
//   - from the same cut (made again), a second migrate gives exactly what
//     an uncut migration gives, with nothing of the cut run left over (no
//     temporary file, no unnamed directory, nothing in the journals' folder
//     but journals, their secrets and kept files, and the record);
//   - and undo after that second run, journal by journal, gives back the
//     target as it was before;
//   - an undo cut at any step is finished by the next undo.
// As root, and as an ordinary user (run by root, the fixture then belongs
// to a user by number, and tammig runs as that user through setpriv).
// Kill points run side by side, each in a directory of its own; the
// installation is small, so that the few hundred points take seconds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/tests/process.h"
#include "cli/tests/tree.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tammig_test::Environment;
using tammig_test::ProcessResult;
using tammig_test::StatTree;

// How migrate places its copies: the options each case runs with, one
// entry per way: one after the other, and by eight copy workers.
struct Placement {
    const char* name;
    std::vector<std::string> options;
    // The kill points below that fail for a cause being mended elsewhere
    // are those of this placement; where the workers' timing decides
    // whether a point meets the cause, a known point may pass.
    const std::set<std::string>* known;
    bool known_may_pass;
};
extern const std::set<std::string> kKnownFailing, kKnownFailingWithWorkers;
const std::vector<Placement> kPlacements = {
    {"jobs1", {"--jobs", "1"}, &kKnownFailing, false},
    {"jobs8", {"--jobs", "8"}, &kKnownFailingWithWorkers, true}};

// Kill points that fail, for every user and placement, for a cause being
// mended elsewhere: "migrate N:before" is migrate killed as its Nth event
// arrives, "migrate N:after" once it is recorded ("undo ..." the same for
// undo's steps; "migrate record N" at the Nth write of the migration
// record, before the new record takes its place or after). Each must still
// fail, so that the list is cut down as the fixes land; a point that
// passes is a failure until it leaves the list.
const std::set<std::string> kKnownFailing = {
    // None at present.
};

// The same with the copy workers, whose timing may decide whether a point
// meets a cause.
const std::set<std::string> kKnownFailingWithWorkers = {
    // None at present.
};

// The ordinary user that root's test runs the unprivileged case as: a
// number (setpriv needs no account for it). Run by anyone else, that case
// runs as the one who runs the test.
constexpr uid_t kUser = 4242;

// Kill points side by side; each runs a handful of short processes.
unsigned Workers() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 6u);
}

struct Who {
    const char* name;
    bool root;
};

struct Case {
    Who who;
    Placement placement;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.who.name << "_" << c.placement.name;
}

// What a cut must leave as it was: kind, permission bits, owner and
// content of every entry (times and the sizes of directories aside).
std::string Compare(const StatTree& want, const StatTree& got) {
    return tammig_test::StatDifferences(want, got, tammig_test::Compared::kContent);
}

// The tree below root without the journals' folder, and what is in that
// folder that is none of a journal's files nor the migration record.
StatTree WithoutJournals(StatTree tree) {
    std::erase_if(tree, [](const auto& item) {
        return item.first == "user/.migration" || item.first.starts_with("user/.migration/");
    });
    return tree;
}

std::string StrangersInJournalFolder(const StatTree& tree) {
    std::string out;
    for (const auto& [path, entry] : tree) {
        if (!path.starts_with("user/.migration/")) continue;
        const std::string name = path.substr(std::string("user/.migration/").size());
        const std::string top = name.substr(0, name.find('/'));
        const bool journal = top.ends_with(".jsonl") || top.ends_with(".secrets");
        const bool kept = top.ends_with(".kept");
        if (!(journal && top == name) && !kept && name != "migrated.json")
            out += "  left over: " + path + "\n";
    }
    return out;
}

class CutPoints : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        if (GetParam().who.root && geteuid() != 0) GTEST_SKIP() << "runs as root only";
        MakeFixture();
    }

    // The old installation: a small sample without its .sdb file, so that
    // the target's old one is removed. The new one has been used: a profile
    // of its own, a document and a read-only address table that the
    // migration replaces, the old .sdb, and a view file where the first
    // copied view would go.
    void MakeFixture() {
        ProcessResult sample =
            tammig_test::RunTammig({"sample", old_, "--files", "4", "--views", "2"});
        ASSERT_EQ(sample.exit_code, 0) << sample.err;
        fs::remove(old_ + "/database/address.sdb");
        auto write = [&](const std::string& rel, const std::string& content, mode_t mode) {
            tamtest::WriteFile(before_ + "/" + rel, content);
            ASSERT_EQ(chmod((before_ + "/" + rel).c_str(), mode), 0) << rel;
        };
        write("user/tamlynerc", "[User]\nUser-Id=before\n\n[Window]\nSize=800x600\n", 0640);
        write("user/work/letters/letters-00001.txt", "MY ONLY COPY\n", 0600);
        write("user/database/address/address.dbf", "the old table\n", 0444);
        write("user/database/_address.sdb", "the old sdb\n", 0644);
        write("user/views/view-001.scv", "a view of the new installation\n", 0644);
        fs::create_directories(tmp_);
        ASSERT_EQ(chmod(tmp_.c_str(), 01777), 0);
        if (BecomesUser()) {
            // Everything the user's runs touch is the user's.
            ASSERT_EQ(chown(dir_.Path().c_str(), kUser, kUser), 0);
            for (const auto& entry : fs::recursive_directory_iterator(dir_.Path()))
                ASSERT_EQ(lchown(entry.path().c_str(), kUser, kUser), 0) << entry.path();
        }
        before_tree_ = tammig_test::StatSnapshot(before_);
    }

    // Root runs the ordinary user's case as kUser.
    bool BecomesUser() const { return !GetParam().who.root && geteuid() == 0; }

    // tammig as the case's user, with the hook set when at is not empty.
    ProcessResult Tammig(std::vector<std::string> args, const std::string& at = {}) const {
        Environment env = {{"TMPDIR", tmp_}};
        if (!at.empty()) env.emplace_back("TAMMIG_TEST_SIGNAL_AT", at);
        if (!BecomesUser()) return tammig_test::RunTammig(args, env);
        const std::string id = std::to_string(kUser);
        args.insert(args.begin(), {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                   tammig_test::TammigPath()});
        return tammig_test::RunProgram("setpriv", args, env);
    }
    std::vector<std::string> MigrateArgs(const std::string& target) const {
        std::vector<std::string> args = {"migrate", "--source", old_, "--target", target, "-q"};
        const auto& more = GetParam().placement.options;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    }

    // cp -a: content, modes, owners and times as they are.
    static bool CopyTree(const std::string& from, const std::string& to) {
        fs::remove_all(to);
        return tammig_test::RunProgram("cp", {"-a", from, to}).exit_code == 0;
    }

    // One worker's place: a target at the same path for every run it makes,
    // as the paths a run writes into files (the views list) are absolute.
    struct Place {
        std::string target, migrated;
        StatTree uncut;  // the target after an uncut migration there
    };
    Place MakePlace(unsigned n) const {
        Place place;
        const std::string root = dir_ / ("w" + std::to_string(n));
        fs::create_directories(root);
        if (BecomesUser()) {
            EXPECT_EQ(chown(root.c_str(), kUser, kUser), 0);
        }
        place.target = root + "/new";
        place.migrated = root + "/migrated";
        EXPECT_TRUE(CopyTree(before_, place.target));
        ProcessResult r = Tammig(MigrateArgs(place.target));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        place.uncut = tammig_test::StatSnapshot(place.target);
        EXPECT_EQ(StrangersInJournalFolder(place.uncut), "");
        EXPECT_TRUE(CopyTree(place.target, place.migrated));
        return place;
    }

    // Undo, and again journal by journal until none is left; what went
    // wrong, or "".
    std::string UndoAll(const Place& place, const char* after) const {
        std::string out;
        for (int i = 0; i < 4; ++i) {
            ProcessResult r = Tammig({"undo", "--target", place.target, "-q"});
            if (r.exit_code != 0)
                return out + "  undo " + after + " exited " + std::to_string(r.exit_code) + ": " +
                       r.err + "\n";
            if (tammig_test::Journals(place.target).empty()) break;
        }
        if (!tammig_test::Journals(place.target).empty())
            out += "  undo " + std::string(after) + " left a journal\n";
        const std::string diff = Compare(before_tree_, tammig_test::StatSnapshot(place.target));
        if (!diff.empty())
            out += "  undo " + std::string(after) + " did not give back the target:\n" + diff;
        return out;
    }

    // A migrate into a fresh copy of the fixture, cut at point at; false
    // when the run ended before the point.
    bool Cut(const Place& place, const std::string& at, std::string& failure) const {
        if (!CopyTree(before_, place.target)) return failure += "  cannot copy the fixture\n", true;
        ProcessResult killed = Tammig(MigrateArgs(place.target), at);
        if (killed.exit_code == 0) return false;
        if (killed.exit_code != 128 + SIGKILL)
            failure += "  the cut run exited " + std::to_string(killed.exit_code) + ": " +
                       killed.err + "\n";
        return true;
    }

    // The checks of one migrate cut at point at; false when the run ended
    // before the point (then nothing is checked). The second run starts
    // from the same cut made again, not from a copy of the first: a copy
    // gives each file another inode, and the journal knows what stood at a
    // path by its device and inode.
    bool MigrateCut(const Place& place, const std::string& at, std::string& failure) const {
        if (!Cut(place, at, failure)) return false;
        failure += UndoAll(place, "after the cut");

        std::string again;
        if (!Cut(place, at, again)) return failure += "  the cut came out otherwise again\n", true;
        failure += again;
        ProcessResult second = Tammig(MigrateArgs(place.target));
        if (second.exit_code != 0) {
            failure += "  the second run exited " + std::to_string(second.exit_code) + ": " +
                       second.err + "\n";
        } else {
            const StatTree got = tammig_test::StatSnapshot(place.target);
            const std::string diff = Compare(WithoutJournals(place.uncut), WithoutJournals(got));
            if (!diff.empty())
                failure += "  the second run did not give what an uncut run gives:\n" + diff;
            failure += StrangersInJournalFolder(got);
        }
        failure += UndoAll(place, "after the second run");
        return true;
    }

    // The checks of one undo cut at point at, on the migrated target.
    bool UndoCut(const Place& place, const std::string& at, std::string& failure) const {
        if (!CopyTree(place.migrated, place.target))
            return failure = "  cannot copy the migrated target\n", true;
        ProcessResult killed = Tammig({"undo", "--target", place.target, "-q"}, at);
        if (killed.exit_code == 0) return false;
        if (killed.exit_code != 128 + SIGKILL)
            failure += "  the cut undo exited " + std::to_string(killed.exit_code) + ": " +
                       killed.err + "\n";
        failure += UndoAll(place, "after the cut undo");
        return true;
    }

    // Every point of one kind, side by side: points 1, 2, ... in both
    // forms, until a run ends before the point. kind names the points of
    // TAMMIG_TEST_SIGNAL_AT ("record:"), empty for the command's own.
    // Returns how many points were reached; failures and known failures
    // are collected.
    template <typename Check>
    unsigned RunAll(const char* what, const std::string& kind, std::vector<Place>& places,
                    Check check) {
        std::atomic<uint64_t> next{1};
        std::atomic<uint64_t> end{UINT64_MAX};  // the first point no run reaches
        std::atomic<unsigned> reached{0};
        std::mutex mutex;
        std::vector<std::thread> threads;
        for (Place& place : places) {
            threads.emplace_back([&, p = &place] {
                for (;;) {
                    const uint64_t point = next++;
                    if (point >= end) return;
                    for (const char* form : {":before", ""}) {
                        const std::string at = kind + std::to_string(point) + ":KILL" + form;
                        std::string failure;
                        if (!check(*p, at, failure)) {
                            uint64_t seen = end;
                            while (point < seen && !end.compare_exchange_weak(seen, point)) {
                            }
                            return;
                        }
                        ++reached;
                        const std::string point_name = std::string(what) + " " +
                                                       std::to_string(point) +
                                                       (*form ? form : ":after");
                        const std::string name = std::string(GetParam().who.name) + " " +
                                                 GetParam().placement.name + " " + point_name;
                        std::lock_guard<std::mutex> lock(mutex);
                        if (GetParam().placement.known->count(point_name)) {
                            if (failure.empty() && !GetParam().placement.known_may_pass)
                                failures_.push_back(name +
                                                    " passes: take it off the list of known "
                                                    "failures\n");
                            else if (!failure.empty())
                                known_.push_back(name);
                        } else if (!failure.empty()) {
                            failures_.push_back(name + ":\n" + failure);
                        }
                    }
                }
            });
        }
        for (std::thread& t : threads) t.join();
        return reached;
    }

    tamtest::TempDir dir_;
    const std::string old_ = dir_ / "old";
    const std::string before_ = dir_ / "before";
    const std::string tmp_ = dir_ / "tmp";
    StatTree before_tree_;
    std::vector<std::string> failures_;
    std::vector<std::string> known_;
};

TEST_P(CutPoints, UndoAndASecondRunMendEveryCut) {
    std::vector<Place> places;
    for (unsigned n = 0; n < Workers(); ++n) places.push_back(MakePlace(n));
    ASSERT_FALSE(HasFailure());
    ASSERT_NE(Compare(before_tree_, WithoutJournals(places[0].uncut)), "")
        << "the migration changed nothing";

    auto migrate_cut = [&](const Place& p, const std::string& at, std::string& failure) {
        return MigrateCut(p, at, failure);
    };
    auto undo_cut = [&](const Place& p, const std::string& at, std::string& failure) {
        return UndoCut(p, at, failure);
    };
    // The events of migrate and the steps of undo, then the writes of the
    // migration record in each.
    const unsigned migrate = RunAll("migrate", "", places, migrate_cut);
    const unsigned undo = RunAll("undo", "", places, undo_cut);
    const unsigned records = RunAll("migrate record", "record:", places, migrate_cut) +
                             RunAll("undo record", "record:", places, undo_cut);
    std::sort(known_.begin(), known_.end());
    std::string known;
    for (const std::string& name : known_) known += "\n  " + name;
    std::printf(
        "%s, %s: %u kill points of migrate, %u of undo and %u in their writes of the migration "
        "record reached; %zu known to fail:%s\n",
        GetParam().who.name, GetParam().placement.name, migrate, undo, records, known_.size(),
        known.c_str());
    EXPECT_GT(migrate, 100u);
    EXPECT_GT(undo, 50u);
    EXPECT_GE(records, 6u);  // migrate writes it twice, undo once
    std::sort(failures_.begin(), failures_.end());
    for (const std::string& failure : failures_) ADD_FAILURE() << failure;
}

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const Who& who : {Who{"root", true}, Who{"user", false}})
        for (const Placement& placement : kPlacements) cases.push_back({who, placement});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(All, CutPoints, ::testing::ValuesIn(Cases()), [](const auto& rInfo) {
    return std::string(rInfo.param.who.name) + "_" + rInfo.param.placement.name;
});

}  // namespace

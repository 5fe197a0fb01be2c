// SPDX-License-Identifier: Apache-2.0
// Nothing left out in silence: each part of an old installation that exists
// and that the migration could not read, write or follow is named in the
// report, as not transferred with its reason (exit 6), and what a walk
// leaves out on purpose (FIFOs, sockets, devices, links that loop) as
// skipped. What is not there at all stays silent. One row per condition,
// through the built tammig and plug-in.
//
// Root reads every file whatever its mode, so the rows that take a
// permission away run tammig as the user nobody when the tests run as root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/tests/process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tammig_test::ProcessResult;

constexpr uid_t kNobody = 65534;

// Where a row's installations are, for its setup.
struct Installations {
    std::string old_, new_, dir;
    std::string Old(const std::string& rel) const { return old_ + "/" + rel; }
    std::string New(const std::string& rel) const { return new_ + "/" + rel; }
};

// An item a row expects in one of the report's lists.
struct Item {
    std::string path;    // relative to the target installation, or absolute
    std::string reason;  // the reason as the report gives it
};

struct LeftOutCase {
    const char* name;
    std::function<void(const Installations&)> setup;
    std::vector<Item> not_transferred;  // none: exit 0
    std::vector<Item> skipped;
    bool as_owner = false;  // run as root for the target's owner (root), not as nobody
    bool needs_root = false;
};

void PrintTo(const LeftOutCase& c, std::ostream* out) {
    *out << c.name;
}

void Fifo(const std::string& path) {
    fs::remove_all(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << path;
}

void Socket(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path) << path;
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    close(fd);
}

void Mode(const std::string& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

const std::string kPermission = "Permission denied";
const std::string kFifo = "a FIFO, not a regular file";
const std::string kDirectory = "a directory, not a regular file";

// The address book's files when its column map is left out.
std::vector<Item> WithAddressBook(const std::string& map_reason, const std::string& files) {
    return {{"user/database/addrconvrc", map_reason},
            {"user/database/address/address.dbf", files},
            {"user/database/address/address.dbt", files},
            {"user/database/_address.sdb", files}};
}

const LeftOutCase kCases[] = {
    // What is not there is no failure.
    {"NoSourceProfile", [](const Installations& i) { fs::remove(i.Old("tamlynerc")); }, {}, {}},
    {"NoViewsList",
     [](const Installations& i) { fs::remove(i.Old("config/rootstg.scs")); },
     {},
     {}},
    {"NoWorkTree", [](const Installations& i) { fs::remove_all(i.Old("work")); }, {}, {}},
    {"ADanglingLinkInAWalk",
     [](const Installations& i) {
         fs::create_symlink("nowhere.txt", i.Old("work/letters/gone.txt"));
     },
     {},
     {}},

    // The profiles.
    {"UnreadableSourceProfile",
     [](const Installations& i) { Mode(i.Old("tamlynerc"), 0); },
     {{"user/tamlynerc", kPermission}},
     {}},
    {"SourceProfileIsAFifo",
     [](const Installations& i) { Fifo(i.Old("tamlynerc")); },
     {{"user/tamlynerc", kFifo}},
     {}},
    {"SourceProfileIsADirectory",
     [](const Installations& i) {
         fs::remove(i.Old("tamlynerc"));
         fs::create_directory(i.Old("tamlynerc"));
     },
     {{"user/tamlynerc", kDirectory}},
     {}},
    {"UnreadableTargetProfile",
     [](const Installations& i) {
         tamtest::WriteFile(i.New("user/tamlynerc"), "[User]\nUser-Id=new\n");
         Mode(i.New("user/tamlynerc"), 0);
     },
     {{"user/tamlynerc", kPermission}},
     {}},
    {"TargetProfileIsAFifo",
     [](const Installations& i) { Fifo(i.New("user/tamlynerc")); },
     {{"user/tamlynerc", kFifo}},
     {}},
    {"TargetProfileIsADirectory",
     [](const Installations& i) { fs::create_directories(i.New("user/tamlynerc")); },
     {{"user/tamlynerc", kDirectory}},
     {}},
    {"TargetProfileIsALinkARootRunDoesNotFollow",
     [](const Installations& i) {
         tamtest::WriteFile(i.dir + "/elsewhere", "[User]\n");
         fs::create_symlink(i.dir + "/elsewhere", i.New("user/tamlynerc"));
     },
     {{"user/tamlynerc", "Too many levels of symbolic links"}},
     {},
     true,
     true},

    // The address book's column map; its files follow only a written map.
    {"UnreadableColumnMap",
     [](const Installations& i) {
         tamtest::WriteFile(i.New("user/database/addrconvrc"), "[AddressBookConvert]\n");
         Mode(i.New("user/database/addrconvrc"), 0);
     },
     WithAddressBook(kPermission, "not copied: its column map cannot be read"),
     {}},
    {"ColumnMapIsAFifo",
     [](const Installations& i) {
         fs::create_directories(i.New("user/database"));
         Fifo(i.New("user/database/addrconvrc"));
     },
     WithAddressBook(kFifo, "not copied: its column map cannot be read"),
     {}},

    // The views.
    {"UnreadableViewsList",
     [](const Installations& i) { Mode(i.Old("config/rootstg.scs"), 0); },
     {{"user/config/rootstg.scs", kPermission}},
     {}},
    {"ViewsListIsAFifo",
     [](const Installations& i) { Fifo(i.Old("config/rootstg.scs")); },
     {{"user/config/rootstg.scs", kFifo}},
     {}},
    {"UnreadableViewFile",
     [](const Installations& i) { Mode(i.Old("views/view-001.scv"), 0); },
     {{"user/views/view-001.scv", kPermission}},
     {}},

    // The copy script's walks.
    {"UnlistableSourceDirectory",
     [](const Installations& i) { Mode(i.Old("work/letters"), 0); },
     {{"user/work/letters", kPermission}},
     {}},
    {"ALinkOutOfTheSourceBelowAnEntry",
     [](const Installations& i) {
         tamtest::WriteFile(i.dir + "/outside/doc.txt", "outside");
         fs::create_directory_symlink(i.dir + "/outside", i.Old("work/letters/outside"));
     },
     {{"user/work/letters/outside",
       "a link out of the source installation, which the walk does not follow"}},
     {}},
    // An entry's own directory is walked wherever the key leads, except
    // that a run as root reads nothing outside the source installation.
    {"AnEntrysLinkedDirectoryOutOfTheSource",
     [](const Installations& i) {
         fs::rename(i.Old("template"), i.dir + "/templates");
         fs::create_directory_symlink("../templates", i.Old("template"));
     },
     {},
     {}},
    {"AnEntrysLinkedDirectoryARootRunDoesNotFollow",
     [](const Installations& i) {
         fs::rename(i.Old("template"), i.dir + "/templates");
         fs::create_directory_symlink("../templates", i.Old("template"));
     },
     {{"user/template",
       "a link out of the source installation, which a run as root does not follow"}},
     {},
     true,
     true},
    {"AFifoInAWalk",
     [](const Installations& i) { Fifo(i.Old("work/letters/pipe.txt")); },
     {},
     {{"user/work/letters/pipe.txt", kFifo}}},
    {"ASocketInAWalk",
     [](const Installations& i) { Socket(i.Old("work/letters/socket.txt")); },
     {},
     {{"user/work/letters/socket.txt", "a socket, not a regular file"}}},
    {"ADeviceInAWalk",
     [](const Installations& i) {
         const std::string device = i.Old("work/letters/null.txt");
         ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
     },
     {},
     {{"user/work/letters/null.txt", "a character device, not a regular file"}},
     false,
     true},
    {"ALinkThatLoops",
     [](const Installations& i) { fs::create_symlink("loop.txt", i.Old("work/letters/loop.txt")); },
     {},
     {{"user/work/letters/loop.txt", "a link that loops"}}},
    {"ADirectoryLinkBackIntoTheWalk",
     [](const Installations& i) { fs::create_directory_symlink("..", i.Old("work/letters/up")); },
     {},
     {{"user/work/letters/up", "a link back into the directories it lies in"}}},
};

class LeftOut : public ::testing::TestWithParam<LeftOutCase> {
protected:
    void SetUp() override {
        root_ = geteuid() == 0;
        if (GetParam().needs_root && !root_) GTEST_SKIP() << "needs root";
        i_.dir = dir_.Path();
        i_.old_ = dir_ / "old";
        i_.new_ = dir_ / "new";
        ProcessResult r = tammig_test::RunTammig({"sample", i_.old_, "--files", "20"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        fs::create_directories(i_.New("user"));
        GetParam().setup(i_);
        if (root_ && !GetParam().as_owner) {
            // nobody may read the installations and write into the target.
            ASSERT_EQ(chmod(i_.dir.c_str(), 0755), 0);
            for (const auto& entry : fs::recursive_directory_iterator(i_.new_))
                ASSERT_EQ(lchown(entry.path().c_str(), kNobody, kNobody), 0);
            ASSERT_EQ(lchown(i_.new_.c_str(), kNobody, kNobody), 0);
        }
    }
    void TearDown() override {
        // Every mode given back, so that the directory can go.
        std::error_code error;
        for (const std::string& top : {i_.old_, i_.new_}) {
            if (top.empty()) continue;
            chmod(top.c_str(), 0755);
            for (auto it = fs::recursive_directory_iterator(
                     top, fs::directory_options::skip_permission_denied, error);
                 it != fs::recursive_directory_iterator(); it.increment(error)) {
                if (it->is_symlink(error)) continue;
                chmod(it->path().c_str(), it->is_directory(error) ? 0755 : 0644);
            }
        }
        chmod(i_.Old("work/letters").c_str(), 0755);
    }

    ProcessResult Run(std::vector<std::string> extra) const {
        std::vector<std::string> args = {"migrate", "--source", i_.old_, "--target", i_.new_};
        args.insert(args.end(), extra.begin(), extra.end());
        if (!root_ || GetParam().as_owner) return tammig_test::RunTammig(args);
        return tammig_test::RunTammigUnprivileged(args);
    }

    tamtest::TempDir dir_;
    Installations i_;
    bool root_ = false;
};

// The items of a JSON list as (path, reason).
std::vector<Item> Items(const json& list, const char* reason) {
    std::vector<Item> items;
    for (const json& item : list) items.push_back({item["path"], item[reason]});
    return items;
}

bool operator==(const Item& a, const Item& b) {
    return a.path == b.path && a.reason == b.reason;
}

std::string Listed(const std::vector<Item>& items) {
    std::string text;
    for (const Item& item : items) text += "  " + item.path + ": " + item.reason + "\n";
    return text;
}

TEST_P(LeftOut, IsNamedWithItsReason) {
    const LeftOutCase& c = GetParam();
    const int expected = c.not_transferred.empty() ? 0 : 6;

    ProcessResult js = Run({"--json", "--dry-run"});
    if (js.exit_code == tammig_test::kCannotExec) GTEST_SKIP() << "cannot run as nobody";
    // The dry run foretells it.
    EXPECT_EQ(js.exit_code, expected) << js.out << js.err;
    {
        const json j = json::parse(js.out);
        EXPECT_EQ(Items(j["not_transferred"], "error"), c.not_transferred)
            << Listed(Items(j["not_transferred"], "error"));
    }

    js = Run({"--json"});
    EXPECT_EQ(js.exit_code, expected) << js.out << js.err;
    const json j = json::parse(js.out);
    EXPECT_EQ(j["status"], expected ? "incomplete" : "done");
    EXPECT_EQ(Items(j["not_transferred"], "error"), c.not_transferred)
        << Listed(Items(j["not_transferred"], "error"));
    std::vector<Item> skipped;
    for (const Item& item : Items(j["skipped"], "reason"))
        // The plug-in's own skips of an ordinary run stay what they were.
        if (item.reason != "the target has one" && item.reason != "already placed")
            skipped.push_back(item);
    EXPECT_EQ(skipped, c.skipped) << Listed(skipped);
    EXPECT_EQ(j["summary"]["not_placed"]["items"], c.not_transferred.size());
    for (const json& item : j["not_transferred"]) {
        EXPECT_EQ(item["bytes"], 0) << item.dump();
        EXPECT_TRUE(item["errno"].is_number_integer()) << item.dump();
    }

    // The same again in words: undo first, so that it is a first run again.
    ProcessResult undo = root_ && !c.as_owner
                             ? tammig_test::RunTammigUnprivileged({"undo", "--target", i_.new_})
                             : tammig_test::RunTammig({"undo", "--target", i_.new_});
    ASSERT_EQ(undo.exit_code, 0) << undo.out << undo.err;
    ProcessResult text = Run({"--list"});
    EXPECT_EQ(text.exit_code, expected) << text.out << text.err;
    for (const Item& item : c.not_transferred)
        EXPECT_NE(text.out.find("    " + item.path + "  " + item.reason), std::string::npos)
            << item.path << "\n"
            << text.out;
    for (const Item& item : c.skipped)
        EXPECT_NE(text.out.find("    " + item.path + "  " + item.reason), std::string::npos)
            << item.path << "\n"
            << text.out;
    if (expected) {
        EXPECT_NE(text.out.find("Not transferred ("), std::string::npos) << text.out;
        EXPECT_NE(text.out.find("Incomplete: "), std::string::npos) << text.out;
        EXPECT_EQ(text.out.find("Done: "), std::string::npos) << text.out;
    } else {
        EXPECT_NE(text.out.find("Done: "), std::string::npos) << text.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Conditions, LeftOut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LeftOutCase>& row) {
                             return std::string(row.param.name);
                         });

}  // namespace

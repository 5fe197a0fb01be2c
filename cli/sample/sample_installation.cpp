// SPDX-License-Identifier: Apache-2.0
#include "cli/sample/sample_installation.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "cli/core/command_error.h"
#include "cli/sample/cache_file_name.h"
#include "cli/sample/storage_files.h"

namespace tammig {

namespace fs = std::filesystem;

namespace {

// splitmix64: small, fast and the same everywhere, so a seed names one
// installation on every machine.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) {}
    // The step is added before the mixing, so a seed of 0 works like any other. Overflow simply
    // wraps, as unsigned arithmetic does on every platform.
    uint64_t Next() {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. For n of 0 it returns 0 without drawing, so the sequence does not move on.
    uint64_t Below(uint64_t n) { return n ? Next() % n : 0; }

private:
    uint64_t state_;
};

constexpr const char* kWords[] = {
    "the",     "minutes", "of",     "meeting", "budget",   "harbour", "quarter", "draft",
    "invoice", "letter",  "report", "project", "summary",  "annual",  "review",  "customer",
    "order",   "and",     "for",    "with",    "delivery", "north",   "office",  "plan",
    "figures", "agreed",  "next",   "steps",   "notes",    "table",   "chapter", "total"};

constexpr const char* kTopics[] = {"letters", "reports", "invoices", "projects",
                                   "notes",   "drafts",  "minutes",  "budgets"};
constexpr const char* kExtensions[] = {"txt", "sdw", "sdc", "sdd"};
constexpr uint32_t kFilesPerDirectory = 20;
// An exclusive limit for the sizes drawn in WriteWorkTree, and also the room that Text keeps free
// behind its offset in the pool.
constexpr uint64_t kLargestWorkFile = 37 * 1024;  // about 18.5 KiB on average

// The views' URLs, one of each kind the content framework shows.
struct ViewKind {
    const char* title;
    const char* url;
    bool in_store;  // mail and news caches live in store/, the rest in config/
};
// View k takes entry k % 8, so a changed order or an added kind changes the installation that
// given options produce.
constexpr ViewKind kViewKinds[] = {
    {"Inbox", "imap://jane@mail.example.org/INBOX", true},
    {"POP mail", "pop3://jane@pop.example.org/", true},
    {"comp.lang.c++", "news://news.example.org/comp.lang.c++", true},
    {"Documents", "file:///home/jane/Documents/", false},
    {"Downloads", "ftp://ftp.example.org/pub/tamberlyne/", false},
    {"Shared mail", "vim://Jane.Doe@vim.example.org/Inbox", true},
    {"Search results", "private:searchfolder:unread", false},
    {"Trash", "private:trashcan:", false},
};

// Takes the error as a value because errno may already have changed by the time the message is
// built, for instance through a close().
[[noreturn]] void Fail(const std::string& what, int error) {
    throw CommandError(kExitFailed, "cannot write " + what + ": " + std::strerror(error) + ".");
}

// Writes files below root and counts them. Sample text comes from one generator and one pool, so
// the order of calls is part of the result: an added, dropped or moved draw changes the text that
// follows it for the same seed.
class Writer {
public:
    // Fills the pool with at least twice the largest work file. Text relies on that: it subtracts
    // kLargestWorkFile from the pool's size to get the range of its offset, and would wrap around
    // with a smaller pool.
    Writer(const fs::path& root, uint64_t seed) : root_(root), random_(seed) {
        text_.reserve(kLargestWorkFile * 2);
        while (text_.size() < kLargestWorkFile * 2) {
            text_ += kWords[random_.Below(std::size(kWords))];
            text_ += random_.Below(12) == 0 ? ".\n" : " ";
        }
    }

    Random& random() { return random_; }
    SampleSummary& summary() { return summary_; }

    // Sample text of the given size, different for each name.
    std::string Text(const std::string& name, uint64_t size) {
        // The size is exact: a heading, then an excerpt from a random place in the pool, then a
        // cut or blanks to fit. A size of 5 leaves just "Sampl", and 0 an empty file. Sizes above
        // kLargestWorkFile, such as the 48 KiB gallery file, may end in blanks when the pool runs
        // out behind the offset.
        std::string content = "Sample document " + name + "\n";
        size_t offset = random_.Below(text_.size() - kLargestWorkFile);
        content += text_.substr(offset, static_cast<size_t>(size));
        content.resize(static_cast<size_t>(size), ' ');
        return content;
    }

    // The path must really be relative, since joining an absolute one would discard root_.
    void File(const fs::path& relative, const std::string& content) {
        Absolute(root_ / relative, content);
    }

    // O_EXCL makes a name used twice an error instead of a silent overwrite that would be counted
    // twice. Empty content skips the loop and leaves an empty file.
    void Absolute(const fs::path& path, const std::string& content) {
        Directory(path.parent_path());
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) Fail(path.string(), errno);
        for (size_t done = 0; done < content.size();) {
            ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A write that returns 0 sets no errno, so it is reported as a full disk. The error is
            // saved before close(), which may overwrite errno.
            if (n <= 0) {
                int error = n < 0 ? errno : ENOSPC;
                close(fd);
                Fail(path.string(), error);
            }
            done += static_cast<size_t>(n);
        }
        // Some file systems report a failed write only at close, so the file is counted after that
        // has succeeded.
        if (close(fd) != 0) Fail(path.string(), errno);
        Count(content.size());
    }

    // A directory that exists already is no error, so callers need not check first.
    void Directory(const fs::path& path) {
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec) Fail(path.string(), ec.value());
    }

    // Absolute calls this itself. Files made by the storage library bypass Absolute, so WriteViews
    // counts them by their size on disk.
    void Count(uint64_t bytes) {
        ++summary_.files;
        summary_.bytes += bytes;
    }

    const fs::path& root() const { return root_; }

private:
    fs::path root_;
    Random random_;
    std::string text_;
    SampleSummary summary_;
};

void WriteWorkTree(Writer& w, uint32_t files) {
    // Rounded up: 45 files give (45 + 19) / 20 = 3 directories. With no files there are none, and
    // the modulo by directories below is not reached.
    uint32_t directories = files == 0 ? 0 : (files + kFilesPerDirectory - 1) / kFilesPerDirectory;
    std::vector<fs::path> dirs;
    for (uint32_t i = 0; i < directories; ++i) {
        // Each round goes once through the eight topics, and the round keeps the paths distinct.
        // Directory 0 is work/letters, directory 8 (round 1) work/letters/1990, and directory 88
        // (round 11) work/letters/1990/batch-1.
        uint32_t topic = i % std::size(kTopics), round = i / std::size(kTopics);
        fs::path dir = fs::path("work") / kTopics[topic];
        if (round > 0) dir /= std::to_string(1990 + (round - 1) % 10);
        if (round > 10) dir /= "batch-" + std::to_string((round - 1) / 10);
        dirs.push_back(dir);
    }
    for (uint32_t j = 0; j < files; ++j) {
        // Dealt out in turn, so 45 files in 3 directories make 15 each, and no directory gets more
        // than kFilesPerDirectory.
        const fs::path& dir = dirs[j % directories];
        // A few leftovers of the kind a copy script leaves behind.
        const char* ext = j % 17 == 16   ? "bak"
                          : j % 23 == 22 ? "tmp"
                                         : kExtensions[j % std::size(kExtensions)];
        char name[64];
        // The number runs through the whole tree, so names cannot collide. The prefix is the last
        // part of the directory: letters-00001.txt, but 1990-00009.txt one level down.
        std::snprintf(name, sizeof name, "%s-%05u.%s", dir.filename().c_str(), j + 1, ext);
        w.File(dir / name, w.Text(name, w.random().Below(kLargestWorkFile)));
    }
    w.summary().work_files = files;
    w.summary().work_directories = directories;
}

void WriteUserFolders(Writer& w) {
    const std::pair<const char*, uint64_t> files[] = {
        {"template/letter.stw", 9 * 1024},    {"template/invoice.stc", 14 * 1024},
        {"template/memo.stw", 6 * 1024},      {"template/memo.bak", 6 * 1024},
        {"autotext/standard.bau", 22 * 1024}, {"autotext/mytexts.bau", 4 * 1024},
        {"wordbook/standard.dic", 3 * 1024},  {"wordbook/soc.dic", 1024},
        {"wordbook/README.txt", 300},         {"basic/Standard/Module1.xba", 2 * 1024},
        {"basic/Standard/script.xlb", 400},   {"basic/script.xlc", 350},
        {"gallery/photos.sdg", 48 * 1024},    {"gallery/photos.thm", 12 * 1024},
        {"backup/letter-00001.bak", 5 * 1024}};
    for (const auto& [path, size] : files) w.File(path, w.Text(path, size));
}

void WriteAddressBook(Writer& w) {
    w.File("database/address.dbf", w.Text("address.dbf", 16 * 1024));
    w.File("database/address.dbt", w.Text("address.dbt", 8 * 1024));
    w.File("database/address.sdb", w.Text("address.sdb", 2 * 1024));
}

// Draws nothing from the generator, so its text can change without disturbing the files written
// after it. Some paths use $(inst) and others spell the installation's path out, so both forms
// occur, and the profile's length depends on where the installation lies.
void WriteProfile(Writer& w, uint64_t seed) {
    const std::string inst = w.root().string();
    std::string text =
        "; Tamberlyne 5.1 user profile\n"
        "[User]\n"
        "User-Id=jdoe\n"
        "User-Name=Doe\n"
        "User-FirstName=Jane\n"
        "User-Adress=12 Harbour Lane, Portsmouth\n"
        "User-Company=Example Shipping Ltd\n"
        "\n"
        "[Directories]\n"
        "Work-Path=$(inst)/work;/home/jane/Documents\n"
        "Template-Path=" +
        inst +
        "/template;/srv/shared/templates\n"
        "Glossary-Path=$(inst)/autotext;/srv/shared/autotext\n"
        "Dictionary-Path=/usr/share/dict/tamberlyne\n"
        "Backup-Path=" +
        inst +
        "/backup\n"
        "Autostart-Dir=file:///{autostart}\n"
        "Download-Dir=/home/jane/Downloads\n"
        "Desktop-Dir=/home/jane/Desktop\n"
        "Gallery-Path=$(inst)/gallery\n"
        "\n"
        "[INet]\n"
        "Homepage=http://www.example.org/\n"
        "ProxyName=proxy.example.org\n"
        "ProxyPort=3128\n"
        "ProxyType=1\n"
        "NoProxy=localhost;.example.org\n"
        "SMTPServer=smtp.example.org\n"
        "POPServer=pop.example.org\n"
        "MailUserName=jdoe\n"
        "MailPassword=s3cret-" +
        std::to_string(seed) +
        "-Tr0ub4dor\n"
        "NNTPServer=news.example.org\n"
        "DNS=192.0.2.53\n"
        "UserAgent=Tamberlyne/5.1\n"
        "MailTextFormat=1\n"
        "ReadTimerOn=1\n"
        "ReadTimerOut=5\n"
        "AutoLoad=1\n"
        "\n"
        "[Database]\n"
        "Addressbook=$(inst)/database/address.sdb;address\n"
        "\n"
        "[Common]\n"
        "AddressBookFields=FIRSTNAME:Vorname;LASTNAME:Name;COMPANY:Firma;EMAIL:E-Mail\n"
        "\n"
        "[Window]\n"
        "Position=40,40,800,600\n";
    w.File("tamlynerc", text);
}

void WriteViews(Writer& w, const SampleOptions& options, const fs::path& outside) {
    std::vector<ViewsEntry> list;
    // Views that share a cache name get one cache file: INBOX and INBOX/folder-8 differ only in
    // the path, which an imap name leaves out. The map's sorted order also fixes the order of the
    // random draws below.
    std::map<std::string, bool> caches;  // name -> in store/
    for (uint32_t k = 0; k < options.views; ++k) {
        const ViewKind& kind = kViewKinds[k % std::size(kViewKinds)];
        std::string url = kind.url;
        // Views of the same kind show different folders.
        if (k >= std::size(kViewKinds) && url.back() != ':')
            url += (url.back() == '/' ? "" : "/") + std::string("folder-") + std::to_string(k);
        char name[32];
        std::snprintf(name, sizeof name, "view-%03u.scv", k + 1);
        // With an outside directory, views 2, 5, 8 and so on go there, three of nine.
        bool inside = outside.empty() || k % 3 != 2;
        fs::path file = inside ? w.root() / "views" / name : outside / name;
        w.Directory(file.parent_path());
        WriteViewFile(file.string(), kind.title, url);
        w.Count(fs::file_size(file));
        ++(inside ? w.summary().views_inside : w.summary().views_outside);
        list.push_back(
            {file.string(), "layout=list;sort=date;columns=" + std::to_string(3 + k % 4)});
        std::string cache = CacheFileName(url);
        // An empty name would make the path below that of the directory itself.
        if (!cache.empty()) caches.emplace(cache, kind.in_store);
    }
    // Written even when there are no views.
    caches.emplace("httpcache.scs", false);
    for (const auto& [cache, in_store] : caches) {
        fs::path file = w.root() / (in_store ? "store" : "config") / cache;
        w.Directory(file.parent_path());
        WriteStorageFile(file.string(), "cache", w.Text(cache, 2048 + w.random().Below(30 * 1024)));
        w.Count(fs::file_size(file));
    }
    // Last, once the view files it lists exist. With no views it holds an empty list.
    fs::path root = w.root() / "config" / "rootstg.scs";
    w.Directory(root.parent_path());
    WriteViewsList(root.string(), list);
    w.Count(fs::file_size(root));
}

// realpath resolves only what exists, so the directory must be made first; if it fails, the path
// is kept as given.
std::string Canonical(const fs::path& path) {
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? std::string(resolved) : path.string();
}

}  // namespace

SampleSummary WriteSampleInstallation(const std::string& directory, const SampleOptions& options) {
    std::error_code ec;
    // is_empty also answers false on an error, so a directory that cannot be read is refused like
    // a full one.
    if (fs::exists(directory, ec) && !fs::is_empty(directory, ec))
        throw CommandError(kExitBadArguments,
                           directory +
                               " is not empty.\nName a new or empty directory for the "
                               "sample installation.");
    fs::create_directories(directory, ec);
    if (ec) Fail(directory, ec.value());
    // The views list names full paths, which discovery compares with the
    // installation's path: both must be spelt the same.
    fs::path root = Canonical(directory);
    fs::path outside;
    if (!options.outside_views.empty()) {
        fs::create_directories(options.outside_views, ec);
        if (ec) Fail(options.outside_views, ec.value());
        outside = Canonical(options.outside_views);
    }
    Writer w(root, options.seed);
    // The steps share one generator, so their order decides the text each gets. A failure leaves
    // the files written so far in place. CommandError passes through as it is; the other two are
    // turned into it, as the header promises.
    try {
        WriteProfile(w, options.seed);
        WriteWorkTree(w, options.files);
        WriteUserFolders(w);
        WriteAddressBook(w);
        WriteViews(w, options, outside);
    } catch (const StorageError& e) {
        throw CommandError(kExitFailed, e.what());
    } catch (const fs::filesystem_error& e) {
        throw CommandError(kExitFailed, e.what());
    }
    w.summary().directory = root.string();
    return w.summary();
}

}  // namespace tammig

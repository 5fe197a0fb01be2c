/*
 * Turns path text into a normalised form and runs file system calls on the result. Text given to
 * the constructors, appended or made absolute goes through AppendNormalised, so names, levels and
 * ancestors can be found by looking for slashes, without asking the system. The other operations
 * hand the stored text to the system, and MakeDir and MakeShortName build on those text steps.
 * Whether names are told apart by case is settled by a process-wide override first, then by each
 * thread's last answer, and only then by a probe of the directory.
 */
#include "platform/dir_entry.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/change_listener.h"

namespace {

// Builds the normalised text of aIn (appended to a normalised prefix).
void AppendNormalised(std::string& rOut, std::string_view aIn) {
    // Whether the result is absolute is decided by the prefix alone. A leading "/" in aIn only
    // yields an empty component, which is skipped.
    bool bAbs = !rOut.empty() && rOut[0] == '/';
    // "." stands for an empty relative path; left in place it would turn "." plus "a" into "./a".
    if (rOut == ".") rOut.clear();
    size_t i = 0;
    while (i < aIn.size()) {
        size_t j = aIn.find('/', i);
        if (j == std::string_view::npos) j = aIn.size();
        std::string_view aComp = aIn.substr(i, j - i);
        i = j + 1;
        if (aComp.empty() || aComp == ".") continue;
        if (aComp == "..") {
            size_t nLast = rOut.rfind('/');
            std::string_view aLast = nLast == std::string::npos
                                         ? std::string_view(rOut)
                                         : std::string_view(rOut).substr(nLast + 1);
            if (bAbs) {
                // The root's own slash has to survive: "/a/b" becomes "/a", but "/a" becomes "/"
                // and not an empty text.
                if (rOut.size() > 1) rOut.erase(nLast == 0 ? 1 : nLast);
                continue;  // ".." of the root is the root
            }
            // In a relative path ".." can only cancel a real component. "a/../../b" shrinks to
            // nothing at the first "..", keeps the second because nothing is left to remove, and
            // ends as "../b".
            if (!rOut.empty() && aLast != "..") {
                rOut.erase(nLast == std::string::npos ? 0 : nLast);
                continue;
            }
        }
        if (!rOut.empty() && rOut.back() != '/') rOut += '/';
        rOut.append(aComp);
    }
    if (rOut.empty()) rOut = bAbs ? "/" : ".";
}

std::string Normalise(std::string_view aIn) {
    // The "/" put in first is what makes AppendNormalised treat the text as absolute.
    std::string aOut = (!aIn.empty() && aIn[0] == '/') ? "/" : "";
    AppendNormalised(aOut, aIn);
    return aOut;
}

// Read from the environment once, when the library's statics are initialised; only the first
// character counts. -1 means no override, so IsCaseSensitive asks the file system.
int nCaseOverride = [] {
    const char* p = std::getenv("TAM_CASE_SENSITIVE");
    if (p && *p == '0') return 0;
    if (p && *p == '1') return 1;
    return -1;
}();

bool IsCaseInsensitiveFs(const std::string& rDir) {
    struct statfs aFs {};
    if (statfs(rDir.c_str(), &aFs) == 0) {
        switch (static_cast<unsigned long>(aFs.f_type)) {
            case MSDOS_SUPER_MAGIC:
            case 0x2011BAB0UL:  // exFAT
            case 0x5346544EUL:  // NTFS
            case 0x65735546UL:  // FUSE (commonly ntfs-3g or exFAT)
                return true;
            default:
                break;
        }
    }
    // Directories of ext4 and f2fs can be marked to fold case.
    int fd = open(rDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A directory that cannot be opened counts as case-sensitive, and so does one whose file
    // system does not answer the flags request below.
    if (fd < 0) return false;
    int nFlags = 0;
    bool bFold =
        ioctl(fd, FS_IOC_GETFLAGS, &nFlags) == 0 && (nFlags & 0x40000000);  // FS_CASEFOLD_FL
    close(fd);
    return bFold;
}

}  // namespace

DirEntry::DirEntry(DirEntryFlag eFlag) : aPath(eFlag == FSYS_FLAG_ABSROOT ? "/" : ".") {}
DirEntry::DirEntry(const String& rPath, FSysPathStyle) : aPath(Normalise(rPath.View())) {}
DirEntry::DirEntry(std::string_view aText) : aPath(Normalise(aText)) {}

DirEntry& DirEntry::operator+=(const DirEntry& rRelative) {
    std::string_view aRel = rRelative.aPath;
    if (aRel == ".") return *this;
    AppendNormalised(aPath, aRel);
    return *this;
}

DirEntry DirEntry::operator+(const DirEntry& rRelative) const {
    DirEntry aRes(*this);
    aRes += rRelative;
    return aRes;
}

bool DirEntry::ToAbs() {
    if (IsAbs()) return true;
    std::vector<char> aBuf(PATH_MAX);
    // On failure the path is still the relative one, since aPath is replaced only after the joined
    // text is complete.
    if (!getcwd(aBuf.data(), aBuf.size())) return false;
    std::string aAbs = Normalise(aBuf.data());
    // Joining resolves leading ".." against the working directory: "../b" in "/home/x" becomes
    // "/home/b".
    AppendNormalised(aAbs, aPath);
    aPath = std::move(aAbs);
    return true;
}

String DirEntry::GetFull(FSysPathStyle, bool bWithDelimiter, uint16_t nMaxChars) const {
    std::string_view aText = aPath;
    std::string aWith;
    // The root already ends in its delimiter. The delimiter is added before the cut, so it is the
    // first thing lost: "/a/b" with nMaxChars 4 comes back without it.
    if (bWithDelimiter && aPath != "/") {
        aWith = aPath + "/";
        aText = aWith;
    }
    if (aText.size() > nMaxChars) aText = aText.substr(0, nMaxChars);
    return String(aText);
}

std::string_view DirEntry::Name() const {
    // The view returned below points into aPath and is valid only until the path changes.
    if (aPath == "/" || aPath == ".") return {};
    size_t n = aPath.rfind('/');
    return n == std::string::npos ? std::string_view(aPath) : std::string_view(aPath).substr(n + 1);
}

String DirEntry::GetName(FSysPathStyle) const {
    return String(Name());
}

String DirEntry::CutName(FSysPathStyle) {
    // The name has to be taken first, because the next step replaces the text it is read from.
    String aName(Name());
    *this = (*this)[1];
    return aName;
}

uint16_t DirEntry::Level() const {
    if (aPath == ".") return 0;
    // Counting slashes would give the root two levels, so it is answered apart.
    if (aPath == "/") return 1;
    size_t nSlashes = 0;
    for (char c : aPath) nSlashes += (c == '/');
    // "/a/b" has two slashes and three levels; "a/b" one slash and two.
    return static_cast<uint16_t>(nSlashes + 1);
}

// Climbs by cutting the text at its last slash, so links are not resolved: for "/a/b", level 1 is
// "/a" and level 2 is "/".
DirEntry DirEntry::operator[](uint16_t nLevel) const {
    DirEntry aRes(*this);
    for (uint16_t i = 0; i < nLevel; ++i) {
        std::string& r = aRes.aPath;
        if (r == "/" || r == ".") break;
        size_t n = r.rfind('/');
        if (n == std::string::npos)
            r = ".";
        else if (n == 0)
            r = "/";
        else
            r.erase(n);
        if (r.size() >= 2 && r.compare(r.size() - 2, 2, "..") == 0 &&
            (r.size() == 2 || r[r.size() - 3] == '/'))
            break;  // a relative path's leading ".." have no parent to climb to
    }
    return aRes;
}

bool DirEntry::Exists(FSysAccess) const {
    // The system would see only the text before a NUL: another path.
    if (aPath.find('\0') != std::string::npos) return false;
    struct stat aSt {};
    return stat(aPath.c_str(), &aSt) == 0;
}

bool DirEntry::MakeDir(bool) const {
    struct stat aSt {};
    if (stat(aPath.c_str(), &aSt) == 0) return S_ISDIR(aSt.st_mode);
    // Ends the recursion below, which otherwise moves up one parent per call.
    if (aPath == "." || aPath == "/") return false;
    // Create the missing ancestors first, from the top down.
    if (!GetPath().MakeDir()) return false;
    // Another process may create the directory between the stat above and this call. EEXIST is
    // then a success if a directory stands there, but the listener is not told, as it was not made
    // here.
    if (mkdir(aPath.c_str(), 0777) != 0)
        return errno == EEXIST && stat(aPath.c_str(), &aSt) == 0 && S_ISDIR(aSt.st_mode);
    if (ChangeListener* pListener = GetChangeListener()) pListener->OnDirectoryCreated(aPath);
    return true;
}

FSysError DirEntry::Kill(FSysAction) const {
    struct stat aSt {};
    // lstat, so that a link to a directory is itself unlinked and the directory it leads to is
    // left alone.
    if (lstat(aPath.c_str(), &aSt) != 0) return static_cast<FSysError>(errno);
    int nRes = S_ISDIR(aSt.st_mode) ? rmdir(aPath.c_str()) : unlink(aPath.c_str());
    return nRes == 0 ? FSYS_ERR_OK : static_cast<FSysError>(errno);
}

void DirEntry::SetCaseSensitiveOverride(int nOverride) {
    nCaseOverride = nOverride;
}

bool DirEntry::IsCaseSensitive(FSysPathStyle) const {
    // A negative override hands the question back to the file system; of the others only 1 means
    // case-sensitive.
    if (nCaseOverride >= 0) return nCaseOverride == 1;
    // Walks ask once per listed name; the answer belongs to the directory,
    // so the last one is remembered.
    static thread_local std::string aLastDir;
    // The starting value is never returned: aLastDir begins empty, which no normalised path is, so
    // a thread's first call always probes.
    static thread_local bool bLastAnswer = true;
    struct stat aSt {};
    std::string aDir =
        (stat(aPath.c_str(), &aSt) == 0 && S_ISDIR(aSt.st_mode)) ? aPath : GetPath().aPath;
    if (aDir != aLastDir) {
        bLastAnswer = !IsCaseInsensitiveFs(aDir);
        aLastDir = aDir;
    }
    return bLastAnswer;
}

bool DirEntry::IsPlainFileName(std::string_view aName) {
    return !aName.empty() && aName != "." && aName != ".." &&
           aName.find('/') == std::string_view::npos &&
           aName.find('\0') == std::string_view::npos && aName.size() <= NAME_MAX;
}

bool DirEntry::MakeShortName(const String& rName, DirEntryKind, bool, FSysPathStyle) {
    std::string_view aName = rName.View();
    // The name is appended through normalisation later, where a "/" would split it and ".." would
    // remove a component.
    if (!IsPlainFileName(aName)) return false;
    size_t nDot = aName.rfind('.');
    // A leading dot starts a name, not an extension: ".profile" gives ".profile_2", while
    // "a.tar.gz" gives "a.tar_2.gz".
    if (nDot == 0 || nDot == std::string_view::npos) nDot = aName.size();
    std::string_view aStem = aName.substr(0, nDot);
    std::string_view aExt = aName.substr(nDot);
    for (unsigned n = 1; n <= 10000; ++n) {
        std::string aCandidate;
        if (n == 1) {
            aCandidate = aName;
        } else {
            // For a 251-byte stem with ".txt", "_2" and the extension take 6 bytes, leaving room
            // for 249 of the stem with NAME_MAX at 255. The min keeps the unsigned subtraction
            // from wrapping when the extension alone is too long; the room is then 0 and the
            // search gives up.
            std::string aSuffix = "_" + std::to_string(n);
            // Keep the name within NAME_MAX by shortening the stem.
            size_t nRoom = NAME_MAX - std::min<size_t>(NAME_MAX, aSuffix.size() + aExt.size());
            if (nRoom == 0) return false;
            aCandidate = std::string(aStem.substr(0, nRoom)) + aSuffix + std::string(aExt);
        }
        DirEntry aTry = *this + DirEntry(std::string_view(aCandidate));
        struct stat aSt {};
        // Only ENOENT marks a name as free; with any other error the next number is tried. lstat
        // makes a dangling link count as taken, although Exists would deny it.
        if (lstat(aTry.aPath.c_str(), &aSt) != 0 && errno == ENOENT) {
            *this = std::move(aTry);
            return true;
        }
    }
    return false;
}

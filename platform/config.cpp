#include "platform/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/change_listener.h"
#include "platform/dir_entry.h"

namespace {

enum class LineKind { Other, Group, Key };

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view a) {
    while (!a.empty() && IsBlank(a.front())) a.remove_prefix(1);
    while (!a.empty() && IsBlank(a.back())) a.remove_suffix(1);
    return a;
}

std::string Folded(std::string_view a) {
    std::string aRes(a);
    for (char& c : aRes)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return aRes;
}

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char ca = a[i], cb = b[i];
        if (ca >= 'A' && ca <= 'Z') ca = static_cast<char>(ca + 32);
        if (cb >= 'A' && cb <= 'Z') cb = static_cast<char>(cb + 32);
        if (ca != cb) return false;
    }
    return true;
}

bool HasLineBreak(std::string_view a) {
    return a.find('\n') != std::string_view::npos || a.find('\r') != std::string_view::npos;
}

// One line of the file, without its LF (a CR before it stays in aText), and
// what it is, parsed once.
struct Line {
    std::string aText;
    LineKind eKind = LineKind::Other;
    size_t nName = 0, nNameEnd = 0;    // group or key name, as spelt
    size_t nValue = 0, nValueEnd = 0;  // key lines: the value, a final CR excluded

    explicit Line(std::string a) : aText(std::move(a)) { Parse(); }

    std::string_view Name() const {
        return std::string_view(aText).substr(nName, nNameEnd - nName);
    }
    std::string_view Value() const {
        return std::string_view(aText).substr(nValue, nValueEnd - nValue);
    }
    bool EndsInCR() const { return !aText.empty() && aText.back() == '\r'; }

    void SetValue(std::string_view aNew) {
        bool bCR = EndsInCR();
        aText.resize(nValue);
        aText.append(aNew);
        if (bCR) aText += '\r';
        Parse();
    }

    void Parse() {
        eKind = LineKind::Other;
        size_t nEnd = aText.size() - (EndsInCR() ? 1 : 0);
        std::string_view aLine = std::string_view(aText).substr(0, nEnd);
        std::string_view aTrim = Trim(aLine);
        if (aTrim.empty() || aTrim[0] == ';' || aTrim[0] == '#') return;
        if (aTrim[0] == '[') {
            size_t nClose = aTrim.find(']');
            if (nClose == std::string_view::npos) return;
            std::string_view aName = Trim(aTrim.substr(1, nClose - 1));
            eKind = LineKind::Group;
            nName = static_cast<size_t>(aName.data() - aText.data());
            nNameEnd = nName + aName.size();
            return;
        }
        size_t nEq = aLine.find('=');
        if (nEq == std::string_view::npos) return;
        std::string_view aKey = Trim(aLine.substr(0, nEq));
        if (aKey.empty()) return;
        eKind = LineKind::Key;
        nName = static_cast<size_t>(aKey.data() - aText.data());
        nNameEnd = nName + aKey.size();
        nValue = nEq + 1;
        nValueEnd = nEnd;
    }
};

using Lines = std::list<Line>;
using LineIt = Lines::iterator;

struct Change {
    std::string aGroup, aKey;
    std::optional<std::string> aOld;
    std::string aNew;
};

// The path that a rewrite replaces: a profile that is a symbolic link is
// written where the link points, so the link stays. Empty for a dangling
// link, which is left alone.
std::string ResolvedPath(const std::string& rPath) {
    struct stat aSt {};
    if (lstat(rPath.c_str(), &aSt) != 0 || !S_ISLNK(aSt.st_mode)) return rPath;
    char* pReal = realpath(rPath.c_str(), nullptr);
    if (!pReal) return std::string();
    std::string aReal(pReal);
    std::free(pReal);
    return aReal;
}

bool WriteAll(int fd, std::string_view aText) {
    while (!aText.empty()) {
        ssize_t n = write(fd, aText.data(), aText.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        aText.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

struct Config::Impl {
    String aFileName;
    String aGroup;
    Lines aLines;
    std::string aOriginal;  // the file as read: a rewrite that changes nothing is skipped
    bool bExisted = false;
    bool bTrailingNewline = false;
    bool bCRLF = false;
    bool bUnreadable = false;  // exists but could not be read: never rewrite it
    bool bModified = false;

    // The selected group: its key lines in file order, the first line of
    // each key (by folded name), and the line a new key goes after (none
    // when the group has no section yet).
    std::vector<LineIt> aGroupKeys;
    std::unordered_map<std::string, LineIt> aKeyLines;
    std::optional<LineIt> aInsertAfter;

    // Entries written since the last save, one per key, for the listener.
    std::vector<Change> aChanges;
    std::unordered_map<std::string, size_t> aChangeIndex;

    void Load();
    void SelectGroup();
    LineIt InsertLine(std::optional<LineIt> aAfter, std::string aText);
    void Record(std::string_view aKey, std::optional<std::string> aOld, std::string_view aNew);
    bool Save();
};

void Config::Impl::Load() {
    const std::string aPath = aFileName.ToStd();
    int fd = open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        bUnreadable = errno != ENOENT;
        bExisted = bUnreadable;
        return;
    }
    bExisted = true;
    struct stat aSt {};
    if (fstat(fd, &aSt) == 0 && S_ISREG(aSt.st_mode)) {
        aOriginal.reserve(static_cast<size_t>(aSt.st_size));
        char aBuf[65536];
        for (;;) {
            ssize_t n = read(fd, aBuf, sizeof aBuf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                bUnreadable = true;
                break;
            }
            if (n == 0) break;
            aOriginal.append(aBuf, static_cast<size_t>(n));
        }
    } else {
        bUnreadable = true;
    }
    close(fd);
    if (bUnreadable) {
        aOriginal.clear();
        return;
    }

    std::string_view aView = aOriginal;
    size_t i = 0;
    while (i < aView.size()) {
        size_t j = aView.find('\n', i);
        if (j == std::string_view::npos) {
            aLines.emplace_back(std::string(aView.substr(i)));
            break;
        }
        aLines.emplace_back(std::string(aView.substr(i, j - i)));
        i = j + 1;
    }
    bTrailingNewline = !aView.empty() && aView.back() == '\n';
    bCRLF = !aLines.empty() && aLines.front().EndsInCR();
}

void Config::Impl::SelectGroup() {
    aGroupKeys.clear();
    aKeyLines.clear();
    aInsertAfter.reset();
    bool bIn = aGroup.IsEmpty();  // keys before the first group line form group ""
    std::string_view aWanted = aGroup.View();
    for (LineIt it = aLines.begin(); it != aLines.end(); ++it) {
        if (it->eKind == LineKind::Group) {
            bIn = IEquals(it->Name(), aWanted);
            if (bIn) aInsertAfter = it;
        } else if (it->eKind == LineKind::Key && bIn) {
            aGroupKeys.push_back(it);
            aKeyLines.try_emplace(Folded(it->Name()), it);
            aInsertAfter = it;
        }
    }
}

// Inserts a line after aAfter (at the start when none), keeping the line
// ends of a file that lacked its final newline right.
LineIt Config::Impl::InsertLine(std::optional<LineIt> aAfter, std::string aText) {
    LineIt aPos = aAfter ? std::next(*aAfter) : aLines.begin();
    if (aPos == aLines.end()) {
        // The new line becomes the last: the old last one now needs a line
        // end, and the file gets its final newline.
        if (!aLines.empty() && !bTrailingNewline && bCRLF && !aLines.back().EndsInCR()) {
            aLines.back().aText += '\r';
            aLines.back().Parse();
        }
        bTrailingNewline = true;
    }
    return aLines.insert(aPos, Line(std::move(aText)));
}

void Config::Impl::Record(std::string_view aKey, std::optional<std::string> aOld,
                          std::string_view aNew) {
    std::string aId = Folded(aGroup.View()) + '\n' + Folded(aKey);
    auto [it, bNew] = aChangeIndex.try_emplace(aId, aChanges.size());
    if (bNew)
        aChanges.push_back({aGroup.ToStd(), std::string(aKey), std::move(aOld), std::string(aNew)});
    else
        aChanges[it->second].aNew = aNew;  // one entry per key, from the first old value
}

bool Config::Impl::Save() {
    if (!bModified) return true;
    if (bUnreadable) return false;

    std::string aText;
    size_t nSize = 0;
    for (const Line& r : aLines) nSize += r.aText.size() + 1;
    aText.reserve(nSize);
    for (LineIt it = aLines.begin(); it != aLines.end(); ++it) {
        if (it != aLines.begin()) aText += '\n';
        aText += it->aText;
    }
    if (bTrailingNewline && !aLines.empty()) aText += '\n';
    if (bExisted && aText == aOriginal) {
        // Changed and changed back: the file stays as it is.
        bModified = false;
        aChanges.clear();
        aChangeIndex.clear();
        return true;
    }

    DirEntry aFile(aFileName);
    const std::string aPath = ResolvedPath(aFile.Text());
    if (aPath.empty()) return false;
    DirEntry aDir = DirEntry(std::string_view(aPath)).GetPath();
    if (!aDir.MakeDir()) return false;

    struct stat aOld {};
    bool bOld = stat(aPath.c_str(), &aOld) == 0;
    std::string aTemp = aDir.Text() + "/.tam-profile-XXXXXX";
    int fd = mkostemp(aTemp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool bOk = WriteAll(fd, aText);
    if (bOk && bOld && (aOld.st_uid != geteuid() || aOld.st_gid != getegid())) {
        // The rewritten file stays its owner's where we may give it away
        // (elsewhere it becomes ours). The mode is set after this, as a
        // change of owner clears some of its bits.
        int nIgnored = fchown(fd, aOld.st_uid, aOld.st_gid);
        (void)nIgnored;
    }
    bOk = bOk && fchmod(fd, bOld ? (aOld.st_mode & 07777) : 0600) == 0;
    // The new text must be on the disk before it takes the old one's place.
    bOk = bOk && fdatasync(fd) == 0;
    bOk = (close(fd) == 0) && bOk;
    ChangeListener* pListener = GetChangeListener();
    std::string aKept;
    if (bOk && bOld && pListener) aKept = pListener->OnFileReplacing(aPath);
    bOk = bOk && rename(aTemp.c_str(), aPath.c_str()) == 0;
    if (!bOk) {
        unlink(aTemp.c_str());
        return false;
    }
    aOriginal = std::move(aText);
    bExisted = true;
    bModified = false;
    if (pListener) {
        pListener->OnProfileSaved(aPath, bOld, aKept);
        for (const Change& r : aChanges)
            if (r.aOld != r.aNew)  // not one that was changed back
                pListener->OnProfileEntryWritten(aFile.Text(), r.aGroup, r.aKey, r.aOld, r.aNew);
    }
    aChanges.clear();
    aChangeIndex.clear();
    return true;
}

Config::Config(const String& rFileName) : pImpl(std::make_unique<Impl>()) {
    pImpl->aFileName = rFileName;
    pImpl->Load();
    pImpl->SelectGroup();
}

Config::~Config() {
    pImpl->Save();
}

const String& Config::GetFileName() const {
    return pImpl->aFileName;
}

void Config::SetGroup(const String& rGroup) {
    pImpl->aGroup = rGroup;
    pImpl->SelectGroup();
}

const String& Config::GetGroup() const {
    return pImpl->aGroup;
}

bool Config::HasGroup(const String& rGroup) const {
    for (const Line& r : pImpl->aLines)
        if (r.eKind == LineKind::Group && IEquals(r.Name(), rGroup.View())) return true;
    return false;
}

uint16_t Config::GetKeyCount() const {
    return static_cast<uint16_t>(std::min<size_t>(pImpl->aGroupKeys.size(), 0xFFFF));
}

String Config::GetKeyName(uint16_t nKey) const {
    if (nKey >= pImpl->aGroupKeys.size()) return String();
    return String(pImpl->aGroupKeys[nKey]->Name());
}

String Config::ReadKey(uint16_t nKey) const {
    if (nKey >= pImpl->aGroupKeys.size()) return String();
    return String(pImpl->aGroupKeys[nKey]->Value());
}

String Config::ReadKey(const String& rKey) const {
    return ReadKey(rKey, String());
}

String Config::ReadKey(const String& rKey, const String& rDefault) const {
    auto it = pImpl->aKeyLines.find(Folded(rKey.View()));
    if (it == pImpl->aKeyLines.end()) return rDefault;
    return String(it->second->Value());
}

bool Config::WriteKey(const String& rKey, const String& rValue) {
    Impl& r = *pImpl;
    std::string_view aKey = rKey.View(), aValue = rValue.View(), aGroup = r.aGroup.View();
    if (aKey.empty() || Trim(aKey) != aKey || aKey.find('=') != std::string_view::npos ||
        HasLineBreak(aKey) || aKey[0] == '[' || aKey[0] == ';' || aKey[0] == '#' ||
        HasLineBreak(aValue))
        return false;
    if (aGroup.empty() || aGroup.find(']') != std::string_view::npos || HasLineBreak(aGroup) ||
        Trim(aGroup) != aGroup)
        return false;

    const std::string aCR = r.bCRLF ? "\r" : "";
    auto itKey = r.aKeyLines.find(Folded(aKey));
    if (itKey != r.aKeyLines.end()) {
        Line& rLine = *itKey->second;
        if (rLine.Value() == aValue) return true;
        std::string aOld(rLine.Value());
        rLine.SetValue(aValue);
        r.Record(aKey, std::move(aOld), aValue);
    } else {
        std::string aLine = std::string(aKey) + "=" + std::string(aValue) + aCR;
        if (!r.aInsertAfter) {
            // A new group goes to the end, after a blank line.
            std::optional<LineIt> aLast;
            if (!r.aLines.empty()) aLast = std::prev(r.aLines.end());
            if (aLast && !Trim((*aLast)->aText).empty() && (*aLast)->aText != "\r")
                aLast = r.InsertLine(aLast, aCR);
            r.aInsertAfter = r.InsertLine(aLast, "[" + std::string(aGroup) + "]" + aCR);
        }
        LineIt it = r.InsertLine(r.aInsertAfter, std::move(aLine));
        r.aInsertAfter = it;
        r.aGroupKeys.push_back(it);
        r.aKeyLines.emplace(Folded(aKey), it);
        r.Record(aKey, std::nullopt, aValue);
    }
    r.bModified = true;
    return true;
}

bool Config::DeleteKey(const String& rKey) {
    Impl& r = *pImpl;
    auto it = r.aKeyLines.find(Folded(rKey.View()));
    if (it == r.aKeyLines.end()) return false;
    r.aLines.erase(it->second);
    if (r.aLines.empty()) r.bTrailingNewline = false;
    r.SelectGroup();
    r.bModified = true;
    return true;
}

bool Config::Flush() {
    return pImpl->Save();
}

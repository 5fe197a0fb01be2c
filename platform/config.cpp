#include "platform/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/change_listener.h"
#include "platform/dir_entry.h"

namespace {

enum class LineKind { Other, Group, Key };

struct ParsedLine {
    LineKind eKind = LineKind::Other;
    std::string_view aName;  // group or key name, as spelt
    size_t nValue = 0;       // offset of the value (key lines)
    size_t nValueEnd = 0;    // end of the value, a trailing CR excluded
};

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view a) {
    while (!a.empty() && IsBlank(a.front())) a.remove_prefix(1);
    while (!a.empty() && IsBlank(a.back())) a.remove_suffix(1);
    return a;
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

ParsedLine Parse(std::string_view aLine) {
    ParsedLine aRes;
    size_t nEnd = aLine.size();
    if (nEnd && aLine[nEnd - 1] == '\r') --nEnd;
    std::string_view aText = aLine.substr(0, nEnd);
    std::string_view aTrim = Trim(aText);
    if (aTrim.empty() || aTrim[0] == ';' || aTrim[0] == '#') return aRes;
    if (aTrim[0] == '[') {
        size_t nClose = aTrim.find(']');
        if (nClose == std::string_view::npos) return aRes;
        aRes.eKind = LineKind::Group;
        aRes.aName = Trim(aTrim.substr(1, nClose - 1));
        return aRes;
    }
    size_t nEq = aText.find('=');
    if (nEq == std::string_view::npos) return aRes;
    std::string_view aKey = Trim(aText.substr(0, nEq));
    if (aKey.empty()) return aRes;
    aRes.eKind = LineKind::Key;
    aRes.aName = aKey;
    aRes.nValue = nEq + 1;
    aRes.nValueEnd = nEnd;
    return aRes;
}

bool HasLineBreak(std::string_view a) {
    return a.find('\n') != std::string_view::npos || a.find('\r') != std::string_view::npos;
}

struct Change {
    std::string aGroup, aKey;
    std::optional<std::string> aOld;
    std::string aNew;
};

}  // namespace

struct Config::Impl {
    String aFileName;
    String aGroup;
    std::vector<std::string> aLines;  // without their LF; a CR stays in the line
    bool bTrailingNewline = false;
    bool bCRLF = false;
    bool bUnreadable = false;  // exists but could not be read: never rewrite it
    bool bModified = false;
    // Key lines of the selected group, in file order, and where a new key of
    // it goes (npos: the group has no section yet).
    std::vector<size_t> aGroupKeys;
    size_t nInsertAt = std::string::npos;
    std::vector<Change> aChanges;

    void Load();
    void SelectGroup();
    std::optional<size_t> FindKey(std::string_view aKey) const;
    bool Save();
};

void Config::Impl::Load() {
    const std::string aPath = aFileName.ToStd();
    int fd = open(aPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        bUnreadable = errno != ENOENT;
        return;
    }
    std::string aData;
    struct stat aSt {};
    if (fstat(fd, &aSt) == 0 && S_ISREG(aSt.st_mode)) {
        aData.reserve(static_cast<size_t>(aSt.st_size));
        char aBuf[65536];
        for (;;) {
            ssize_t n = read(fd, aBuf, sizeof aBuf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                bUnreadable = true;
                break;
            }
            if (n == 0) break;
            aData.append(aBuf, static_cast<size_t>(n));
        }
    } else {
        bUnreadable = true;
    }
    close(fd);
    if (bUnreadable) return;

    std::string_view aView = aData;
    size_t i = 0;
    while (i < aView.size()) {
        size_t j = aView.find('\n', i);
        if (j == std::string_view::npos) {
            aLines.emplace_back(aView.substr(i));
            break;
        }
        aLines.emplace_back(aView.substr(i, j - i));
        i = j + 1;
    }
    bTrailingNewline = !aView.empty() && aView.back() == '\n';
    bCRLF = !aLines.empty() && !aLines[0].empty() && aLines[0].back() == '\r';
}

void Config::Impl::SelectGroup() {
    aGroupKeys.clear();
    nInsertAt = std::string::npos;
    bool bIn = aGroup.IsEmpty();  // keys before the first group line form group ""
    std::string_view aWanted = aGroup.View();
    for (size_t i = 0; i < aLines.size(); ++i) {
        ParsedLine a = Parse(aLines[i]);
        if (a.eKind == LineKind::Group) {
            bIn = IEquals(a.aName, aWanted);
            if (bIn) nInsertAt = i + 1;
        } else if (a.eKind == LineKind::Key && bIn) {
            aGroupKeys.push_back(i);
            nInsertAt = i + 1;
        }
    }
}

std::optional<size_t> Config::Impl::FindKey(std::string_view aKey) const {
    for (size_t nLine : aGroupKeys)
        if (IEquals(Parse(aLines[nLine]).aName, aKey)) return nLine;
    return std::nullopt;
}

bool Config::Impl::Save() {
    if (!bModified) return true;
    if (bUnreadable) return false;
    DirEntry aFile(aFileName);
    if (!aFile.GetPath().MakeDir()) return false;

    std::string aText;
    size_t nSize = 0;
    for (const std::string& r : aLines) nSize += r.size() + 1;
    aText.reserve(nSize);
    for (size_t i = 0; i < aLines.size(); ++i) {
        if (i) aText += '\n';
        aText += aLines[i];
    }
    if (bTrailingNewline) aText += '\n';

    const std::string& rPath = aFile.Text();
    struct stat aSt {};
    mode_t nMode = stat(rPath.c_str(), &aSt) == 0 ? (aSt.st_mode & 07777) : 0600;
    std::string aTemp = aFile.GetPath().Text() + "/.tam-profile-XXXXXX";
    int fd = mkostemp(aTemp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool bOk = true;
    for (size_t nOff = 0; bOk && nOff < aText.size();) {
        ssize_t n = write(fd, aText.data() + nOff, aText.size() - nOff);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            bOk = false;
        else
            nOff += static_cast<size_t>(n);
    }
    bOk = bOk && fchmod(fd, nMode) == 0;
    bOk = (close(fd) == 0) && bOk;
    bOk = bOk && rename(aTemp.c_str(), rPath.c_str()) == 0;
    if (!bOk) {
        unlink(aTemp.c_str());
        return false;
    }
    bModified = false;
    if (ChangeListener* pListener = GetChangeListener())
        for (const Change& r : aChanges)
            pListener->OnProfileEntryWritten(rPath, r.aGroup, r.aKey, r.aOld, r.aNew);
    aChanges.clear();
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
    for (const std::string& r : pImpl->aLines) {
        ParsedLine a = Parse(r);
        if (a.eKind == LineKind::Group && IEquals(a.aName, rGroup.View())) return true;
    }
    return false;
}

uint16_t Config::GetKeyCount() const {
    return static_cast<uint16_t>(std::min<size_t>(pImpl->aGroupKeys.size(), 0xFFFF));
}

String Config::GetKeyName(uint16_t nKey) const {
    if (nKey >= pImpl->aGroupKeys.size()) return String();
    return String(Parse(pImpl->aLines[pImpl->aGroupKeys[nKey]]).aName);
}

String Config::ReadKey(uint16_t nKey) const {
    if (nKey >= pImpl->aGroupKeys.size()) return String();
    const std::string& rLine = pImpl->aLines[pImpl->aGroupKeys[nKey]];
    ParsedLine a = Parse(rLine);
    return String(std::string_view(rLine).substr(a.nValue, a.nValueEnd - a.nValue));
}

String Config::ReadKey(const String& rKey) const {
    return ReadKey(rKey, String());
}

String Config::ReadKey(const String& rKey, const String& rDefault) const {
    std::optional<size_t> nLine = pImpl->FindKey(rKey.View());
    if (!nLine) return rDefault;
    const std::string& rLine = pImpl->aLines[*nLine];
    ParsedLine a = Parse(rLine);
    return String(std::string_view(rLine).substr(a.nValue, a.nValueEnd - a.nValue));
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

    std::string aCR = r.bCRLF ? "\r" : "";
    Change aChange{std::string(aGroup), std::string(aKey), std::nullopt, std::string(aValue)};
    if (std::optional<size_t> nLine = r.FindKey(aKey)) {
        std::string& rLine = r.aLines[*nLine];
        ParsedLine a = Parse(rLine);
        std::string_view aOld = std::string_view(rLine).substr(a.nValue, a.nValueEnd - a.nValue);
        if (aOld == aValue) return true;
        aChange.aOld = std::string(aOld);
        bool bHadCR = a.nValueEnd < rLine.size();
        rLine = rLine.substr(0, a.nValue) + std::string(aValue) + (bHadCR ? "\r" : "");
    } else {
        std::string aLine = std::string(aKey) + "=" + std::string(aValue) + aCR;
        if (r.nInsertAt == std::string::npos) {
            // A new group goes to the end, after a blank line.
            if (!r.aLines.empty() && !Trim(r.aLines.back()).empty() && r.aLines.back() != "\r")
                r.aLines.push_back(aCR);
            r.aLines.push_back("[" + std::string(aGroup) + "]" + aCR);
            r.aLines.push_back(std::move(aLine));
        } else {
            r.aLines.insert(r.aLines.begin() + static_cast<ptrdiff_t>(r.nInsertAt),
                            std::move(aLine));
        }
        r.bTrailingNewline = true;
        r.SelectGroup();
    }
    r.aChanges.push_back(std::move(aChange));
    r.bModified = true;
    return true;
}

bool Config::DeleteKey(const String& rKey) {
    Impl& r = *pImpl;
    std::optional<size_t> nLine = r.FindKey(rKey.View());
    if (!nLine) return false;
    r.aLines.erase(r.aLines.begin() + static_cast<ptrdiff_t>(*nLine));
    if (r.aLines.empty()) r.bTrailingNewline = false;
    r.SelectGroup();
    r.bModified = true;
    return true;
}

bool Config::Flush() {
    return pImpl->Save();
}

// SPDX-License-Identifier: Apache-2.0
#include "platform/profile/config_doc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/change_listener.h"
#include "platform/dir_entry.h"
#include "platform/run/placement.h"
#include "platform/run/what_if.h"
#include "platform/run_policy.h"
#include "platform/stop_request.h"
#include "platform/sys_calls.h"

namespace tam_platform {

namespace {

std::atomic<uint64_t> nLoads{0};

constexpr uint64_t kMaxSize = UINT32_MAX;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string_view Trim(std::string_view a) {
    while (!a.empty() && IsBlank(a.front())) a.remove_prefix(1);
    while (!a.empty() && IsBlank(a.back())) a.remove_suffix(1);
    return a;
}

// Blanks and tabs only, up to a CR that ends the line.
bool IsBlankLine(std::string_view a) {
    if (!a.empty() && a.back() == '\r') a.remove_suffix(1);
    return Trim(a).empty();
}

std::string Folded(std::string_view a) {
    std::string aRes(a);
    for (char& c : aRes) c = Lower(c);
    return aRes;
}

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// FNV-1a over the name as it matches: ignoring ASCII case.
uint32_t NameHash(std::string_view a) {
    uint32_t h = 2166136261u;
    for (char c : a) h = (h ^ static_cast<unsigned char>(Lower(c))) * 16777619u;
    return h;
}

// The path that a rewrite replaces: a profile that is a symbolic link is
// written where the link points, so the link stays. Empty for a dangling
// link, which is left alone.
std::string ResolvedPath(const std::string& rPath) {
    struct stat aSt {};
    if (tam::os::lstat(rPath.c_str(), &aSt) != 0 || !S_ISLNK(aSt.st_mode)) return rPath;
    char* pReal = tam::os::realpath(rPath.c_str(), nullptr);
    if (!pReal) return std::string();
    std::string aReal(pReal);
    std::free(pReal);
    return aReal;
}

// All the pieces, in order, gathered by the kernel: no copy of the whole
// text is made first, and nothing is allocated once the temporary file
// exists.
bool WriteAll(int fd, const std::vector<std::string_view>& rPieces) {
    constexpr size_t kBatch = 64;  // well below IOV_MAX
    struct iovec aIov[kBatch];
    size_t nNext = 0, nSkip = 0;  // the first piece not yet written, and what of it was
    while (nNext < rPieces.size()) {
        size_t nIov = 0;
        for (size_t i = nNext; i < rPieces.size() && nIov < kBatch; ++i) {
            const std::string_view a = i == nNext ? rPieces[i].substr(nSkip) : rPieces[i];
            aIov[nIov++] = {const_cast<char*>(a.data()), a.size()};
        }
        const ssize_t n = tam::os::writev(fd, aIov, static_cast<int>(nIov));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        for (size_t nLeft = static_cast<size_t>(n); nLeft > 0;) {
            const size_t nHere = rPieces[nNext].size() - nSkip;
            if (nLeft < nHere) {
                nSkip += nLeft;
                break;
            }
            nLeft -= nHere;
            ++nNext;
            nSkip = 0;
        }
    }
    return true;
}

FileIdentity IdentityOf(const struct stat& r) {
    FileIdentity a;
    a.bExists = true;
    a.nDev = r.st_dev;
    a.nIno = r.st_ino;
    a.nSize = r.st_size;
    a.aMTime = r.st_mtim;
    a.aCTime = r.st_ctim;
    return a;
}

}  // namespace

FileIdentity FileIdentity::Of(const std::string& rPath) {
    struct stat aSt {};
    return tam::os::stat(rPath.c_str(), &aSt) == 0 ? IdentityOf(aSt) : FileIdentity();
}

bool FileIdentity::operator==(const FileIdentity& r) const {
    if (bExists != r.bExists) return false;
    return !bExists || (nDev == r.nDev && nIno == r.nIno && nSize == r.nSize &&
                        aMTime.tv_sec == r.aMTime.tv_sec && aMTime.tv_nsec == r.aMTime.tv_nsec &&
                        aCTime.tv_sec == r.aCTime.tv_sec && aCTime.tv_nsec == r.aCTime.tv_nsec);
}

uint64_t ConfigLoadCount() {
    return nLoads.load(std::memory_order_relaxed);
}

ConfigDoc::ConfigDoc(const String& rFileName) : aFileName(rFileName) {
    Load();
}

// A big profile read into memory that the heap hands out afresh would fault
// its pages in one by one while the file is copied there, one page fault
// per 4 KiB; pages mapped and made at once cost a fraction of that.
ConfigDoc::TextBuffer ConfigDoc::NewText(size_t nSize) {
    constexpr size_t kMapFrom = 256 << 10;
    if (nSize >= kMapFrom) {
        void* p = tam::os::mmap(nullptr, nSize, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (p != MAP_FAILED) return TextBuffer(static_cast<char*>(p), TextRelease{nSize});
    }
    return TextBuffer(new char[nSize], TextRelease{});
}

void ConfigDoc::TextRelease::operator()(char* p) const {
    if (nMapped)
        munmap(p, nMapped);
    else
        delete[] p;
}

void ConfigDoc::Load() {
    nLoads.fetch_add(1, std::memory_order_relaxed);
    const std::string aPath = aFileName.ToStd();
    // Without blocking: opening a FIFO for reading waits for a writer, for
    // ever if none comes. Only a regular file is read (checked below), and
    // then the reads block again as usual. A privileged run reads through
    // no link in the target and none that leads out of the source.
    int fd = OpenToRead(aPath);
    if (fd < 0) {
        // Told as what it is, a privileged run's refusal (ELOOP) as much as
        // a file that may not be read.
        bUnreadable = errno != ENOENT;
        bExisted = bUnreadable;
        if (bUnreadable) aReadFailure = ReadFailure::OfError(errno);
        aIdentity = FileIdentity::Of(aPath);
        return;
    }
    bExisted = true;
    struct stat aSt {};
    size_t nHave = 0;
    // Line lengths are 32 bits wide: a bigger file is no profile, and is
    // left alone.
    if (tam::os::fstat(fd, &aSt) == 0 && S_ISREG(aSt.st_mode) &&
        static_cast<uint64_t>(aSt.st_size) < kMaxSize &&
        tam::os::fcntl(fd, F_SETFL, tam::os::fcntl(fd, F_GETFL) & ~O_NONBLOCK) == 0) {
        aIdentity = IdentityOf(aSt);
        // One byte more than the file claims, to see its end without growing.
        size_t nRoom = static_cast<size_t>(aSt.st_size) + 1;
        pText = NewText(nRoom);
        for (;;) {
            if (nHave == nRoom) {
                const size_t nMore = nRoom + nRoom / 2 + 4096;
                TextBuffer pMore = NewText(nMore);
                std::memcpy(pMore.get(), pText.get(), nHave);
                pText = std::move(pMore);
                nRoom = nMore;
            }
            ssize_t n = tam::os::read(fd, pText.get() + nHave, nRoom - nHave);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 || nHave + static_cast<size_t>(n) >= kMaxSize) {
                aReadFailure = n < 0 ? ReadFailure::OfError(errno) : ReadFailure::OfError(EFBIG);
                bUnreadable = true;
                break;
            }
            if (n == 0) break;
            nHave += static_cast<size_t>(n);
        }
    } else {
        const int nErr = errno;
        if (tam::os::fstat(fd, &aSt) == 0) {
            aIdentity = IdentityOf(aSt);
            aReadFailure = !S_ISREG(aSt.st_mode) ? ReadFailure::OfKind(aSt.st_mode)
                           : static_cast<uint64_t>(aSt.st_size) >= kMaxSize
                               ? ReadFailure::OfError(EFBIG)
                               : ReadFailure::OfError(nErr);
        } else {
            aReadFailure = ReadFailure::OfError(errno);
        }
        bUnreadable = true;
    }
    tam::os::close(fd);
    if (bUnreadable) {
        pText.reset();
        return;
    }
    nText = nHave;

    // Only group lines get a record now. The lines between them stay in
    // one record each, a run of whole lines that is split up when its group
    // is selected: the groups nobody asks for cost nothing but the search
    // for "[".
    const char* const pBase = pText.get();
    size_t nRun = 0;  // where the lines not yet in a record begin
    size_t i = 0;
    while (i < nText) {
        const void* pOpen = std::memchr(pBase + i, '[', nText - i);
        if (!pOpen) break;
        const size_t nOpen = static_cast<size_t>(static_cast<const char*>(pOpen) - pBase);
        size_t nBegin = nOpen;
        while (nBegin > 0 && IsBlank(pBase[nBegin - 1])) --nBegin;
        const size_t nEnd = LineEnd(nOpen);
        if (nBegin == 0 || pBase[nBegin - 1] == '\n') {
            Line aLine;
            aLine.nStart = nBegin;
            aLine.nLen = static_cast<uint32_t>(nEnd - nBegin);
            Parse(aLine);
            if (aLine.eKind == Kind::Group) {
                if (nBegin > nRun) Append(Run(nRun, nBegin - 1));
                aGroupLines.push_back(Append(aLine));
                nRun = nEnd + 1;
            }
        }
        i = nEnd + 1;
    }
    // The final newline ends the last line; it starts none.
    const size_t nLast = nText > 0 && pBase[nText - 1] == '\n' ? nText - 1 : nText;
    if (nRun < nText) Append(Run(nRun, nLast));
    bTrailingNewline = nLast < nText;
    RenewLineEnd();
}

size_t ConfigDoc::LineEnd(size_t nFrom) const {
    const std::string_view aAll = Original();
    const size_t n = aAll.find('\n', nFrom);
    return n == std::string_view::npos ? aAll.size() : n;
}

ConfigDoc::Line ConfigDoc::Run(size_t nBegin, size_t nEnd) {
    Line aLine;
    aLine.nStart = nBegin;
    aLine.nLen = static_cast<uint32_t>(nEnd - nBegin);
    aLine.eKind = Kind::Run;
    return aLine;
}

uint32_t ConfigDoc::Append(const Line& rLine) {
    const uint32_t n = static_cast<uint32_t>(aLines.size());
    aLines.push_back(rLine);
    Line& r = aLines.back();
    r.nPrev = nTail;
    r.nNext = kNone;
    (nTail == kNone ? nHead : aLines[nTail].nNext) = n;
    nTail = n;
    return n;
}

// Tells what a line of the file is as far as it can without looking for
// "=": entries are parsed when their group is selected.
void ConfigDoc::Classify(Line& r) const {
    const std::string_view a = Text(r);
    r.bCR = !a.empty() && a.back() == '\r';
    size_t k = 0;
    while (k < a.size() && IsBlank(a[k])) ++k;
    if (k == a.size() || a[k] == ';' || a[k] == '#' || (a[k] == '\r' && k + 1 == a.size()))
        r.eKind = Kind::Other;
    else if (a[k] == '[')
        Parse(r);
    else
        r.eKind = Kind::Unparsed;
}

// Splits the run of lines nRun into a record per line; nRun becomes the
// first of them.
void ConfigDoc::SplitRun(uint32_t nRun) {
    const size_t nEnd = aLines[nRun].nStart + aLines[nRun].nLen;
    uint32_t nAt = nRun;
    size_t nBegin = aLines[nRun].nStart;
    for (;;) {
        const size_t nLineEnd = std::min(LineEnd(nBegin), nEnd);
        Line& r = aLines[nAt];
        r.nStart = nBegin;
        r.nLen = static_cast<uint32_t>(nLineEnd - nBegin);
        Classify(r);
        if (nLineEnd == nEnd) break;
        nBegin = nLineEnd + 1;
        // A record for the next line, linked in after this one.
        const uint32_t nNew = static_cast<uint32_t>(aLines.size());
        Line aNext;
        aNext.nPrev = nAt;
        aNext.nNext = aLines[nAt].nNext;
        aLines.push_back(aNext);
        (aNext.nNext == kNone ? nTail : aLines[aNext.nNext].nPrev) = nNew;
        aLines[nAt].nNext = nNew;
        nAt = nNew;
    }
}

// The last line in a record of its own (kNone for an empty document).
uint32_t ConfigDoc::LastLine() {
    if (nTail == kNone || aLines[nTail].eKind != Kind::Run) return nTail;
    const Line& r = aLines[nTail];
    const size_t nLF = Original().substr(r.nStart, r.nLen).rfind('\n');
    if (nLF == std::string_view::npos) {
        Classify(aLines[nTail]);
        return nTail;
    }
    const size_t nEnd = r.nStart + r.nLen;
    aLines[nTail].nLen = static_cast<uint32_t>(nLF);
    Line aLine;
    aLine.nStart = r.nStart + nLF + 1;
    aLine.nLen = static_cast<uint32_t>(nEnd - aLine.nStart);
    const uint32_t n = Append(aLine);
    Classify(aLines[n]);
    return n;
}

void ConfigDoc::Reread() {
    // An empty last line without a line end (left by a deletion) reads as
    // the line end of the line before.
    if (nTail != kNone && !bTrailingNewline && aLines[nTail].eKind != Kind::Run &&
        aLines[nTail].nLen == 0) {
        Unlink(nTail);
        bTrailingNewline = nHead != kNone;
    }
    RenewLineEnd();
}

void ConfigDoc::RenewLineEnd() {
    if (nHead == kNone) {
        bCRLF = false;
        return;
    }
    const Line& r = aLines[nHead];
    if (r.eKind != Kind::Run) {
        bCRLF = r.bCR;
        return;
    }
    const size_t nEnd = std::min(LineEnd(r.nStart), r.nStart + r.nLen);
    bCRLF = nEnd > r.nStart && Original()[nEnd - 1] == '\r';
}

std::string_view ConfigDoc::Original() const {
    return pText ? std::string_view(pText.get(), nText) : std::string_view();
}

std::string_view ConfigDoc::Text(const Line& r) const {
    return (r.bExtra ? std::string_view(aExtra) : Original()).substr(r.nStart, r.nLen);
}

std::string_view ConfigDoc::Name(uint32_t nLine) const {
    const Line& r = aLines[nLine];
    return Text(r).substr(r.nName, r.nNameLen);
}

std::string_view ConfigDoc::Value(uint32_t nLine) const {
    const Line& r = aLines[nLine];
    return Text(r).substr(r.nValue, r.nLen - r.nValue - (r.bCR ? 1 : 0));
}

void ConfigDoc::Parse(Line& r) const {
    const std::string_view aAll = Text(r);
    r.eKind = Kind::Other;
    r.bCR = !aAll.empty() && aAll.back() == '\r';
    const std::string_view aLine = aAll.substr(0, aAll.size() - (r.bCR ? 1 : 0));
    const std::string_view aTrim = Trim(aLine);
    if (aTrim.empty() || aTrim[0] == ';' || aTrim[0] == '#') return;
    if (aTrim[0] == '[') {
        const size_t nClose = aTrim.find(']');
        if (nClose == std::string_view::npos) return;
        const std::string_view aName = Trim(aTrim.substr(1, nClose - 1));
        r.eKind = Kind::Group;
        r.nName = static_cast<uint32_t>(aName.data() - aAll.data());
        r.nNameLen = static_cast<uint32_t>(aName.size());
        return;
    }
    const size_t nEq = aLine.find('=');
    if (nEq == std::string_view::npos) return;
    const std::string_view aKey = Trim(aLine.substr(0, nEq));
    if (aKey.empty()) return;
    r.eKind = Kind::Key;
    r.nName = static_cast<uint32_t>(aKey.data() - aAll.data());
    r.nNameLen = static_cast<uint32_t>(aKey.size());
    r.nValue = static_cast<uint32_t>(nEq + 1);
}

void ConfigDoc::Select(std::string_view aGroup, Selection& rSel) {
    rSel.aKeys.clear();
    rSel.aHashes.clear();
    rSel.aFirst.clear();
    rSel.bIndexed = false;
    rSel.nInsertAfter = kNone;
    auto Collect = [&](uint32_t n) {
        for (; n != kNone && aLines[n].eKind != Kind::Group; n = aLines[n].nNext) {
            if (aLines[n].eKind == Kind::Run) SplitRun(n);
            if (aLines[n].eKind == Kind::Unparsed) Parse(aLines[n]);
            if (aLines[n].eKind != Kind::Key) continue;
            rSel.aKeys.push_back(n);
            rSel.aHashes.push_back(NameHash(Name(n)));
            rSel.nInsertAfter = n;
        }
    };
    // Keys before the first group line form the group "".
    if (aGroup.empty()) Collect(nHead);
    for (uint32_t nGroup : aGroupLines) {
        if (!IEquals(Name(nGroup), aGroup)) continue;
        // A new key joins the group's last key, in whichever section that
        // stands; only a group without keys takes it after a group line.
        if (rSel.aKeys.empty()) rSel.nInsertAfter = nGroup;
        Collect(aLines[nGroup].nNext);
    }
}

bool ConfigDoc::HasGroup(std::string_view aGroup) const {
    for (uint32_t nGroup : aGroupLines)
        if (IEquals(Name(nGroup), aGroup)) return true;
    return false;
}

uint32_t ConfigDoc::Find(Selection& rSel, std::string_view aKey) const {
    const uint32_t nHash = NameHash(aKey);
    size_t i = 0;
    // A few keys are searched faster than a table is made.
    if (rSel.aKeys.size() > 16) {
        if (!rSel.bIndexed) {
            for (size_t n = 0; n < rSel.aKeys.size(); ++n)
                rSel.aFirst.try_emplace(rSel.aHashes[n], static_cast<uint32_t>(n));
            rSel.bIndexed = true;
        }
        const auto it = rSel.aFirst.find(nHash);
        if (it == rSel.aFirst.end()) return kNone;
        i = it->second;
    }
    for (; i < rSel.aKeys.size(); ++i)
        if (rSel.aHashes[i] == nHash && IEquals(Name(rSel.aKeys[i]), aKey)) return rSel.aKeys[i];
    return kNone;
}

void ConfigDoc::SetText(uint32_t nLine, std::string_view aNew) {
    Line& r = aLines[nLine];
    // aNew may lie in aExtra, which the append may move.
    const std::string aCopy(aNew);
    r.nStart = aExtra.size();
    r.nLen = static_cast<uint32_t>(aCopy.size());
    r.bExtra = true;
    aExtra += aCopy;
    Parse(r);
}

// Inserts a line after nAfter (at the start for kNone), keeping the line
// ends of a file that lacked its final newline right.
uint32_t ConfigDoc::InsertLine(uint32_t nAfter, std::string_view aNew) {
    // nAfter is a line of its own, never a run of them.
    const uint32_t nBefore = nAfter == kNone ? nHead : aLines[nAfter].nNext;
    if (nBefore == kNone) {
        // The new line becomes the last: the old last one now needs a line
        // end, and the file gets its final newline.
        if (nTail != kNone && !bTrailingNewline && bCRLF && !aLines[nTail].bCR)
            SetText(nTail, std::string(Text(aLines[nTail])) + '\r');
        bTrailingNewline = true;
    }
    const uint32_t n = static_cast<uint32_t>(aLines.size());
    Line aLine;
    aLine.nStart = aExtra.size();
    aLine.nLen = static_cast<uint32_t>(aNew.size());
    aLine.bExtra = true;
    aExtra.append(aNew);
    aLine.nPrev = nAfter;
    aLine.nNext = nBefore;
    Parse(aLine);
    aLines.push_back(aLine);
    (nAfter == kNone ? nHead : aLines[nAfter].nNext) = n;
    (nBefore == kNone ? nTail : aLines[nBefore].nPrev) = n;
    if (aLines[n].eKind == Kind::Group) {
        aGroupLines.push_back(n);
        // New groups go at the end; anywhere else the order is found anew.
        if (nBefore != kNone) {
            aGroupLines.clear();
            for (uint32_t i = nHead; i != kNone; i = aLines[i].nNext)
                if (aLines[i].eKind == Kind::Group) aGroupLines.push_back(i);
        }
    }
    return n;
}

void ConfigDoc::Record(std::string_view aGroup, std::string_view aKey,
                       std::optional<std::string> aOld, std::string_view aNew) {
    std::string aId = Folded(aGroup) + '\n' + Folded(aKey);
    auto [it, bNew] = aChangeIndex.try_emplace(std::move(aId), aChanges.size());
    if (bNew)
        aChanges.push_back(
            {std::string(aGroup), std::string(aKey), std::move(aOld), std::string(aNew)});
    else
        aChanges[it->second].aNew = aNew;  // one entry per key, from the first old value
}

void ConfigDoc::WriteKey(Selection& rSel, std::string_view aGroup, std::string_view aKey,
                         std::string_view aValue) {
    const uint32_t nKey = Find(rSel, aKey);
    if (nKey != kNone) {
        if (Value(nKey) == aValue) return;
        std::string aOld(Value(nKey));
        const Line& r = aLines[nKey];
        std::string aNew(Text(r).substr(0, r.nValue));
        aNew += aValue;
        if (r.bCR) aNew += '\r';
        SetText(nKey, aNew);
        Record(aGroup, aKey, std::move(aOld), aValue);
    } else {
        const std::string aCR = bCRLF ? "\r" : "";
        if (rSel.nInsertAfter == kNone) {
            // A new group goes to the end, after a blank line.
            uint32_t nLast = LastLine();
            if (nLast != kNone && !IsBlankLine(Text(aLines[nLast]))) nLast = InsertLine(nLast, aCR);
            rSel.nInsertAfter = InsertLine(nLast, "[" + std::string(aGroup) + "]" + aCR);
        }
        const uint32_t n =
            InsertLine(rSel.nInsertAfter, std::string(aKey) + "=" + std::string(aValue) + aCR);
        rSel.nInsertAfter = n;
        const uint32_t nHash = NameHash(aKey);
        if (rSel.bIndexed) rSel.aFirst.try_emplace(nHash, static_cast<uint32_t>(rSel.aKeys.size()));
        rSel.aKeys.push_back(n);
        rSel.aHashes.push_back(nHash);
        Record(aGroup, aKey, std::nullopt, aValue);
    }
    bModified = true;
}

bool ConfigDoc::DeleteKey(Selection& rSel, std::string_view aGroup, std::string_view aKey) {
    const uint32_t n = Find(rSel, aKey);
    if (n == kNone) return false;
    Unlink(n);
    if (nHead == kNone) bTrailingNewline = false;
    Select(aGroup, rSel);
    bModified = true;
    return true;
}

void ConfigDoc::Unlink(uint32_t nLine) {
    const Line& r = aLines[nLine];
    (r.nPrev == kNone ? nHead : aLines[r.nPrev].nNext) = r.nNext;
    (r.nNext == kNone ? nTail : aLines[r.nNext].nPrev) = r.nPrev;
}

// The text of the document: unchanged lines that stood together in the
// file are copied in one piece, with the line ends between them.
size_t ConfigDoc::Pieces(std::vector<std::string_view>& rOut) const {
    static constexpr std::string_view kLF = "\n";
    rOut.clear();
    size_t nSize = 0;
    auto aPut = [&](std::string_view a) {
        if (a.empty()) return;
        rOut.push_back(a);
        nSize += a.size();
    };
    size_t nRunBegin = 0, nRunEnd = 0;
    bool bRun = false;
    for (uint32_t n = nHead; n != kNone; n = aLines[n].nNext) {
        const Line& r = aLines[n];
        // Unchanged lines that follow each other in the text read go as one
        // piece, their line ends with them.
        if (bRun && !r.bExtra && r.nStart == nRunEnd + 1) {
            nRunEnd = r.nStart + r.nLen;
            continue;
        }
        if (bRun) aPut(Original().substr(nRunBegin, nRunEnd - nRunBegin));
        bRun = false;
        if (n != nHead) aPut(kLF);
        if (r.bExtra) {
            aPut(std::string_view(aExtra).substr(r.nStart, r.nLen));
        } else {
            bRun = true;
            nRunBegin = r.nStart;
            nRunEnd = r.nStart + r.nLen;
        }
    }
    if (bRun) aPut(Original().substr(nRunBegin, nRunEnd - nRunBegin));
    if (bTrailingNewline && nHead != kNone) aPut(kLF);
    return nSize;
}

// Puts aText in the place of the file at rPath, by way of a temporary file
// beside it; rOld tells whether a file stood there, rErr why it failed.
bool ConfigDoc::Replace(const std::vector<std::string_view>& rText, size_t nSize,
                        const std::string& rPath, bool& rOld, std::string& rKept, int& rErr) {
    const DirEntry aFile{std::string_view(rPath)};
    const DirEntry aDir = aFile.GetPath();
    if (const uint32_t nErr = MakeDirs(aDir.Text()); nErr != 0) {
        rErr = static_cast<int>(nErr);
        return false;
    }
    if (IsStopRequested()) {
        rErr = ECANCELED;
        return false;
    }
    // Under a privileged run's policy no link in the target is followed.
    const bool bGuarded = IsGuardedTarget(rPath);
    // What-if: a profile the run would have saved before, or in a directory
    // it would have made, needs no looking at the disk.
    OverlayView aView;
    if (IsWhatIfMode() && OverlayFind(rPath, aView) && aView.eKind == Seen::kFile) {
        rOld = true;
        OverlayPut(rPath, Seen::kFile, nSize, aView.nMode);
        return true;
    }
    if (IsWhatIfMode() && OverlayFind(aDir.Text(), aView) && aView.eKind == Seen::kDir) {
        rOld = false;
        OverlayPut(rPath, Seen::kFile, nSize, 0600);
        return true;
    }
    // Closed on every way out, an allocation that fails included.
    struct DirFd {
        int n;
        ~DirFd() {
            if (n >= 0) tam::os::close(n);
        }
    };
    const DirFd aDirFd{bGuarded
                           ? OpenGuardedDir(aDir.Text())
                           : tam::os::open(aDir.Text().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    const int nDirFd = aDirFd.n;
    if (nDirFd < 0) {
        rErr = errno;
        return false;
    }
    const std::string aName(aFile.Name());
    auto fFail = [&](int nErr, const std::string& rTemp) {
        rErr = nErr ? nErr : EIO;
        if (!rTemp.empty()) tam::os::unlinkat(nDirFd, rTemp.c_str(), 0);
        return false;
    };
    struct stat aOld {};
    rOld = tam::os::fstatat(nDirFd, aName.c_str(), &aOld, bGuarded ? AT_SYMLINK_NOFOLLOW : 0) == 0;
    // A file that may be there but cannot be looked at is not replaced as if
    // there were none: it would lose its mode and owner, and the listener
    // the chance to keep it.
    if (!rOld && errno != ENOENT) return fFail(errno, std::string());
    if (rOld && S_ISLNK(aOld.st_mode)) return fFail(ELOOP, std::string());
    if (IsWhatIfMode()) {
        // Writing needs the directory's write permission, whatever the file.
        if (const int nErr = MayWriteInto(nDirFd); nErr != 0) return fFail(nErr, std::string());
        OverlayPut(rPath, Seen::kFile, nSize, rOld ? (aOld.st_mode & 07777) : 0600);
        return true;
    }
    ChangeListener* pListener = GetChangeListener();
    std::string aTemp;
    int fd = -1;
    for (int nTry = 0; fd < 0 && nTry < 100; ++nTry) {
        aTemp = TempName(".tam-profile-");
        // The listener hears of the temporary before it exists.
        if (pListener) pListener->OnFilePlacing(rPath, Beside(aDir.Text(), aTemp));
        if (pListener && !pListener->IsPlacingRecorded(rPath))
            return fFail(ECANCELED, std::string());
        fd = tam::os::openat(nDirFd, aTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return fFail(errno, std::string());
    }
    if (fd < 0) return fFail(EEXIST, std::string());
    bool bOk = WriteAll(fd, rText);
    int nErr = bOk ? 0 : errno;
    uid_t nUid = 0;
    gid_t nGid = 0;
    if (bOk && rOld && (aOld.st_uid != geteuid() || aOld.st_gid != getegid())) {
        // The rewritten file stays its owner's where we may give it away
        // (elsewhere it becomes ours). The mode is set after this, as a
        // change of owner clears some of its bits.
        int nIgnored = tam::os::fchown(fd, aOld.st_uid, aOld.st_gid);
        (void)nIgnored;
    } else if (bOk && !rOld && OwnerForNew(rPath, nUid, nGid) &&
               tam::os::fchown(fd, nUid, nGid) != 0) {
        bOk = false;
        nErr = errno;
    }
    if (bOk && tam::os::fchmod(fd, rOld ? (aOld.st_mode & 07777) : 0600) != 0) {
        bOk = false;
        nErr = errno;
    }
    // The new text must be on the disk before it takes the old one's place.
    if (bOk && tam::os::fdatasync(fd) != 0) {
        bOk = false;
        nErr = errno;
    }
    if (tam::os::close(fd) != 0 && bOk) {
        bOk = false;
        nErr = errno;
    }
    if (!bOk) return fFail(nErr, aTemp);
    if (rOld && pListener) rKept = pListener->OnFileReplacing(rPath);
    if (tam::os::renameat(nDirFd, aTemp.c_str(), nDirFd, aName.c_str()) != 0)
        return fFail(errno, aTemp);
    return true;
}

bool ConfigDoc::Save() {
    if (!bModified) return true;
    if (bUnreadable) {
        // What could not be read is not overwritten: the changes are lost.
        ChangeListener* pListener = GetChangeListener();
        if (pListener && !IsStopRequested())
            pListener->OnProfileNotSaved(DirEntry(aFileName).Text(),
                                         aReadFailure.nError ? aReadFailure.nError : EIO);
        return false;
    }

    std::vector<std::string_view> aNew;
    const size_t nNew = Pieces(aNew);
    // Changed and changed back, to the text that is still the file's.
    bool bSame = bExisted && !bSaved && nNew == nText;
    for (size_t i = 0, nAt = 0; bSame && i < aNew.size(); nAt += aNew[i++].size())
        bSame = Original().substr(nAt, aNew[i].size()) == aNew[i];
    if (!bSame) {
        // After a stop request nothing more is written, and nothing told.
        if (IsStopRequested()) return false;
        DirEntry aFile(aFileName);
        // A privileged run writes through no link in the target: the link
        // itself is met, and refused, where the text is put in place.
        const std::string aPath =
            IsGuardedTarget(aFile.Text()) ? aFile.Text() : ResolvedPath(aFile.Text());
        bool bOld = false;
        std::string aKept;
        int nErr = ENOENT;
        if (aPath.empty() || !Replace(aNew, nNew, aPath, bOld, aKept, nErr)) {
            ChangeListener* pListener = GetChangeListener();
            if (pListener && nErr != ECANCELED)
                pListener->OnProfileNotSaved(aPath.empty() ? aFile.Text() : aPath, nErr);
            return false;
        }
        aIdentity = FileIdentity::Of(aPath);
        bExisted = true;
        if (ChangeListener* pListener = GetChangeListener()) {
            pListener->OnProfileSaved(aPath, bOld, aKept);
            for (const Change& r : aChanges)
                if (r.aOld != r.aNew)  // not one that was changed back
                    pListener->OnProfileEntryWritten(aFile.Text(), r.aGroup, r.aKey, r.aOld,
                                                     r.aNew);
        }
        // The lines are the file's text from now on; they keep pointing into
        // the text read and the changed lines, which stay.
        bSaved = true;
    }
    // Changed and changed back: the file stays as it is.
    bModified = false;
    aChanges.clear();
    aChangeIndex.clear();
    return true;
}

}  // namespace tam_platform

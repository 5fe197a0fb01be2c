// SPDX-License-Identifier: Apache-2.0
// The records of the host boundary as the built plug-in lays them out: the
// ELF file's own class and symbol sizes, and a setup run through blocks of
// bytes filled at the host's byte offsets, never through this tree's
// structs. In the 32-bit build these are the offsets of a 32-bit host; the
// 64-bit build holds the same records with 8-byte slots.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "host/entry_points.h"
#include "host/si_custom_environment.h"
#include "tests/support/installation_pair.h"
#include "tests/support/plugin_host.h"
#include "tests/support/temp_dir.h"

namespace {

using tamtest::PluginHost;

// Pointer width of this test program. The first test below compares the built library's ELF class
// and machine with it, so the offsets chosen by At hold for the plug-in too.
constexpr bool k32 = sizeof(void*) == 4;

// A byte offset: the host's where a pointer is 4 bytes, else the same slot
// with 8-byte pointers.
constexpr size_t At(size_t n32, size_t n64) {
    // Being constexpr, the result can size arrays: At(16, 32) makes a table of four 4-byte slots
    // or of four 8-byte slots.
    return k32 ? n32 : n64;
}

// The defaults stay in place for whatever could not be read, so a truncated or foreign file fails
// the comparisons in the tests instead of stopping the reader.
struct ElfFacts {
    unsigned char nClass = ELFCLASSNONE;
    unsigned nMachine = EM_NONE;
    std::map<std::string, uint64_t> aObjectSizes;  // the defined data symbols of .dynsym
};

// Instantiated once for each ELF class, since the two lay out their headers and symbols
// differently. Offsets and sizes taken from the file are checked against the image before use; on
// a bad range the function returns and keeps what it has gathered so far.
template <typename Ehdr, typename Shdr, typename Sym>
void ReadSymbols(const std::string& rImage, ElfFacts& rFacts) {
    // Subtracting rather than adding keeps a huge offset from wrapping round. In a 100-byte image,
    // offset 90 with length 20 fails because 20 exceeds the 10 bytes left.
    auto Fits = [&](uint64_t nOff, uint64_t nLen) {
        return nOff <= rImage.size() && nLen <= rImage.size() - nOff;
    };
    if (!Fits(0, sizeof(Ehdr))) return;
    Ehdr aHdr;
    std::memcpy(&aHdr, rImage.data(), sizeof aHdr);
    rFacts.nMachine = aHdr.e_machine;
    if (aHdr.e_shentsize != sizeof(Shdr) ||
        !Fits(aHdr.e_shoff, uint64_t(aHdr.e_shnum) * sizeof(Shdr)))
        return;
    std::vector<Shdr> aSections(aHdr.e_shnum);
    std::memcpy(aSections.data(), rImage.data() + aHdr.e_shoff, aSections.size() * sizeof(Shdr));
    for (const Shdr& rSec : aSections) {
        if (rSec.sh_type != SHT_DYNSYM || rSec.sh_link >= aSections.size()) continue;
        const Shdr& rStr = aSections[rSec.sh_link];
        if (!Fits(rSec.sh_offset, rSec.sh_size) || !Fits(rStr.sh_offset, rStr.sh_size)) return;
        for (uint64_t nOff = 0; nOff + sizeof(Sym) <= rSec.sh_size; nOff += sizeof(Sym)) {
            Sym aSym;
            std::memcpy(&aSym, rImage.data() + rSec.sh_offset + nOff, sizeof aSym);
            const unsigned nType = aSym.st_info & 0xf;
            // Only data objects that the library itself defines are kept: an undefined entry is
            // one it imports, and functions have another type.
            if (aSym.st_shndx == SHN_UNDEF || nType != STT_OBJECT || aSym.st_name >= rStr.sh_size)
                continue;
            const char* pName = rImage.data() + rStr.sh_offset + aSym.st_name;
            // strnlen stops at the end of the string table should the name's closing zero be
            // missing.
            rFacts.aObjectSizes[std::string(pName, strnlen(pName, rStr.sh_size - aSym.st_name))] =
                aSym.st_size;
        }
    }
}

ElfFacts ReadElf(const std::string& rPath) {
    const std::string aImage = tamtest::ReadFile(rPath);
    ElfFacts aFacts;
    if (aImage.size() < EI_NIDENT || std::memcmp(aImage.data(), ELFMAG, SELFMAG) != 0)
        return aFacts;
    aFacts.nClass = static_cast<unsigned char>(aImage[EI_CLASS]);
    if (aFacts.nClass == ELFCLASS32)
        ReadSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(aImage, aFacts);
    else if (aFacts.nClass == ELFCLASS64)
        ReadSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(aImage, aFacts);
    return aFacts;
}

TEST(BuiltLayout, TheLibraryIsOfThisBuildsClassAndMachine) {
    const ElfFacts aFacts = ReadElf(tamtest::PluginPath());
    EXPECT_EQ(aFacts.nClass, k32 ? ELFCLASS32 : ELFCLASS64);
    EXPECT_EQ(aFacts.nMachine, k32 ? unsigned(EM_386) : unsigned(EM_X86_64));
}

TEST(BuiltLayout, ExportedDataHasTheHostsSizes) {
#ifdef TAM_SANITIZED
    GTEST_SKIP() << "the address sanitizer pads every global object";
#endif
    const ElfFacts aFacts = ReadElf(tamtest::PluginPath());
    const std::map<std::string, uint64_t> aExpected = {
        {"aMigSetupFnc", At(16, 32)},
        {"pPlugin", At(4, 8)},
        {"static_pEnv", At(4, 8)},
        {"static_pModuleList", At(4, 8)},
    };
    // Comparing whole maps fails on an extra exported object as well as on a missing or resized
    // one.
    EXPECT_EQ(aFacts.aObjectSizes, aExpected);
}

// CodeFileOf is passed as a bare function pointer and carries no state, so its answer comes
// through this global. A test that needs a code file sets it before calling into the plug-in.
std::string aCodeFile;
String CodeFileOf(SetupMigrationPlugin*) {
    return String(aCodeFile);
}

// T fixes how many bytes are written, which is why callers name it for literals: as uint16_t the
// value 1 takes 2 bytes, while deduced as int it would take 4. memcpy makes no demand on the
// alignment of the slot.
template <typename T>
void Put(unsigned char* p, size_t nOffset, T aValue) {
    std::memcpy(p + nOffset, &aValue, sizeof aValue);
}
template <typename T>
T Get(const void* p, size_t nOffset) {
    T aValue;
    std::memcpy(&aValue, static_cast<const unsigned char*>(p) + nOffset, sizeof aValue);
    return aValue;
}

TEST(BuiltLayout, TheFunctionTablesAtTheHostsOffsets) {
    PluginHost aHost;
    alignas(8) unsigned char aSetup[At(16, 32)];
    std::memset(aSetup, 0, sizeof aSetup);
    Put<uint16_t>(aSetup, 0, 1);
    Put<void*>(aSetup, At(4, 8), reinterpret_cast<void*>(0x1234));
    Put<void*>(aSetup, At(8, 16), reinterpret_cast<void*>(0x5678));
    Put(aSetup, At(12, 24), &CodeFileOf);
    alignas(8) unsigned char aCustom[At(24, 48)];
    // A nonzero fill lets the check after CustomInit tell a slot left alone from one that was
    // written with zero.
    std::memset(aCustom, 0xA5, sizeof aCustom);

    auto pInit = reinterpret_cast<PFN_CustomInit>(aHost.Symbol("CustomInit"));
    ASSERT_EQ(pInit(reinterpret_cast<const MigSetupFnc*>(aSetup),
                    reinterpret_cast<MigCustomFnc*>(aCustom)),
              1);
    // The host's first slot untouched, then the five entry points in order.
    for (size_t i = 0; i < sizeof(void*); ++i) EXPECT_EQ(aCustom[i], 0xA5) << i;
    const std::pair<size_t, const char*> aSlots[] = {
        {At(4, 8), "CustomMain"}, {At(8, 16), "Kill"},         {At(12, 24), "SupportVersion"},
        {At(16, 32), "Execute"},  {At(20, 40), "ExecuteCalc"},
    };
    for (const auto& [nOffset, pName] : aSlots)
        EXPECT_EQ(Get<void*>(aCustom, nOffset), aHost.Symbol(pName)) << pName << " at " << nOffset;

    // The kept copy, read from the exported object at the same offsets.
    const void* pKept = aHost.Symbol("aMigSetupFnc");
    ASSERT_NE(pKept, nullptr);
    EXPECT_EQ(Get<uint16_t>(pKept, 0), 1);
    EXPECT_EQ(Get<void*>(pKept, At(4, 8)), reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(Get<void*>(pKept, At(8, 16)), reinterpret_cast<void*>(0x5678));
    EXPECT_EQ(Get<decltype(&CodeFileOf)>(pKept, At(12, 24)), &CodeFileOf);
}

// A host's environment record: bytes, with the two installation Strings
// constructed in place at the host's offsets and every other byte set.
class RawEnvironment {
public:
    RawEnvironment(const std::string& rSource, const std::string& rTarget) {
        // The fill has to come first, because it would overwrite Strings already constructed.
        // Filling with 0x5A rather than zero keeps the bytes around them from passing for null
        // pointers or empty fields.
        std::memset(aBytes, 0x5A, sizeof aBytes);
        pSource = new (aBytes + At(24, 48)) String(rSource);
        pTarget = new (aBytes + At(52, 104)) String(rTarget);
    }
    ~RawEnvironment() {
        // Strings made by placement new in a byte array are not destroyed with the array, so it
        // has to be done by hand.
        pSource->~String();
        pTarget->~String();
    }
    // A copy would hold pointers into the first object's bytes, and both would destroy the same
    // Strings.
    RawEnvironment(const RawEnvironment&) = delete;
    RawEnvironment& operator=(const RawEnvironment&) = delete;
    SiEnvironment* Record() { return reinterpret_cast<SiEnvironment*>(aBytes); }

private:
    static_assert(sizeof(String) == sizeof(void*));
    // The second String ends at 52 + 4 = 56, or at 104 + 8 = 112. Another 16 filled bytes follow,
    // giving 72 or 128 in all. The assertion above keeps this sum true.
    alignas(8) unsigned char aBytes[At(56, 112) + 16];
    String* pSource;
    String* pTarget;
};

TEST(BuiltLayout, TheTasksReadTheInstallationsAtTheHostsOffsets) {
    tamtest::InstallationPair aTmp;
    const std::string aSource = aTmp.Old(), aTarget = aTmp.New();
    tamtest::WriteFile(aSource + "/work/letter.txt", "dear host\n");
    tamtest::WriteFile(aSource + "/tamlynerc", "[User]\nUser-Id=jdoe\n");
    tamtest::WriteFile(aTarget + "/user/tamlynerc", "[User]\n");
    aCodeFile = aTmp / "setup.ini";
    tamtest::WriteFile(aCodeFile, "[CopyFileTask]\nwork/=user/work/\n");

    PluginHost aHost;
    alignas(8) unsigned char aSetup[At(16, 32)] = {};
    Put(aSetup, At(12, 24), &CodeFileOf);
    MigCustomFnc aCustom{};
    auto pInit = reinterpret_cast<PFN_CustomInit>(aHost.Symbol("CustomInit"));
    ASSERT_EQ(pInit(reinterpret_cast<const MigSetupFnc*>(aSetup), &aCustom), 1);
    RawEnvironment aEnv(aSource, aTarget);
    SiCustomEnvironment aCustomEnv;
    aCustomEnv.SetEnvPtr(aEnv.Record());
    ASSERT_EQ(reinterpret_cast<PFN_CustomMain>(aHost.Symbol("CustomMain"))(&aCustomEnv, nullptr),
              1);
    EXPECT_EQ(aHost.Calc(), 10u);
    aHost.Execute();

    EXPECT_EQ(tamtest::ReadFile(aTarget + "/user/work/letter.txt"), "dear host\n");
    EXPECT_NE(tamtest::ReadFile(aTarget + "/user/tamlynerc").find("User-Id=jdoe"),
              std::string::npos);
    EXPECT_FALSE(tamtest::FileExists(aSource + "/user"));
}

}  // namespace

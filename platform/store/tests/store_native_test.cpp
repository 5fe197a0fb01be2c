// SPDX-License-Identifier: Apache-2.0
// Files of the library's own shape, opened read-only, are read by the
// library itself rather than by SQLite: they read as SQLite reads them, and
// a file that SQLite would refuse is never read past its checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/store/store.h"
#include "platform/store/tests/store_test_support.h"
#include "tests/support/storage_image.h"

namespace {

using storetest::Bytes;
using storetest::bytesOf;

// What opening a file and then a stream of it gives: the first error, or
// the stream's bytes.
struct Outcome {
    storeError error = store_E_None;
    Bytes data;
    bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* out) {
    *out << "error " << o.error << ", " << o.data.size() << " bytes";
}

// Through the read-only open (the library's own reader where it takes the
// file), or through a writable open, which SQLite reads and checks itself;
// the stream is opened read-only in both.
Outcome readThrough(const std::string& path, bool writable, const std::string& directory,
                    const std::string& name) {
    Outcome out;
    storeFileHandle file = nullptr;
    out.error = store_openFile(path.c_str(), writable ? store_AccessCreate : store_AccessReadOnly,
                               1024, &file);
    if (out.error) return out;
    storeStreamHandle stream = nullptr;
    out.error =
        store_openStream(file, directory.c_str(), name.c_str(), store_AccessReadOnly, &stream);
    if (!out.error) {
        out.error = storetest::readWhole(stream, out.data);
        store_releaseHandle(stream);
    }
    store_releaseHandle(file);
    return out;
}

Bytes patterned(std::size_t size, unsigned seed) {
    Bytes b(size);
    std::uint32_t x = seed * 2654435761u + 1;
    for (unsigned char& c : b) {
        x = x * 1103515245u + 12345u;
        c = static_cast<unsigned char>(x >> 16);
    }
    return b;
}

// Files as the library writes them, small and large, few streams and many,
// read through both roads alike: every stream, and streams that are not
// there.
TEST(NativeReader, ReadsTheLibrarysFilesAsSQLiteDoes) {
    storetest::TempDir dir;
    struct Case {
        const char* name;
        std::vector<storetest::StreamSpec> streams;
    };
    std::vector<storetest::StreamSpec> many;
    for (int i = 0; i < 600; ++i)
        many.push_back({i % 3 ? "/" : "/sub", "stream-" + std::to_string(i),
                        patterned(std::size_t(i * 37 % 3000), unsigned(i))});
    const Case cases[] = {
        {"one small stream", {{"/", "own.props", bytesOf("\x28\x00.cache:imap://a@b/INBOX")}}},
        {"an empty stream", {{"/", "empty", Bytes()}}},
        {"no stream", {}},
        {"a stream on overflow pages", {{"/", ".Views", patterned(300000, 1)}}},
        {"names of any byte but NUL",
         {{"d\x01ir", "n\xff\xfeme", bytesOf("odd names")}, {"", "x", bytesOf("no directory")}}},
        {"six hundred streams", many},
    };
    for (const Case& c : cases) {
        const std::string path = dir / (std::string(c.name) + ".scs");
        ASSERT_EQ(storetest::makeStorage(path, c.streams), store_E_None) << c.name;
        std::vector<std::pair<std::string, std::string>> names = {{"/", "missing"},
                                                                  {"/missing", "own.props"}};
        for (const auto& s : c.streams) names.emplace_back(s.directory, s.name);
        for (const auto& [directory, name] : names) {
            const Outcome read = readThrough(path, false, directory, name);
            EXPECT_EQ(read, readThrough(path, true, directory, name)) << c.name << " " << name;
        }
        for (const auto& s : c.streams)
            EXPECT_EQ(readThrough(path, false, s.directory, s.name).data, s.data) << c.name;
    }
}

// A byte changed in a file's structure changes nothing of what is read
// unless SQLite reads the same: what the library's reader takes, SQLite
// takes too, with the same bytes, and what SQLite refuses is refused. The
// bytes changed are those of every page's head (the file's header, page
// headers, cell pointers, an overflow page's link) and of every cell.
TEST(NativeReader, ADamagedFileReadsAsSQLiteReadsIt) {
    storetest::TempDir dir;
    const std::string good = dir / "good.scs";
    ASSERT_EQ(storetest::makeStorage(good, {{"/", "own.props", patterned(300, 3)},
                                            {"/", "large", patterned(5000, 4)},
                                            {"/", "other", bytesOf("other")}}),
              store_E_None);
    const Bytes original = storetest::readFile(good);
    constexpr std::size_t kPage = 4096;
    ASSERT_EQ(original.size(), 4 * kPage);  // three pages of trees, one overflow page
    const std::string path = dir / "damaged.scs";
    // Both streams through one open of each kind.
    auto fRead = [&](bool bWritable) {
        std::vector<Outcome> a;
        for (const char* name : {"own.props", "large"})
            a.push_back(readThrough(path, bWritable, "/", name));
        return a;
    };
    int refused = 0, read = 0;
    for (std::size_t at = 0; at < original.size(); ++at) {
        const std::size_t inPage = at % kPage;
        const bool overflowPage = at / kPage == 3;
        if (overflowPage ? inPage >= 8 : (inPage >= 128 && inPage < kPage - 1500)) continue;
        Bytes damaged = original;
        damaged[at] ^= at % 2 ? 0xff : 0x01;
        storetest::writeFile(path, damaged);
        const std::vector<Outcome> ours = fRead(false);
        storetest::writeFile(path, damaged);
        const std::vector<Outcome> sqlite = fRead(true);
        for (std::size_t i = 0; i < ours.size(); ++i) {
            if (ours[i].error == store_E_None) {
                ++read;
                EXPECT_EQ(sqlite[i], ours[i]) << "byte " << at << " stream " << i;
            } else {
                ++refused;
            }
            if (sqlite[i].error == store_E_Corrupt) {
                EXPECT_NE(ours[i].error, store_E_None) << "byte " << at << " stream " << i;
            }
        }
    }
    // Both kinds occur: the test looked at what it means to.
    EXPECT_GT(read, 1000);
    EXPECT_GT(refused, 100);
}

// Files laid out in ways the file format allows but SQLite reads otherwise
// than their bytes seem to say, or not at all: the library's read-only open
// gives what SQLite gives, the same as a writable open, which SQLite reads
// itself.
TEST(NativeReader, LayoutsThatSQLiteReadsOtherwiseAreReadAsSQLiteReadsThem) {
    storetest::TempDir dir;
    storeimage::Content content;
    // ".Views" of 123 bytes in directory "/": a record of 135 bytes (a
    // header of 5, then 1 + 6 + 123), whose low byte, 0x87, has its high
    // bit set. SQLite reads a size of 7 from its varint of nine bytes.
    content.rows = {{1, "/", ".Views", patterned(123, 1)}, {2, "/", "own.props", patterned(40, 2)}};
    struct Case {
        const char* name;
        storeimage::Oddity oddity;
        storeError sqlite;  // what SQLite gives for own.props
    };
    const Case cases[] = {
        {"index row first", storeimage::Oddity::kIndexRowFirst, store_E_Corrupt},
        {"nine-byte payload sizes", storeimage::Oddity::kNineBytePayloadSizes, store_E_Corrupt},
        {"padded index varints", storeimage::Oddity::kPaddedIndexVarints, store_E_NotExists},
    };
    for (const Case& c : cases) {
        const std::string path = dir / (std::string(c.name) + ".scs");
        const storeimage::Bytes image = storeimage::build(content, c.oddity);
        for (const char* name : {".Views", "own.props"}) {
            storetest::writeFile(path, image);
            const Outcome sqlite = readThrough(path, true, "/", name);
            storetest::writeFile(path, image);
            EXPECT_EQ(readThrough(path, false, "/", name), sqlite) << c.name << " " << name;
            if (std::string(name) == "own.props") {
                EXPECT_EQ(sqlite.error, c.sqlite) << c.name;
            }
        }
    }
    // Laid out as SQLite does, the same content reads whole.
    const std::string path = dir / "plain.scs";
    storetest::writeFile(path, storeimage::build(content));
    EXPECT_EQ(readThrough(path, false, "/", ".Views").data, content.rows[0].data);
    EXPECT_EQ(readThrough(path, true, "/", "own.props").data, content.rows[1].data);
}

}  // namespace

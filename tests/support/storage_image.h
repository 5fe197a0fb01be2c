// SPDX-License-Identifier: Apache-2.0
// A storage file put together byte by byte: an SQLite 3 file of the shape the
// storage library writes (docs/storage-format.md), laid out the way SQLite
// lays it out or in one of the many other ways the file format allows:
// varints and integers wider than they need to be, cells anywhere in a
// page's content area with fragments and freeblocks between them, pages in
// any order, trees of several levels, free pages, other page sizes. Some of
// these SQLite reads as any other file; some it reads otherwise or refuses
// (a padded varint, the index's schema row before the table's). The storage
// library's tests and fuzz targets make them to see that its own reader
// either leaves such a file to SQLite or reads it exactly as SQLite does.
#ifndef TAM_TESTS_SUPPORT_STORAGE_IMAGE_H
#define TAM_TESTS_SUPPORT_STORAGE_IMAGE_H

#include <cstdint>
#include <string>
#include <vector>

namespace storeimage {

using Bytes = std::vector<unsigned char>;

// One row of the streams table.
struct Row {
    std::int64_t rowid = 0;
    std::string directory;
    std::string name;
    Bytes data;
    bool dataAsText = false;  // kept as a TEXT value instead of a BLOB
};

struct Content {
    std::uint32_t pageSize = 4096;  // a power of two from 512 to 65536
    std::uint8_t reserved = 0;      // bytes left unused at the end of every page
    std::vector<Row> rows;          // in any order; their rowids must differ
    // The rowids of the two rows of the schema: the table's and its
    // primary key's index. SQLite writes the table first.
    std::int64_t tableRowid = 1;
    std::int64_t indexRowid = 2;
};

// The b-tree a choice is made for.
enum class Tree { kSchema, kTable, kIndex };

// Every choice of the writer. For each the answer 0 is what SQLite does.
enum class Choice {
    kPayloadSizeWidth,  // bytes a cell's payload size varint takes beyond the fewest
    kRowidWidth,        // the same for a table cell's rowid (leaf or interior)
    kHeaderSizeWidth,   // the same for a record's header size
    kSerialTypeWidth,   // the same for a serial type in a record's header
    kIntegerWidth,      // an integer value stored wider: 0 the narrowest type, 1 the next...
    kCellsOnPage,       // how many cells fewer than fit a page takes
    kSeparator,         // how far a table interior key lies above the largest rowid left of it
    kPlacement,         // which of the page's cells not yet placed comes next, from the end
    kGap,               // bytes left free above the next cell placed
    kFreeblock,         // 1: such a gap is a freeblock, 0: fragments
    kPageOrder,         // which page not yet numbered gets the next number
    kFreePages,         // how many free pages the file has
    kTrunkLeaves,       // how many free pages fewer than fit a trunk page lists
    kSchemaSplit,       // 1: the schema on two leaves below an interior page 1
    kFiller,            // the byte in every unused place
};

class Choices {
public:
    virtual ~Choices() = default;
    // A number below n (n is at least 1).
    virtual std::uint32_t pick(Choice what, Tree tree, std::uint32_t n) {
        (void)what, (void)tree, (void)n;
        return 0;
    }
};

// The whole file.
Bytes build(const Content& content, Choices& choices);
// The whole file, laid out as SQLite does.
Bytes build(const Content& content);

// Layouts the file format allows that SQLite reads otherwise than their
// bytes seem to say, or not at all.
enum class Oddity {
    // The index's schema row before the table's: SQLite meets an index of a
    // table it does not know yet, and calls the schema malformed.
    kIndexRowFirst,
    // Every payload size of the table in a varint of nine bytes. SQLite
    // takes 7 bits of the ninth byte there, not 8: a size whose low byte is
    // 0x80 or more reads as another.
    kNineBytePayloadSizes,
    // The header size and the serial types of every index record one byte
    // longer than they need: SQLite's look-up through the index then misses
    // the row.
    kPaddedIndexVarints,
};
Bytes build(const Content& content, Oddity oddity);

// A varint of value v in exactly width bytes (at least the fewest it needs,
// at most 9), as SQLite decodes varints: 7 bits in each byte but a ninth,
// which gives all 8.
Bytes varint(std::uint64_t v, unsigned width);
// The fewest bytes varint v takes.
unsigned varintWidth(std::uint64_t v);

}  // namespace storeimage

#endif

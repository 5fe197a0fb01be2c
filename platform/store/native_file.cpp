// SPDX-License-Identifier: Apache-2.0
#include "platform/store/native_file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <tuple>
#include <utility>

#include "platform/store/file_ops.h"

namespace tam::store {

namespace {

// The table as the library creates it, as SQLite keeps its text.
constexpr std::string_view kStreamsSql =
    "CREATE TABLE streams (directory TEXT NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL, "
    "PRIMARY KEY (directory, name))";
constexpr std::string_view kStreamsIndex = "sqlite_autoindex_streams_1";

// The pages from a root to a leaf that SQLite's b-tree cursor holds at most
// (BTCURSOR_MAX_DEPTH); a deeper tree is damaged to it.
constexpr int kMaxDepth = 20;
// No payload of SQLite's is this long.
constexpr std::uint64_t kMaxPayload = 0x7fffff00;

std::uint32_t be16(const unsigned char* p) {
    return std::uint32_t{p[0]} << 8 | p[1];
}
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The fewest bytes a varint of v takes.
unsigned varintWidth(std::uint64_t v) {
    if (v >> 56) return 9;
    unsigned n = 1;
    while (v >>= 7) ++n;
    return n;
}

// A varint at p that ends before end, in its shortest form; p moves past
// it. SQLite writes no other form, and reads some others otherwise than
// their bytes say: a payload size takes only 7 bits of a ninth byte, and
// an index look-up takes a record's header size and first serial type to
// be one byte each when they could be.
bool varint(const unsigned char*& p, const unsigned char* end, std::uint64_t& v) {
    const unsigned char* const start = p;
    v = 0;
    bool whole = false;
    for (int i = 0; i < 8 && !whole; ++i) {
        if (p >= end) return false;
        const unsigned char c = *p++;
        v = (v << 7) | (c & 0x7f);
        whole = (c & 0x80) == 0;
    }
    if (!whole) {
        if (p >= end) return false;
        v = (v << 8) | *p++;
    }
    return unsigned(p - start) == varintWidth(v);
}

// The size of a value of serial type t in a record; false for a type that
// no record may hold.
bool serialSize(std::uint64_t t, std::uint64_t& size) {
    static constexpr unsigned char kFixed[10] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (t < 10) {
        size = kFixed[t];
        return true;
    }
    if (t < 12) return false;
    size = (t - 12) / 2;
    return true;
}

bool isText(std::uint64_t t) {
    return t >= 13 && (t & 1) == 1;
}
bool isBlobOrText(std::uint64_t t) {
    return t >= 12;
}
bool isInteger(std::uint64_t t) {
    return (t >= 1 && t <= 6) || t == 8 || t == 9;
}

// One value of a record: its serial type and its bytes.
struct Value {
    std::uint64_t type = 0;
    std::string_view bytes;
};

// The values of the record in payload, when it is well formed: its header
// ends where it says, and its values fill the rest exactly.
bool decodeRecord(const std::vector<unsigned char>& payload, std::vector<Value>& out) {
    out.clear();
    const unsigned char* p = payload.data();
    const unsigned char* end = p + payload.size();
    std::uint64_t headerSize = 0;
    if (!varint(p, end, headerSize) || headerSize > payload.size() ||
        headerSize < std::uint64_t(p - payload.data()))
        return false;
    const unsigned char* headerEnd = payload.data() + headerSize;
    const unsigned char* body = headerEnd;
    while (p < headerEnd) {
        Value v;
        std::uint64_t size = 0;
        if (!varint(p, headerEnd, v.type) || !serialSize(v.type, size)) return false;
        if (size > std::uint64_t(end - body)) return false;
        v.bytes = std::string_view(reinterpret_cast<const char*>(body), size);
        body += size;
        out.push_back(v);
    }
    return p == headerEnd && body == end;
}

std::int64_t integerOf(const Value& v) {
    if (v.type == 8) return 0;
    if (v.type == 9) return 1;
    std::int64_t n = static_cast<signed char>(v.bytes.empty() ? 0 : v.bytes[0]);
    for (std::size_t i = 1; i < v.bytes.size(); ++i)
        n = n * 256 + static_cast<unsigned char>(v.bytes[i]);
    return n;
}

enum class Tree { kTable, kIndex };

// What a walk of a b-tree hands on: each entry's payload, where it is.
struct Cell {
    std::uint32_t page;
    std::uint32_t offset;  // of the payload within the page
    std::uint32_t payload;
    std::uint32_t local;
    std::uint32_t overflow;  // the first overflow page, 0 for none
    std::int64_t rowid;      // table leaves
};

class Checker {
public:
    Checker(const unsigned char* data, std::size_t pageSize, std::uint32_t pages)
        : data_(data), pageSize_(pageSize), pages_(pages), used_(std::size_t(pages) + 1, false) {}

    const unsigned char* page(std::uint32_t n) const { return data_ + (n - 1) * pageSize_; }
    std::size_t usable() const { return pageSize_; }

    // Takes a page for one use; false for one out of range or used already.
    bool claim(std::uint32_t n) {
        if (n < 1 || n > pages_ || used_[n]) return false;
        used_[n] = true;
        return true;
    }
    bool allClaimed() const {
        return std::all_of(used_.begin() + 1, used_.end(), [](bool b) { return b; });
    }

    // The payload bytes that stay on the page and those that spill, as
    // SQLite divides them.
    std::uint32_t localSize(std::uint64_t payload, Tree kind, bool leaf) const {
        const std::uint64_t u = usable();
        const std::uint64_t maxLocal =
            kind == Tree::kTable && leaf ? u - 35 : ((u - 12) * 64 / 255) - 23;
        const std::uint64_t minLocal = ((u - 12) * 32 / 255) - 23;
        if (payload <= maxLocal) return std::uint32_t(payload);
        const std::uint64_t k = minLocal + (payload - minLocal) % (u - 4);
        return std::uint32_t(k <= maxLocal ? k : minLocal);
    }

    // Claims the overflow pages of a cell, which must hold exactly what
    // does not fit on its page.
    bool claimOverflow(const Cell& c) {
        std::uint64_t left = c.payload - c.local;
        std::uint32_t next = c.overflow;
        while (left > 0) {
            if (!claim(next)) return false;
            const unsigned char* p = page(next);
            next = be32(p);
            left -= std::min<std::uint64_t>(left, usable() - 4);
        }
        return next == 0;
    }

    // The whole payload of a cell.
    bool payloadOf(const Cell& c, std::vector<unsigned char>& out) const {
        out.resize(c.payload);
        std::memcpy(out.data(), page(c.page) + c.offset, c.local);
        std::size_t done = c.local;
        std::uint32_t next = c.overflow;
        while (done < c.payload) {
            if (next < 1 || next > pages_) return false;
            const unsigned char* p = page(next);
            const std::size_t n = std::min<std::size_t>(c.payload - done, usable() - 4);
            std::memcpy(out.data() + done, p + 4, n);
            done += n;
            next = be32(p);
        }
        return true;
    }

    // Checks the b-tree below page n, every page of it, and hands on each
    // entry in key order: the rows of a table (its leaf cells, in rowid
    // order, which is checked), every cell of an index.
    template <typename Visit>
    bool walk(std::uint32_t n, Tree kind, int depth, int& leafDepth, Visit& visit) {
        if (depth >= kMaxDepth || !claim(n)) return false;
        const unsigned char* p = page(n);
        const std::size_t hdr = n == 1 ? 100 : 0;
        const unsigned char type = p[hdr];
        const bool leaf = type == 10 || type == 13;
        if (kind == Tree::kTable ? (type != 5 && type != 13) : (type != 2 && type != 10))
            return false;
        const std::size_t headerSize = leaf ? 8 : 12;
        const std::uint32_t firstFree = be16(p + hdr + 1);
        const std::uint32_t cells = be16(p + hdr + 3);
        std::uint32_t top = be16(p + hdr + 5);
        if (top == 0) top = 65536;
        const std::uint32_t fragmented = p[hdr + 7];
        const std::size_t pointers = hdr + headerSize;
        const std::size_t u = usable();
        if (pointers + 2 * std::size_t(cells) > top || top > u) return false;
        if (leaf) {
            if (leafDepth < 0) leafDepth = depth;
            if (leafDepth != depth) return false;
        }
        // Only a tree's root may stand empty.
        if (cells == 0 && (depth > 0 || !leaf)) return false;

        // Every byte of the content area belongs to one cell, one freeblock
        // or the fragments the header counts.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
        spans.reserve(cells + 4);
        std::vector<Cell> entries;  // cells with a payload
        entries.reserve(cells);
        std::vector<std::uint32_t> children;  // interior pages: child i left of cell i
        std::vector<std::int64_t> keys;       // table interior pages: the key of cell i
        for (std::uint32_t i = 0; i < cells; ++i) {
            const std::uint32_t at = be16(p + pointers + 2 * i);
            if (at < top || at >= u) return false;
            const unsigned char* c = p + at;
            const unsigned char* end = p + u;
            Cell cell{n, 0, 0, 0, 0, 0};
            if (!leaf) {
                if (end - c < 4) return false;
                children.push_back(be32(c));
                c += 4;
            }
            const bool hasPayload = kind == Tree::kIndex || leaf;
            std::uint64_t payload = 0;
            if (hasPayload && (!varint(c, end, payload) || payload > kMaxPayload)) return false;
            if (kind == Tree::kTable) {
                std::uint64_t key = 0;
                if (!varint(c, end, key)) return false;
                cell.rowid = static_cast<std::int64_t>(key);
                if (!leaf) keys.push_back(cell.rowid);
            }
            if (hasPayload) {
                cell.payload = std::uint32_t(payload);
                cell.local = localSize(payload, kind, leaf);
                cell.offset = std::uint32_t(c - p);
                const bool spills = cell.local < payload;
                if (std::uint64_t(end - c) < std::uint64_t(cell.local) + (spills ? 4 : 0))
                    return false;
                c += cell.local;
                if (spills) {
                    cell.overflow = be32(c);
                    c += 4;
                }
                entries.push_back(cell);
            }
            const std::uint32_t size = std::max<std::uint32_t>(4, std::uint32_t(c - (p + at)));
            if (at + size > u) return false;
            spans.emplace_back(at, size);
        }
        std::uint32_t free = firstFree;
        for (std::uint32_t guard = 0; free != 0; ++guard) {
            if (free < top || free + 4 > u || guard > u / 4) return false;
            const std::uint32_t next = be16(p + free);
            const std::uint32_t size = be16(p + free + 2);
            if (size < 4 || free + size > u) return false;
            if (next != 0 && next <= free + size + 3) return false;
            spans.emplace_back(free, size);
            free = next;
        }
        std::sort(spans.begin(), spans.end());
        std::uint32_t at = top, gaps = 0;
        for (const auto& [start, size] : spans) {
            if (start < at) return false;  // two uses of one byte
            gaps += start - at;
            at = start + size;
        }
        gaps += std::uint32_t(u) - at;
        if (gaps != fragmented) return false;

        if (leaf) {
            for (const Cell& c : entries)
                if (!takeEntry(c, kind) || !visit(c)) return false;
            return true;
        }
        children.push_back(be32(p + hdr + 8));
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (!walk(children[i], kind, depth + 1, leafDepth, visit)) return false;
            if (i == cells) break;
            if (kind == Tree::kTable) {
                // The rows left of a key lie at or below it, those after it
                // above.
                if (anyRow_ && lastRowid_ > keys[i]) return false;
                lastRowid_ = keys[i];
                anyRow_ = true;
            } else if (!takeEntry(entries[i], kind) || !visit(entries[i])) {
                return false;
            }
        }
        return true;
    }

    // Starts the key order of a new tree.
    void newTree() { anyRow_ = false; }

private:
    // Claims an entry's overflow pages; a table's rows come in rising rowid.
    bool takeEntry(const Cell& c, Tree kind) {
        if (kind == Tree::kTable) {
            if (anyRow_ && c.rowid <= lastRowid_) return false;
            lastRowid_ = c.rowid;
            anyRow_ = true;
        }
        return claimOverflow(c);
    }

    const unsigned char* data_;
    std::size_t pageSize_;
    std::uint32_t pages_;
    std::vector<bool> used_;
    bool anyRow_ = false;
    std::int64_t lastRowid_ = 0;
};

}  // namespace

std::unique_ptr<NativeFile> NativeFile::check(const unsigned char* data, std::size_t size) {
    // The checks take memory of their own, a little for each page and row.
    // When it runs out, the file is SQLite's to open: it is no reason to
    // refuse the file, and SQLite may well manage in the room there is.
    try {
        return checkAll(data, size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<NativeFile> NativeFile::checkAll(const unsigned char* data, std::size_t size) {
    // The header of a file the library writes: rollback journal, no space
    // reserved on pages, SQLite's payload fractions, schema format 4, UTF-8,
    // no auto-vacuum, the library's application id, and a page count that
    // is valid and whole. Files of other settings are SQLite's to read.
    static constexpr unsigned char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                                                 'o', 'r', 'm', 'a', 't', ' ', '3', 0};
    if (size < 512 || std::memcmp(data, kMagic, sizeof kMagic) != 0) return nullptr;
    std::size_t pageSize = be16(data + 16);
    if (pageSize == 1) pageSize = 65536;
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return nullptr;
    if (data[18] != 1 || data[19] != 1 || data[20] != 0 || data[21] != 64 || data[22] != 32 ||
        data[23] != 32)
        return nullptr;
    // Below the byte SQLite locks: a larger file has a page no tree owns.
    if (size % pageSize != 0 || size > 0x40000000u) return nullptr;
    const auto pages = std::uint32_t(size / pageSize);
    if (be32(data + 92) != be32(data + 24) || be32(data + 28) != pages) return nullptr;
    if (be32(data + 44) != 4 || be32(data + 52) != 0 || be32(data + 56) != 1 ||
        be32(data + 64) != 0 || be32(data + 68) != kApplicationId)
        return nullptr;

    Checker checker(data, pageSize, pages);
    std::vector<unsigned char> payload;
    std::vector<Value> values;
    auto text = [](const Value& v, std::string_view want) {
        return isText(v.type) && v.bytes == want;
    };

    // The schema: the streams table and its primary key's index, nothing else.
    std::uint32_t tableRoot = 0, indexRoot = 0;
    std::uint32_t schemaRows = 0;
    bool schemaOk = true;
    auto schemaRow = [&](const Cell& c) {
        ++schemaRows;
        if (!checker.payloadOf(c, payload) || !decodeRecord(payload, values) || values.size() != 5)
            return schemaOk = false;
        if (!isInteger(values[3].type) || integerOf(values[3]) < 2 || integerOf(values[3]) > pages)
            return schemaOk = false;
        const auto root = std::uint32_t(integerOf(values[3]));
        if (text(values[0], "table") && text(values[1], "streams") && text(values[2], "streams") &&
            text(values[4], kStreamsSql) && tableRoot == 0) {
            tableRoot = root;
        } else if (text(values[0], "index") && text(values[1], kStreamsIndex) &&
                   text(values[2], "streams") && values[4].type == 0 && indexRoot == 0 &&
                   tableRoot != 0) {
            // SQLite reads the schema in rowid order and makes the index
            // when it reads the table: an index row before it names an
            // index SQLite does not know, and the schema is malformed.
            indexRoot = root;
        } else {
            schemaOk = false;
        }
        return schemaOk;
    };
    int depth = -1;
    checker.newTree();
    if (!checker.walk(1, Tree::kTable, 0, depth, schemaRow) || !schemaOk || schemaRows != 2 ||
        tableRoot == 0 || indexRoot == 0)
        return nullptr;

    // The rows: a directory and a name of text, data of a blob (or text), none
    // missing, as the table's NOT NULL demands.
    std::unique_ptr<NativeFile> file(new NativeFile);
    file->data_ = data;
    file->pageSize_ = pageSize;
    bool rowsOk = true;
    auto row = [&](const Cell& c) {
        if (!checker.payloadOf(c, payload) || !decodeRecord(payload, values) ||
            values.size() != 3 || !isText(values[0].type) || !isText(values[1].type) ||
            !isBlobOrText(values[2].type))
            return rowsOk = false;
        file->rows_.push_back(Row{std::string(values[0].bytes), std::string(values[1].bytes),
                                  c.rowid, c.page, c.offset, c.payload, c.local, c.overflow});
        return true;
    };
    depth = -1;
    checker.newTree();
    if (!checker.walk(tableRoot, Tree::kTable, 0, depth, row) || !rowsOk) return nullptr;

    // SQLite finds a stream through the primary key's index: the index must
    // hold exactly the rows, in the order of their directory, name and
    // number, for the rows in that order to find what SQLite finds.
    std::vector<Row>& rows = file->rows_;
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
        return std::tie(a.directory, a.name, a.rowid) < std::tie(b.directory, b.name, b.rowid);
    });
    std::size_t entries = 0;
    bool indexOk = true;
    auto entry = [&](const Cell& c) {
        if (!checker.payloadOf(c, payload) || !decodeRecord(payload, values) ||
            values.size() != 3 || !isText(values[0].type) || !isText(values[1].type) ||
            !isInteger(values[2].type) || entries >= rows.size())
            return indexOk = false;
        const Row& r = rows[entries++];
        if (values[0].bytes != r.directory || values[1].bytes != r.name ||
            integerOf(values[2]) != r.rowid)
            return indexOk = false;
        return true;
    };
    depth = -1;
    if (!checker.walk(indexRoot, Tree::kIndex, 0, depth, entry) || !indexOk ||
        entries != rows.size())
        return nullptr;

    // The free pages, and then no page left over.
    std::uint32_t trunk = be32(data + 32);
    std::uint64_t freePages = 0;
    for (std::uint32_t guard = 0; trunk != 0; ++guard) {
        if (guard > pages || !checker.claim(trunk)) return nullptr;
        const unsigned char* p = checker.page(trunk);
        const std::uint32_t leaves = be32(p + 4);
        if (leaves > pageSize / 4 - 2) return nullptr;
        for (std::uint32_t i = 0; i < leaves; ++i)
            if (!checker.claim(be32(p + 8 + 4 * i))) return nullptr;
        freePages += 1 + leaves;
        trunk = be32(p);
    }
    if (freePages != be32(data + 36) || !checker.allClaimed()) return nullptr;
    return file;
}

bool NativeFile::payloadOf(const Row& row, std::vector<unsigned char>& out) const {
    out.resize(row.payload);
    const auto page = [&](std::uint32_t n) { return data_ + (n - 1) * pageSize_; };
    std::memcpy(out.data(), page(row.page) + row.offset, row.local);
    std::size_t done = row.local;
    std::uint32_t next = row.overflow;
    while (done < row.payload) {
        const unsigned char* p = page(next);
        const std::size_t n = std::min<std::size_t>(row.payload - done, pageSize_ - 4);
        std::memcpy(out.data() + done, p + 4, n);
        done += n;
        next = be32(p);
    }
    return true;
}

bool NativeFile::load(std::string_view directory, std::string_view name,
                      std::vector<unsigned char>& out, bool& found) const {
    found = false;
    out.clear();
    try {
        // The first row of the key, as the index gives it.
        const auto it = std::lower_bound(
            rows_.begin(), rows_.end(), std::make_pair(directory, name),
            [](const Row& r, const std::pair<std::string_view, std::string_view>& key) {
                return std::make_pair(std::string_view(r.directory), std::string_view(r.name)) <
                       key;
            });
        if (it == rows_.end() || it->directory != directory || it->name != name) return true;
        std::vector<unsigned char> payload;
        std::vector<Value> values;
        payloadOf(*it, payload);
        decodeRecord(payload, values);
        const std::string_view data = values[2].bytes;
        out.assign(data.begin(), data.end());
        found = true;
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace tam::store

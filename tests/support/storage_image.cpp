// SPDX-License-Identifier: Apache-2.0
#include "tests/support/storage_image.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <tuple>

namespace storeimage {

namespace {

// Writes a complete SQLite database file in memory: a table of streams, its automatic index, their
// schema rows and perhaps free pages. Writer::build() turns rows into records, cells and tree
// nodes, gives each page a slot, numbers the slots and only then writes the pages, because they
// point at each other by number. Where the format leaves freedom, as in varint widths, cells on a
// page or page order, a Choices object is asked through pick(), and 0 takes the first option. The
// schema's questions come in a fixed order, which lets Replay answer them a second time.
constexpr std::uint32_t kApplicationId = 0x53544F52u;
constexpr std::uint32_t kSqliteVersion = 3040001;
constexpr std::string_view kStreamsSql =
    "CREATE TABLE streams (directory TEXT NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL, "
    "PRIMARY KEY (directory, name))";
constexpr std::string_view kIndexName = "sqlite_autoindex_streams_1";

void put16(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char* p, std::uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v & 0xffff);
}
void append(Bytes& out, const Bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// One value of a record.
struct Value {
    enum Kind { kNull, kInteger, kText, kBlob } kind = kNull;
    std::int64_t integer = 0;
    // Not owned: it views the caller's strings or blob, which must live until record() has copied
    // the bytes.
    std::string_view bytes;
};

Value integer(std::int64_t v) {
    return Value{Value::kInteger, v, {}};
}
Value text(std::string_view s) {
    return Value{Value::kText, 0, s};
}
Value blob(const Bytes& b, bool asText) {
    return Value{asText ? Value::kText : Value::kBlob, 0,
                 std::string_view(reinterpret_cast<const char*>(b.data()), b.size())};
}

// A cell of a b-tree page; an interior page's cell points to the child left
// of it.
struct Cell {
    bool hasChild = false;
    std::size_t child = 0;  // the node of that child
    Bytes head;             // the payload size and rowid varints, as they apply
    Bytes payload;          // the record; none on a table's interior pages
    std::uint32_t local = 0;
    std::vector<std::size_t> overflow;  // the slots of its overflow pages
    std::int64_t key = 0;               // a table's rowid

    // The bytes the cell takes on its page, without its two-byte pointer: a two-byte head and 92
    // local bytes of a 600-byte payload make 2 + 92 + 4 = 98. The minimum of four matches the
    // padding in writeNode().
    std::size_t size() const {
        const std::size_t n =
            (hasChild ? 4 : 0) + head.size() + local + (local < payload.size() ? 4 : 0);
        return std::max<std::size_t>(n, 4);
    }
};

struct Node {
    bool leaf = true;
    std::vector<Cell> cells;
    std::vector<std::size_t> children;  // interior pages: one more than cells
    std::size_t slot = 0;
};

// A page of the file before it has its number.
struct Slot {
    enum Kind { kNode, kOverflow, kTrunk, kFreeLeaf } kind = kNode;
    Tree tree = Tree::kSchema;
    std::size_t node = 0;
    // Points into the nodes that build() holds, so their vectors must not change once the overflow
    // slots are made.
    const Cell* cell = nullptr;       // an overflow page's
    std::size_t chunk = 0;            // which of its overflow pages
    std::vector<std::size_t> leaves;  // a trunk's
    std::size_t nextTrunk = 0;        // 0: none (slot 0 is page 1, never a trunk)
};

// Remembers the answers of one pass and gives them again to a second, which
// makes the same choices where it can.
class Replay : public Choices {
public:
    explicit Replay(Choices& inner) : inner_(inner) {}
    // The second pass may ask with another n: the probe's root 0x7fffffff fits three integer
    // types, page 5 fits six. The same position then means a type no wider (position 1 is six
    // bytes in the probe, two for page 5), so schema rows that fitted page 1 still fit. A missing
    // answer counts as 0.
    std::uint32_t pick(Choice what, Tree tree, std::uint32_t n) override {
        if (replaying_) {
            const std::uint32_t v = at_ < log_.size() ? log_[at_++] : 0;
            return std::min(v, n - 1);
        }
        const std::uint32_t v = std::min(inner_.pick(what, tree, n), n - 1);
        log_.push_back(v);
        return v;
    }
    void replay() {
        replaying_ = true;
        at_ = 0;
    }

private:
    Choices& inner_;
    std::vector<std::uint32_t> log_;
    std::size_t at_ = 0;
    bool replaying_ = false;
};

class Writer {
public:
    // Both arguments are kept by reference and must outlive the Writer. A page size is a power of
    // two from 512 to 65536, and at least 480 of its bytes must be usable: 512 with 32 reserved
    // passes, with 33 it throws.
    Writer(const Content& content, Choices& choices)
        : content_(content),
          choices_(choices),
          pageSize_(content.pageSize),
          usable_(content.pageSize - content.reserved) {
        if (pageSize_ < 512 || pageSize_ > 65536 || (pageSize_ & (pageSize_ - 1)) != 0 ||
            usable_ < 480)
            throw std::invalid_argument("no page size of SQLite's");
    }

    Bytes build();

private:
    // An answer beyond the range is cut to the last option. n must be at least 1, since n - 1
    // would wrap round at 0.
    std::uint32_t pick(Choice what, Tree tree, std::uint32_t n) {
        return std::min(choices_.pick(what, tree, n), n - 1);
    }
    Bytes varintOf(std::uint64_t v, Choice width, Tree tree) {
        const unsigned fewest = varintWidth(v);
        return varint(v, fewest + pick(width, tree, 10 - fewest));
    }
    Bytes record(const std::vector<Value>& values, Tree tree);
    std::uint32_t localSize(std::size_t payload, Tree tree, bool leaf) const;
    Cell leafCell(Bytes payload, std::int64_t rowid, Tree tree);
    std::int64_t separator(std::int64_t maxLeft, std::int64_t minRight, Tree tree);
    std::size_t fitting(const std::vector<Cell>& cells, std::size_t from, bool leaf,
                        std::size_t header) const;
    void buildTree(Tree tree, std::vector<Cell> cells, std::vector<Node>& nodes, std::size_t& root);
    std::vector<Cell> schemaCells(std::int64_t tableRoot, std::int64_t indexRoot);
    void addNodeSlots(Tree tree, std::vector<Node>& nodes, std::size_t root);
    void writeNode(const Node& node, Tree tree, const std::vector<Node>& nodes);
    unsigned char* page(std::uint32_t n) { return image_.data() + std::size_t(n - 1) * pageSize_; }

    const Content& content_;
    Choices& choices_;
    const std::uint32_t pageSize_;
    const std::uint32_t usable_;
    unsigned char filler_ = 0;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> pageOf_;  // by slot
    Bytes image_;
};

// A record is its header, made of the header's size and one serial type for each value, then the
// values' bytes. The size is known last, so types and body are gathered apart and joined at the
// end.
Bytes Writer::record(const std::vector<Value>& values, Tree tree) {
    Bytes types, body;
    for (const Value& v : values) {
        std::uint64_t type = 0;
        std::size_t width = 0;
        switch (v.kind) {
            case Value::kNull:
                break;
            case Value::kInteger: {
                // The types whose integers hold v, the narrowest first.
                std::vector<std::pair<std::uint64_t, std::size_t>> fit;
                if (v.integer == 0) fit.emplace_back(8, 0);
                if (v.integer == 1) fit.emplace_back(9, 0);
                static constexpr std::pair<std::uint64_t, std::size_t> kTypes[] = {
                    {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 6}, {6, 8}};
                for (const auto& [t, n] : kTypes) {
                    // The signed range of n bytes: for 200, one byte ends at 127, so the two-byte
                    // type 2 comes first and the body gets 00 C8. Eight bytes hold any value, and
                    // the shift by 63 is avoided.
                    const std::int64_t limit = n == 8 ? 0 : std::int64_t{1} << (8 * n - 1);
                    if (n == 8 || (v.integer >= -limit && v.integer < limit))
                        fit.emplace_back(t, n);
                }
                std::tie(type, width) =
                    fit[pick(Choice::kIntegerWidth, tree, std::uint32_t(fit.size()))];
                for (std::size_t i = width; i-- > 0;)
                    body.push_back(static_cast<unsigned char>(std::uint64_t(v.integer) >> (8 * i)));
                break;
            }
            case Value::kText:
            case Value::kBlob:
                // The type carries the length, even for blobs and odd for text: five bytes give 23
                // as text and 22 as a blob.
                type = 2 * v.bytes.size() + (v.kind == Value::kText ? 13 : 12);
                body.insert(body.end(), v.bytes.begin(), v.bytes.end());
                break;
        }
        append(types, varintOf(type, Choice::kSerialTypeWidth, tree));
    }
    // The header's size counts its own varint.
    unsigned width = 1;
    while (varintWidth(width + types.size()) > width) ++width;
    // Widening the varint also raises the size it states: three type bytes make 04, or 80 05 when
    // one byte wider.
    width += pick(Choice::kHeaderSizeWidth, tree, 10 - width);
    Bytes out = varint(width + types.size(), width);
    append(out, types);
    append(out, body);
    return out;
}

// Splits a payload between page and overflow as SQLite's readers expect; with another split they
// would misread the cell. With 512 usable bytes a table leaf keeps up to 477: of 600 bytes it
// keeps 39 + 561 % 508 = 92, which leaves 508, one full overflow page. For 1000 bytes that sum is
// 492, too much, so only 39 stay and 961 spill over two pages.
std::uint32_t Writer::localSize(std::size_t payload, Tree tree, bool leaf) const {
    const std::size_t u = usable_;
    const std::size_t maxLocal = tree != Tree::kIndex && leaf ? u - 35 : (u - 12) * 64 / 255 - 23;
    const std::size_t minLocal = (u - 12) * 32 / 255 - 23;
    if (payload <= maxLocal) return std::uint32_t(payload);
    const std::size_t k = minLocal + (payload - minLocal) % (u - 4);
    return std::uint32_t(k <= maxLocal ? k : minLocal);
}

// The payload is moved away last, after its size has gone into the head and the local share. Index
// entries get no rowid here, as theirs is the last value of the record, and their key stays 0.
Cell Writer::leafCell(Bytes payload, std::int64_t rowid, Tree tree) {
    Cell c;
    c.head = varintOf(payload.size(), Choice::kPayloadSizeWidth, tree);
    if (tree != Tree::kIndex) {
        append(c.head, varintOf(std::uint64_t(rowid), Choice::kRowidWidth, tree));
        c.key = rowid;
    }
    c.local = localSize(payload.size(), tree, true);
    c.payload = std::move(payload);
    return c;
}

std::int64_t Writer::separator(std::int64_t maxLeft, std::int64_t minRight, Tree tree) {
    // Any key from the largest rowid on the left to below the least on the
    // right; SQLite takes the largest on the left.
    const std::uint64_t span = std::uint64_t(minRight) - std::uint64_t(maxLeft);
    // The rowids must differ, with maxLeft the smaller: 10 and 15 give span 5 and separators 10 to
    // 14. The unsigned difference holds even between a negative and a large positive rowid; at
    // most 65536 candidates are offered.
    const auto n = std::uint32_t(std::min<std::uint64_t>(span, 1u << 16));
    return std::int64_t(std::uint64_t(maxLeft) + pick(Choice::kSeparator, tree, n));
}

// header is the space before the b-tree header, 100 on page 1. A cell also costs two bytes in the
// pointer array: 512 usable bytes leave a leaf 504, enough for four cells of 100 bytes at 102
// each. 0 means that not even the first cell fits, or that there is none.
std::size_t Writer::fitting(const std::vector<Cell>& cells, std::size_t from, bool leaf,
                            std::size_t header) const {
    std::size_t room = usable_ - header - (leaf ? 8 : 12), n = 0;
    for (std::size_t i = from; i < cells.size(); ++i) {
        // An interior page's cells carry the child pointer they will get.
        const std::size_t size = cells[i].size() + (leaf || cells[i].hasChild ? 0 : 4) + 2;
        if (size > room) break;
        room -= size;
        ++n;
    }
    return n;
}

// Builds from the bottom up: the leaves go into nodes first, then one interior level after
// another, so children stand before their parents and the root is last. The cells must already be
// in key order. Without rows the tree is still a root, one empty leaf.
void Writer::buildTree(Tree tree, std::vector<Cell> cells, std::vector<Node>& nodes,
                       std::size_t& root) {
    const bool index = tree == Tree::kIndex;
    nodes.clear();
    if (cells.empty()) {
        nodes.emplace_back();
        root = 0;
        return;
    }
    // The leaves, from the left; in an index the cell after each leaf but
    // the last moves up, in a table a key between them does.
    std::vector<std::size_t> level;
    std::vector<Cell> separators;
    for (std::size_t i = 0; i < cells.size();) {
        const std::size_t fit = fitting(cells, i, true, 0);
        if (fit == 0) throw std::logic_error("a cell larger than a page");
        std::size_t k = std::min(fit, cells.size() - i);
        k -= pick(Choice::kCellsOnPage, tree, std::uint32_t(k));
        // A lone last entry of an index would be a separator with nothing
        // right of it.
        if (index && cells.size() - i - k == 1) k = k + 1 <= fit ? k + 1 : k - 1;
        // Say five index cells are left and four fit. Taking four would leave one, so three stay,
        // the fourth moves up and the fifth starts the next leaf. k falls to 0 only when a page
        // holds one cell and two are left.
        if (k == 0) throw std::logic_error("index cells too large for a page");
        Node leaf;
        leaf.cells.assign(cells.begin() + std::ptrdiff_t(i), cells.begin() + std::ptrdiff_t(i + k));
        i += k;
        level.push_back(nodes.size());
        nodes.push_back(std::move(leaf));
        if (i == cells.size()) break;
        if (index) {
            // An index entry lives in one place only, so it moves out of the leaf level. Its local
            // share stays right there, as localSize() gives index cells the same limit on leaf and
            // interior pages.
            separators.push_back(std::move(cells[i]));
            ++i;
        } else {
            Cell key;
            key.key = separator(nodes.back().cells.back().key, cells[i].key, tree);
            key.head = varintOf(std::uint64_t(key.key), Choice::kRowidWidth, tree);
            separators.push_back(std::move(key));
        }
    }
    // Interior levels until one page holds them all.
    while (level.size() > 1) {
        // separators holds one cell fewer than level has nodes, and separators[i] stands between
        // level[i] and level[i + 1]. Groups take two children or more, so each round at least
        // halves the level and the loop ends.
        std::vector<std::size_t> upper;
        std::vector<Cell> upperSeparators;
        for (std::size_t j = 0; j < level.size();) {
            const std::size_t left = level.size() - j;
            // g children take the g - 1 separators between them.
            const std::size_t fit = fitting(separators, j, false, 0) + 1;
            if (fit < 2) throw std::logic_error("a separator larger than a page");
            std::size_t g = std::min(fit, left);
            g -= pick(Choice::kCellsOnPage, tree, std::uint32_t(g - 1));
            if (left - g == 1) g = g + 1 <= fit ? g + 1 : g - 1;
            if (g < 2) throw std::logic_error("separators too large for a page");
            Node interior;
            interior.leaf = false;
            for (std::size_t t = 0; t < g; ++t) {
                interior.children.push_back(level[j + t]);
                if (t + 1 < g) {
                    Cell c = std::move(separators[j + t]);
                    c.hasChild = true;
                    c.child = level[j + t];
                    interior.cells.push_back(std::move(c));
                }
            }
            j += g;
            upper.push_back(nodes.size());
            nodes.push_back(std::move(interior));
            // j already counts this group, so separators[j - 1] is the one between its last child
            // and the next group's first. With a first group of three, separators 0 and 1 are in
            // the page and 2 goes up.
            if (j < level.size()) upperSeparators.push_back(std::move(separators[j - 1]));
        }
        level = std::move(upper);
        separators = std::move(upperSeparators);
    }
    root = level[0];
}

std::vector<Cell> Writer::schemaCells(std::int64_t tableRoot, std::int64_t indexRoot) {
    struct Entry {
        std::int64_t rowid;
        std::vector<Value> values;
    };
    std::vector<Entry> entries = {
        {content_.tableRowid,
         {text("table"), text("streams"), text("streams"), integer(tableRoot), text(kStreamsSql)}},
        {content_.indexRowid,
         {text("index"), text(kIndexName), text("streams"), integer(indexRoot), Value{}}}};
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.rowid < b.rowid; });
    std::vector<Cell> cells;
    for (const Entry& e : entries)
        cells.push_back(leafCell(record(e.values, Tree::kSchema), e.rowid, Tree::kSchema));
    return cells;
}

void Writer::addNodeSlots(Tree tree, std::vector<Node>& nodes, std::size_t root) {
    // The root first, then the others as they were made.
    std::vector<std::size_t> order = {root};
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (i != root) order.push_back(i);
    for (std::size_t i : order) {
        nodes[i].slot = slots_.size();
        Slot s;
        s.kind = Slot::kNode;
        s.tree = tree;
        s.node = i;
        slots_.push_back(s);
    }
}

void Writer::writeNode(const Node& node, Tree tree, const std::vector<Node>& nodes) {
    const std::uint32_t number = pageOf_[node.slot];
    unsigned char* p = page(number);
    // On page 1 the b-tree header follows the 100-byte file header, yet cell offsets still count
    // from the start of the page.
    const std::size_t hdr = number == 1 ? 100 : 0;
    const bool table = tree != Tree::kIndex;
    p[hdr] = node.leaf ? (table ? 13 : 10) : (table ? 5 : 2);
    if (!node.leaf) put32(p + hdr + 8, pageOf_[nodes[node.children.back()].slot]);
    const std::size_t n = node.cells.size();
    put16(p + hdr + 3, std::uint32_t(n));
    const std::size_t pointers = hdr + (node.leaf ? 8 : 12);

    std::vector<Bytes> bytes;
    std::size_t used = 0;
    for (const Cell& c : node.cells) {
        Bytes b;
        if (c.hasChild) {
            b.resize(4);
            put32(b.data(), pageOf_[nodes[c.child].slot]);
        }
        append(b, c.head);
        b.insert(b.end(), c.payload.begin(), c.payload.begin() + c.local);
        if (c.local < c.payload.size()) {
            b.resize(b.size() + 4);
            put32(b.data() + b.size() - 4, pageOf_[c.overflow.front()]);
        }
        b.resize(std::max<std::size_t>(b.size(), 4), filler_);
        used += b.size();
        bytes.push_back(std::move(b));
    }
    if (pointers + 2 * n + used > usable_) throw std::logic_error("cells beyond their page");
    std::size_t spare = usable_ - pointers - 2 * n - used;

    // From the end of the page down: a gap, a cell, a gap, a cell... and
    // perhaps a gap below the lowest cell.
    std::vector<std::size_t> unplaced(n);
    for (std::size_t i = 0; i < n; ++i) unplaced[i] = i;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> freeblocks;
    std::uint32_t fragments = 0;
    std::size_t at = usable_;
    // Leaves up to 300 of the spare bytes unused above the next cell. Four bytes or more can be a
    // freeblock, which must hold its next pointer and size; fewer count as fragments, whose total
    // has one byte in the header. At 254 fragments a gap of 3 is dropped and one of 10 becomes a
    // freeblock.
    auto gap = [&]() {
        std::size_t g =
            pick(Choice::kGap, tree, std::uint32_t(std::min<std::size_t>(spare, 300) + 1));
        if (g == 0) return;
        const bool asFreeblock =
            g >= 4 && (pick(Choice::kFreeblock, tree, 2) == 1 || fragments + g > 255);
        if (!asFreeblock && fragments + g > 255) return;
        at -= g;
        spare -= g;
        if (asFreeblock)
            freeblocks.emplace_back(std::uint32_t(at), std::uint32_t(g));
        else
            fragments += std::uint32_t(g);
    };
    while (!unplaced.empty()) {
        const std::size_t k = pick(Choice::kPlacement, tree, std::uint32_t(unplaced.size()));
        const std::size_t i = unplaced[k];
        unplaced.erase(unplaced.begin() + std::ptrdiff_t(k));
        gap();
        at -= bytes[i].size();
        std::memcpy(p + at, bytes[i].data(), bytes[i].size());
        // Pointer i belongs to cell i wherever its bytes landed, so the pointer array stays in key
        // order.
        put16(p + pointers + 2 * i, std::uint32_t(at));
    }
    if (n > 0) gap();
    // Freeblocks are chained from the lowest up, and hold their next and size.
    std::sort(freeblocks.begin(), freeblocks.end());
    put16(p + hdr + 1, freeblocks.empty() ? 0 : freeblocks.front().first);
    for (std::size_t i = 0; i < freeblocks.size(); ++i) {
        put16(p + freeblocks[i].first, i + 1 < freeblocks.size() ? freeblocks[i + 1].first : 0);
        put16(p + freeblocks[i].first + 2, freeblocks[i].second);
    }
    // Two bytes cannot hold 65536, the start of an empty content area on the largest page, and the
    // format writes it as 0.
    put16(p + hdr + 5, at == 65536 ? 0 : std::uint32_t(at));
    p[hdr + 7] = static_cast<unsigned char>(fragments);
}

Bytes Writer::build() {
    filler_ = static_cast<unsigned char>(pick(Choice::kFiller, Tree::kSchema, 256));

    // The schema's rows, first with root pages as large as a file can
    // number, to see whether they fit page 1 together.
    Replay schemaChoices(choices_);
    std::vector<Cell> schema;
    bool split = false;
    {
        Writer probe(content_, schemaChoices);
        schema = probe.schemaCells(0x7fffffff, 0x7fffffff);
        split = pick(Choice::kSchemaSplit, Tree::kSchema, 2) == 1 ||
                fitting(schema, 0, true, 100) < schema.size();
    }

    // The table's rows in rowid order, the index's entries in key order.
    std::vector<const Row*> rows;
    for (const Row& r : content_.rows) rows.push_back(&r);
    std::sort(rows.begin(), rows.end(),
              [](const Row* a, const Row* b) { return a->rowid < b->rowid; });
    std::vector<Cell> tableCells;
    for (const Row* r : rows)
        tableCells.push_back(leafCell(
            record({text(r->directory), text(r->name), blob(r->data, r->dataAsText)}, Tree::kTable),
            r->rowid, Tree::kTable));
    // The rowid comes last, so rows with equal directory and name still have one fixed order in
    // the index.
    std::sort(rows.begin(), rows.end(), [](const Row* a, const Row* b) {
        return std::tie(a->directory, a->name, a->rowid) <
               std::tie(b->directory, b->name, b->rowid);
    });
    std::vector<Cell> indexCells;
    for (const Row* r : rows)
        indexCells.push_back(
            leafCell(record({text(r->directory), text(r->name), integer(r->rowid)}, Tree::kIndex),
                     0, Tree::kIndex));

    std::vector<Node> table, index;
    std::size_t tableRoot = 0, indexRoot = 0;
    buildTree(Tree::kTable, std::move(tableCells), table, tableRoot);
    buildTree(Tree::kIndex, std::move(indexCells), index, indexRoot);

    // The pages: page 1, the schema's leaves, the trees, the overflow pages,
    // the free pages.
    slots_.emplace_back();  // page 1
    const std::size_t schemaLeaves = slots_.size();
    if (split) {
        slots_.emplace_back();
        slots_.emplace_back();
    }
    addNodeSlots(Tree::kTable, table, tableRoot);
    addNodeSlots(Tree::kIndex, index, indexRoot);
    for (std::vector<Node>* tree : {&table, &index})
        for (Node& node : *tree)
            for (Cell& c : node.cells) {
                const std::size_t spill = c.payload.size() - c.local;
                // Rounds up: 961 spilled bytes at 508 to a page take two slots. Interior index
                // cells can spill too, so the walk covers interior nodes as well as leaves; the
                // schema's rows cannot, being at most 198 bytes.
                for (std::size_t k = 0; k * (usable_ - 4) < spill; ++k) {
                    c.overflow.push_back(slots_.size());
                    Slot s;
                    s.kind = Slot::kOverflow;
                    s.cell = &c;
                    s.chunk = k;
                    slots_.push_back(s);
                }
            }
    const std::size_t firstFree = slots_.size();
    std::size_t freePages = pick(Choice::kFreePages, Tree::kSchema, 33);
    const std::size_t perTrunk = usable_ / 4 - 2;
    std::size_t lastTrunk = 0;
    while (freePages > 0) {
        const std::size_t trunk = slots_.size();
        Slot t;
        t.kind = Slot::kTrunk;
        slots_.push_back(t);
        if (lastTrunk != 0) slots_[lastTrunk].nextTrunk = trunk;
        lastTrunk = trunk;
        --freePages;
        std::size_t leaves = std::min(freePages, perTrunk);
        // Fewer leaves than fit make a longer chain of trunks: of ten free pages one is the trunk
        // and nine could be its leaves; an answer of 4 keeps five and leaves four for the next
        // trunks.
        leaves -= pick(Choice::kTrunkLeaves, Tree::kSchema, std::uint32_t(leaves + 1));
        for (std::size_t k = 0; k < leaves; ++k) {
            // Indexed anew each time, as a reference into slots_ might not survive the push_back.
            slots_[trunk].leaves.push_back(slots_.size());
            Slot leaf;
            leaf.kind = Slot::kFreeLeaf;
            slots_.push_back(leaf);
        }
        freePages -= leaves;
    }

    // Numbers for all but page 1, in the order made unless chosen otherwise.
    pageOf_.assign(slots_.size(), 0);
    pageOf_[0] = 1;
    std::vector<std::size_t> unnumbered;
    for (std::size_t i = 1; i < slots_.size(); ++i) unnumbered.push_back(i);
    std::uint32_t next = 2;
    while (!unnumbered.empty()) {
        const std::size_t k =
            pick(Choice::kPageOrder, Tree::kSchema, std::uint32_t(unnumbered.size()));
        // A slot leaves the list once it has its number, so the numbers run from 2 without gap or
        // repeat: with answers of 0, slot 1 becomes page 2 and slot 2 page 3.
        pageOf_[unnumbered[k]] = next++;
        unnumbered.erase(unnumbered.begin() + std::ptrdiff_t(k));
    }
    const auto pages = std::uint32_t(slots_.size());
    // What no later step writes keeps the filler: fragments, unused room and the leaves of the
    // free list.
    image_.assign(std::size_t(pages) * pageSize_, filler_);

    // The schema, now that the roots have their numbers, with the same
    // choices as before.
    schemaChoices.replay();
    {
        Writer again(content_, schemaChoices);
        schema = again.schemaCells(pageOf_[table[tableRoot].slot], pageOf_[index[indexRoot].slot]);
    }
    std::vector<Node> schemaTree;
    if (!split) {
        Node root;
        root.cells = std::move(schema);
        root.slot = 0;
        schemaTree.push_back(std::move(root));
    } else {
        Node root;
        root.leaf = false;
        root.slot = 0;
        Node left, right;
        left.slot = schemaLeaves;
        right.slot = schemaLeaves + 1;
        Cell key;
        key.hasChild = true;
        // 1 and 2 are positions in schemaTree, so root, left and right must be pushed in this
        // order.
        key.child = 1;
        key.key = separator(schema[0].key, schema[1].key, Tree::kSchema);
        key.head = varintOf(std::uint64_t(key.key), Choice::kRowidWidth, Tree::kSchema);
        left.cells.push_back(std::move(schema[0]));
        right.cells.push_back(std::move(schema[1]));
        root.cells.push_back(std::move(key));
        root.children = {1, 2};
        schemaTree.push_back(std::move(root));
        schemaTree.push_back(std::move(left));
        schemaTree.push_back(std::move(right));
    }

    for (const Node& node : schemaTree) writeNode(node, Tree::kSchema, schemaTree);
    for (const Node& node : table) writeNode(node, Tree::kTable, table);
    for (const Node& node : index) writeNode(node, Tree::kIndex, index);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        const Slot& s = slots_[i];
        unsigned char* p = page(pageOf_[i]);
        if (s.kind == Slot::kOverflow) {
            const Cell& c = *s.cell;
            put32(p, s.chunk + 1 < c.overflow.size() ? pageOf_[c.overflow[s.chunk + 1]] : 0);
            // Chunk k goes on after the local bytes and k full pages: with 39 local and 508 to a
            // page, the second overflow page starts at byte 547 of the payload.
            const std::size_t from = c.local + s.chunk * (usable_ - 4);
            const std::size_t n = std::min<std::size_t>(c.payload.size() - from, usable_ - 4);
            std::memcpy(p + 4, c.payload.data() + from, n);
        } else if (s.kind == Slot::kTrunk) {
            put32(p, s.nextTrunk != 0 ? pageOf_[s.nextTrunk] : 0);
            put32(p + 4, std::uint32_t(s.leaves.size()));
            for (std::size_t k = 0; k < s.leaves.size(); ++k)
                put32(p + 8 + 4 * k, pageOf_[s.leaves[k]]);
        }
    }

    // The file's header.
    unsigned char* h = image_.data();
    std::memcpy(h, "SQLite format 3", 16);
    put16(h + 16, pageSize_ == 65536 ? 1 : pageSize_);
    h[18] = 1;
    h[19] = 1;
    h[20] = content_.reserved;
    // The fractions 64 and 32 are those localSize() computes with; SQLite accepts no others here.
    h[21] = 64;
    h[22] = 32;
    h[23] = 32;
    put32(h + 24, 1);  // change counter
    put32(h + 28, pages);
    put32(h + 32, firstFree < slots_.size() ? pageOf_[firstFree] : 0);
    put32(h + 36, std::uint32_t(slots_.size() - firstFree));
    put32(h + 40, 1);  // schema cookie
    put32(h + 44, 4);  // schema format
    put32(h + 48, 0);
    put32(h + 52, 0);  // no auto-vacuum
    put32(h + 56, 1);  // UTF-8
    put32(h + 60, 0);
    put32(h + 64, 0);
    put32(h + 68, kApplicationId);
    std::memset(h + 72, 0, 20);
    put32(h + 92, 1);  // the page count is valid for change 1
    put32(h + 96, kSqliteVersion);
    // Moving image_ out empties it, and slots_ is not cleared, so build() is good for one call on
    // a Writer.
    return std::move(image_);
}

}  // namespace

// width must lie between varintWidth(v) and 9; a narrower one would lose the high bits. Seven bits
// go in a byte, with the top bit set on all but the last: 300 is 82 2C, or 80 82 2C in three
// bytes. A ninth byte holds eight bits, which makes 64 in all.
Bytes varint(std::uint64_t v, unsigned width) {
    Bytes out(width);
    if (width == 9) {
        out[8] = static_cast<unsigned char>(v);
        v >>= 8;
        for (int i = 7; i >= 0; --i, v >>= 7) out[std::size_t(i)] = 0x80 | (v & 0x7f);
    } else {
        for (int i = int(width) - 1; i >= 0; --i, v >>= 7)
            out[std::size_t(i)] =
                static_cast<unsigned char>((v & 0x7f) | (i == int(width) - 1 ? 0 : 0x80));
    }
    return out;
}

// Eight bytes carry 56 bits, so anything above takes nine, and so does a negative rowid once cast
// to unsigned. 127 takes one byte, 128 two.
unsigned varintWidth(std::uint64_t v) {
    if (v >> 56) return 9;
    unsigned n = 1;
    while (v >>= 7) ++n;
    return n;
}

Bytes build(const Content& content, Choices& choices) {
    return Writer(content, choices).build();
}

Bytes build(const Content& content) {
    Choices sqlite;
    return build(content, sqlite);
}

// Answers 0 except where the oddity applies: n - 1 stretches a table's payload sizes to nine
// bytes, while 1 makes an index's header-size and type varints one byte wider. The order of the
// schema rows is changed by swapping rowids in a copy, as schemaCells() sorts by them.
Bytes build(const Content& content, Oddity oddity) {
    class Odd : public Choices {
    public:
        explicit Odd(Oddity oddity) : oddity_(oddity) {}
        std::uint32_t pick(Choice what, Tree tree, std::uint32_t n) override {
            if (oddity_ == Oddity::kNineBytePayloadSizes && tree == Tree::kTable &&
                what == Choice::kPayloadSizeWidth)
                return n - 1;
            if (oddity_ == Oddity::kPaddedIndexVarints && tree == Tree::kIndex &&
                (what == Choice::kHeaderSizeWidth || what == Choice::kSerialTypeWidth))
                return 1;
            return 0;
        }

    private:
        Oddity oddity_;
    } odd(oddity);
    Content c = content;
    if (oddity == Oddity::kIndexRowFirst) std::swap(c.tableRowid, c.indexRowid);
    return build(c, odd);
}

}  // namespace storeimage

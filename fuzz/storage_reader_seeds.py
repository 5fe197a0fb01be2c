#!/usr/bin/env python3
"""Makes the seeds of the storage_reader target: inputs whose files have
512-byte pages and trees of two and three levels, overflow chains, the
largest pages, and the rows of the table in another order than the index's.

An input is read by libFuzzer's FuzzedDataProvider (storage_reader_fuzz.cpp,
ContentOf): integers are taken from the input's end, the first one from its
last bytes. This script writes the integers in the order ContentOf takes
them; whatever the layout's choices would take after them is missing, which
leaves SQLite's own layout (the fuzzer varies it from there).
Usage: storage_reader_seeds.py [DIR]   (fuzz/corpus/storage_reader unless given)"""
import os
import sys


class Input:
    def __init__(self):
        self.taken = []  # bytes in the order the provider takes them

    def integer(self, low, high, value):
        """ConsumeIntegralInRange(low, high) giving value."""
        span, result = high - low, value - low
        assert 0 <= result <= span
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        for i in reversed(range(count)):
            self.taken.append((result >> (8 * i)) & 0xFF)

    def signed8(self, value):
        self.integer(-128, 127, value)

    def bytes(self):
        return bytes(reversed(self.taken))


def content(page_shift, rows, rows_kind, data_kind, sizes=(), shuffle=False):
    i = Input()
    i.integer(0, 7, page_shift)  # the page size, 512 << page_shift
    i.integer(0, 15, 0)  # no bytes reserved
    i.signed8(0)  # the table's schema row 1
    i.signed8(0)  # the index's schema row 2
    i.integer(0, 3, rows_kind)
    i.integer(0, (4, 40, 400, 2000)[rows_kind], rows)
    i.integer(0, 3, data_kind)
    i.integer(-(1 << 62), 1 << 62, 1)  # rowids from 1
    i.integer(1, 1 << 40, 1 if not shuffle else 7)
    i.integer(0, (1 << 32) - 1, 12345)  # the shuffle's seed
    i.integer(0, 255, 1 if shuffle else 0)
    limit = (16, 600, 5000, 70000)[data_kind]
    for n in range(rows):
        i.integer(0, 7, n % 5)  # the directory: "/", "", "/sub", ...
        i.integer(0, 7, 0)  # the name "stream-N"
        i.integer(0, limit, sizes[n % len(sizes)] if sizes else 0)
        i.integer(0, 7, 7 if n % 11 == 10 else 0)  # now and then TEXT data
    return i.bytes()


seeds = {
    "pages-512-two-levels": content(0, 300, 2, 1, sizes=(0, 17, 120, 333)),
    "pages-512-three-levels": content(0, 2000, 3, 0),
    "pages-512-overflow-chains": content(0, 40, 1, 3, sizes=(5000, 70000, 3, 900)),
    "pages-4096-rows-out-of-order": content(3, 400, 2, 2, sizes=(10, 4000, 700), shuffle=True),
    "pages-65536-large-streams": content(7, 12, 1, 3, sizes=(70000, 65000, 0)),
    "pages-1024-few-rows": content(1, 3, 0, 0, sizes=(16, 0, 5)),
}
out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "corpus", "storage_reader")
os.makedirs(out, exist_ok=True)
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
    print(f"{name}: {len(data)} bytes")

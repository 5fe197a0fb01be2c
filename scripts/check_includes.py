#!/usr/bin/env python3
"""Checks the #include lines of the tree against the rules of its rooms.

A room is a folder of code with one job: platform/base, platform/fs, ...,
cli/core, cli/text, ... The exported headers at the top of platform/ are a
room of their own ("platform"), and so is cli/main.cpp ("cli"). Every
include is written from the top of the tree ("platform/fs/dir_anchor.h"),
so its path names the room it reaches into.

The rules:

1. No cycle between the rooms of platform/, and none between the rooms of
   cli/: each room's code may include the rooms below it only, so that a
   room can be read, built and tested without those above it. Tests are
   outside the graph (a room's tests sit on top of it).
2. Outside platform/ (host/, framework/, tasks/, cli/, tests/, bench/,
   fuzz/), only the runtime's exported headers, platform/*.h, and the
   storage library's, platform/store/store.h, are included: everything
   else in platform/ is the runtime's own.
3. Inside platform/: the exported headers include exported headers only. A
   room may include another room's headers (the runtime's private
   interfaces between its rooms, such as run/placement.h), except the
   storage library's: platform/store/ is a library of its own, whose
   headers other than store.h are for store/ alone. A room's tests may
   include their own room's headers, and no other room's but exported ones.
4. Code that is not a test includes no test's header (a folder tests/ or
   tests/support/).
5. cli/ sees the plug-in through its boundary only: host/ headers (the
   entry points and the records that cross the boundary), never framework/
   or tasks/, but for the exceptions listed in ALLOWED below, each with its
   reason.

Run from anywhere: scripts/check_includes.py [TREE]. It prints each breach
and the rooms' order, and exits 1 on any breach.
"""

import os
import re
import sys

SOURCE_DIRS = ["platform", "cli", "host", "framework", "tasks", "tests", "bench", "fuzz"]
SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

# (including file, included header): why the rule does not hold there.
ALLOWED = {
    ("cli/sample/cache_file_name.cpp", "tasks/views/kelvane_view_file_impl.h"):
        "the sample names cache files by the plug-in's own rule, compiled from "
        "the same source, so that the two cannot drift",
    ("fuzz/storage_reader_fuzz.cpp", "platform/store/native_file.h"):
        "the differential target asks the storage library's own reader, compiled "
        "from the same source, which files it takes, to hold each against SQLite",
}


def is_test(path):
    parts = path.split("/")
    return "tests" in parts[:-1] or parts[0] in ("tests", "bench", "fuzz")


def room_of(path):
    """(tree, room) of a path inside platform/ or cli/, else None."""
    parts = path.split("/")
    if parts[0] not in ("platform", "cli"):
        return None
    if len(parts) == 2:
        return parts[0], parts[0]
    if parts[1] == "tests":
        return parts[0], "tests"
    return parts[0], parts[0] + "/" + parts[1]


def is_exported(header):
    parts = header.split("/")
    return (len(parts) == 2 and parts[0] == "platform") or header == "platform/store/store.h"


def sources(tree):
    for top in SOURCE_DIRS:
        for folder, dirs, files in os.walk(os.path.join(tree, top)):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(SUFFIXES):
                    full = os.path.join(folder, name)
                    yield os.path.relpath(full, tree).replace(os.sep, "/")


def includes(tree, path):
    with open(os.path.join(tree, path), encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def check_one(path, number, header):
    """The breach of rules 2 to 5 by one include, or None."""
    where = f"{path}:{number}: {header}"
    if (path, header) in ALLOWED:
        return None
    test = is_test(path)
    inside = path.startswith("platform/")
    if not test and is_test(header):
        return f"{where}: code that is no test includes a test's header"
    if header.startswith("platform/") and not is_exported(header):
        if not inside:
            return f"{where}: only platform/*.h and platform/store/store.h are for outside platform/"
        own = room_of(path)[1]
        theirs = room_of(header)[1]
        if path.count("/") == 1:
            return f"{where}: an exported header includes one of the runtime's own"
        if theirs == "platform/store" and own != "platform/store":
            return f"{where}: the storage library's own header, outside platform/store/"
        if test and theirs != own and not header.startswith(own + "/tests/"):
            return f"{where}: a test of {own} includes the internals of {theirs}"
    if path.startswith("cli/") and header.split("/")[0] in ("framework", "tasks"):
        return f"{where}: cli/ reaches into the plug-in; it sees host/ only"
    return None


def find_cycles(edges):
    """The strongly connected components of more than one room."""
    index, low, stack, on_stack, result = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(edges.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                result.append(sorted(component))

    for v in sorted(edges):
        if v not in index:
            visit(v)
    return result


def layers(edges, rooms):
    """Rooms by height: a room's layer is one above the highest it includes."""
    height = {}

    def h(v, seen=()):
        if v in height:
            return height[v]
        if v in seen:
            return 0
        height[v] = 1 + max((h(w, seen + (v,)) for w in edges.get(v, ())), default=-1)
        return height[v]

    for r in rooms:
        h(r)
    order = {}
    for r, level in height.items():
        order.setdefault(level, []).append(r)
    return [sorted(order[k]) for k in sorted(order)]


def main():
    tree = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    tree = os.path.abspath(tree)
    breaches = []
    edges = {"platform": {}, "cli": {}}  # tree -> room -> {room: [where]}
    rooms = {"platform": set(), "cli": set()}
    used = set()
    for path in sources(tree):
        mine = room_of(path)
        if mine and not is_test(path):
            rooms[mine[0]].add(mine[1])
        for number, header in includes(tree, path):
            if (path, header) in ALLOWED:
                used.add((path, header))
            breach = check_one(path, number, header)
            if breach:
                breaches.append(breach)
            theirs = room_of(header)
            if mine and theirs and not is_test(path) and mine[0] == theirs[0] \
                    and mine[1] != theirs[1]:
                edges[mine[0]].setdefault(mine[1], {}).setdefault(theirs[1], []).append(
                    f"{path}:{number}")
    for stale in sorted(s for s in set(ALLOWED) - used
                        if os.path.exists(os.path.join(tree, s[0]))):
        breaches.append(f"{stale[0]}: the exception for {stale[1]} is no longer needed")
    for name in ("platform", "cli"):
        graph = {a: set(b) for a, b in edges[name].items()}
        for component in find_cycles(graph):
            lines = [f"cycle between the rooms {', '.join(component)}:"]
            for a in component:
                for b in sorted(graph.get(a, ())):
                    if b in component:
                        lines.append(f"  {a} -> {b}: {', '.join(edges[name][a][b][:3])}")
            breaches.append("\n".join(lines))
        print(f"{name}/ rooms, lowest first:")
        for level in layers(graph, rooms[name]):
            print("  " + "  ".join(level))
    for breach in breaches:
        print(breach, file=sys.stderr)
    if breaches:
        print(f"check_includes: {len(breaches)} breach(es) of the rules at the top of "
              f"scripts/check_includes.py", file=sys.stderr)
        return 1
    print("check_includes: the rooms' includes follow the rules")
    return 0


if __name__ == "__main__":
    sys.exit(main())

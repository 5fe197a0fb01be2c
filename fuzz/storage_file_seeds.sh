#!/usr/bin/env bash
# Makes the seeds of the storage_file target that hand-made bytes do not
# reach: files of 512-byte pages whose trees have interior pages (the
# index three levels deep), and such files with the hot journal that a
# writer killed inside its transaction leaves beside them. An input with a
# journal is the file, the line "#journal#", and the journal (see
# storage_file_fuzz.cpp). Needs the sqlite3 tool.
# Usage: storage_file_seeds.sh [DIR]   (fuzz/corpus/storage_file unless given)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/corpus/storage_file}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"

# make FILE ROWS: a storage file of 512-byte pages with ROWS streams besides
# a ".Views" and an "own.props". The table's text is the library's own, to
# the byte, so that the library's reader takes the file.
make() {
    sqlite3 "$1" <<EOS
PRAGMA page_size = 512;
PRAGMA application_id = 1398034258;
CREATE TABLE streams (directory TEXT NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY (directory, name));
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO streams SELECT CASE WHEN i % 3 THEN '/' ELSE '/sub' END,
    printf('stream-%04d-%.*c', i, i % 17, 'x'), zeroblob(i % 90) FROM n;
INSERT INTO streams VALUES ('/', '.Views', X'010000000100000012002f686f6d652f616e6e2f766965772e7363730000'),
    ('/', 'own.props', CAST(X'28002e63616368653a696d61703a2f2f616e6e406d61696c2e6578616d706c652e6f72672f494e424f58' AS BLOB));
EOS
}

# hot FILE OUT: FILE as a writer leaves it when it dies within a
# transaction that has changed pages of the file already (a small cache
# makes SQLite write them before the commit), with its journal, as one input.
hot() {
    cp "$1" "$work/hot.scs"
    sqlite3 "$work/hot.scs" <<EOS
PRAGMA cache_size = 10;
BEGIN;
UPDATE streams SET data = zeroblob(150) WHERE rowid % 2 = 0;
INSERT INTO streams SELECT '/new', name, data FROM streams WHERE rowid <= 20;
.system cp "$work/hot.scs" "$work/dead.scs"; cp "$work/hot.scs-journal" "$work/dead.scs-journal"
ROLLBACK;
EOS
    { cat "$work/dead.scs"; printf '\n#journal#\n'; cat "$work/dead.scs-journal"; } >"$2"
}

make "$work/two-levels.scs" 40
make "$work/three-levels.scs" 300
cp "$work/two-levels.scs" "$out/pages-512-two-levels"
cp "$work/three-levels.scs" "$out/pages-512-three-levels"
hot "$work/two-levels.scs" "$out/pages-512-two-levels-hot-journal"
hot "$work/three-levels.scs" "$out/pages-512-three-levels-hot-journal"
ls -l "$out"/pages-512-*

#!/usr/bin/env bash
# Copyright: 2026 Seed deffbcea maintainers
# SPDX-License-Identifier: GPL-3.0-or-later
# Tests the Ansible collection with Debian's ansible-core and a built tammig:
# builds and installs the collection into a scratch directory, checks the
# modules, runs playbook.yml over inventory.yml and checks the play recap.
# Usage: run.sh TAMMIG
set -euo pipefail

tammig=$(realpath "${1:?usage: run.sh TAMMIG}")
here=$(cd "$(dirname "$0")" && pwd)
collection=$(dirname "$here")

for tool in ansible-playbook ansible-galaxy; do
    command -v "$tool" >/dev/null || { echo "ansible test: $tool is missing (scripts/deps.sh installs ansible-core)" >&2; exit 1; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tammig-ansible-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Ansible keeps its own state in the scratch directory, not in $HOME.
export ANSIBLE_HOME="$scratch/ansible-home" ANSIBLE_LOCAL_TEMP="$scratch/ansible-tmp"
export ANSIBLE_REMOTE_TEMP="$scratch/ansible-remote" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0
export ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_CONFIG="$here/ansible.cfg"
export ANSIBLE_COLLECTIONS_PATH="$scratch/collections"

# What this tammig can do decides what the playbook can show.
help=$("$tammig" migrate --help)
if ! grep -q -- '--owner' <<<"$help" || ! grep -q '6 incomplete' <<<"$help"; then
    echo "ansible test: SKIPPED: this tammig has no --owner and no exit 6 for an incomplete run," >&2
    echo "  which the playbook's hosts need (merge the branch that brings them)" >&2
    exit 0
fi
has_rerun=false
if grep -q -- '--again' <<<"$help"; then
    has_rerun=true
else
    echo "ansible test: SKIPPED in part: this tammig has no --again, so no already-migrated reruns;" >&2
    echo "  the checks that a second run changes nothing are left out" >&2
fi

echo "ansible test: the modules compile"
for f in "$collection"/plugins/modules/*.py "$collection"/plugins/module_utils/*.py; do
    python3 -c 'import sys, py_compile; py_compile.compile(sys.argv[1], cfile=sys.argv[2], doraise=True)' "$f" "$scratch/compiled.pyc"
done

echo "ansible test: building and installing the collection"
ansible-galaxy collection build "$collection" --output-path "$scratch/dist" >/dev/null
ansible-galaxy collection install "$scratch"/dist/tammig-migration-*.tar.gz \
    -p "$ANSIBLE_COLLECTIONS_PATH" >/dev/null
for m in migrate undo; do
    ansible-doc -t module "tammig.migration.$m" >/dev/null
done

# ansible-test's own checks of the collection. ansible-test sanity runs
# those that need no tools of their own (compile, shebang, boilerplate,
# ...); the others it would run in a virtual environment that pip fills,
# so sanity.py runs their checkers as ansible-core ships them, with Debian's
# pylint, pycodestyle, yamllint and voluptuous (scripts/deps.sh).
echo "ansible test: ansible-test sanity (the tests without tools of their own)"
sanity="$scratch/sanity/ansible_collections/tammig/migration"
mkdir -p "$(dirname "$sanity")"
cp -r "$ANSIBLE_COLLECTIONS_PATH/ansible_collections/tammig/migration" "$sanity"
(cd "$sanity" && HOME="$scratch/sanity-home" ansible-test sanity --python "$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')" \
    --skip-test pep8 --skip-test pylint --skip-test yamllint --skip-test import \
    --skip-test ansible-doc --skip-test runtime-metadata --skip-test validate-modules \
    >"$scratch/sanity.log" 2>&1) || { cat "$scratch/sanity.log"; echo "ansible test: ansible-test sanity failed" >&2; exit 1; }

echo "ansible test: ansible-test's checkers (validate-modules, pylint, pep8, yamllint, runtime-metadata, import, ansible-doc)"
/usr/bin/python3 "$here/sanity.py" "$sanity" >"$scratch/checkers.log" 2>&1 ||
    { cat "$scratch/checkers.log"; echo "ansible test: a checker failed" >&2; exit 1; }
sed 's/^/  /' "$scratch/checkers.log"

# The same checkers see a fault of the kind each is for, in a copy of the
# collection with one fault for each: they do check, and fail when they should.
faulty="$scratch/faulty/ansible_collections/tammig/migration"
mkdir -p "$(dirname "$faulty")"
cp -r "$sanity" "$faulty"
/usr/bin/python3 - "$faulty" <<'FAULTS'
import pathlib, sys
root = pathlib.Path(sys.argv[1])
def edit(path, old, new):
    text = (root / path).read_text()
    assert old in text, (path, old)
    (root / path).write_text(text.replace(old, new, 1))
edit('plugins/modules/undo.py', '  - Seed deffbcea maintainers (@maintainers)\n', '  - Seed deffbcea maintainers\n')
edit('plugins/modules/undo.py', '\nfrom ansible.module_utils.basic import AnsibleModule\n', '\nimport yaml  # noqa\nfrom ansible.module_utils.basic import AnsibleModule\n')
edit('plugins/modules/migrate.py', 'short_description: ', 'short_description: [')
edit('plugins/modules/undo.py', '    p = module.params\n', '    p = module.params\n    for _ in p:\n        pass\n')
edit('plugins/module_utils/tammig.py', 'MESSAGE_ITEMS = 5', 'MESSAGE_ITEMS = 5' + ' ' * 160 + '# long')
edit('meta/runtime.yml', 'requires_ansible: ">=2.14.0"', 'requires_ansible: 2')
(root / 'tests' / 'twice.yml').write_text('---\nkey: value\nkey: again\n')
FAULTS
/usr/bin/python3 "$here/sanity.py" "$faulty" >"$scratch/faulty.log" 2>&1 && faulty_status=0 || faulty_status=$?
for check in ansible-doc import pep8 pylint runtime-metadata validate-modules yamllint; do
    grep -q "^sanity: $check: FAILED" "$scratch/faulty.log" || {
        cat "$scratch/faulty.log"
        echo "ansible test: the $check checker did not see the fault put in for it" >&2
        exit 1
    }
done
[ "$faulty_status" -eq 1 ] || { cat "$scratch/faulty.log"; echo "ansible test: sanity.py exited with $faulty_status on the faulty copy" >&2; exit 1; }
echo "ansible test: each checker fails on the fault put in for it"

echo "ansible test: the playbook"
log="$scratch/playbook.log"
status=0
ansible-playbook -i "$here/inventory.yml" "$here/playbook.yml" \
    -e "scratch=$scratch/hosts" -e "tammig=$tammig" -e "owner=$(id -un)" \
    -e "{\"has_rerun\": $has_rerun}" >"$log" 2>&1 || status=$?
if [ "$status" -ne 0 ]; then
    cat "$log"
    echo "ansible test: ansible-playbook exited with $status" >&2
    exit 1
fi

# The recap: every host reached, none failed; only the broken host's three
# failing runs (check mode, the first and the second) and fresh_b's undo of
# an edited file are ignored, as the playbook means them to be.
fail=0
for host in fresh_a fresh_b migrated broken; do
    line=$(grep -E "^$host +: " "$log" || true)
    want_ignored=0
    [ "$host" = broken ] && want_ignored=3
    # fresh_b: the undo that leaves a changed file alone, before keep_changed.
    [ "$host" = fresh_b ] && want_ignored=1
    if [ -z "$line" ]; then
        echo "ansible test: no recap for $host" >&2; fail=1; continue
    fi
    for want in "unreachable=0" "failed=0" "ignored=$want_ignored"; do
        grep -qw -- "$want" <<<"$line" || { echo "ansible test: $host: want $want in: $line" >&2; fail=1; }
    done
done
if [ "$fail" -ne 0 ]; then
    cat "$log"
    exit 1
fi
sed -n '/^PLAY RECAP/,$p' "$log"

# The users role over three users made for the test: their homes are given
# to uids no account has, which takes root (CI runs as root).
if [ "$(id -u)" -ne 0 ]; then
    echo "ansible test: SKIPPED: the users role's test gives its users' homes to uids of their own, which takes root" >&2
else
    echo "ansible test: the users role"
    users_scratch="$scratch/users"
    mkdir -p "$users_scratch"
    # The users must reach their homes through the scratch directory.
    chmod 0755 "$scratch" "$users_scratch"
    log="$scratch/users.log"
    status=0
    ansible-playbook -i localhost, -c local -e ansible_python_interpreter=/usr/bin/python3 \
        "$here/users.yml" -e "scratch=$users_scratch" -e "tammig=$tammig" >"$log" 2>&1 || status=$?
    line=$(grep -E "^localhost +: " "$log" || true)
    if [ "$status" -ne 0 ] || ! grep -qw "failed=0" <<<"$line" || ! grep -qw "rescued=1" <<<"$line"; then
        cat "$log"
        echo "ansible test: the users role's playbook exited with $status: $line" >&2
        exit 1
    fi
    grep -A4 '"msg": \[' "$log" | sed -n '1,5p'
    sed -n '/^PLAY RECAP/,$p' "$log"
fi
echo "ansible test: passed"

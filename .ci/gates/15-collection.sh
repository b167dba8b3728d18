#!/usr/bin/env bash
# Gate: the collection quorvel.ostrelo's fast layer, without root: every
# ansible-test sanity test that has files to check (compile, import,
# validate-modules, yamllint, pylint, pep8, ansible-doc, ...) with the ignore
# file of this Ansible version (tests/sanity/ignore-2.NN.txt), then its unit
# tests (tests/unit/, pytest) with ansible-test units. Offline: the tests use
# Debian's packages (.ci/packages/collection.txt) instead of installing their
# own from PyPI (.ci/lib/ansible-test-offline.py).
#
# ansible-test runs in a copy of the collection under
# build-collection/ansible_collections/quorvel/ostrelo: it wants that path's
# shape, and it writes its results into tests/output/ of the copy, not of the
# checkout. It takes the files to test from the nearest git repository at or
# above the collection (tracked and untracked, less what .gitignore leaves
# out, so the checkout's would hide all of build-*/), or every file where
# there is none: the copy is a git repository of its own, with nothing
# ignored. Its virtual environments go to build-collection/home, not to this
# machine's home.
set -euo pipefail
cd "$(dirname "$0")/../.."
top=$PWD
src=deploy/ansible/collections/ansible_collections/quorvel/ostrelo
work=$top/build-collection
copy=$work/ansible_collections/quorvel/ostrelo
rm -rf "$work/ansible_collections"
mkdir -p "$copy" "$work/home"
tar -C "$src" --exclude=./tests/output --exclude=__pycache__ -cf - . | tar -C "$copy" -xf -
export HOME=$work/home PATH=/usr/sbin:/usr/bin:/sbin:/bin
git -C "$copy" init -q
unset ANSIBLE_CONFIG ANSIBLE_COLLECTIONS_PATH ANSIBLE_COLLECTIONS_PATHS
cd "$copy"
ansible-test --version
# Both parts run, whatever the first finds; the gate fails if either did.
failed=()
step=$SECONDS
/usr/bin/python3 "$top/.ci/lib/ansible-test-offline.py" sanity --local --python-interpreter /usr/bin/python3 --color no || failed+=(sanity)
echo "sanity: $((SECONDS - step)) s"
step=$SECONDS
/usr/bin/python3 "$top/.ci/lib/ansible-test-offline.py" units --local --python-interpreter /usr/bin/python3 --color no || failed+=(units)
echo "units: $((SECONDS - step)) s"
if ((${#failed[@]})); then
  echo "failed: ${failed[*]}" >&2
  exit 1
fi

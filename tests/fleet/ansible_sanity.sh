#!/usr/bin/env bash
# ansible-test sanity on the collection, in the layout it needs (ansible_collections/NS/NAME, a
# git tree of its own), from Debian's ansible-core alone: the tests that need packages from PyPI
# in a virtual environment cannot run offline and are skipped by name; ansible-doc itself reads
# the module's documentation in their place.
#   ansible_sanity.sh COLLECTION_DIR WORK_DIR
set -euo pipefail
collection=$(realpath "$1")
work=$(realpath -m "$2")
rm -rf "$work" && mkdir -p "$work/home"
export HOME=$work/home ANSIBLE_COLLECTIONS_PATH=$work
printf "[defaults]\n" >"$work/ansible.cfg"
export ANSIBLE_CONFIG=$work/ansible.cfg
tree=$work/ansible_collections/pelvanox/fleet
mkdir -p "$(dirname "$tree")"
cp -r "$collection" "$tree"
cd "$tree"
git init -q && git add -A
needs_pypi=(ansible-doc import pep8 pylint runtime-metadata validate-modules yamllint)
skips=()
for t in "${needs_pypi[@]}"; do skips+=(--skip-test "$t"); done
ansible-test sanity --local --python-interpreter /usr/bin/python3 "${skips[@]}"
ansible-doc -t module pelvanox.fleet.connection_string >"$work/doc.txt"
grep -q 'state' "$work/doc.txt"
echo "skipped, as they need PyPI: ${needs_pypi[*]}"

#!/usr/bin/env bash
# Gate: the rollout (deploy/ansible/: the playbook and the collection
# quorvel.ostrelo) passes ansible-lint's production profile with Debian's
# ansible-lint, offline, run in deploy/ansible. The one per-file exception,
# with its reason, is in deploy/ansible/.ansible-lint-ignore. ansible-lint's caches and
# Ansible's own directory go to build-lint/, not to this machine's home.
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$PWD/build-lint
mkdir -p "$work"
export XDG_CACHE_HOME=$work/cache ANSIBLE_HOME=$work/ansible-home
export ANSIBLE_CONFIG=$PWD/deploy/ansible/ansible.cfg
# ansible-lint 6.13 with ansible-core 2.14 hands Ansible's collection loader
# the directory above the first entry of ANSIBLE_COLLECTIONS_PATH; naming the
# ansible_collections directory beside the playbook makes that the collections
# directory, so that the collection's own module names resolve.
export ANSIBLE_COLLECTIONS_PATH=$PWD/deploy/ansible/collections/ansible_collections
cd deploy/ansible
ansible-lint --version
ansible-lint --offline --profile production --nocolor

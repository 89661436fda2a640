#!/usr/bin/env bash
# `cmake --install` with a prefix of its own (and DESTDIR, as packagers use
# it) puts every file where a distribution expects it below that prefix.
#
#   tst_install_layout.sh CMAKE BUILD_DIR SOURCE_DIR WORK_DIR
set -euo pipefail
cmake=$1
build=$2
src=$3
work=$4
source "$(dirname "$0")/layout.sh"

prefix=/opt/corvane-install-test
rm -rf "$work"
mkdir -p "$work"
DESTDIR="$work/root" "$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" ||
  { cat "$work/install.log" >&2; exit 1; }
[[ -d "$work/root$prefix" ]] || { echo "FAIL: nothing below $prefix" >&2; exit 1; }
# Nothing may land outside the prefix.
extra=$(cd "$work/root" && find . ! -type d ! -path ".$prefix/*")
[[ -z "$extra" ]] || fail "installed outside the prefix: $extra"

check_tree "$work/root$prefix" "$src"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "install layout below $prefix: all checks passed"

#!/usr/bin/env bash
# scripts/setup knows the release it runs on: each Debian release's own
# names (a name apt does not know stops a new machine's install), its own
# Qt for build/, and a plain refusal elsewhere.
#
#   tst_setup_release.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src=$1
work=$2
source "$(dirname "$0")/layout.sh"
rm -rf "$work"
mkdir -p "$work"

# --- the release, from os-release ---------------------------------------------
# Each row: the file's lines, then what scripts/release makes of it (the
# release and build/'s Qt, or "refused").
rows=(
  'ID=debian|VERSION_ID="12"|PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"'  '12 5'
  'ID=debian|VERSION_ID="13"|PRETTY_NAME="Debian GNU/Linux 13 (trixie)"'    '13 6'
  'ID=debian|PRETTY_NAME="Debian GNU/Linux forky/sid"'                      refused
  'ID=ubuntu|ID_LIKE=debian|VERSION_ID="24.04"|PRETTY_NAME="Ubuntu 24.04 LTS"' refused
  ''                                                                         refused
)
for ((i = 0; i < ${#rows[@]}; i += 2)); do
  file=$work/os-release-$i
  tr '|' '\n' <<<"${rows[i]}" >"$file"
  rc=0
  got=$(CORVANE_OS_RELEASE=$file bash -c 'source "$1/scripts/release"; echo "$corvane_debian $corvane_qt_major"' \
          _ "$src" 2>"$work/err") || rc=$?
  if [[ "${rows[i + 1]}" == refused ]]; then
    ((rc == 2)) || fail "'${rows[i]}': exit status $rc, not 2 (output '$got')"
    grep -q 'Debian 12 (bookworm) and Debian 13 (trixie)' "$work/err" ||
      fail "'${rows[i]}': the refusal names no release it knows: $(cat "$work/err")"
    # The way out for a close relative.
    got=$(CORVANE_DEBIAN=13 CORVANE_OS_RELEASE=$file bash -c 'source "$1/scripts/release"; echo "$corvane_debian"' _ "$src")
    [[ "$got" == 13 ]] || fail "'${rows[i]}' with CORVANE_DEBIAN=13: '$got'"
  else
    [[ $rc == 0 && "$got" == "${rows[i + 1]}" ]] || fail "'${rows[i]}': '$got' (status $rc), not '${rows[i + 1]}'"
  fi
done

# --- this machine's release: every name known here -----------------------------
if command -v apt-cache >/dev/null; then
  mapfile -t names < <("$src/scripts/setup" --test --list)
  ((${#names[@]} > 20)) || fail "scripts/setup --test --list names ${#names[@]} packages"
  # A name that apt knows gets a block of its own with a candidate.
  known=$(apt-cache policy "${names[@]}" 2>/dev/null |
          awk '/^[^ ].*:$/ {name = substr($0, 1, length($0) - 1)} /^  Candidate:/ && $2 != "(none)" {print name}')
  unknown=0
  for name in "${names[@]}"; do
    grep -qx -- "$name" <<<"$known" || { fail "apt knows no package '$name' here"; unknown=$((unknown + 1)); }
  done
  ((unknown)) || echo "apt knows all ${#names[@]} packages of scripts/setup --test"
fi
# The clang of the release is the one whose runtime it installs.
if command -v clang >/dev/null; then
  major=$(clang -dumpversion | cut -d. -f1)
  expected=$(bash -c 'source "$1/scripts/release"; echo "$corvane_clang_major"' _ "$src")
  [[ "$major" == "$expected" ]] || fail "clang here is $major, scripts/release says $expected"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "scripts/setup and the release: all checks passed"

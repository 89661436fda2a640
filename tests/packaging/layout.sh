# Shared by the packaging tests (sourced, not run): what an installation
# holds below its prefix, and checks of single files. Every check prints
# what it found wrong and counts it in $failures.

app_id=example.velmora.CorvaneControl
icon_sizes=(16 24 32 48 64 128 256)
udev_rule=60-corvane-control.rules
firewalld_services=(corvane-control corvane-control-client)
ufw_profile=etc/ufw/applications.d/corvane-control
# The ufw profile lies below the prefix, except for the prefix /usr, where
# it goes to /etc (the Debian package sets this to 0).
ufw_profile_below_prefix=1
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The files (not folders) an installation puts below its prefix, sorted.
expected_files() {
  {
    echo bin/corvane-control
    echo "lib/udev/rules.d/$udev_rule"
    for service in "${firewalld_services[@]}"; do
      echo "lib/firewalld/services/$service.xml"
    done
    ((ufw_profile_below_prefix)) && echo "$ufw_profile"
    echo "share/applications/$app_id.desktop"
    echo share/doc/corvane-control/changelog.gz
    echo share/doc/corvane-control/copyright
    for size in "${icon_sizes[@]}"; do
      echo "share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    done
    echo share/man/man1/corvane-control.1.gz
    echo "share/metainfo/$app_id.metainfo.xml"
    echo share/lintian/overrides/corvane-control
  } | LC_ALL=C sort
}

# Width and height of a PNG, from its IHDR chunk: "W H".
png_size() {
  local w h
  w=$(od -An -tu1 -j16 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  h=$(od -An -tu1 -j20 -N4 "$1" | awk '{print $1*16777216 + $2*65536 + $3*256 + $4}')
  echo "$w $h"
}

# check_ufw_profile FILE SOURCE_DIR: the installed ufw profile is the
# repository's.
check_ufw_profile() {
  cmp -s "$1" "$2/packaging/firewall/ufw-corvane-control" ||
    fail "installed ufw profile $1 differs from packaging/firewall/ufw-corvane-control"
}

# check_tree ROOT SOURCE_DIR: the files below ROOT (an installation prefix)
# are exactly the expected ones, with the right modes and contents.
check_tree() {
  local root=$1 src=$2 actual f size
  actual=$(cd "$root" && find . \( -type f -o -type l \) | sed 's|^\./||' | LC_ALL=C sort)
  if [[ "$actual" != "$(expected_files)" ]]; then
    fail "files below $root differ from the expected ones:"
    diff <(expected_files) <(echo "$actual") >&2 || true
  fi

  [[ -x "$root/bin/corvane-control" ]] || fail "bin/corvane-control is not executable"
  while IFS= read -r f; do
    [[ -e "$root/$f" ]] || continue
    [[ "$f" == bin/* ]] && continue
    [[ -x "$root/$f" ]] && fail "$f is executable"
  done < <(expected_files)

  # What is installed is what the repository holds.
  cmp -s "$root/share/applications/$app_id.desktop" "$src/packaging/$app_id.desktop" ||
    fail "installed desktop entry differs from packaging/$app_id.desktop"
  cmp -s "$root/share/metainfo/$app_id.metainfo.xml" "$src/packaging/$app_id.metainfo.xml" ||
    fail "installed metainfo differs from packaging/$app_id.metainfo.xml"
  cmp -s "$root/lib/udev/rules.d/$udev_rule" "$src/packaging/$udev_rule" ||
    fail "installed udev rule differs from packaging/$udev_rule"
  for service in "${firewalld_services[@]}"; do
    cmp -s "$root/lib/firewalld/services/$service.xml" "$src/packaging/firewall/$service.xml" ||
      fail "installed firewalld service $service differs from packaging/firewall/$service.xml"
  done
  if ((ufw_profile_below_prefix)); then
    check_ufw_profile "$root/$ufw_profile" "$src"
  fi
  cmp -s "$root/share/lintian/overrides/corvane-control" "$src/packaging/lintian-overrides" ||
    fail "installed lintian overrides differ from packaging/lintian-overrides"
  cmp -s "$root/share/icons/hicolor/256x256/apps/$app_id.png" "$src/resources/png/icon_green.png" ||
    fail "the 256 px theme icon is not the green tray icon"

  for size in "${icon_sizes[@]}"; do
    f="$root/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    [[ -f "$f" ]] || continue
    [[ "$(png_size "$f")" == "$size $size" ]] ||
      fail "$f is $(png_size "$f"), not ${size}x${size}"
  done

  for f in share/man/man1/corvane-control.1.gz share/doc/corvane-control/changelog.gz; do
    [[ -f "$root/$f" ]] || continue
    gzip -t "$root/$f" 2>/dev/null || fail "$f is not gzip data"
  done
  if [[ -f "$root/share/man/man1/corvane-control.1.gz" ]] && command -v man >/dev/null; then
    local warnings
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/share/man/man1/corvane-control.1.gz" 2>&1 >/dev/null)
    [[ -z "$warnings" ]] || fail "manual page: $warnings"
  fi
}

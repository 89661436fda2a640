#!/usr/bin/env bash
# The Debian package that cpack builds from this build folder: its control
# fields, its dependencies (found from the libraries the program links), and
# what lands where when it is unpacked into a root of its own. lintian, when
# installed, must report no errors; everything it says is shown.
#
#   tst_deb_package.sh CPACK BUILD_DIR SOURCE_DIR VERSION QT_MAJOR WORK_DIR
set -euo pipefail
cpack=$1
build=$2
src=$3
version=$4
qt=$5
work=$6
source "$(dirname "$0")/layout.sh"

rm -rf "$work"
mkdir -p "$work"
(cd "$build" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; echo "FAIL: cpack" >&2; exit 1; }

arch=$(dpkg --print-architecture)
deb=$work/out/corvane-control_${version}_${arch}.deb
if [[ ! -f "$deb" ]]; then
  echo "FAIL: cpack made no $(basename "$deb"):" >&2
  ls "$work/out" >&2
  exit 1
fi
echo "package: $(basename "$deb")"

# --- control fields --------------------------------------------------------
field() { dpkg-deb -f "$deb" "$1"; }
[[ "$(field Package)" == corvane-control ]] || fail "Package is '$(field Package)'"
[[ "$(field Version)" == "$version" ]] || fail "Version is '$(field Version)'"
[[ "$(field Architecture)" == "$arch" ]] || fail "Architecture is '$(field Architecture)'"
[[ "$(field Section)" == utils ]] || fail "Section is '$(field Section)'"
[[ "$(field Priority)" == optional ]] || fail "Priority is '$(field Priority)'"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)'"
[[ -n "$(field Description)" ]] || fail "no Description"

# Dependencies: the packages of the linked libraries, for the Qt this build
# used and not the other one; each of them is installed here, since the
# program runs here.
depends=$(field Depends)
echo "Depends: $depends"
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/(.*)//; s/[[:space:]]//g' | grep . | sort -u)
# The Qt libraries' packages as this release names them (libqt5core5a on
# Debian 12, libqt5core5t64 on Debian 13): the owners of the libraries that
# the build linked.
case $qt in
  5) other=libqt6; wayland=qtwayland5 ;;
  6) other=libqt5; wayland=qt6-wayland ;;
  *) echo "FAIL: Qt major '$qt'" >&2; exit 1 ;;
esac
wanted=()
for module in Core Gui Widgets Network DBus; do
  owner=$(dpkg-query -S "*/libQt$qt$module.so.$qt" 2>/dev/null | sed 's/[:,].*//' | sort -u)
  [[ $(wc -l <<<"$owner") == 1 && -n "$owner" ]] || fail "no one package holds libQt$qt$module.so.$qt: '$owner'"
  wanted+=("$owner")
done
echo "Qt's packages here: ${wanted[*]}"
for p in libc6 libstdc++6 libhidapi-hidraw0 libmnl0 "${wanted[@]}"; do
  grep -qx -- "$p" <<<"$names" || fail "Depends lacks $p"
done
grep -q "^$other" <<<"$names" && fail "Depends names the other Qt: $(grep "^$other" <<<"$names" | tr '\n' ' ')"
grep -q '^libhidapi-libusb' <<<"$names" && fail "Depends names hidapi's libusb form; the program uses hidraw"
# Qt's Wayland platform plugin, for a native Wayland client.
[[ "$(field Recommends)" == "$wayland" ]] || fail "Recommends is '$(field Recommends)', not $wayland"
while read -r alternatives; do
  found=
  for p in $(tr '|' ' ' <<<"$alternatives" | sed 's/([^)]*)//g'); do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' && found=1
  done
  [[ -n "$found" ]] || fail "dependency not installed here: $alternatives"
done < <(tr ',' '\n' <<<"$depends" | sed 's/^[[:space:]]*//' | grep .)

# --- control archive ---------------------------------------------------------
dpkg-deb -e "$deb" "$work/control"
[[ -f "$work/control/md5sums" ]] || fail "no md5sums"
if [[ -f "$work/control/postinst" ]]; then
  [[ -x "$work/control/postinst" ]] || fail "postinst is not executable"
  sh -n "$work/control/postinst" || fail "postinst: syntax"
  cmp -s "$work/control/postinst" "$src/packaging/postinst" || fail "postinst differs from packaging/postinst"
else
  fail "no postinst (it reloads the udev rules)"
fi

# --- data archive ------------------------------------------------------------
owners=$(dpkg-deb -c "$deb" | awk '{print $2}' | sort -u)
[[ "$owners" == root/root ]] || fail "files not owned by root/root: $owners"
# Everything lies below /usr but the ufw profile, in the one folder that ufw
# reads, as a conffile.
bad_paths=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' | grep -vx '\./' |
            grep -vxF -e ./etc/ -e ./etc/ufw/ -e ./etc/ufw/applications.d/ -e "./$ufw_profile" || true)
[[ -z "$bad_paths" ]] || fail "files outside /usr: $bad_paths"
conffiles=$(cat "$work/control/conffiles" 2>/dev/null || true)
[[ "$conffiles" == "/$ufw_profile" ]] || fail "conffiles are '$conffiles', not /$ufw_profile"

dpkg-deb -x "$deb" "$work/root"
ufw_profile_below_prefix=0
check_tree "$work/root/usr" "$src"
if [[ -f "$work/root/$ufw_profile" ]]; then
  check_ufw_profile "$work/root/$ufw_profile" "$src"
else
  fail "no /$ufw_profile in the package"
fi

bin=$work/root/usr/bin/corvane-control
if command -v readelf >/dev/null && [[ -f "$bin" ]]; then
  readelf -S "$bin" | grep -q '\.debug_' && fail "the packaged program is not stripped"
  needed=$(readelf -d "$bin" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p')
  for lib in libhidapi-hidraw.so.0 "libQt${qt}Widgets.so.${qt}" "libQt${qt}Network.so.${qt}"; do
    grep -qx -- "$lib" <<<"$needed" || fail "the packaged program does not link $lib"
  done
  grep -q '^libhidapi-libusb' <<<"$needed" && fail "the packaged program links hidapi's libusb form"
fi

# --- lintian -----------------------------------------------------------------
if command -v lintian >/dev/null; then
  root_flag=()
  ((EUID == 0)) && root_flag=(--allow-root)
  lintian_out=$(lintian "${root_flag[@]}" -I -E --pedantic --fail-on error "$deb" 2>&1) ||
    fail "lintian reports errors"
  echo "lintian:"
  echo "${lintian_out:-  (nothing)}"
else
  echo "lintian: not installed, not run"
fi

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "Debian package: all checks passed"

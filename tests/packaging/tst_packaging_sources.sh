#!/usr/bin/env bash
# The desktop integration files as the repository holds them: the desktop
# entry, the AppStream metainfo and the udev rule pass their validators and
# say what the program needs them to say.
#
#   tst_packaging_sources.sh SOURCE_DIR VERSION
#
# Exits 77 (skipped) when a validator is not installed and nothing else
# failed; scripts/setup --test installs them all.
set -euo pipefail
src=$1
version=$2
source "$(dirname "$0")/layout.sh"

pkg=$src/packaging
desktop=$pkg/$app_id.desktop
metainfo=$pkg/$app_id.metainfo.xml
rule=$pkg/$udev_rule
missing=()

# --- desktop entry ---------------------------------------------------------
if command -v desktop-file-validate >/dev/null; then
  # SingleMainWindow came with version 1.5 of the desktop entry format;
  # Debian 12's validator (desktop-file-utils 0.26) predates it and calls it
  # an unknown key. That one message is expected, nothing else is.
  out=$(desktop-file-validate "$desktop" 2>&1 |
        grep -vF 'error: file contains key "SingleMainWindow" in group "Desktop Entry", but keys extending the format should start with "X-"' ||
        true)
  [[ -z "$out" ]] || fail "desktop-file-validate: $out"
else
  missing+=(desktop-file-validate)
fi
entry() { sed -n "s/^$1=//p" "$desktop"; }
[[ "$(entry Type)" == Application ]] || fail "desktop entry: Type is '$(entry Type)'"
[[ "$(entry Name)" == "Corvane Control" ]] || fail "desktop entry: Name is '$(entry Name)'"
# Started from the menu or at login, the debug lines would go to the
# session's journal: the entry turns them off (a terminal start keeps them).
[[ "$(entry Exec)" == "env QT_LOGGING_RULES=default.debug=false corvane-control" ]] ||
  fail "desktop entry: Exec is '$(entry Exec)'"
# A second launch goes to the running program's window.
[[ "$(entry SingleMainWindow)" == true ]] || fail "desktop entry: no SingleMainWindow=true"
[[ "$(entry Icon)" == "$app_id" ]] || fail "desktop entry: Icon is '$(entry Icon)'"
[[ ";$(entry Categories)" == *";Utility;"* ]] || fail "desktop entry: no Utility category"
# A tray program shows no window at start: a launch cursor would spin on.
[[ "$(entry StartupNotify)" == false ]] || fail "desktop entry: StartupNotify is not false"
# Started at login, it should come after the panel that holds the tray.
[[ "$(entry X-LXQt-Need-Tray)" == true ]] || fail "desktop entry: no X-LXQt-Need-Tray=true"
[[ "$(entry X-KDE-autostart-after)" == panel ]] || fail "desktop entry: no X-KDE-autostart-after=panel"
[[ "$(entry X-GNOME-Autostart-Phase)" == Applications ]] ||
  fail "desktop entry: no X-GNOME-Autostart-Phase=Applications"

# --- AppStream metainfo ----------------------------------------------------
if command -v appstreamcli >/dev/null; then
  # Fails on errors and warnings; infos and pedantic hints are shown only.
  appstreamcli validate --no-net --explain "$metainfo" >&2 || fail "appstreamcli validate $metainfo"
else
  missing+=(appstreamcli)
fi
has() { grep -qF -- "$1" "$metainfo" || fail "metainfo: no $1"; }
has "<component type=\"desktop-application\">"
has "<id>$app_id</id>"
has "<launchable type=\"desktop-id\">$app_id.desktop</launchable>"
has "<name>Corvane Control</name>"
has "<binary>corvane-control</binary>"
# What AppStream 1.0 (Debian 13) asks of every component, and lintian with it.
has "<url type=\"homepage\">https://"
has "<developer id="
# Software centres offer the program when the device (USB 0805:1404) is
# plugged in; modaliases write hex in uppercase, which digits do not change.
has "<modalias>usb:v0805p1404d*</modalias>"
has "<release version=\"$version\""
# Its screenshots are the pictures in docs/screenshots (made by
# tst_screenshots), named by an https address as software centres fetch
# them, with their sizes.
images=$(grep -o '<image[^>]*>[^<]*</image>' "$metainfo" || true)
[[ -n "$images" ]] || fail "metainfo: no screenshot"
while IFS= read -r image; do
  [[ -n "$image" ]] || continue
  url=$(sed 's/<[^>]*>//g' <<<"$image")
  width=$(sed -n 's/.* width="\([0-9]*\)".*/\1/p' <<<"$image")
  height=$(sed -n 's/.* height="\([0-9]*\)".*/\1/p' <<<"$image")
  picture=$src/docs/screenshots/$(basename "$url")
  [[ "$url" == https://* ]] || fail "metainfo: screenshot $url is not https"
  if [[ -f "$picture" ]]; then
    [[ "$(png_size "$picture")" == "$width $height" ]] ||
      fail "metainfo: $url is said to be ${width}x$height, docs/screenshots has $(png_size "$picture")"
  else
    fail "metainfo: $url is none of docs/screenshots"
  fi
done <<<"$images"

# --- udev rule -------------------------------------------------------------
# The seat rules act on the uaccess tag (71-seat.rules, 73-seat-late.rules):
# this rule must come first, and udev orders rule files by name.
number=${udev_rule%%-*}
[[ "$number" =~ ^[0-9]+$ ]] && ((10#$number < 71)) ||
  fail "udev rule $udev_rule does not sort before 71-seat.rules"
rules=$(grep -v '^[[:space:]]*#' "$rule" | grep -v '^[[:space:]]*$' || true)
[[ $(grep -c . <<<"$rules") == 1 ]] || fail "udev rule: expected one rule, found: $rules"
for part in 'SUBSYSTEM=="hidraw"' 'ATTRS{idVendor}=="0805"' 'ATTRS{idProduct}=="1404"' 'TAG+="uaccess"'; do
  [[ "$rules" == *"$part"* ]] || fail "udev rule: no $part"
done
# sysfs shows the ids in lowercase hex, and udev compares them as text.
if grep -Eo 'ATTRS\{id(Vendor|Product)\}=="[^"]*"' <<<"$rules" | cut -d'"' -f2 | grep -q '[A-F]'; then
  fail "udev rule: ids must be lowercase hex"
fi
# Access goes to the user at the seat, not to everyone.
[[ "$rules" != *MODE=* ]] || fail "udev rule: sets MODE; uaccess is enough"
if udevadm verify --help >/dev/null 2>&1; then # systemd 253 and later
  udevadm verify "$rule" >&2 || fail "udevadm verify $rule"
fi

# --- versions --------------------------------------------------------------
grep -q "@PROJECT_VERSION@" "$pkg/corvane-control.1.in" || fail "manual page does not take the version"
grep -q "^corvane-control (@PROJECT_VERSION@)" "$pkg/changelog.in" || fail "changelog does not take the version"

if ((failures)); then
  echo "$failures check(s) failed" >&2
  exit 1
fi
if ((${#missing[@]})); then
  echo "SKIP: not installed: ${missing[*]}" >&2
  exit 77
fi
echo "packaging sources: all checks passed"

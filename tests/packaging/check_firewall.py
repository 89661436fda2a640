#!/usr/bin/env python3
"""The firewall files as the repository holds them, read by the firewalls'
own tools: the firewalld services by firewall-offline-cmd (Debian's
firewalld), the ufw application profiles by ufw. Each opens the program's
default ports (src/settings/ports.h), UDP alone, where it belongs.

    check_firewall.py SOURCE_DIR

The tools read services and profiles from /etc: the script runs them in a
mount namespace of its own, where a temporary folder with nothing but these
files lies over /etc/firewalld and over /etc/ufw/applications.d, so the
machine's own services and profiles are neither read nor written (ufw takes
its lock in /run as ever). Neither tool is asked to change a firewall; that
the rules in the kernel and ufw's status are the same afterwards is checked
all the same.

Needs root (for the namespace). Exits 77 (skipped) when not root, or when a
tool is missing and nothing else failed; with CI=true a missing tool fails,
since scripts/setup installs both.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
INSIDE = "--inside-namespace"
# The tools live in sbin, which a user's PATH may lack.
SEARCH = os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin", "/usr/bin", "/bin"])

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def tool(name):
    return shutil.which(name, path=SEARCH)


def run(arguments):
    """(exit code, standard output, standard error) of a tool."""
    done = subprocess.run(arguments, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, LC_ALL="C"))
    return done.returncode, done.stdout, done.stderr


def said(*texts):
    """A tool's output on one line."""
    return " | ".join(line.strip() for text in texts for line in text.splitlines() if line.strip())


def default_ports(src):
    """The default ports from src/settings/ports.h, by name."""
    text = open(os.path.join(src, "src/settings/ports.h"), encoding="utf-8").read()
    ports = dict(re.findall(r"constexpr int Default(\w+) = (\d+);", text))
    return {name: int(value) for name, value in ports.items()}


def udp_ports(what, entries, range_separator):
    """The ports of entries 'PORTS/PROTOCOL' as a tool prints them, PORTS a
    port, a range or (ufw) a list of them: a set of UDP ports."""
    ports = set()
    for entry in entries:
        port, _, protocol = entry.partition("/")
        if protocol != "udp":
            fail("%s opens %s: the program speaks UDP alone" % (what, entry))
            continue
        for item in port.split(","):
            first, _, last = item.partition(range_separator)
            if not re.fullmatch(r"[0-9]+", first) or not re.fullmatch(r"[0-9]*", last) \
                    or int(first) > int(last or first):
                fail("%s opens '%s', which is no port or range in order" % (what, entry))
                continue
            ports |= set(range(int(first), int(last or first) + 1))
    return ports


def firewall_state():
    """What the kernel and ufw say of the firewall, to compare before and after."""
    state = []
    for command in (["ufw", "status"], ["iptables-save"], ["ip6tables-save"]):
        if tool(command[0]):
            _, out, _ = run([tool(command[0])] + command[1:])
            # iptables-save stamps its output with the time.
            state += [line for line in out.splitlines() if not line.startswith("#")]
    try:
        import nftables  # Debian's python3-nftables, which firewalld needs
        state.append(str(nftables.Nftables().cmd("list ruleset")))
    except ImportError:
        pass
    return state


def bind_over(folder, target):
    """Lays folder over target, in this namespace alone."""
    code, _, err = run(["mount", "--bind", folder, target])
    if code:
        fail("cannot lay a private folder over %s: %s" % (target, err.strip()))
    return code == 0


# --- firewalld ---------------------------------------------------------------

def check_firewalld(folder, wanted, work):
    """wanted: service name -> set of UDP ports."""
    offline = tool("firewall-offline-cmd")
    etc = os.path.join(work, "firewalld")
    os.makedirs(os.path.join(etc, "services"))
    for name in wanted:
        shutil.copy(os.path.join(folder, name + ".xml"), os.path.join(etc, "services"))
    # The one setting that firewalld wants from its configuration file.
    with open(os.path.join(etc, "firewalld.conf"), "w", encoding="utf-8") as conf:
        conf.write("DefaultZone=public\n")
    if not bind_over(etc, "/etc/firewalld"):
        return

    code, out, err = run([offline, "--check-config"])
    if code or err.strip():
        fail("firewalld rejects the services (exit %d): %s" % (code, said(err, out)))
        return
    for name, ports in wanted.items():
        what = "firewalld service %s" % name
        code, out, err = run([offline, "--path-service=" + name])
        if code or out.strip() != "/etc/firewalld/services/%s.xml" % name:
            fail("%s is not read from the file checked: %s" % (what, said(out, err)))
            continue
        code, out, err = run([offline, "--info-service=" + name])
        info = dict(line.strip().partition(":")[::2] for line in out.splitlines()[1:] if ":" in line)
        if code or err.strip() or "ports" not in info:
            fail("%s: firewall-offline-cmd --info-service (exit %d): %s" % (what, code, said(err, out)))
            continue
        # Whole protocols, other services, connection-tracking helpers and
        # their modules would let in more than the ports.
        for key in ("protocols", "includes", "helpers", "modules"):
            if info.get(key, "").strip():
                fail("%s: %s %s, where ports alone are wanted" % (what, key, info[key].strip()))
        opened = udp_ports(what, info["ports"].split(), "-")
        if opened != ports:
            fail("%s opens UDP %s, not %s" % (what, sorted(opened), sorted(ports)))
        code, out, err = run([offline, "--service=" + name, "--get-short"])
        if code or not out.strip():
            fail("%s: no short name %s" % (what, err.strip()))


# --- ufw ---------------------------------------------------------------------

def indented(lines, heading):
    """The indented lines under a heading line of ufw's output."""
    found, inside = [], False
    for line in lines:
        if re.fullmatch(heading, line):
            inside = True
        elif inside and line.startswith("  "):
            found.append(line.strip())
        elif inside:
            break
    return found


def check_ufw(path, wanted, work):
    """wanted: profile name -> set of UDP ports."""
    ufw = tool("ufw")
    apps = os.path.join(work, "applications.d")
    os.makedirs(apps)
    # The name that the package installs it under.
    shutil.copy(path, os.path.join(apps, "corvane-control"))
    if not bind_over(apps, "/etc/ufw/applications.d"):
        return

    # ufw tells on standard error of each profile that it skips, and why.
    code, out, err = run([ufw, "app", "list"])
    listed = indented(out.splitlines(), r"Available applications:")
    if code or err.strip():
        fail("ufw app list (exit %d): %s" % (code, said(err, out)))
    if sorted(listed) != sorted(wanted):
        fail("ufw reads the profiles %s, not %s" % (listed, sorted(wanted)))
    for name, ports in wanted.items():
        what = "ufw profile '%s'" % name
        code, out, err = run([ufw, "app", "info", name])
        if code or err.strip():
            fail("%s: ufw app info (exit %d): %s" % (what, code, said(err, out)))
            continue
        opened = udp_ports(what, indented(out.splitlines(), r"Ports?:"), ":")
        if opened != ports:
            fail("%s opens UDP %s, not %s" % (what, sorted(opened), sorted(ports)))


def inside(src):
    folder = os.path.join(src, "packaging", "firewall")
    ports = default_ports(src)
    listen = {ports["Listen"]}
    client = {ports["Metering"], ports["Config"], ports["Custom"]}
    if len(ports) != 4 or len(listen | client) != 4:
        fail("src/settings/ports.h: four default ports expected, found %s" % ports)

    before = firewall_state()
    with tempfile.TemporaryDirectory() as work:
        if tool("firewall-offline-cmd"):
            check_firewalld(folder, {"corvane-control": listen, "corvane-control-client": client}, work)
        if tool("ufw"):
            check_ufw(os.path.join(folder, "ufw-corvane-control"),
                      {"Corvane Control": listen, "Corvane Control client": client}, work)
    if firewall_state() != before:
        fail("the firewall of this machine changed during the checks")
    return 1 if failures else 0


def main():
    src = os.path.abspath(sys.argv[-1])
    if len(sys.argv) == 3 and sys.argv[1] == INSIDE:
        return inside(src)

    missing = [name for name in ("firewall-offline-cmd", "ufw") if not tool(name)]
    for name in missing:
        package = "firewalld" if name.startswith("firewall") else "ufw"
        print("%s is not installed (Debian package %s)" % (name, package), file=sys.stderr)
    if os.environ.get("CI") == "true" and missing:
        print("FAIL: under CI scripts/setup installs every tool", file=sys.stderr)
        return 1
    if len(missing) == 2:
        print("SKIP: neither firewall's tool is installed", file=sys.stderr)
        return SKIP
    if os.geteuid() != 0 or not tool("unshare"):
        print("SKIP: a private mount namespace needs root and unshare", file=sys.stderr)
        return SKIP

    # The same script, in a mount namespace of its own whose mounts reach no
    # other.
    code = subprocess.call([tool("unshare"), "--mount", "--propagation", "private", "--",
                            sys.executable, os.path.abspath(__file__), INSIDE, src])
    if code:
        print("firewall files: check(s) failed", file=sys.stderr)
        return 1
    if missing:
        print("SKIP: %s is not installed; the rest passed" % ", ".join(missing), file=sys.stderr)
        return SKIP
    print("firewall files: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

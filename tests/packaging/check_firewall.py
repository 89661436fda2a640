#!/usr/bin/env python3
"""The firewall files as the repository holds them: the firewalld services
and the ufw application profiles open the program's default ports, each
where it belongs, and pass the checks of the tool that reads them.

    check_firewall.py SOURCE_DIR

The firewalld services are read by firewalld's own parser and checks (its
Python library, Debian's python3-firewall, which runs nothing and touches no
firewall). ufw cannot be asked without installing it, and installing it
would change this machine's firewall set-up; its profiles are checked by the
rules that ufw applies when it reads /etc/ufw/applications.d (a file for
Python's configparser; profile names, fields and port lists as ufw accepts
them). Exits 77 (skipped) when firewalld's library is missing and nothing
else failed.
"""

import configparser
import os
import re
import sys

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message, file=sys.stderr)


def default_ports(src):
    """The default ports from src/settings/ports.h, by name."""
    text = open(os.path.join(src, "src/settings/ports.h"), encoding="utf-8").read()
    ports = dict(re.findall(r"constexpr int Default(\w+) = (\d+);", text))
    return {name: int(value) for name, value in ports.items()}


def port_set(text, separator):
    """The ports of '18150' or a range '18150<separator>18152', as a set."""
    first, _, last = text.partition(separator)
    first, last = int(first), int(last or first)
    if not 1 <= first <= last <= 65535:
        raise ValueError(text)
    return set(range(first, last + 1))


# --- firewalld ---------------------------------------------------------------

def check_firewalld(folder, wanted):
    """wanted: service name -> set of UDP ports. False when firewalld's
    library is not there to check with."""
    try:
        from firewall.core.io.service import service_reader
    except ImportError:
        print("firewalld's library (python3-firewall) is not installed: "
              "services only compared with the ports", file=sys.stderr)
        service_reader = None

    import xml.etree.ElementTree as ElementTree
    for name, ports in wanted.items():
        filename = name + ".xml"
        path = os.path.join(folder, filename)
        if service_reader:
            try:
                service = service_reader(filename, folder)
                service.check_config_dict(service.export_config_dict(), {"services": {}})
            except Exception as error:  # firewalld's errors say what is wrong
                fail("firewalld rejects %s: %s" % (filename, error))
                continue
            found = service.ports
            if not service.short:
                fail("%s: no short name" % filename)
        else:
            root = ElementTree.parse(path).getroot()
            found = [(p.get("port"), p.get("protocol")) for p in root.iter("port")]
        opened = set()
        for port, protocol in found:
            if protocol != "udp":
                fail("%s opens %s/%s: the program speaks UDP only" % (filename, port, protocol))
            opened |= port_set(port, "-")
        if opened != ports:
            fail("%s opens UDP %s, not %s" % (filename, sorted(opened), sorted(ports)))
    return service_reader is not None


# --- ufw ---------------------------------------------------------------------

UFW_NAME = re.compile(r"^[a-zA-Z0-9][a-zA-Z0-9 _\-\.+]*$")
UFW_PROTOCOLS = {"tcp", "udp"}


def ufw_ports(name, ports_field):
    """The UDP ports of a profile's ports field, as ufw reads it: entries
    separated by '|', each a port, a range 'a:b' or a list 'a,b,...' (at
    most 15 items) with '/tcp' or '/udp'; ranges and lists need a protocol."""
    ports = set()
    for entry in ports_field.split("|"):
        port, _, protocol = entry.partition("/")
        if protocol and protocol not in UFW_PROTOCOLS:
            raise ValueError("%s: protocol '%s'" % (name, protocol))
        items = port.split(",")
        if (len(items) > 1 or ":" in port) and not protocol:
            raise ValueError("%s: '%s' needs a protocol" % (name, entry))
        if len(items) > 15:
            raise ValueError("%s: more than 15 ports in '%s'" % (name, entry))
        for item in items:
            if not re.fullmatch(r"\d+(:\d+)?", item):
                raise ValueError("%s: port '%s'" % (name, item))
            first, _, last = item.partition(":")
            if last and int(first) >= int(last):
                raise ValueError("%s: range '%s'" % (name, item))
            # Valid for ufw, but the program speaks UDP alone.
            if protocol != "udp":
                raise ValueError("%s: '%s' is not UDP alone" % (name, entry))
            ports |= port_set(item, ":")
    return ports


def service_names():
    """Names of /etc/services, which ufw takes before any profile."""
    names = set()
    try:
        with open("/etc/services", encoding="utf-8", errors="replace") as services:
            for line in services:
                fields = line.split("#", 1)[0].split()
                if len(fields) >= 2:
                    names.add(fields[0])
                    names.update(fields[2:])
    except OSError:
        pass
    return names


def check_ufw(path, wanted):
    """wanted: profile name -> set of UDP ports."""
    filename = os.path.basename(path)
    if filename.startswith(".") or filename.endswith(("~", ".dpkg-new", ".dpkg-old", ".dpkg-dist")):
        fail("ufw skips a profile file named %s" % filename)
    profiles = configparser.RawConfigParser()
    try:
        profiles.read(path, encoding="utf-8")
    except configparser.Error as error:
        fail("ufw cannot read %s: %s" % (filename, error))
        return
    if sorted(profiles.sections()) != sorted(wanted):
        fail("%s holds the profiles %s, not %s" % (filename, profiles.sections(), sorted(wanted)))
    reserved = service_names()
    for name in profiles.sections():
        fields = dict(profiles.items(name))
        if len(name) > 64 or not UFW_NAME.match(name) or name == "all" or name.isdigit():
            fail("ufw skips the profile name '%s'" % name)
        if name in reserved:
            fail("ufw skips '%s': it is a name in /etc/services" % name)
        for key, value in fields.items():
            if len(key) > 64 or len(value) > 1024:
                fail("ufw skips '%s': field %s too long" % (name, key))
        for key in ("title", "description", "ports"):
            if not fields.get(key):
                fail("ufw skips '%s': no %s" % (name, key))
        try:
            opened = ufw_ports(name, fields.get("ports", ""))
        except ValueError as error:
            fail("ufw skips a profile, invalid ports: %s" % error)
            continue
        if name in wanted and opened != wanted[name]:
            fail("ufw profile '%s' opens UDP %s, not %s" % (name, sorted(opened), sorted(wanted[name])))


def main():
    src = sys.argv[1]
    folder = os.path.join(src, "packaging", "firewall")
    ports = default_ports(src)
    listen = {ports["Listen"]}
    client = {ports["Metering"], ports["Config"], ports["Custom"]}
    if len(ports) != 4 or len(listen | client) != 4:
        fail("src/settings/ports.h: four default ports expected, found %s" % ports)

    checked = check_firewalld(folder, {"corvane-control": listen, "corvane-control-client": client})
    check_ufw(os.path.join(folder, "ufw-corvane-control"),
              {"Corvane Control": listen, "Corvane Control client": client})

    if failures:
        print("%d check(s) failed" % len(failures), file=sys.stderr)
        return 1
    if not checked:
        print("SKIP: firewalld's library is not installed", file=sys.stderr)
        return 77
    print("firewall files: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

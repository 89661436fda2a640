#!/usr/bin/env python3
"""A client of Corvane Control, in Python 3 with its standard library alone.

It registers with the bridge, keeps itself registered, prints every report
of the device that reaches it, with the time and the port it came in on,
and can send the device one payload:

    examples/corvane_client.py --host 192.168.1.20
    examples/corvane_client.py --host 192.168.1.20 --send "01 02 03"

Each report is one line on standard output:

    14:03:07.512 METERING 18150 01 f0 00 00 00 00 00 00 00 00

(the time it arrived, the port's name and number, the device's 10 bytes in
hex). What the client does besides goes to standard error. docs/protocol.md
describes every datagram used here.
"""

import argparse
import selectors
import socket
import sys
import time

HEADER = b"\xa0\xa0"              # starts every datagram, both ways
KEEP_ALIVE = HEADER + b"KA"       # registers the sender and nothing more
REPORT_SIZE = 10                  # bytes of one device report
KEEP_ALIVE_SECONDS = 5            # the bridge drops a client after 20 s of silence


def parse_arguments():
    parser = argparse.ArgumentParser(description="Example client of Corvane Control.",
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1",
                        help="the machine that runs Corvane Control (name, IPv4 or IPv6 address)")
    parser.add_argument("--bind", default="",
                        help="this machine's address to receive on and send from (empty: all)")
    parser.add_argument("--listen", type=int, default=18153, help="the bridge's LISTEN port")
    parser.add_argument("--metering", type=int, default=18150, help="our METERING port")
    parser.add_argument("--config", type=int, default=18151, help="our CONFIG port")
    parser.add_argument("--custom", type=int, default=18152, help="our CUSTOM port")
    parser.add_argument("--keep-alive", type=float, default=KEEP_ALIVE_SECONDS, metavar="SECONDS",
                        help="seconds between keep-alives (below 20)")
    parser.add_argument("--send", metavar="HEX",
                        help="a payload for the device, 1 to 10 bytes in hex, sent once")
    parser.add_argument("--count", type=int, default=0,
                        help="end after this many reports (default: run until Ctrl+C)")
    arguments = parser.parse_args()
    if not 0 < arguments.keep_alive < 20:
        parser.error("--keep-alive must be above 0 and below 20 seconds")
    return arguments, parser


def payload_datagram(text, parser):
    """A0 A0 and the payload, filled with zeros to the 10 bytes the device takes."""
    try:
        payload = bytes.fromhex(text)
    except ValueError:
        parser.error("--send takes hex bytes, such as '01 02 03'")
    if not 1 <= len(payload) <= REPORT_SIZE:
        parser.error("--send takes 1 to 10 bytes")
    if payload[:2] == b"KA":
        # The bridge would read A0 A0 4B 41 as a keep-alive and pass nothing on.
        parser.error("a payload that starts with 4b 41 cannot reach the device")
    return HEADER + payload.ljust(REPORT_SIZE, b"\0")


def main():
    arguments, parser = parse_arguments()
    datagram = payload_datagram(arguments.send, parser) if arguments.send else None

    # The bridge's address decides between IPv4 and IPv6.
    family, _, _, _, bridge = socket.getaddrinfo(arguments.host, arguments.listen,
                                                 type=socket.SOCK_DGRAM)[0]

    # The bridge sends every report from its LISTEN port to the address that
    # this client sends from, on three ports: one socket each.
    selector = selectors.DefaultSelector()
    sockets = []
    for name, port in (("METERING", arguments.metering), ("CONFIG", arguments.config),
                       ("CUSTOM", arguments.custom)):
        receiver = socket.socket(family, socket.SOCK_DGRAM)
        receiver.bind((arguments.bind, port))
        selector.register(receiver, selectors.EVENT_READ, (name, port))
        sockets.append(receiver)

    # The bridge knows its clients by address alone, so any socket of ours
    # can register us; the METERING socket does. sendto() on a socket that is
    # not connect()ed: while the bridge is stopped, nothing fails here.
    sender = sockets[0]
    sender.sendto(KEEP_ALIVE, bridge)
    next_keep_alive = time.monotonic() + arguments.keep_alive
    print("registering with %s port %d" % (bridge[0], arguments.listen), file=sys.stderr)

    if datagram:
        # Sending registers us as well. UDP says nothing of delivery: a
        # payload sent while the bridge is stopped is simply lost.
        sender.sendto(datagram, bridge)
        print("sent %s" % datagram[2:].hex(" "), file=sys.stderr)

    printed = 0
    try:
        while True:
            # Wait for a report, but no longer than until the next keep-alive.
            wait = max(0.0, next_keep_alive - time.monotonic())
            for key, _ in selector.select(wait):
                data, source = key.fileobj.recvfrom(64)
                # The bridge sends from its LISTEN port; anything else that
                # reaches our ports, or is not 12 bytes with the header, is
                # not a report of the bridge.
                if source[1] != arguments.listen:
                    continue
                if len(data) != len(HEADER) + REPORT_SIZE or not data.startswith(HEADER):
                    continue
                name, port = key.data
                now = time.time()
                stamp = time.strftime("%H:%M:%S", time.localtime(now)) + ".%03d" % (now % 1 * 1000)
                print(stamp, name, port, data[2:].hex(" "), flush=True)
                printed += 1
                if printed == arguments.count:
                    return 0
            if time.monotonic() >= next_keep_alive:
                # A keep-alive well within 20 s keeps us in the table, and
                # registers us again after the device was unplugged.
                sender.sendto(KEEP_ALIVE, bridge)
                next_keep_alive += arguments.keep_alive
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())

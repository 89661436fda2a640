#ifndef CORVANE_REPLYPATH_H
#define CORVANE_REPLYPATH_H

#include <QHostAddress>

// Where a client's datagrams arrived: the machine's address it sent to and
// the interface that took them in. Its reports leave from that address, as
// a client that sent to one address of the machine (or connected its socket
// to it) expects its answers from there; a link-local client is reached on
// that interface.
// An on-link client's reports leave through that interface too: on two
// links to one subnet (a Wi-Fi and a device LAN both 192.168.77.0/24), the
// routes would send them all out of one.
struct ReplyPath {
    QHostAddress local;     // null: not known, the kernel chooses
    int interfaceIndex = 0; // 0: not known
    bool throughArrival = false;
    // Its IPv6 reports leave by the socket bound to that interface (see
    // LinkSockets), from `local`: a client on a subnet that two links have,
    // which the routes would answer out of the other link.
    bool byLinkSocket = false;
    // The address the client's datagrams were sent to, a group's or a
    // broadcast address too (then `local` is null): what the client is
    // judged by again when the interfaces change.
    QHostAddress sentTo = QHostAddress();
};

#endif // CORVANE_REPLYPATH_H

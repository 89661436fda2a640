#ifndef CORVANE_LINKSOCKETS_H
#define CORVANE_LINKSOCKETS_H

#include <QHash>

// Send-only sockets on the LISTEN port, one per interface and each bound to
// it, for the reports of IPv6 clients on a subnet that
// two links share. On the listen socket no send can name both: a source
// given in IPV6_PKTINFO makes the kernel's lookup loose (RT6_LOOKUP_F_IFACE
// only without one), so the report leaves by the route of lower metric, and
// the interface alone leaves the source to the kernel, which prefers a
// temporary address (use_tempaddr=2). A socket bound to the interface is
// looked up strictly, with the source given.
//
// Each is bound to the all-nodes group of its link (ff02::1 with the
// interface as scope, which binds the socket to the device in the same
// call): no unicast datagram matches it, and one sent to the group is
// copied to every socket that matches, the listen socket too. So the listen
// socket receives everything as before, from the first moment. It is given
// SO_REUSEPORT, which lets only sockets of this user share its port.
class LinkSockets
{
public:
    LinkSockets() = default;
    ~LinkSockets() { closeAll(); }
    LinkSockets(const LinkSockets &) = delete;
    LinkSockets &operator=(const LinkSockets &) = delete;

    // The socket that sends from `listenFd`'s port out of the interface,
    // made the first time it is asked for; -1 when the kernel gives none
    // (the reports then leave by the listen socket). A failure is not
    // tried again until closeAll().
    int socketFor(int listenFd, int interfaceIndex);
    // Closes them all: the bridge stopped (the port is given up) or the
    // interfaces changed (an index may now name another interface).
    void closeAll();
    int count() const { return int(m_sockets.size()); }

private:
    static int open(int listenFd, int interfaceIndex);

    QHash<int, int> m_sockets; // interface index -> descriptor, or -1
};

#endif // CORVANE_LINKSOCKETS_H

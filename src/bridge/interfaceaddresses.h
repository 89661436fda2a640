#ifndef CORVANE_INTERFACEADDRESSES_H
#define CORVANE_INTERFACEADDRESSES_H

#include <QHash>
#include <QHostAddress>
#include <QVector>

// One address configured on an interface, as the kernel lists it.
struct InterfaceAddress {
    QHostAddress local; // the machine's own address
    // The far end of a point-to-point link, when the address names one
    // (`ip addr add LOCAL peer PEER`); null otherwise.
    QHostAddress peer;
    // Of `local`'s subnet, or of the peer's when there is a peer.
    int prefixLength = 0;
    // IPv4: the subnet's broadcast address, when the kernel has one.
    QHostAddress broadcast;
    bool operator==(const InterfaceAddress &other) const
    {
        return prefixLength == other.prefixLength && local == other.local && peer == other.peer &&
               broadcast == other.broadcast;
    }
    bool operator!=(const InterfaceAddress &other) const { return !(*this == other); }
};

// A route that puts a subnet on an interface's link: unicast, through that
// interface, with no gateway, in any routing table (`ip route add
// 10.66.0.0/24 dev wg0`, as wg-quick adds a peer's allowed IPs; an IPv6
// prefix that router advertisements put on-link). The table and priority
// tell routes of one destination apart, as the kernel does.
struct OnLinkRoute {
    QHostAddress destination;
    int prefixLength = 0;
    quint32 table = 0;
    quint32 priority = 0;
    bool operator==(const OnLinkRoute &other) const
    {
        return prefixLength == other.prefixLength && table == other.table && priority == other.priority &&
               destination == other.destination;
    }
    bool operator!=(const OnLinkRoute &other) const { return !(*this == other); }
};

// An interface of the machine: whether it is a loopback interface, every
// address configured on it, IPv4 and IPv6, and the on-link routes through
// it.
struct NetworkInterfaceAddresses {
    bool loopback = false;
    QVector<InterfaceAddress> addresses;
    QVector<OnLinkRoute> routes;
    bool operator==(const NetworkInterfaceAddresses &other) const
    {
        return loopback == other.loopback && addresses == other.addresses && routes == other.routes;
    }
    bool operator!=(const NetworkInterfaceAddresses &other) const { return !(*this == other); }
};

// The machine's interfaces by index.
using InterfaceTable = QHash<int, NetworkInterfaceAddresses>;

// The source of the interfaces' addresses: the kernel in the program, a
// table in tests.
class InterfaceAddressSource
{
public:
    virtual ~InterfaceAddressSource() = default;
    // As they are now; the table stays valid until the next call.
    virtual const InterfaceTable &interfaces() = 0;
    // False while the table may lack what the kernel has (a read of it was
    // cut short): verdicts drawn from it are not to be kept.
    virtual bool complete() const { return true; }
};

#endif // CORVANE_INTERFACEADDRESSES_H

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
};

// An interface of the machine: whether it is a loopback interface, and
// every address configured on it, IPv4 and IPv6.
struct NetworkInterfaceAddresses {
    bool loopback = false;
    QVector<InterfaceAddress> addresses;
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
};

#endif // CORVANE_INTERFACEADDRESSES_H

#include "bridge/admission.h"
#include "bridge/netlinkaddresses.h"

#include <cstring>

#include <QDebug>

namespace {
// IPv4 senders on a dual-stack socket read as ::ffff:a.b.c.d.
QHostAddress plain(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        bool isV4 = false;
        const quint32 v4 = address.toIPv4Address(&isV4);
        if (isV4)
            return QHostAddress(v4);
    }
    return address;
}

// Addresses that no client can have, by the address alone: the unspecified
// address, multicast, and IPv4's limited broadcast. A subnet's broadcast
// address is known by the machine's subnets (see isSubnetBroadcast).
bool neverClient(const QHostAddress &address)
{
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol: {
        const quint32 v4 = address.toIPv4Address();
        return v4 == 0 || v4 == 0xffffffffu || (v4 >> 28) == 0xe;
    }
    case QAbstractSocket::IPv6Protocol: {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        return bytes[0] == 0xff || address.isEqual(QHostAddress::AnyIPv6, QHostAddress::StrictConversion);
    }
    default:
        return true;
    }
}

bool isLoopbackAddress(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return (address.toIPv4Address() >> 24) == 127;
    return address.isLoopback();
}

// The same address, whatever scope either names.
bool sameAddress(const QHostAddress &a, const QHostAddress &b)
{
    if (a.protocol() != b.protocol())
        return false;
    if (a.protocol() == QAbstractSocket::IPv4Protocol)
        return a.toIPv4Address() == b.toIPv4Address();
    const Q_IPV6ADDR x = a.toIPv6Address(), y = b.toIPv6Address();
    return std::memcmp(x.c, y.c, sizeof x.c) == 0;
}

// A prefix narrow enough to be a network of hosts: IPv4 /8 or longer, IPv6
// /16 or longer. Shorter ones are the internet (a default route, a full
// tunnel's 0/1 and 128/1 or 2000::/3, an address given as 10.8.0.2/1).
bool localPrefix(const QHostAddress &network, int prefixLength)
{
    if (network.protocol() == QAbstractSocket::IPv4Protocol)
        return prefixLength >= 8 && prefixLength <= 32;
    return prefixLength >= 16 && prefixLength <= 128;
}

bool inSubnet(const QHostAddress &address, const QHostAddress &network, int prefixLength)
{
    return localPrefix(network, prefixLength) && address.protocol() == network.protocol() &&
           address.isInSubnet(network, prefixLength);
}

// The first or last address of an IPv4 subnet of 4 addresses or more: its
// network address (a broadcast one to kernels before 5.14) and its
// broadcast address. Neither is a host's.
bool isSubnetEdge(const QHostAddress &address, const QHostAddress &network, int prefixLength)
{
    if (prefixLength <= 0 || prefixLength > 30 || address.protocol() != QAbstractSocket::IPv4Protocol ||
        network.protocol() != QAbstractSocket::IPv4Protocol || !address.isInSubnet(network, prefixLength))
        return false;
    const quint32 hostBits = 0xffffffffu >> prefixLength;
    const quint32 host = address.toIPv4Address() & hostBits;
    return host == 0 || host == hostBits;
}

// The broadcast or network address of a subnet of the machine's addresses:
// the broadcast address the kernel names, or an edge of the subnet (a /31
// or /32 has none).
bool isSubnetBroadcast(const QHostAddress &address, const InterfaceAddress &configured)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol ||
        configured.local.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    if (!configured.broadcast.isNull() && sameAddress(address, configured.broadcast))
        return true;
    return isSubnetEdge(address, configured.local, configured.peer.isNull() ? configured.prefixLength : 32);
}

// The broadcast or network address of any of the machine's subnets; with
// `routes`, of the on-link routes' subnets too.
bool isAnySubnetBroadcast(const QHostAddress &address, const InterfaceTable &table, bool routes)
{
    for (const NetworkInterfaceAddresses &interface : table) {
        for (const InterfaceAddress &configured : interface.addresses)
            if (isSubnetBroadcast(address, configured))
                return true;
        if (routes)
            for (const OnLinkRoute &route : interface.routes)
                if (isSubnetEdge(address, route.destination, route.prefixLength))
                    return true;
    }
    return false;
}

// Whether the datagram came in as IPv4: sent to an IPv4 address (one
// reads IPv4-mapped on a dual-stack socket). An IPv6 datagram cannot be
// sent to an IPv4-mapped address: no IPv6 route delivers it here.
bool isIPv4Datagram(const QHostAddress &destination)
{
    if (destination.protocol() == QAbstractSocket::IPv4Protocol)
        return true;
    bool isV4 = false;
    destination.toIPv4Address(&isV4);
    return isV4 && destination.protocol() == QAbstractSocket::IPv6Protocol;
}
} // namespace

Admission::Admission(QObject *parent) : Admission(nullptr, parent)
{
    auto *interfaces = new NetlinkAddresses(this);
    if (!interfaces->available()) {
        qDebug() << "The addresses of this machine cannot be read: only loopback clients are served"
                 << "(accept_any_sender serves every sender)";
        delete interfaces;
        return;
    }
    m_interfaces = interfaces;
    // New addresses or links may change any verdict.
    connect(interfaces, &NetlinkAddresses::changed, this, [this] {
        forget();
        emit interfacesChanged();
    });
}

Admission::Admission(InterfaceAddressSource *interfaces, QObject *parent)
    : QObject(parent), m_interfaces(interfaces)
{
}

bool Admission::isGroupOrBroadcast(const QHostAddress &address) const
{
    const QHostAddress plainAddress = plain(address);
    return neverClient(plainAddress) ||
           (m_interfaces && isAnySubnetBroadcast(plainAddress, m_interfaces->interfaces(), false));
}

Admission::Verdict Admission::judge(const QHostAddress &sender, const QString &addressText, int arrival,
                                   const QHostAddress &destination)
{
    const QHostAddress address = plain(sender);
    if (neverClient(address))
        return Verdict::Refused;
    // An IPv4-mapped sender of an IPv6 datagram is no IPv4 host: no such
    // source is ever on the wire, and the kernel's IPv4 checks never saw it.
    const bool mapped = sender.protocol() == QAbstractSocket::IPv6Protocol &&
                        address.protocol() == QAbstractSocket::IPv4Protocol && !isIPv4Datagram(destination);
    if (isLoopbackAddress(address) && (!mapped || !m_interfaces))
        return Verdict::Machine;
    if (!m_interfaces)
        return m_acceptAny ? Verdict::AnySender : Verdict::Refused;
    const Key key{addressText, arrival, mapped};
    const auto cached = m_verdicts.constFind(key);
    if (cached != m_verdicts.constEnd())
        return *cached;
    const Verdict verdict = decide(address, arrival, mapped);
    if (m_interfaces->complete()) {
        if (m_verdicts.size() >= CacheLimit)
            m_verdicts.clear();
        m_verdicts.insert(key, verdict);
    }
    return verdict;
}

Admission::Verdict Admission::decide(const QHostAddress &address, int arrival, bool mapped) const
{
    const InterfaceTable &table = m_interfaces->interfaces();
    // Whoever sends from a subnet's broadcast or network address would
    // have its reports go to everyone on that subnet.
    if (isAnySubnetBroadcast(address, table, true))
        return Verdict::Refused;
    const Verdict otherwise = m_acceptAny ? Verdict::AnySender : Verdict::Refused;
    const auto arrivedOn = table.constFind(arrival);
    if (arrival <= 0 || arrivedOn == table.constEnd())
        return otherwise;
    // From one of the machine's own addresses: the machine itself. The
    // kernel gives a datagram between two of its addresses the
    // destination's interface as its arrival, and drops IPv4 from outside
    // with a local source (unless accept_local is set), so IPv4 counts
    // whichever interfaces hold the two. IPv6 has no such check: a host on
    // another link (the upstream one) could forge the machine's LAN address,
    // so an IPv6 source counts only on the interface that holds it, or on
    // loopback.
    bool own = false, heldByArrival = false;
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        for (const InterfaceAddress &configured : it->addresses) {
            if (sameAddress(address, configured.local)) {
                own = true;
                heldByArrival = heldByArrival || it.key() == arrival;
            }
        }
    }
    if (own) {
        const bool anyInterface = !mapped && address.protocol() == QAbstractSocket::IPv4Protocol;
        return anyInterface || arrivedOn->loopback || heldByArrival ? Verdict::Machine : otherwise;
    }
    if (mapped && isLoopbackAddress(address))
        return arrivedOn->loopback ? Verdict::Machine : otherwise;
    // On a link that puts the sender's subnet there: the subnet of an
    // address, a point-to-point link's peer, an on-link route.
    const auto onLinkOf = [&](const NetworkInterfaceAddresses &interface) {
        for (const InterfaceAddress &configured : interface.addresses) {
            if (!configured.peer.isNull() ? sameAddress(address, configured.peer)
                                          : inSubnet(address, configured.local, configured.prefixLength))
                return true;
        }
        for (const OnLinkRoute &route : interface.routes)
            if (inSubnet(address, route.destination, route.prefixLength))
                return true;
        return false;
    };
    if (!onLinkOf(*arrivedOn))
        return otherwise;
    // A link-local destination names its link in its scope; a global IPv6
    // one on a subnet that another link has too is sent by the routes' order
    // unless the send names its interface alone.
    if (address.protocol() == QAbstractSocket::IPv6Protocol && !address.isLinkLocal())
        for (auto it = table.constBegin(); it != table.constEnd(); ++it)
            if (it.key() != arrival && onLinkOf(*it))
                return Verdict::OnSharedLink;
    return Verdict::OnLink;
}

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

bool inSubnet(const QHostAddress &address, const QHostAddress &network, int prefixLength)
{
    return prefixLength > 0 && address.protocol() == network.protocol() &&
           address.isInSubnet(network, prefixLength);
}

// The broadcast address of an IPv4 subnet of the machine's: the one the
// kernel names, or the subnet's last address (a /31 or /32 has none).
bool isSubnetBroadcast(const QHostAddress &address, const InterfaceAddress &configured)
{
    if (address.protocol() != QAbstractSocket::IPv4Protocol ||
        configured.local.protocol() != QAbstractSocket::IPv4Protocol)
        return false;
    if (!configured.broadcast.isNull() && sameAddress(address, configured.broadcast))
        return true;
    const int prefix = configured.peer.isNull() ? configured.prefixLength : 32;
    if (prefix <= 0 || prefix > 30)
        return false;
    const quint32 hostBits = 0xffffffffu >> prefix;
    return inSubnet(address, configured.local, prefix) && (address.toIPv4Address() & hostBits) == hostBits;
}

// The broadcast address of any of the machine's subnets.
bool isAnySubnetBroadcast(const QHostAddress &address, const InterfaceTable &table)
{
    for (const NetworkInterfaceAddresses &interface : table)
        for (const InterfaceAddress &configured : interface.addresses)
            if (isSubnetBroadcast(address, configured))
                return true;
    return false;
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
    connect(interfaces, &NetlinkAddresses::changed, this, [this] { forget(); });
}

Admission::Admission(InterfaceAddressSource *interfaces, QObject *parent)
    : QObject(parent), m_interfaces(interfaces)
{
}

bool Admission::isGroupOrBroadcast(const QHostAddress &address) const
{
    const QHostAddress plainAddress = plain(address);
    return neverClient(plainAddress) ||
           (m_interfaces && isAnySubnetBroadcast(plainAddress, m_interfaces->interfaces()));
}

bool Admission::admits(const QHostAddress &sender, const QString &addressText, int arrival)
{
    const QHostAddress address = plain(sender);
    if (neverClient(address))
        return false;
    if (isLoopbackAddress(address))
        return m_acceptAny || !m_interfaces || arrivedOnLoopback(arrival);
    if (!m_interfaces)
        return m_acceptAny;
    const Key key{addressText, arrival};
    const auto cached = m_verdicts.constFind(key);
    if (cached != m_verdicts.constEnd())
        return *cached;
    const bool verdict = decide(address, arrival);
    if (m_verdicts.size() >= CacheLimit)
        m_verdicts.clear();
    m_verdicts.insert(key, verdict);
    return verdict;
}

bool Admission::arrivedOnLoopback(int arrival) const
{
    const InterfaceTable &table = m_interfaces->interfaces();
    const auto found = table.constFind(arrival);
    return found != table.constEnd() && found->loopback;
}

bool Admission::decide(const QHostAddress &address, int arrival) const
{
    const InterfaceTable &table = m_interfaces->interfaces();
    // Whoever sends from a subnet's broadcast address would have its
    // reports go to everyone on that subnet.
    if (isAnySubnetBroadcast(address, table))
        return false;
    // One of the machine's own addresses is known wherever it arrives.
    bool own = false, heldByArrival = false;
    for (auto it = table.constBegin(); it != table.constEnd(); ++it) {
        for (const InterfaceAddress &configured : it->addresses) {
            if (sameAddress(address, configured.local)) {
                own = true;
                heldByArrival = heldByArrival || it.key() == arrival;
            }
        }
    }
    if (m_acceptAny)
        return true;
    const auto arrivedOn = table.constFind(arrival);
    if (arrival <= 0 || arrivedOn == table.constEnd())
        return false;
    if (own)
        return arrivedOn->loopback || heldByArrival;
    for (const InterfaceAddress &configured : arrivedOn->addresses) {
        if (!configured.peer.isNull()) {
            if (sameAddress(address, configured.peer))
                return true;
        } else if (inSubnet(address, configured.local, configured.prefixLength)) {
            return true;
        }
    }
    return false;
}

/*
 * Decides whether a sender is on the local network, first from its address alone and, where that
 * settles nothing, from the route back to it. Mapped IPv4 addresses are unwrapped before either
 * test, so the IPv4 ranges apply to them. Only route verdicts are cached.
 */
#include "bridge/localnetwork.h"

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

bool isIpv4LinkLocal(quint32 address) { return (address & 0xffff0000u) == 0xa9fe0000u; } // 169.254/16

bool isIpv6LinkLocal(const QHostAddress &address)
{
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    // The mask keeps the top two bits of the second byte: febf passes (0xbf & 0xc0 is 0x80), fec0
    // does not.
    return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80; // fe80::/10
}
} // namespace

int LocalNetwork::byAddress(const QHostAddress &address)
{
    switch (address.protocol()) {
    case QAbstractSocket::IPv4Protocol: {
        const quint32 v4 = address.toIPv4Address();
        // 127/8 is loopback; routers never forward 169.254/16.
        return (v4 >> 24) == 127 || isIpv4LinkLocal(v4) ? 1 : -1;
    }
    case QAbstractSocket::IPv6Protocol:
        // ::1, and fe80::/10, which never leaves its link.
        return address.isLoopback() || isIpv6LinkLocal(address) ? 1 : -1;
    default:
        return 0;
    }
}

bool LocalNetwork::byRoute(const QHostAddress &address, RouteSource *routes)
{
    if (!routes)
        return false;
    const RouteBack route = routes->routeBack(address);
    return route == RouteBack::Local || route == RouteBack::OnLink;
}

bool LocalNetwork::decide(const QHostAddress &sender, RouteSource *routes)
{
    const QHostAddress address = plain(sender);
    const int verdict = byAddress(address);
    // Only -1 asks the routes; 0, an address neither IPv4 nor IPv6, is refused without asking.
    return verdict < 0 ? byRoute(address, routes) : verdict == 1;
}

bool LocalNetwork::admits(const QHostAddress &sender, const QString &addressText)
{
    if (m_acceptAny)
        return true;
    const QHostAddress address = plain(sender);
    const int known = byAddress(address);
    if (known >= 0)
        return known == 1;
    const auto cached = m_verdicts.constFind(addressText);
    if (cached != m_verdicts.constEnd())
        return *cached;
    const bool verdict = byRoute(address, m_routes);
    // Clearing before the insert keeps the table within CacheLimit; senders dropped here cost one
    // more route query when they next appear.
    if (m_verdicts.size() >= CacheLimit)
        m_verdicts.clear();
    m_verdicts.insert(addressText, verdict);
    return verdict;
}

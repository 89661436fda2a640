#include "bridge/admission.h"
#include "bridge/netlinkroutes.h"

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
// address is known by its route (RouteBack::Broadcast).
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

bool isIpv6LinkLocal(const QHostAddress &address)
{
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    return address.protocol() == QAbstractSocket::IPv6Protocol && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}
} // namespace

Admission::Admission(QObject *parent) : Admission(nullptr, parent)
{
    auto *routes = new NetlinkRoutes(this);
    m_routes = routes;
    if (!routes->available())
        qDebug() << "The routes of this machine cannot be read: only loopback clients are served"
                 << "(accept_any_sender serves every sender)";
    // New routes, addresses, links or rules may change any verdict.
    connect(routes, &NetlinkRoutes::changed, this, [this] { forget(); });
}

Admission::Admission(RouteSource *routes, QObject *parent) : QObject(parent), m_routes(routes)
{
}

bool Admission::admits(const QHostAddress &sender, const QString &addressText, int arrival)
{
    const QHostAddress address = plain(sender);
    if (neverClient(address))
        return false;
    if (isLoopbackAddress(address))
        return m_acceptAny || !m_routes || m_routes->isLoopback(arrival);
    if (!m_routes)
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

bool Admission::decide(const QHostAddress &address, int arrival) const
{
    if (arrival <= 0 && !m_acceptAny)
        return false;
    // A link-local address means something only on a link: it is looked up
    // on the one it came in on.
    QHostAddress lookup = address;
    if (isIpv6LinkLocal(address) && arrival > 0)
        lookup.setScopeId(QString::number(arrival));
    const RouteBack route = m_routes->routeBack(lookup);
    if (m_acceptAny)
        return route.kind != RouteBack::Broadcast;
    switch (route.kind) {
    case RouteBack::Local:
        return m_routes->isLoopback(arrival);
    case RouteBack::Direct:
        return route.prefixLength > 0 && route.interfaceIndex == arrival;
    case RouteBack::ViaGateway:
    case RouteBack::Broadcast:
    case RouteBack::Unreachable:
        break;
    }
    return false;
}

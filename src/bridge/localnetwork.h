#ifndef CORVANE_LOCALNETWORK_H
#define CORVANE_LOCALNETWORK_H

#include "bridge/routes.h"

#include <QHash>
#include <QHostAddress>
#include <QString>

// Which senders the bridge listens to: hosts on the local network. A sender
// counts when it is a loopback address, a link-local one, one of the
// machine's own, or reached by the machine without a gateway (a subnet of a
// link, or the device route of a VPN or point-to-point interface). A sender
// whose route back leads through a gateway, or that has no route back, is
// outside. With acceptAnySender every sender counts.
//
// Verdicts that need the routes come from a RouteSource and are kept until
// forget() (routes have changed) or until the cache is full, so that in a
// flood a datagram costs a hash lookup and the route source is asked once
// per sender. Loopback and link-local senders cost no cache entry.
class LocalNetwork
{
public:
    // Verdicts kept at most; a full cache starts over.
    static constexpr int CacheLimit = 8192;

    explicit LocalNetwork(RouteSource *routes = nullptr) : m_routes(routes) {}

    // Also forgets every verdict.
    void setRoutes(RouteSource *routes)
    {
        m_routes = routes;
        forget();
    }

    void setAcceptAnySender(bool acceptAny) { m_acceptAny = acceptAny; }
    bool acceptsAnySender() const { return m_acceptAny; }

    // `addressText` is sender.toString(), which the caller has at hand; it
    // keys the cache.
    bool admits(const QHostAddress &sender, const QString &addressText);
    bool admits(const QHostAddress &sender) { return admits(sender, sender.toString()); }

    // Forgets every verdict: the routes have changed.
    void forget() { m_verdicts.clear(); }
    int cachedVerdicts() const { return int(m_verdicts.size()); }

    // The verdict for one sender, uncached: by the address where it
    // decides, otherwise by asking `routes` (none: outside).
    static bool decide(const QHostAddress &address, RouteSource *routes);

private:
    // The verdict by the address alone (loopback, link-local), without
    // routes: 1 in, 0 out, -1 when the routes decide.
    static int byAddress(const QHostAddress &address);
    static bool byRoute(const QHostAddress &address, RouteSource *routes);

    RouteSource *m_routes;
    QHash<QString, bool> m_verdicts;
    bool m_acceptAny = false;
};

#endif // CORVANE_LOCALNETWORK_H

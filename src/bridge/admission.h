#ifndef CORVANE_ADMISSION_H
#define CORVANE_ADMISSION_H

#include "bridge/routes.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

// Who may be a client: hosts on the local network, judged by the link a
// datagram came in on as well as by its sender's address. A sender counts
// when the datagram arrived on the interface out of which the kernel routes
// back to it without a router, by a route narrower than a default route (a
// subnet of a link, the peer of a point-to-point link, a VPN's prefix); or
// when it is one of the machine's own addresses (loopback among them) and
// the datagram came in on a loopback interface.
//
// So a host beyond a router cannot get in by forging a source inside the
// LAN's prefix or one of the machine's own: its datagrams arrive on another
// link. A default route without a gateway (PPPoE, a full-tunnel VPN) lets in
// only the hosts of its link's own prefixes, not the internet behind it. A
// link-local sender counts only on the link it came in on. The unspecified
// address, multicast and broadcast addresses are never clients, whatever
// the settings: reports sent there would reach the machine itself or
// everyone on a link (a subnet's broadcast address is known by its route).
// With acceptAnySender every other sender counts.
//
// Verdicts are kept per sender and arrival interface until forget() (the
// routes or the setting have changed) or until the cache is full, so that
// in a flood a datagram costs a hash lookup and the kernel is asked once per
// sender and link. Loopback senders cost no cache entry.
class Admission : public QObject
{
    Q_OBJECT

public:
    // Verdicts kept at most; a full cache starts over.
    static constexpr int CacheLimit = 8192;

    // With the kernel's routes, followed as they change.
    explicit Admission(QObject *parent = nullptr);
    // With routes from elsewhere (tests); `routes` must outlive this. With
    // none, only loopback senders count (with acceptAnySender, every sender
    // that the address alone does not rule out).
    Admission(RouteSource *routes, QObject *parent);

    void setAcceptAnySender(bool acceptAny)
    {
        if (acceptAny != m_acceptAny)
            forget();
        m_acceptAny = acceptAny;
    }
    bool acceptsAnySender() const { return m_acceptAny; }

    // `sender` as the socket gave it, `addressText` its toString() (which
    // the caller has at hand, and which keys the cache), `arrival` the index
    // of the interface the datagram came in on (0: not known, and then no
    // sender counts but under acceptAnySender).
    bool admits(const QHostAddress &sender, const QString &addressText, int arrival);
    bool admits(const QHostAddress &sender, int arrival) { return admits(sender, sender.toString(), arrival); }

    // Forgets every verdict: the routes have changed.
    void forget() { m_verdicts.clear(); }
    int cachedVerdicts() const { return int(m_verdicts.size()); }

private:
    struct Key {
        QString address;
        int arrival;
        bool operator==(const Key &other) const { return arrival == other.arrival && address == other.address; }
    };
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    using HashSeed = size_t;
#else
    using HashSeed = uint;
#endif
    friend HashSeed qHash(const Key &key, HashSeed seed) noexcept
    {
        return qHash(key.address, seed) ^ HashSeed(key.arrival) * 0x9e3779b9u;
    }

    bool decide(const QHostAddress &address, int arrival) const;

    RouteSource *m_routes;
    QHash<Key, bool> m_verdicts;
    bool m_acceptAny = false;
};

#endif // CORVANE_ADMISSION_H

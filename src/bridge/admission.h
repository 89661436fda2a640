#ifndef CORVANE_ADMISSION_H
#define CORVANE_ADMISSION_H

#include "bridge/interfaceaddresses.h"

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>

// Who may be a client: hosts on the local network, judged by the interface
// a datagram arrived on as well as by its sender's address, as a service
// for the local network only (mDNS) judges. A sender counts when its
// address lies in a subnet that the interface its datagram arrived on puts
// on its link: the subnet of an address configured there (on a
// point-to-point link that names its peer, only that peer), or the
// destination of an on-link route through it (unicast, no gateway) in any
// routing table, as wg-quick, VPNs and router advertisements leave a /32 or
// /128 address with the link's prefix in a route. Prefixes wider than IPv4
// /8 or IPv6 /16 never count, whether an address's or a route's: a default
// route or a full tunnel's 0/1 and 128/1 lets in only the tunnel's own
// subnet, not the internet behind it. A sender that is one of the machine's
// own IPv4 addresses counts on whichever interface its datagram arrives (a
// program of this machine sending to any of its addresses), and so does a
// loopback address: the kernel drops IPv4 datagrams from outside with a
// local or loopback source, and IPv6 ones with ::1. It drops no IPv6 ones
// with the machine's other addresses, so an own IPv6 address counts only on
// the interface that holds it, or on loopback. Link-local senders
// count only on their own link, whose fe80::/64 (or 169.254/16) they lie in.
// An IPv4-mapped sender of an IPv6 datagram is judged by the interface alone.
//
// The unspecified address, multicast and broadcast addresses and a subnet's
// first and last address are never clients, whatever the settings: reports
// sent there would reach the machine itself or everyone on a link. With
// acceptAnySender every other sender counts.
//
// What this cannot tell: a forged source on the same link, or through a
// router that forwards forged sources, looks local (see the README).
//
// Verdicts are kept per sender and arrival interface until forget() (an
// address, a route, a link or the setting has changed) or until the cache is
// full, so that in a flood a datagram costs a hash lookup; none is kept
// while the interfaces could not be read whole. Loopback senders cost no
// cache entry.
class Admission : public QObject
{
    Q_OBJECT

public:
    // Verdicts kept at most; a full cache starts over.
    static constexpr int CacheLimit = 8192;

    // With the kernel's interfaces, followed as they change.
    explicit Admission(QObject *parent = nullptr);
    // With interfaces from elsewhere (tests); `interfaces` must outlive
    // this. With none, only loopback senders count (with acceptAnySender,
    // every sender that the address alone does not rule out).
    Admission(InterfaceAddressSource *interfaces, QObject *parent);

    void setAcceptAnySender(bool acceptAny)
    {
        if (acceptAny != m_acceptAny)
            forget();
        m_acceptAny = acceptAny;
    }
    bool acceptsAnySender() const { return m_acceptAny; }

    // How a sender counts, if at all.
    enum class Verdict : quint8 {
        Refused,
        OnLink,    // on the arrival interface's link: its reports go out there
        // The same, on a subnet that another link of the machine's has too
        // (IPv6, not link-local).
        OnSharedLink,
        Machine,   // the machine itself, a loopback or own address
        AnySender, // only by acceptAnySender: its reports go by the routes
    };

    // `sender` as the socket gave it, `addressText` its toString() (which
    // the caller has at hand, and which keys the cache), `arrival` the index
    // of the interface the datagram came in on (0: not known, and then no
    // sender counts but under acceptAnySender), `destination` the address it
    // was sent to (which tells an IPv4 datagram from an IPv6 one on a
    // dual-stack socket; null: not known, IPv4-mapped senders are then
    // judged as an IPv6 datagram's).
    Verdict judge(const QHostAddress &sender, const QString &addressText, int arrival,
                  const QHostAddress &destination);
    bool admits(const QHostAddress &sender, int arrival, const QHostAddress &destination)
    {
        return judge(sender, sender.toString(), arrival, destination) != Verdict::Refused;
    }

    // True for an address that names a group or everyone, never one host:
    // the unspecified address, multicast, the limited broadcast and every
    // subnet's broadcast address that the interfaces know (IPv4-mapped or
    // not). No sender with such an address counts, and no report leaves
    // from one.
    bool isGroupOrBroadcast(const QHostAddress &address) const;

    // Forgets every verdict: the interfaces or their addresses have changed.
    void forget() { m_verdicts.clear(); }
    int cachedVerdicts() const { return int(m_verdicts.size()); }

signals:
    // The kernel's interfaces, addresses or routes changed, and the
    // verdicts went with the old ones.
    void interfacesChanged();

private:
    struct Key {
        QString address;
        int arrival;
        bool mapped; // an IPv4-mapped sender of an IPv6 datagram
        bool operator==(const Key &other) const
        {
            return arrival == other.arrival && mapped == other.mapped && address == other.address;
        }
    };
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    using HashSeed = size_t;
#else
    using HashSeed = uint;
#endif
    friend HashSeed qHash(const Key &key, HashSeed seed) noexcept
    {
        return qHash(key.address, seed) ^ HashSeed(key.arrival * 2 + key.mapped) * 0x9e3779b9u;
    }

    Verdict decide(const QHostAddress &address, int arrival, bool mapped) const;

    InterfaceAddressSource *m_interfaces;
    QHash<Key, Verdict> m_verdicts;
    bool m_acceptAny = false;
};

#endif // CORVANE_ADMISSION_H

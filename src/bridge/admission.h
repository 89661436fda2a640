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
// address lies in the subnet of an address configured on the interface its
// datagram arrived on (any of that interface's addresses and prefixes, IPv4
// and IPv6; on a point-to-point link that names its peer, only that peer),
// or when it is one of the machine's own addresses and the datagram arrived
// over a loopback interface or on the interface that holds the address (a
// program of this machine sending to its LAN address). A loopback address
// counts only over a loopback interface.
//
// So a host beyond a router cannot get in by forging a source inside the
// LAN's subnet or one of the machine's own: its datagrams arrive on another
// interface. Routes play no part: a VPN's routes (a full tunnel as 0/1 and
// 128/1, or as a default route in a table of its own) let in only the
// tunnel's own subnet, not the internet behind it, and a host on a subnet
// that two links of the machine share counts on either. Link-local senders
// count only on their own link, whose fe80::/64 (or 169.254/16) they lie in.
// The unspecified address, multicast and broadcast addresses (a subnet's
// broadcast address among them) are never clients, whatever the settings:
// reports sent there would reach the machine itself or everyone on a link.
// With acceptAnySender every other sender counts.
//
// Verdicts are kept per sender and arrival interface until forget() (an
// address, a link or the setting has changed) or until the cache is full,
// so that in a flood a datagram costs a hash lookup. Loopback senders cost
// no cache entry.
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

    // `sender` as the socket gave it, `addressText` its toString() (which
    // the caller has at hand, and which keys the cache), `arrival` the index
    // of the interface the datagram came in on (0: not known, and then no
    // sender counts but under acceptAnySender).
    bool admits(const QHostAddress &sender, const QString &addressText, int arrival);
    bool admits(const QHostAddress &sender, int arrival) { return admits(sender, sender.toString(), arrival); }

    // True for an address that names a group or everyone, never one host:
    // the unspecified address, multicast, the limited broadcast and every
    // subnet's broadcast address that the interfaces know (IPv4-mapped or
    // not). No sender with such an address counts, and no report leaves
    // from one.
    bool isGroupOrBroadcast(const QHostAddress &address) const;

    // Forgets every verdict: the interfaces or their addresses have changed.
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
    bool arrivedOnLoopback(int arrival) const;

    InterfaceAddressSource *m_interfaces;
    QHash<Key, bool> m_verdicts;
    bool m_acceptAny = false;
};

#endif // CORVANE_ADMISSION_H

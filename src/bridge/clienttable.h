#ifndef CORVANE_CLIENTTABLE_H
#define CORVANE_CLIENTTABLE_H

#include <QHostAddress>
#include <QMap>
#include <QString>

#include <functional>

// The clients of the bridge: every host that lately sent a client datagram,
// keyed by its address text and ordered by it (so "10.0.0.10" sorts before
// "10.0.0.9"). A client joins by sending and is live while at most 20000 ms
// have passed since it last sent. Time is read from the kernel's boot clock
// (CLOCK_BOOTTIME): it never jumps with the wall clock, so setting the date
// neither drops nor keeps clients, and it goes on counting while the machine
// sleeps, so a client that fell silent before a suspend is gone after it.
class ClientTable
{
public:
    // Milliseconds on a monotonic clock; only differences matter.
    using Clock = std::function<qint64()>;

    // A client is live while its elapsed time is below this.
    static constexpr qint64 StaleFromMs = 20001;
    static bool isLive(qint64 elapsedMs) { return elapsedMs < StaleFromMs; }

    // Replaces the clock, for tests that drive time by hand.
    void setClock(Clock clock);
    // The time on the table's clock: by default CLOCK_BOOTTIME in ms.
    qint64 now() const { return m_clock ? m_clock() : bootClockMs(); }

    // Restarts the stopwatch of the client with this address text, or adds
    // the client. Returns true when it was added.
    bool refreshOrAdd(const QString &address);

    // Removes the client with this address text; true when there was one.
    bool remove(const QString &address);

    void clear();
    int size() const { return int(m_entries.size()); }
    bool contains(const QString &address) const { return m_entries.contains(address); }

    // Visits every client present when the walk begins exactly once, in key
    // order, as visit(addressText, hostAddress, elapsedMs). The visitor may
    // remove the visited client (or any other) from the table: the walk runs
    // over a snapshot, which costs nothing until the table is changed.
    template <typename Visitor>
    void walk(Visitor &&visit) const
    {
        const Entries snapshot = m_entries;
        const qint64 now = this->now();
        for (auto it = snapshot.cbegin(), end = snapshot.cend(); it != end; ++it)
            visit(it.key(), it->host, now - it->lastSeenMs);
    }

private:
    struct Entry {
        QHostAddress host; // parsed once from the key, for sending
        qint64 lastSeenMs;
    };
    using Entries = QMap<QString, Entry>;

    static qint64 bootClockMs();

    Entries m_entries;
    Clock m_clock;
};

#endif // CORVANE_CLIENTTABLE_H

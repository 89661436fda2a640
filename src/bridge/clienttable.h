#ifndef CORVANE_CLIENTTABLE_H
#define CORVANE_CLIENTTABLE_H

#include "bridge/replypath.h"

#include <QHostAddress>
#include <QMap>
#include <QString>
#include <QVector>

#include <functional>
#include <limits>

// The clients of the bridge: every host that lately sent a client datagram,
// keyed by its address text and ordered by it (so "10.0.0.10" sorts before
// "10.0.0.9"). A client joins by sending and is live while at most 20000 ms
// have passed since it last sent. Time is read from the kernel's boot clock
// (CLOCK_BOOTTIME): it never jumps with the wall clock, so setting the date
// neither drops nor keeps clients, and it goes on counting while the machine
// sleeps, so a client that fell silent before a suspend is gone after it.
//
// The table holds at most limit() clients. A newcomer that finds it full of
// live clients is refused and displaces nobody: the clients already served
// keep every report, however many senders turn up. A newcomer that finds a
// stale client in a full table takes that client's place.
//
// The table also knows when it has had room for a newcomer (a place below
// the limit, or a stale client to take the place of), on its own clock,
// whether or not datagrams come: a client goes stale at the moment its
// 20000 ms run out, not when someone next looks.
class ClientTable
{
public:
    // Milliseconds on a monotonic clock; only differences matter.
    using Clock = std::function<qint64()>;

    // A client is live while its elapsed time is below this.
    static constexpr qint64 StaleFromMs = 20001;
    static bool isLive(qint64 elapsedMs) { return elapsedMs < StaleFromMs; }

    // What one core serves at 1000 reports a second without losing any.
    static constexpr int DefaultLimit = 32;
    // The most that may be asked for: far beyond what one core serves, and
    // small enough that a full table stays cheap to look through.
    static constexpr int MaxLimit = 1024;

    enum class Join {
        Refreshed, // the client was there; its stopwatch restarts
        Added,     // a newcomer, now in the table
        Refused,   // a newcomer, but the table is full of live clients
    };

    // Replaces the clock, for tests that drive time by hand.
    void setClock(Clock clock);
    // The time on the table's clock: by default CLOCK_BOOTTIME in ms.
    qint64 now() const { return m_clock ? m_clock() : bootClockMs(); }

    // The most clients the table holds; values below 1 mean DefaultLimit,
    // values above MaxLimit mean MaxLimit.
    // Lowering it below the present size removes nobody: newcomers wait
    // until the table is below the limit again.
    void setLimit(int limit);
    int limit() const { return m_limit; }
    bool isFull() const { return size() >= m_limit; }

    // Restarts the stopwatch of the client with this address text, or adds
    // the client if the table has room for it; either way its reports go
    // by `path` from now on. When a full table makes room by dropping a
    // stale client, that client's address text is stored in *dropped (when
    // given); otherwise *dropped is left as it is. A full table of live
    // clients refuses newcomers without looking at every client again until
    // the first of them could have gone silent.
    Join join(const QString &address, QString *dropped = nullptr, const ReplyPath &path = {});

    // The longest time in ms that the table had room without a break
    // between its latest refusal and the one before it (or since the
    // table was made, which counts as room for ever).
    qint64 roomBeforeRefusal() const { return m_roomBeforeRefusal; }

    // join(), true when the client was added.
    bool refreshOrAdd(const QString &address) { return join(address) == Join::Added; }

    // The reports of the client with this address text go by `path` from
    // now on; nothing happens for an address that is not in the table.
    void setPath(const QString &address, const ReplyPath &path);

    // One more datagram of the client with this address text went to the
    // device; nothing happens for an address that is not in the table.
    void countPayload(const QString &address);

    // A live client as people are shown it.
    struct Client {
        QHostAddress host;
        int interfaceIndex;  // the one its last datagram came in on; 0: not known
        qint64 connectedMs;  // since it joined, or came back from silence
        qint64 silentMs;     // since its last datagram
        qint64 payloads;     // its datagrams that went to the device meanwhile
    };
    // The live clients, in key order.
    QVector<Client> liveClients() const;

    // Removes the client with this address text; true when there was one.
    bool remove(const QString &address);

    void clear();
    int size() const { return int(m_entries.size()); }
    bool contains(const QString &address) const { return m_entries.contains(address); }

    // Visits every client present when the walk begins exactly once, in key
    // order, as visit(addressText, hostAddress, elapsedMs, replyPath); a
    // link-local host's scope is its interface's number (the one its last
    // datagram arrived on, when known). The visitor may
    // remove the visited client (or any other) from the table: the walk runs
    // over a snapshot, which costs nothing until the table is changed.
    template <typename Visitor>
    void walk(Visitor &&visit) const
    {
        const Entries snapshot = m_entries;
        const qint64 now = this->now();
        for (auto it = snapshot.cbegin(), end = snapshot.cend(); it != end; ++it)
            visit(it.key(), it->host, now - it->lastSeenMs, it->path);
    }

private:
    struct Entry {
        QHostAddress host; // parsed once from the key, for sending; a scope as a number
        qint64 lastSeenMs;
        ReplyPath path;
        qint64 joinedMs = 0;
        qint64 payloads = 0;
    };
    using Entries = QMap<QString, Entry>;

    // The client's reports go by `path` from now on.
    static void follow(Entry &entry, const ReplyPath &path);

    static qint64 bootClockMs();
    static QHostAddress hostOf(const QString &address);

    // The room that staleness made since the table last changed, dated from
    // the moment the first client went stale.
    void catchUp(qint64 now);
    // Whether the table has room after a change at `now`.
    void settle(qint64 now);
    qint64 oldestLastSeen(qint64 now) const;

    // Room only ends at a change of the table, and only begins at one or when
    // a client goes stale, so the state at the last change and the time the
    // first client can go stale tell the state at any time after it.
    static constexpr qint64 Always = std::numeric_limits<qint64>::min();

    Entries m_entries;
    Clock m_clock;
    int m_limit = DefaultLimit;
    bool m_hasRoom = true;
    qint64 m_roomSince = Always; // while m_hasRoom
    // Without room: no client can be stale before this time.
    qint64 m_noneStaleBefore = 0;
    // The longest stretch of room that ended since the latest refusal.
    qint64 m_longestRoom = 0;
    qint64 m_roomBeforeRefusal = 0;
};

#endif // CORVANE_CLIENTTABLE_H

#include "bridge/clienttable.h"
#include "bridge/scope.h"

#include <time.h>

#include <utility>

qint64 ClientTable::bootClockMs()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void ClientTable::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void ClientTable::setLimit(int limit)
{
    const qint64 at = now();
    catchUp(at);
    m_limit = limit >= 1 ? qMin(limit, MaxLimit) : DefaultLimit;
    settle(at);
}

void ClientTable::follow(Entry &entry, const ReplyPath &path)
{
    // A link-local client is reached on the interface its datagrams arrive
    // on now (an interface made anew has a new number).
    if (path.interfaceIndex > 0 && path.interfaceIndex != entry.path.interfaceIndex &&
        !entry.host.scopeId().isEmpty())
        entry.host.setScopeId(QString::number(path.interfaceIndex));
    entry.path = path;
}

ClientTable::Join ClientTable::join(const QString &address, QString *dropped, const ReplyPath &path)
{
    const qint64 seen = now();
    catchUp(seen);
    auto it = m_entries.find(address);
    if (it != m_entries.end()) {
        const bool wasStale = !isLive(seen - it->lastSeenMs);
        it->lastSeenMs = seen;
        if (wasStale) {
            it->joinedMs = seen;
            it->payloads = 0;
        }
        follow(*it, path);
        // The client back from silence may have been the room of a full table.
        if (wasStale && m_hasRoom && isFull())
            settle(seen);
        return Join::Refreshed;
    }
    if (!m_hasRoom) {
        m_roomBeforeRefusal = std::exchange(m_longestRoom, 0);
        return Join::Refused;
    }
    if (isFull()) {
        // Room in a full table is a client that has gone silent: the one
        // silent longest makes way; live clients are never displaced.
        auto stalest = m_entries.begin();
        for (auto e = m_entries.begin(); e != m_entries.end(); ++e)
            if (e->lastSeenMs < stalest->lastSeenMs)
                stalest = e;
        if (dropped)
            *dropped = stalest.key();
        m_entries.erase(stalest);
    }
    Entry entry{hostOf(address), seen, {}, seen, 0};
    follow(entry, path);
    m_entries.insert(address, entry);
    if (isFull())
        settle(seen);
    return Join::Added;
}

void ClientTable::countPayload(const QString &address)
{
    const auto it = m_entries.find(address);
    if (it != m_entries.end())
        ++it->payloads;
}

QVector<ClientTable::Client> ClientTable::liveClients() const
{
    const qint64 at = now();
    QVector<Client> live;
    live.reserve(size());
    for (auto it = m_entries.cbegin(), end = m_entries.cend(); it != end; ++it)
        if (isLive(at - it->lastSeenMs))
            live.append(Client{it->host, it->path.interfaceIndex, at - it->joinedMs, at - it->lastSeenMs,
                               it->payloads});
    return live;
}

qint64 ClientTable::oldestLastSeen(qint64 now) const
{
    qint64 oldest = now;
    for (const Entry &entry : m_entries)
        oldest = qMin(oldest, entry.lastSeenMs);
    return oldest;
}

void ClientTable::catchUp(qint64 now)
{
    // Clients only ever grow younger while nothing is added, so a scan that
    // found none stale holds until the oldest of them could be.
    if (m_hasRoom || size() != m_limit || now < m_noneStaleBefore)
        return;
    const qint64 staleAt = oldestLastSeen(now) + StaleFromMs;
    if (staleAt > now) {
        m_noneStaleBefore = staleAt;
        return;
    }
    m_hasRoom = true;
    m_roomSince = staleAt;
}

void ClientTable::settle(qint64 now)
{
    bool room = size() < m_limit;
    if (size() == m_limit) {
        const qint64 staleAt = oldestLastSeen(now) + StaleFromMs;
        room = staleAt <= now;
        m_noneStaleBefore = staleAt;
    }
    if (room == m_hasRoom)
        return;
    m_hasRoom = room;
    if (room) {
        m_roomSince = now;
        return;
    }
    const qint64 lasted = m_roomSince == Always ? std::numeric_limits<qint64>::max() : now - m_roomSince;
    m_longestRoom = qMax(m_longestRoom, lasted);
}

QHostAddress ClientTable::hostOf(const QString &address)
{
    // A link-local client's scope names its interface; it is resolved to
    // the interface's number here, once, rather than at every send.
    QHostAddress host(address);
    if (!host.scopeId().isEmpty())
        host.setScopeId(QString::number(Scope::index(host.scopeId())));
    return host;
}

void ClientTable::setPath(const QString &address, const ReplyPath &path)
{
    const auto it = m_entries.find(address);
    if (it != m_entries.end())
        follow(*it, path);
}

bool ClientTable::remove(const QString &address)
{
    const qint64 at = now();
    catchUp(at);
    if (m_entries.remove(address) == 0)
        return false;
    settle(at);
    return true;
}

void ClientTable::clear()
{
    const qint64 at = now();
    catchUp(at);
    m_entries.clear();
    settle(at);
}

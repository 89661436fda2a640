#include "bridge/clienttable.h"
#include "bridge/scope.h"

#include <time.h>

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
    m_limit = limit >= 1 ? qMin(limit, MaxLimit) : DefaultLimit;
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
    auto it = m_entries.find(address);
    if (it != m_entries.end()) {
        it->lastSeenMs = seen;
        follow(*it, path);
        return Join::Refreshed;
    }
    if (isFull()) {
        // Clients only ever grow younger, so a scan that found none stale
        // holds until the oldest of them could be.
        if (seen < m_noneStaleBefore)
            return Join::Refused;
        // Room is made only from a client that has gone silent, the one
        // silent longest; live clients are never displaced.
        auto stalest = m_entries.end();
        qint64 oldest = seen;
        for (auto e = m_entries.begin(); e != m_entries.end(); ++e) {
            oldest = qMin(oldest, e->lastSeenMs);
            if (!isLive(seen - e->lastSeenMs)
                && (stalest == m_entries.end() || e->lastSeenMs < stalest->lastSeenMs))
                stalest = e;
        }
        if (stalest == m_entries.end()) {
            m_noneStaleBefore = oldest + StaleFromMs;
            return Join::Refused;
        }
        if (size() > m_limit)
            return Join::Refused;
        if (dropped)
            *dropped = stalest.key();
        m_entries.erase(stalest);
    }
    Entry entry{hostOf(address), seen, {}};
    follow(entry, path);
    m_entries.insert(address, entry);
    return Join::Added;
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

bool ClientTable::remove(const QString &address)
{
    return m_entries.remove(address) > 0;
}

void ClientTable::clear()
{
    m_entries.clear();
}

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
    m_limit = limit >= 1 ? limit : DefaultLimit;
}

ClientTable::Join ClientTable::join(const QString &address, QString *dropped)
{
    const qint64 seen = now();
    auto it = m_entries.find(address);
    if (it != m_entries.end()) {
        it->lastSeenMs = seen;
        return Join::Refreshed;
    }
    if (isFull()) {
        // Room is made only from a client that has gone silent, the one
        // silent longest; live clients are never displaced.
        auto stalest = m_entries.end();
        for (auto e = m_entries.begin(); e != m_entries.end(); ++e) {
            if (!isLive(seen - e->lastSeenMs)
                && (stalest == m_entries.end() || e->lastSeenMs < stalest->lastSeenMs))
                stalest = e;
        }
        if (stalest == m_entries.end() || size() > m_limit)
            return Join::Refused;
        if (dropped)
            *dropped = stalest.key();
        m_entries.erase(stalest);
    }
    m_entries.insert(address, Entry{hostOf(address), seen});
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

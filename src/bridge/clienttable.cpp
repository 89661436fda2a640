#include "bridge/clienttable.h"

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

bool ClientTable::refreshOrAdd(const QString &address)
{
    const qint64 seen = now();
    auto it = m_entries.find(address);
    if (it != m_entries.end()) {
        it->lastSeenMs = seen;
        return false;
    }
    m_entries.insert(address, Entry{QHostAddress(address), seen});
    return true;
}

bool ClientTable::remove(const QString &address)
{
    return m_entries.remove(address) > 0;
}

void ClientTable::clear()
{
    m_entries.clear();
}

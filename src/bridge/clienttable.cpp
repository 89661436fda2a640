#include "bridge/clienttable.h"

ClientTable::ClientTable()
{
    m_epoch.start();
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

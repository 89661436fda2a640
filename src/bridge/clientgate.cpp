/*
 * Tells of refused clients through two logs, one for senders outside the local network and one for
 * a full table. Each refusal goes through refused(), which writes a debug line at once or leaves
 * it to the one timer both logs share. When that fires, writeDue() writes what is due and starts
 * it again while refusals are pending.
 */
#include "bridge/clientgate.h"
#include "bridge/debuglines.h"
#include "bridge/netlinkroutes.h"

#include <QDebug>
#include <QTimer>

ClientGate::ClientGate(QObject *parent) : ClientGate(nullptr, parent)
{
    // Owned as a child, so it is deleted only after m_network, a member that points to it.
    auto *routes = new NetlinkRoutes(this);
    m_network.setRoutes(routes);
    if (!routes->available())
        qDebug() << "The routes of this machine cannot be read: only loopback and link-local clients are served"
                 << "(accept_any_sender serves every sender)";
    // New routes, addresses, links or rules may change any verdict.
    connect(routes, &NetlinkRoutes::changed, this, [this] { m_network.forget(); });
}

ClientGate::ClientGate(RouteSource *routes, QObject *parent)
    : QObject(parent), m_network(routes), m_flush(new QTimer(this))
{
    // Refusals held back by the once-a-second rule are written when their
    // second is over, so that the last ones of a flood are told too.
    m_flush->setSingleShot(true);
    connect(m_flush, &QTimer::timeout, this, [this] { writeDue(); });
}

void ClientGate::refusedOutside(const QString &address)
{
    // Stored first, since refused() may write the line, with this address, before it returns.
    m_lastOutside = address;
    refused(m_outside, &ClientGate::writeOutside);
}

bool ClientGate::refusedFull(const QString &address, int limit)
{
    m_lastFull = address;
    m_limit = limit;
    refused(m_full, &ClientGate::writeFull);
    if (m_fullEpisode)
        return false;
    // Stays set until tableHadRoom(), so of five refusals in a row only the first returns true.
    m_fullEpisode = true;
    return true;
}

void ClientGate::refused(RefusalLog &log, void (ClientGate::*write)())
{
    // A running timer is not restarted, or a steady flood would keep putting the line off.
    if (log.count())
        (this->*write)();
    else if (!m_flush->isActive())
        m_flush->start(int(qMax(log.msUntilDue(), qint64(1))));
}

void ClientGate::writeDue()
{
    if (m_outside.due())
        writeOutside();
    if (m_full.due())
        writeFull();
    // Still -1 after the loop when neither log has refusals pending; the timer then stays stopped.
    qint64 wait = -1;
    for (const RefusalLog *log : {&m_outside, &m_full})
        if (log->pending())
            wait = qMax(wait, log->msUntilDue());
    if (wait >= 0)
        m_flush->start(int(qMax(wait, qint64(1))));
}

void ClientGate::writeOutside()
{
    // Taken even with debug lines off.
    const qint64 n = m_outside.take();
    if (DebugLines::on())
        qDebug() << "Client datagrams ignored from outside the local network:" << n
                 << "the last from" << m_lastOutside;
}

void ClientGate::writeFull()
{
    const qint64 n = m_full.take();
    if (DebugLines::on())
        qDebug() << "Client table full at" << m_limit << "clients, newcomers refused:" << n
                 << "the last" << m_lastFull;
}

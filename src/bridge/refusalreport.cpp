/*
 * Counts each refusal in the log of its kind and writes the line at once when that log is due.
 * Otherwise a single-shot timer, shared by both kinds, fires later, and writeDue() writes what is
 * due and starts the timer again while refusals still wait.
 */
#include "bridge/refusalreport.h"
#include "bridge/debuglines.h"

#include <QDebug>
#include <QTimer>

RefusalReport::RefusalReport(QObject *parent) : QObject(parent), m_flush(new QTimer(this))
{
    m_flush->setSingleShot(true);
    connect(m_flush, &QTimer::timeout, this, [this] { writeDue(); });
}

void RefusalReport::refusedOutside(const QString &address)
{
    // Stored before counting, because refused() may write the line within this same call.
    m_lastOutside = address;
    refused(m_outside, &RefusalReport::writeOutside);
}

void RefusalReport::refusedFull(const QString &address, int limit)
{
    m_lastFull = address;
    m_limit = limit;
    refused(m_full, &RefusalReport::writeFull);
}

void RefusalReport::refused(RefusalLog &log, void (RefusalReport::*write)())
{
    if (log.count())
        (this->*write)();
    else if (!m_flush->isActive())
        m_flush->start(int(qMax(log.msUntilDue(), qint64(1))));
}

void RefusalReport::writeDue()
{
    if (m_outside.due())
        writeOutside();
    if (m_full.due())
        writeFull();
    qint64 wait = -1;
    for (const RefusalLog *log : {&m_outside, &m_full})
        if (log->pending())
            wait = qMax(wait, log->msUntilDue());
    if (wait >= 0)
        m_flush->start(int(qMax(wait, qint64(1))));
}

void RefusalReport::writeOutside()
{
    // Taken even with debug output off, so that the count restarts and the next second is measured
    // from here.
    const qint64 n = m_outside.take();
    if (DebugLines::on())
        qDebug() << "Client datagrams ignored from outside the local network:" << n
                 << "the last from" << m_lastOutside;
}

void RefusalReport::writeFull()
{
    const qint64 n = m_full.take();
    if (DebugLines::on())
        qDebug() << "Client table full at" << m_limit << "clients, newcomers refused:" << n
                 << "the last" << m_lastFull;
}

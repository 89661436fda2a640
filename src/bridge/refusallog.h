#ifndef CORVANE_REFUSALLOG_H
#define CORVANE_REFUSALLOG_H

#include <QElapsedTimer>
#include <QtGlobal>

#include <functional>

// Counts refused datagrams for a debug line that is written at most once a
// second and carries the number refused since the last one, so that a flood
// of senders neither floods the log nor goes unmentioned.
class RefusalLog
{
public:
    // Milliseconds on a monotonic clock; only differences matter.
    using Clock = std::function<qint64()>;
    static constexpr qint64 IntervalMs = 1000;

    RefusalLog() { m_epoch.start(); }
    void setClock(Clock clock) { m_clock = std::move(clock); }

    // Counts one refusal. True when a line is due now: take() then gives
    // its count.
    bool count()
    {
        ++m_pending;
        return due();
    }

    // True when refusals wait and a second has passed since the last line.
    bool due() const { return m_pending > 0 && (!m_written || now() - m_lastLineMs >= IntervalMs); }

    // Milliseconds until a waiting line may be written (0: now).
    qint64 msUntilDue() const
    {
        return m_written ? qMax(qint64(0), IntervalMs - (now() - m_lastLineMs)) : 0;
    }

    // The refusals since the last line; the line is written now.
    qint64 take()
    {
        const qint64 n = m_pending;
        m_pending = 0;
        m_written = true;
        m_lastLineMs = now();
        return n;
    }

    qint64 pending() const { return m_pending; }

private:
    qint64 now() const { return m_clock ? m_clock() : m_epoch.elapsed(); }

    QElapsedTimer m_epoch;
    Clock m_clock;
    qint64 m_pending = 0;
    qint64 m_lastLineMs = 0;
    bool m_written = false;
};

#endif // CORVANE_REFUSALLOG_H

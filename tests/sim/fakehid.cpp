#include "fakehid.h"

#include "simdevice.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>

namespace FakeHid {

namespace {
sim::SimDevice &device()
{
    return sim::SimDevice::instance();
}
} // namespace

void reset()
{
    device().reset();
    device().setWriteDelayUs(0);
}

void attach()
{
    device().attach();
}

void detach()
{
    device().detach();
}

bool isAttached()
{
    return device().isAttached();
}

void setOpenable(bool openable)
{
    device().setOpenable(openable);
}

bool push(const QByteArray &report)
{
    const auto *data = reinterpret_cast<const uint8_t *>(report.constData());
    return device().push(data, size_t(report.size())) == sim::PushResult::Queued;
}

QList<QByteArray> takeWritten()
{
    QList<QByteArray> out;
    for (const Write &w : takeWrites())
        out.append(w.bytes);
    return out;
}

QList<Write> takeWrites()
{
    QList<Write> out;
    for (const sim::WriteRecord &r : device().takeWrites()) {
        Write w;
        w.bytes = QByteArray(reinterpret_cast<const char *>(r.bytes.data()), int(r.bytes.size()));
        w.timestampNs = qint64(r.timestampNs);
        out.append(w);
    }
    return out;
}

bool waitForWrites(int count, int timeoutMs)
{
    const size_t want = size_t(qMax(0, count));
    QDeadlineTimer deadline(qMax(0, timeoutMs));
    for (;;) {
        // The code under test usually writes from this very thread, driven
        // by its event loop (a datagram arrives, a timer fires), so keep the
        // loop turning; between turns wait briefly for writes made by other
        // threads.
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (device().waitForWrites(want, 1))
            return true;
        if (deadline.hasExpired())
            return false;
    }
}

void setWriteDelayUs(int us)
{
    device().setWriteDelayUs(us);
}

Counters counters()
{
    return device().counters();
}

qint64 monotonicNs()
{
    return qint64(sim::monotonicNs());
}

} // namespace FakeHid

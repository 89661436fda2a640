// Checks the simulated device: its hidraw behaviour through the hid_* C
// functions (corvane-fakehid is linked in place of hidapi here), and one
// round trip through the LD_PRELOAD form driven by SimDeviceClient.

#include "fakehid.h"
#include "simclient.h"
#include "simprotocol.h"
#include "budget.h"

#include <hidapi/hidapi.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// The simulated device answers to this pair only as a whole: openOtherIdsReturnsNull() changes one
// id at a time and expects each open to fail.
constexpr unsigned short kVid = 0x0805;
constexpr unsigned short kPid = 0x1404;

// Byte i is (tag + 7 * i) mod 256, so report(1) starts 1, 8, 15, 22. Tags from 0 to 255 differ in
// the first byte, which lets a comparison show which report arrived and in what order.
QByteArray report(int tag, int length = 10)
{
    QByteArray r(length, '\0');
    for (int i = 0; i < length; ++i)
        r[i] = char((tag + i * 7) & 0xff);
    return r;
}

// Returns an empty array both for "nothing waiting" (0) and for a failed read (-1). Tests that
// must tell the two apart call hid_read() directly. The handle should be non-blocking, or a report
// already queued, or the call waits.
QByteArray readOne(hid_device *dev, int length = 64)
{
    QByteArray buf(length, '\0');
    const int n = hid_read(dev, reinterpret_cast<unsigned char *>(buf.data()), size_t(length));
    return n > 0 ? buf.left(n) : QByteArray();
}

// Attaches first, because hid_open() fails on a detached device. Non-blocking mode makes a read on
// an empty queue return 0 instead of hanging the test. It also adds one to setNonblockingCalls,
// and the result may be null, which the caller has to check.
hid_device *openAttached()
{
    FakeHid::attach();
    hid_device *dev = hid_open(kVid, kPid, nullptr);
    if (dev)
        hid_set_nonblocking(dev, 1);
    return dev;
}

} // namespace

// QtTest runs the private slots in the order they are declared, with init() before each one. The
// first group works on the FakeHid state inside this process; the preload tests start a probe
// program and reach its device over a socket, so FakeHid::counters() says nothing about them.
class TstSimDevice : public QObject
{
    Q_OBJECT

private slots:
    void init();

    // model, through the C functions
    void openDetachedReturnsNull();
    void openOtherIdsReturnsNull();
    void enumerateListsTheAttachedDevice();
    void unopenableDeviceIsListedButNotOpened();
    void readEmptyReturnsZero();
    void queueHoldsSixtyFourThenDrops();
    void pushWithoutHandleIsDiscarded();
    void eachHandleHasItsOwnQueue();
    void readFailsAfterDetach();
    void readTruncatesToLength();
    void writeIsRecorded();
    void writeTakesTheDelay();
    void writeFailsWhenDetachedOrNull();
    void nullHandles();
    void blockingReadWaitsForReport();
    void blockingReadEndsOnDetach();
    void initExitAndCloseCounted();
    void streamReportLayout();

    // LD_PRELOAD form
    void clientConnectTimesOut();
    void preloadWithoutSocketIsDetached();
    void preloadRoundTrip();
    void preloadStartsAttached();
};

// The simulated device is shared by the whole process. Resetting it before each test gives a
// detached, openable device with counters at 0, which the exact counter values below depend on.
void TstSimDevice::init()
{
    FakeHid::reset();
}

void TstSimDevice::openDetachedReturnsNull()
{
    QVERIFY(!hid_open(kVid, kPid, nullptr));
    const auto c = FakeHid::counters();
    // A refused open is counted apart from the successful ones and leaves no handle behind.
    QCOMPARE(c.failedOpens, uint64_t(1));
    QCOMPARE(c.opens, uint64_t(0));
    QCOMPARE(c.openHandles, uint64_t(0));
}

void TstSimDevice::openOtherIdsReturnsNull()
{
    FakeHid::attach();
    QVERIFY(!hid_open(kVid, 0x1405, nullptr));
    QVERIFY(!hid_open(0x0806, kPid, nullptr));
    hid_device *dev = hid_open(kVid, kPid, nullptr);
    QVERIFY(dev);
    QCOMPARE(FakeHid::counters().failedOpens, uint64_t(2));
    QCOMPARE(FakeHid::counters().opens, uint64_t(1));
    hid_close(dev);
}

void TstSimDevice::enumerateListsTheAttachedDevice()
{
    // Detached, so the list is empty. The error text is read straight afterwards because
    // hid_error(nullptr) reports the latest error that belongs to no handle.
    QVERIFY(!hid_enumerate(kVid, kPid));
    QCOMPARE(QString::fromWCharArray(hid_error(nullptr)),
             QStringLiteral("No HID devices with requested VID/PID found in the system."));

    FakeHid::attach();
    // 0 is hidapi's wildcard; other ids list nothing.
    for (const auto &ids : {std::make_pair(kVid, kPid), std::make_pair<unsigned short, unsigned short>(0, 0)}) {
        hid_device_info *devices = hid_enumerate(ids.first, ids.second);
        QVERIFY(devices);
        QCOMPARE(QString::fromLatin1(devices->path), QStringLiteral("/dev/hidraw0"));
        QCOMPARE(devices->vendor_id, kVid);
        QCOMPARE(devices->product_id, kPid);
        // One device gives one entry, also for the wildcard ids.
        QVERIFY(!devices->next);
        hid_free_enumeration(devices);
    }
    QVERIFY(!hid_enumerate(kVid, 0x1405));
    hid_free_enumeration(nullptr);
    // Calls are counted whether or not they find anything: one detached, two in the loop and one
    // with the wrong product id make 4.
    QCOMPARE(FakeHid::counters().enumerations, uint64_t(4));
}

void TstSimDevice::unopenableDeviceIsListedButNotOpened()
{
    FakeHid::attach();
    // Opened while access is still granted, to show later that withdrawing it affects new opens
    // only.
    hid_device *early = hid_open(kVid, kPid, nullptr);
    QVERIFY(early);
    FakeHid::setOpenable(false);

    QVERIFY(!hid_open(kVid, kPid, nullptr));
    QCOMPARE(QString::fromWCharArray(hid_error(nullptr)),
             QStringLiteral("Failed to open a device with path '/dev/hidraw0': Permission denied"));
    // Listing a device needs no access to its node, so enumeration still finds it although the
    // open above failed.
    hid_device_info *devices = hid_enumerate(kVid, kPid);
    QVERIFY(devices);
    hid_free_enumeration(devices);
    // A handle opened before keeps working, like an open file descriptor.
    QVERIFY(FakeHid::push(report(1)));
    // The handle was blocking until here. The report is already in its queue, so the read below
    // has something to return in either mode.
    hid_set_nonblocking(early, 1);
    QCOMPARE(readOne(early), report(1));
    hid_close(early);

    // The lack of access is the device's: it stays across unplugging ...
    FakeHid::detach();
    FakeHid::attach();
    QVERIFY(!hid_open(kVid, kPid, nullptr));
    // One refusal before the replug and one after it.
    QCOMPARE(FakeHid::counters().failedOpens, uint64_t(2));
    // ... until access is granted, or the simulator is reset.
    FakeHid::setOpenable(true);
    hid_device *dev = hid_open(kVid, kPid, nullptr);
    QVERIFY(dev);
    hid_close(dev);
    // Access is withdrawn again so that reset() has something to undo; the open after it succeeds
    // without another setOpenable(true).
    FakeHid::setOpenable(false);
    FakeHid::reset();
    FakeHid::attach();
    dev = hid_open(kVid, kPid, nullptr);
    QVERIFY(dev);
    hid_close(dev);
}

void TstSimDevice::readEmptyReturnsZero()
{
    hid_device *dev = openAttached();
    QVERIFY(dev);
    unsigned char buf[64];
    // Called directly, since 0 (nothing waiting) must be told from -1 (failure).
    QCOMPARE(hid_read(dev, buf, sizeof buf), 0);
    QCOMPARE(FakeHid::counters().emptyReads, uint64_t(1));
    QCOMPARE(FakeHid::counters().setNonblockingCalls, uint64_t(1));
    hid_close(dev);
}

void TstSimDevice::queueHoldsSixtyFourThenDrops()
{
    hid_device *dev = openAttached();
    QVERIFY(dev);
    // Fills the queue exactly to its limit with tags 0 to 63; the next loop offers tags 64 to 69,
    // which gives the 6 drops checked below.
    for (int i = 0; i < 64; ++i)
        QVERIFY(FakeHid::push(report(i)));
    for (int i = 64; i < 70; ++i)
        QVERIFY(!FakeHid::push(report(i)));

    auto c = FakeHid::counters();
    QCOMPARE(c.pending, uint64_t(64));
    QCOMPARE(c.queued, uint64_t(64));
    QCOMPARE(c.droppedFull, uint64_t(6));
    QCOMPARE(c.droppedClosed, uint64_t(0));

    // The oldest 64 come out in order; the late ones are gone.
    for (int i = 0; i < 64; ++i)
        QCOMPARE(readOne(dev), report(i));
    unsigned char buf[64];
    QCOMPARE(hid_read(dev, buf, sizeof buf), 0);
    c = FakeHid::counters();
    // Only reads that return a report count here. The final empty read goes to emptyReads, so the
    // total stays at 64.
    QCOMPARE(c.reads, uint64_t(64));
    QCOMPARE(c.pending, uint64_t(0));
    hid_close(dev);
}

void TstSimDevice::pushWithoutHandleIsDiscarded()
{
    QVERIFY(!FakeHid::push(report(1)));  // detached
    FakeHid::attach();
    QVERIFY(!FakeHid::push(report(2)));  // attached, nobody has it open
    // Both pushes count as having no live handle, whether the device is detached or merely
    // unopened. Neither counts as a full queue.
    QCOMPARE(FakeHid::counters().droppedClosed, uint64_t(2));
    QCOMPARE(FakeHid::counters().droppedFull, uint64_t(0));

    // A handle opened afterwards starts empty.
    hid_device *dev = hid_open(kVid, kPid, nullptr);
    QVERIFY(dev);
    hid_set_nonblocking(dev, 1);
    unsigned char buf[64];
    QCOMPARE(hid_read(dev, buf, sizeof buf), 0);
    hid_close(dev);

    QVERIFY(!FakeHid::push(QByteArray()));       // bad lengths
    QVERIFY(!FakeHid::push(QByteArray(65, 'x')));
}

void TstSimDevice::eachHandleHasItsOwnQueue()
{
    hid_device *a = openAttached();
    QVERIFY(FakeHid::push(report(1)));
    // Opened between the two pushes: report 1 reaches only a, report 2 reaches both. At this point
    // a holds two reports and b one.
    hid_device *b = hid_open(kVid, kPid, nullptr);
    QVERIFY(a && b && a != b);
    hid_set_nonblocking(b, 1);
    QVERIFY(FakeHid::push(report(2)));

    QCOMPARE(FakeHid::counters().pending, uint64_t(1));  // the newest handle, b
    QCOMPARE(readOne(a), report(1));
    QCOMPARE(readOne(a), report(2));
    QCOMPARE(readOne(b), report(2));
    QCOMPARE(readOne(b), QByteArray());
    // Counted while both are still open; each hid_close() below takes one off.
    QCOMPARE(FakeHid::counters().openHandles, uint64_t(2));
    hid_close(a);
    hid_close(b);
    QCOMPARE(FakeHid::counters().openHandles, uint64_t(0));
}

void TstSimDevice::readFailsAfterDetach()
{
    hid_device *old = openAttached();
    QVERIFY(old);
    QVERIFY(FakeHid::push(report(1)));
    FakeHid::detach();

    unsigned char buf[64];
    QCOMPARE(hid_read(old, buf, sizeof buf), -1);  // even with a report queued
    // The old handle is still open but no longer live, so the report has nowhere to go and counts
    // as droppedClosed.
    QVERIFY(!FakeHid::push(report(2)));
    QCOMPARE(FakeHid::counters().droppedClosed, uint64_t(1));

    // Plugged in again: a new device; the old handle stays dead.
    FakeHid::attach();
    QCOMPARE(hid_read(old, buf, sizeof buf), -1);
    hid_device *fresh = hid_open(kVid, kPid, nullptr);
    QVERIFY(fresh);
    hid_set_nonblocking(fresh, 1);
    QVERIFY(FakeHid::push(report(3)));
    QCOMPARE(readOne(fresh), report(3));
    // Read again after the fresh handle has worked, to show that new traffic does not revive the
    // old one.
    QCOMPARE(hid_read(old, buf, sizeof buf), -1);
    // One failure right after the detach, one after the device came back, and one after the fresh
    // handle was used.
    QCOMPARE(FakeHid::counters().failedReads, uint64_t(3));
    // A dead handle still belongs to the caller and has to be closed like a live one.
    hid_close(old);
    hid_close(fresh);
}

void TstSimDevice::readTruncatesToLength()
{
    hid_device *dev = openAttached();
    QVERIFY(FakeHid::push(report(5)));
    QVERIFY(FakeHid::push(report(6)));
    // The buffer takes 4 of the 10 bytes, here 5, 12, 19, 26.
    QCOMPARE(readOne(dev, 4), report(5).left(4));
    // The rest of that report is gone; the next read gets the next report.
    QCOMPARE(readOne(dev, 64), report(6));
    hid_close(dev);
}

void TstSimDevice::writeIsRecorded()
{
    hid_device *dev = openAttached();
    // hidapi expects the report id as the first byte, 0 for a device without numbered reports. The
    // id and the 10 report bytes make the 11 that hid_write() must return.
    QByteArray out(1, '\0');
    out += report(9);
    const qint64 before = FakeHid::monotonicNs();
    QCOMPARE(hid_write(dev, reinterpret_cast<const unsigned char *>(out.constData()), size_t(out.size())),
             11);
    const qint64 after = FakeHid::monotonicNs();
    // The wait is 0, so the write has to be on record by the time hid_write() returns.
    QVERIFY(FakeHid::waitForWrites(1, 0));

    const auto writes = FakeHid::takeWrites();
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes[0].bytes, out);
    // The stamp comes from the same clock as the two readings around the call, so it must lie
    // between them.
    QVERIFY(writes[0].timestampNs >= before && writes[0].timestampNs <= after);
    // Taking the writes empties the record, so a second take finds nothing.
    QVERIFY(FakeHid::takeWritten().isEmpty());
    QCOMPARE(FakeHid::counters().writes, uint64_t(1));
    hid_close(dev);
}

void TstSimDevice::writeTakesTheDelay()
{
    hid_device *dev = openAttached();
    const unsigned char out[11] = {0, 1, 0, 3, 4, 5, 6, 7, 8, 9, 10};

    FakeHid::setWriteDelayUs(20000);
    const qint64 start = FakeHid::monotonicNs();
    QCOMPARE(hid_write(dev, out, sizeof out), 11);
    const qint64 took = FakeHid::monotonicNs() - start;
    // 20000 microseconds are 20000000 ns. The lower bound is exact because the delay may not be
    // cut short; the upper one, a full second, leaves room for a busy machine.
    QVERIFY2(took >= 20000000, qPrintable(QString::number(took)));
    QVERIFY2(took < 1000000000, qPrintable(QString::number(took)));
    // Stamped when the call started, not when it returned.
    const auto writes = FakeHid::takeWrites();
    QCOMPARE(writes.size(), 1);
    // The limit of 10 ms is half the delay, so a stamp taken after the 20 ms wait would fail here.
    QVERIFY(writes[0].timestampNs - start < 10000000);
    QCOMPARE(FakeHid::counters().writeDelayUs, uint64_t(20000));

    FakeHid::setWriteDelayUs(0);
    const qint64 fast = FakeHid::monotonicNs();
    QCOMPARE(hid_write(dev, out, sizeof out), 11);
    QVERIFY(FakeHid::monotonicNs() - fast < 10000000);
    hid_close(dev);
}

void TstSimDevice::writeFailsWhenDetachedOrNull()
{
    const unsigned char out[11] = {0};
    QCOMPARE(hid_write(nullptr, out, sizeof out), -1);
    hid_device *dev = openAttached();
    QCOMPARE(hid_write(dev, out, 1), -1);  // hidraw wants at least 2 bytes
    FakeHid::detach();
    QCOMPARE(hid_write(dev, out, sizeof out), -1);
    // The null handle, the one-byte write and the detached device each count once, and none of
    // them leaves a written record.
    QCOMPARE(FakeHid::counters().failedWrites, uint64_t(3));
    QCOMPARE(FakeHid::counters().writes, uint64_t(0));
    QVERIFY(FakeHid::takeWritten().isEmpty());
    hid_close(dev);
}

void TstSimDevice::nullHandles()
{
    unsigned char buf[64];
    QCOMPARE(hid_read(nullptr, buf, sizeof buf), -1);
    QCOMPARE(hid_read_timeout(nullptr, buf, sizeof buf, 0), -1);
    QCOMPARE(hid_set_nonblocking(nullptr, 1), -1);
    hid_close(nullptr);
    // Closing null is accepted and does nothing, so it is not counted as a close.
    QCOMPARE(FakeHid::counters().closes, uint64_t(0));
    QVERIFY(hid_error(nullptr));

    // A handle used after close is refused, not dereferenced.
    hid_device *dev = openAttached();
    hid_close(dev);
    QCOMPARE(hid_read(dev, buf, sizeof buf), -1);
    // Only the read on the closed handle counts here. The calls with a null handle above fail too
    // but are not included.
    QCOMPARE(FakeHid::counters().invalidHandleCalls, uint64_t(1));
}

void TstSimDevice::blockingReadWaitsForReport()
{
    FakeHid::attach();
    // openAttached() cannot be used, as it would switch the handle to non-blocking and the read
    // would return 0 at once.
    hid_device *dev = hid_open(kVid, kPid, nullptr);  // blocking by default
    QVERIFY(dev);

    // hid_read() returns -1, 0 or a byte count, so -2 can only mean that it has not returned yet.
    std::atomic<int> result{-2};
    QByteArray got(64, '\0');
    std::thread reader([&] {
        result = hid_read(dev, reinterpret_cast<unsigned char *>(got.data()), 64);
    });
    // Gives the thread time to enter the read, so that the check below sees a call that is really
    // waiting.
    QTest::qWait(50);
    QCOMPARE(result.load(), -2);  // still waiting
    QVERIFY(FakeHid::push(report(4)));
    // The join comes before got is looked at, because the reader thread writes into that buffer.
    // The result is 10, the report's length, not the 64 asked for.
    reader.join();
    QCOMPARE(result.load(), 10);
    QCOMPARE(got.left(10), report(4));
    hid_close(dev);
}

void TstSimDevice::blockingReadEndsOnDetach()
{
    FakeHid::attach();
    hid_device *dev = hid_open(kVid, kPid, nullptr);
    QVERIFY(dev);
    std::atomic<int> result{-2};
    std::thread reader([&] {
        unsigned char buf[64];
        result = hid_read(dev, buf, sizeof buf);
    });
    QTest::qWait(50);
    QCOMPARE(result.load(), -2);
    // Detaching has to wake the waiting reader. If it did not, the join below would hang.
    FakeHid::detach();
    reader.join();
    QCOMPARE(result.load(), -1);
    hid_close(dev);
}

void TstSimDevice::initExitAndCloseCounted()
{
    QCOMPARE(hid_init(), 0);
    QCOMPARE(FakeHid::counters().initialized, uint64_t(1));
    QCOMPARE(hid_exit(), 0);
    QCOMPARE(FakeHid::counters().initialized, uint64_t(0));

    // Usable again after hid_exit.
    QCOMPARE(hid_init(), 0);
    hid_device *dev = openAttached();
    QVERIFY(dev);
    hid_close(dev);
    QCOMPARE(hid_exit(), 0);
    // Opened without a new hid_init(). hid_exit() does not unplug the device, so it is still
    // attached from openAttached().
    dev = hid_open(kVid, kPid, nullptr);
    QVERIFY(dev);
    hid_close(dev);

    const auto c = FakeHid::counters();
    // The open after the last hid_exit() initializes implicitly and is not counted as a hid_init()
    // call, so this stays at 2.
    QCOMPARE(c.inits, uint64_t(2));
    QCOMPARE(c.exits, uint64_t(2));
    QCOMPARE(c.opens, uint64_t(2));
    QCOMPARE(c.closes, uint64_t(2));
    QCOMPARE(c.openHandles, uint64_t(0));
}

void TstSimDevice::streamReportLayout()
{
    uint8_t buf[10];
    const uint64_t nowNs = 5000000000123ull;
    // Queued 2.5 ms before now. The sequence is split as byte 0 = 0x78, then bytes 2 to 4 = 0x56,
    // 0x34, 0x12, with the fixed 0x00 in between.
    SimProto::encodeStreamReport(buf, sizeof buf, 0x12345678u, nowNs - 2500000);
    QCOMPARE(buf[0], uint8_t(0x78));
    QCOMPARE(buf[1], uint8_t(0x00));
    QCOMPARE(buf[2], uint8_t(0x56));
    QCOMPARE(buf[4], uint8_t(0x12));

    const QByteArray bytes(reinterpret_cast<const char *>(buf), sizeof buf);
    const auto stamp = SimDeviceClient::decodeStreamReport(bytes, qint64(nowNs));
    QVERIFY(stamp.valid);
    QCOMPARE(stamp.sequence, 0x12345678u);
    // The stamp holds whole microseconds, so the last 123 ns are lost: 4999997500123 comes back as
    // 4999997500000.
    QCOMPARE(stamp.queuedNs, qint64((nowNs - 2500000) / 1000 * 1000));

    // Across a wrap of the 40-bit microsecond stamp.
    const uint64_t period = (uint64_t(1) << 40) * 1000;
    // Queued 5 ms before the third wrap and decoded 1 ms after it. The stamp is 2^40 - 5000;
    // joined to the upper bits of now it lands almost a full period ahead, so one period is taken
    // off, giving 3 * 2^40 - 5000 microseconds.
    const uint64_t queued = 3 * period - 5000000;
    SimProto::encodeStreamReport(buf, sizeof buf, 7, queued);
    const auto wrapped = SimDeviceClient::decodeStreamReport(
        QByteArray(reinterpret_cast<const char *>(buf), sizeof buf), qint64(3 * period + 1000000));
    QCOMPARE(wrapped.queuedNs, qint64(queued / 1000 * 1000));

    // Nine bytes are one short of kStreamReportMin, so the stamp cannot be complete.
    QVERIFY(!SimDeviceClient::decodeStreamReport(QByteArray(9, '\0')).valid);
}

void TstSimDevice::clientConnectTimesOut()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    SimDeviceClient client;
    QElapsedTimer timer;
    timer.start();
    // Nothing listens in the fresh directory, so the client has to give up by itself after 200 ms.
    // The 2 s limit below only guards against a much longer wait.
    QVERIFY(!client.connectTo(dir.filePath(QStringLiteral("nobody.sock")), 200));
    QVERIFY(timer.elapsed() < 2000);
    QVERIFY(!client.lastError().isEmpty());
    QVERIFY(!client.attach());  // not connected: fails at once
}

void TstSimDevice::preloadWithoutSocketIsDetached()
{
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The dynamic loader resolves the probe's hid_* calls to this library ahead of the real
    // hidapi.
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(CORVANE_SIMHID_LIBRARY));
    // The environment is copied from the test's own, which might already carry the variable.
    env.remove(QStringLiteral("CORVANE_SIM_SOCKET"));
    env.insert(QStringLiteral("CORVANE_SIM_ATTACHED"), QStringLiteral("1"));  // ignored
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(CORVANE_SIMHID_PROBE), {QStringLiteral("absent")});
    QVERIFY(probe.waitForFinished(TestBudget::ms()));
    const QByteArray out = probe.readAllStandardOutput();
    // Shows that the preload took effect; otherwise a missing device would prove nothing about the
    // simulator.
    QVERIFY2(out.contains("hid_open from libcorvane-simhid"), out.constData());
    QCOMPARE(probe.exitCode(), 0);
}

void TstSimDevice::preloadRoundTrip()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString socketPath = dir.filePath(QStringLiteral("sim.sock"));

    QProcess probe;
    // The probe's error output goes straight to the test's, while standard output is kept for the
    // "echoed" check at the end.
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(CORVANE_SIMHID_LIBRARY));
    env.insert(QStringLiteral("CORVANE_SIM_SOCKET"), socketPath);
    env.remove(QStringLiteral("CORVANE_SIM_ATTACHED"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(CORVANE_SIMHID_PROBE), {QStringLiteral("echo"), QStringLiteral("20000")});
    QVERIFY(probe.waitForStarted(TestBudget::ms()));

    SimDeviceClient sim;
    // The socket appears only on the probe's first hid_* call, so the client may have to wait for
    // it even though the process has started.
    QVERIFY2(sim.connectTo(socketPath, TestBudget::ms()), qPrintable(sim.lastError()));
    // The device lives inside the probe, so the pid it reports must be that of the started
    // process.
    QCOMPARE(sim.simPid(), probe.processId());

    // Detached at first: the probe keeps polling hid_open in vain.
    QTRY_VERIFY_WITH_TIMEOUT(sim.stats().failedOpens >= 1, TestBudget::ms());
    auto s = sim.stats();
    QVERIFY(s.valid);
    QCOMPARE(s.attached, uint64_t(0));
    QCOMPARE(s.opens, uint64_t(0));
    QCOMPARE(s.writeDelayUs, uint64_t(1000));  // the realistic default

    QVERIFY(sim.attach());
    // attach() returns before the probe has opened the device. The probe sets non-blocking mode on
    // its new handle, so once this count is 1 a push finds a live handle instead of being
    // discarded.
    QTRY_COMPARE_WITH_TIMEOUT(sim.stats().setNonblockingCalls, uint64_t(1), TestBudget::ms());

    // One report in, its echo comes back as a write event.
    const QByteArray in = report(42);
    QVERIFY(sim.push(in));
    QVERIFY(sim.waitForWrites(1, TestBudget::ms()));
    // This empties the client's list, so the stream's writes start at position 0 below, while the
    // device's own index goes on from 1.
    auto writes = sim.takeWrites();
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes[0].bytes, QByteArray(1, '\0') + in);
    QCOMPARE(writes[0].length, 11);
    QCOMPARE(writes[0].index, quint64(0));
    QVERIFY(writes[0].timestampNs > 0 && writes[0].timestampNs <= SimDeviceClient::monotonicNs());

    // A paced stream: 300 reports at 1000/s, each echoed in order.
    QVERIFY(sim.setWriteDelayUs(100));
    constexpr int kCount = 300;
    // Returns once the request is accepted. The outcome arrives later as the StreamDone event.
    QVERIFY(sim.stream(kCount, 1000));
    SimDeviceClient::StreamResult done;
    QVERIFY2(sim.waitForStreamDone(TestBudget::ms(), &done), qPrintable(sim.lastError()));
    QCOMPARE(done.generated, quint32(kCount));
    QCOMPARE(done.queued, quint32(kCount));
    QCOMPARE(done.dropped, 0u);
    QVERIFY(!done.stopped);
    // The last slot is 299 ms after the first.
    QVERIFY2(done.endNs - done.startNs >= 299000000, qPrintable(QString::number(done.endNs - done.startNs)));

    // The stream is done when its last report is queued, so some echoes may still be on their way.
    QVERIFY(sim.waitForWrites(kCount, TestBudget::ms()));
    writes = sim.takeWrites();
    QCOMPARE(writes.size(), kCount);
    qint64 worstNs = 0;
    for (int i = 0; i < kCount; ++i) {
        // Drops the leading report id, leaving the 10 bytes that were streamed.
        const QByteArray r = writes[i].bytes.mid(1);
        QCOMPARE(r.size(), 10);
        QCOMPARE(r[1], '\0');
        // The time of the write serves as "now" for widening the 40-bit stamp, since the report
        // was queued shortly before it.
        const auto stamp = SimDeviceClient::decodeStreamReport(r, writes[i].timestampNs);
        QVERIFY(stamp.valid);
        QCOMPARE(stamp.sequence, quint32(i));
        // The start time is rounded down to whole microseconds like the stamp; without that, the
        // first report could seem to be queued before the stream began.
        QVERIFY(stamp.queuedNs >= done.startNs / 1000 * 1000);
        // Paced by absolute slots: report i is queued close to start + i ms.
        QVERIFY(stamp.queuedNs >= (done.startNs + i * 1000000ll) / 1000 * 1000);
        const qint64 latency = writes[i].timestampNs - stamp.queuedNs;
        QVERIFY(latency >= 0);
        worstNs = qMax(worstNs, latency);
        // Index 0 went to the single echo before the stream.
        QCOMPARE(writes[i].index, quint64(i + 1));
    }
    // A loose bound of half a second, which catches reports stuck in a queue without failing on a
    // slow machine.
    QVERIFY2(worstNs < 500000000, qPrintable(QString::number(worstNs)));

    s = sim.stats();
    QVERIFY(s.valid);
    QCOMPARE(s.attached, uint64_t(1));
    QCOMPARE(s.opens, uint64_t(1));
    QCOMPARE(s.openHandles, uint64_t(1));
    // The 300 streamed reports and the single one pushed before them: 301 queued, read and
    // written.
    QCOMPARE(s.queued, uint64_t(kCount + 1));
    QCOMPARE(s.reads, uint64_t(kCount + 1));
    QCOMPARE(s.writes, uint64_t(kCount + 1));
    QCOMPARE(s.droppedFull, uint64_t(0));
    QCOMPARE(s.eventsDropped, uint64_t(0));
    QCOMPARE(s.writeDelayUs, uint64_t(100));

    // Unplugging ends the probe's read loop; it closes and exits cleanly.
    QVERIFY(sim.detach());
    QVERIFY(probe.waitForFinished(TestBudget::ms()));
    QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
    QCOMPARE(probe.exitCode(), 0);
    QVERIFY(probe.readAllStandardOutput().contains(QByteArray("echoed ") + QByteArray::number(kCount + 1)));
    // The client learns of the closed socket through its events, which this macro keeps processing
    // while it waits.
    QTRY_VERIFY_WITH_TIMEOUT(!sim.isConnected(), TestBudget::ms());
    QVERIFY(!QFile::exists(socketPath));  // removed at exit
}

void TstSimDevice::preloadStartsAttached()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString socketPath = dir.filePath(QStringLiteral("sim.sock"));

    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(CORVANE_SIMHID_LIBRARY));
    env.insert(QStringLiteral("CORVANE_SIM_SOCKET"), socketPath);
    env.insert(QStringLiteral("CORVANE_SIM_ATTACHED"), QStringLiteral("1"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(CORVANE_SIMHID_PROBE), {QStringLiteral("echo"), QStringLiteral("20000")});
    QVERIFY(probe.waitForStarted(TestBudget::ms()));

    // Plugged in before the program looked: its first hid_open succeeds.
    SimDeviceClient sim;
    QVERIFY2(sim.connectTo(socketPath, TestBudget::ms()), qPrintable(sim.lastError()));
    QTRY_COMPARE_WITH_TIMEOUT(sim.stats().opens, uint64_t(1), TestBudget::ms());
    const auto s = sim.stats();
    QCOMPARE(s.failedOpens, uint64_t(0));
    // Starting plugged in counts as one attach, although the test sent no Attach request.
    QCOMPARE(s.attaches, uint64_t(1));

    QVERIFY(sim.detach());
    QVERIFY(probe.waitForFinished(TestBudget::ms()));
    QCOMPARE(probe.exitCode(), 0);
}

// Creates a QCoreApplication, so the tests have an event loop for QProcess and the client but need
// no display.
QTEST_GUILESS_MAIN(TstSimDevice)
#include "tst_simdevice.moc"

// Control side of corvane-fakehid, the simulated device that unit tests link
// in place of libhidapi-hidraw. The code under test keeps calling hid_open,
// hid_read, hid_write, ... and gets the behaviour described in simdevice.h;
// the test drives the device through these functions, from any thread.
//
// Start every test with reset(): it also sets the write delay to 0 so tests
// run fast (the device itself defaults to a realistic 1000 us).

#pragma once

#include "simprotocol.h"

#include <QByteArray>
#include <QList>
#include <QtGlobal>

namespace FakeHid {

// See SimProto::SimCounters for the meaning of each field.
using Counters = SimProto::SimCounters;

// One successful hid_write.
struct Write {
    QByteArray bytes;       // the whole buffer passed to hid_write
    qint64 timestampNs = 0; // CLOCK_MONOTONIC at the start of the call
};

// Detached, openable, no handles (any still held fail with -1), counters zero, no
// recorded writes, write delay 0.
void reset();

void attach();
void detach();
bool isAttached();
// Whether the attached device can be opened; false makes hid_open fail as for
// a hidraw node the user may not open (EACCES), while hid_enumerate lists it.
void setOpenable(bool openable);

// Queues a 1..64 byte input report on every open handle of the attached
// device. False if it was dropped anywhere: no live handle, a queue already
// holding 64 reports, or a bad length.
bool push(const QByteArray &report);

// Recorded writes since the last take, oldest first.
QList<QByteArray> takeWritten();
QList<Write> takeWrites();

// Waits until at least `count` writes are recorded and not yet taken. Runs
// the Qt event loop of the calling thread meanwhile, so writes that the code
// under test makes from this thread's event handlers arrive too.
bool waitForWrites(int count, int timeoutMs);

// Time each hid_write takes before returning.
void setWriteDelayUs(int us);

Counters counters();

// CLOCK_MONOTONIC in nanoseconds, the clock of Write::timestampNs.
qint64 monotonicNs();

} // namespace FakeHid

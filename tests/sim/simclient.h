// Test-side driver of the LD_PRELOAD simulated device (corvane-simhid).
//
// Talks the protocol in simprotocol.h over the Unix socket the program under
// test serves at $CORVANE_SIM_SOCKET. A reader thread takes in replies and
// events as they arrive, so write events are never lost while the test is
// busy, and every call that expects an answer gives up after a timeout
// (setReplyTimeoutMs, the suite's wait budget by default) instead of hanging the test.
//
// Typical use:
//   SimDeviceClient sim;
//   QVERIFY(sim.connectTo(socketPath, 5000));   // waits for the program
//   QVERIFY(sim.attach());
//   QVERIFY(sim.push(report));
//   QVERIFY(sim.waitForWrites(1, 1000));
//   const auto writes = sim.takeWrites();

#pragma once

#include "budget.h"
#include "simprotocol.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

#include <memory>

class SimDeviceClient
{
public:
    // One hid_write made by the program.
    struct Write {
        QByteArray bytes;        // as passed to hid_write (cut past 4 KiB)
        int length = 0;          // length passed to hid_write
        qint64 timestampNs = 0;  // CLOCK_MONOTONIC at the start of the call
        quint64 index = 0;       // 0-based; a gap means events were dropped
    };

    // The device's counters; valid is false when the query failed.
    struct Stats : SimProto::SimCounters {
        bool valid = false;
    };

    // End of one stream() run.
    struct StreamResult {
        bool valid = false;
        quint32 requested = 0;
        quint32 generated = 0;
        quint32 queued = 0;       // queued on every live handle
        quint32 dropped = 0;      // full queue or no live handle
        qint64 startNs = 0;       // first report slot, CLOCK_MONOTONIC
        qint64 endNs = 0;
        bool stopped = false;     // ended early by stopStream()
        quint32 lateUs = 0;       // the longest a report was pushed after its slot
    };

    // What a streamed report carries (see simprotocol.h for the layout).
    struct StreamStamp {
        bool valid = false;
        quint32 sequence = 0;
        qint64 queuedNs = 0;      // CLOCK_MONOTONIC when it was queued, 1 us steps
    };

    SimDeviceClient();
    ~SimDeviceClient();
    SimDeviceClient(const SimDeviceClient &) = delete;
    SimDeviceClient &operator=(const SimDeviceClient &) = delete;

    // Connects, retrying until the program has created the socket or
    // timeoutMs has passed, then checks the protocol version.
    bool connectTo(const QString &socketPath, int timeoutMs = TestBudget::ms());
    void disconnectFromSim();
    bool isConnected() const;
    qint64 simPid() const;  // process hosting the device, from the handshake

    // Device control. Each returns false on failure or timeout; lastError()
    // then says why.
    bool attach();
    bool detach();
    // Whether the attached device can be opened (false: hid_open fails as
    // for a hidraw node the user has no access to).
    bool setOpenable(bool openable);
    // True if the report was queued on every live handle; false if it was
    // dropped (no live handle, a full queue) or the request failed.
    bool push(const QByteArray &report);
    // Generates `count` reports of `reportLength` bytes paced at
    // `ratePerSecond` (0: no pacing) inside the program. Returns once the
    // stream has started; see waitForStreamDone().
    bool stream(quint32 count, quint32 ratePerSecond, int reportLength = 10,
                quint32 firstSequence = 0);
    bool stopStream();
    // Waits for the next stream to end and takes its result.
    bool waitForStreamDone(int timeoutMs, StreamResult *result = nullptr);
    bool setWriteDelayUs(int us);
    Stats stats();
    bool resetCounters();

    // hid_write calls seen so far and not yet taken.
    bool waitForWrites(int count, int timeoutMs);
    QList<Write> takeWrites();
    int writesAvailable() const;

    void setReplyTimeoutMs(int ms);
    QString lastError() const;

    // Reads the sequence number and queue time back out of a streamed input
    // report (the report bytes only: strip any report number first).
    // `nowNs` is a CLOCK_MONOTONIC reading taken after the report was
    // received; 0 reads the clock now.
    static StreamStamp decodeStreamReport(const QByteArray &report, qint64 nowNs = 0);
    static qint64 monotonicNs();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

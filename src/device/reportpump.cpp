// The device report pump: every poll of hidTimer drains the device's pending
// input reports into Datagrams and hands each to the fan-out; a failed read
// means the device has gone and stops the bridge.

#include "app/mainwindow.h"
#include "bridge/datagram.h"

#include <QTimer>

#include <hidapi.h>

namespace {
// The kernel keeps at most 64 reports per open device, so one poll that
// reads up to 64 keeps up with any device, however late the timer fires.
constexpr int MaxReportsPerPoll = 64;
// One byte more than a report, so that an over-long report is told apart.
constexpr int ReadSize = Datagram::ReportSize + 1;
} // namespace

void MainWindow::hid_receive_timer()
{
    for (int i = 0; i < MaxReportsPerPoll && hidDevice; ++i) {
        unsigned char report[ReadSize];
        const int n = hid_read(hidDevice, report, ReadSize);
        if (n < 0) {
            if (hidTimer->isActive())
                runStopSequence();
            usb_status_slot(-1);
            return;
        }
        if (n == 0)
            return;
        if (n != Datagram::ReportSize)
            continue; // a short or over-long report is dropped

        Datagram::fromReport(report, txDatagram);
        txQueue->append(txDatagram);
        emit readyUdp();
    }
}

// Datagram intake: client datagrams register their sender; keep-alives are
// only logged; every other client datagram goes to the device as an output
// report. Anything without the A0 A0 header is ignored, and so is anything
// from a sender outside the local network. A full client table takes no
// newcomer, but a newcomer's payload still reaches the device.

#include "app/mainwindow.h"
#include "bridge/refusalreport.h"
#include "bridge/datagram.h"
#include "bridge/debuglines.h"
#include "bridge/fulltableepisode.h"
#include "bridge/intake.h"
#include "status/statusdisplay.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <hidapi.h>

namespace {
// One pass handles at most this many datagrams and stops once this much time
// has gone, so that a client sending faster than the device takes reports
// cannot hold up the device poll. What is left stays in the socket's buffer;
// the socket signals again on the next turn of the event loop.
constexpr int MaxDatagramsPerPass = 16;
constexpr qint64 MaxPassNs = 2'000'000;
} // namespace

void MainWindow::receiveUdp()
{
    QElapsedTimer passTime;
    passTime.start();

    for (int handled = 0; handled < MaxDatagramsPerPass && udpSocket->hasPendingDatagrams();
         ++handled) {
        // Nothing past byte 11 is ever used, so a datagram is read into a
        // buffer of at most 12 bytes; the rest of a longer one is discarded
        // by the read. The datagram's own size, up to 12, is kept, and so is
        // the interface it came in on, which admission needs. A size that
        // cannot be had still ends in a read: the read is what lets the
        // socket signal the next datagram. The address it was sent to is
        // kept too: the sender's reports leave from there.
        const qint64 pending = udpSocket->pendingDatagramSize();
        const int size = int(qBound(qint64(0), pending, qint64(Datagram::Size)));
        const QNetworkDatagram datagram = udpSocket->receiveDatagram(size);
        const QHostAddress sender = datagram.senderAddress();
        if (sender.isNull())
            break;
        const quint16 senderPort = quint16(datagram.senderPort());

        const QByteArray received = datagram.data();
        const Intake::Step step = Intake::take(received, sender, int(datagram.interfaceIndex()), clients, admission,
                                               datagram.destinationAddress());
        if (step.outside) {
            refusalReport->refusedOutside(step.address);
            statusDisplay->refused(step.address, int(datagram.interfaceIndex()), RefusalHistory::Reason::Outside);
        }
        if (step.refusedFull()) {
            refusalReport->refusedFull(step.address, clients.limit());
            statusDisplay->refused(step.address, int(datagram.interfaceIndex()), RefusalHistory::Reason::TableFull);
            if (FullTableEpisode::startedBy(clients))
                showTrayMessage(clients.limit() == 1
                                    ? QStringLiteral("Corvane Control serves 1 client, as many as it may: "
                                                     "new clients wait until it goes silent.")
                                    : QStringLiteral("Corvane Control serves %1 clients, as many as it may: "
                                                     "new clients wait until one of them goes silent.")
                                          .arg(clients.limit()),
                                QSystemTrayIcon::Warning);
        }
        if (step.joined()) {
            if (!step.dropped.isEmpty() && DebugLines::on())
                qDebug() << "OFFLINE: " << step.dropped;
            ui->lineEdit_clients->setText(QString::number(clients.size()));
        }
        if (step.kind == Datagram::Kind::KeepAlive) {
            // A refused newcomer is told of in the refusal line instead.
            if (!step.refusedFull() && DebugLines::on())
                qDebug() << "Keep Alive message from: " << sender << ":" << senderPort;
        } else if (step.report) {
            ++transmittedCount;
            ui->lineEdit_send->setText(QString::number(transmittedCount));
            if (hidDevice && hid_write(hidDevice, step.report->data(), step.report->size()) >= 0)
                clients.countPayload(step.address);
        }

        if (passTime.nsecsElapsed() >= MaxPassNs)
            break;
    }
}

// Fan-out: every Datagram of the transmit queue goes to every live client,
// on its METERING port and, unless the Datagram is metering-only, on its
// CONFIG and CUSTOM ports. Clients found stale on the way are dropped.

#include "app/mainwindow.h"
#include "bridge/datagram.h"
#include "bridge/debuglines.h"
#include "bridge/sendbatch.h"
#include "settings/ports.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QUdpSocket>

void MainWindow::sendUdp()
{
    ++receivedCount;
    ui->lineEdit_received->setText(QString::number(receivedCount));

    while (!txQueue->isEmpty())
        sendToClients(txQueue->takeFirst());
}

void MainWindow::sendToClients(const QByteArray &datagram)
{
    // The port fields are read once per Datagram: nothing can edit them while
    // the walk runs, so this is the same as reading them for every send. A
    // text that is not a port from 1 to 65535 skips its sends.
    const std::optional<quint16> metering = Ports::port(ui->lineEdit_METERING->text());
    const bool meteringOnly = Datagram::isMeteringOnly(datagram);
    std::optional<quint16> config;
    std::optional<quint16> custom;
    if (!meteringOnly) {
        config = Ports::port(ui->lineEdit_CONFIGURATION->text());
        custom = Ports::port(ui->lineEdit_CUSTOM->text());
    }

    // The sends are gathered and go out together once the walk is done
    // (or whenever the batch is full), in the order of the walk.
    const int family = udpSocket->localAddress().protocol() == QAbstractSocket::IPv4Protocol ? AF_INET : AF_INET6;
    SendBatch batch(int(udpSocket->socketDescriptor()), family, datagram, &linkSockets);
    const bool debug = DebugLines::on();
    clients.walk([&](const QString &address, const QHostAddress &host, qint64 elapsedMs, const ReplyPath &path) {
        if (!ClientTable::isLive(elapsedMs)) {
            if (debug)
                qDebug() << "OFFLINE: " << address;
            clients.remove(address);
            ui->lineEdit_clients->setText(QString::number(clients.size()));
            return;
        }
        if (metering)
            batch.add(host, *metering, path);
        if (meteringOnly)
            return;
        if (debug)
            qDebug() << "sendUdp" << "send to--> CLIENT: " << address << clients.size();
        if (config)
            batch.add(host, *config, path);
        if (custom)
            batch.add(host, *custom, path);
    });
    batch.flush();
}

// Connection control: starting and stopping the bridge, Auto Connect, the
// running/stopped display and the tray notifications of the connection.

#include "app/mainwindow.h"
#include "desktop/trayicon.h"
#include "device/deviceid.h"
#include "settings/ports.h"
#include "status/statusdisplay.h"
#include "ui_mainwindow.h"

#include <QDebug>
#include <QTimer>
#include <QUdpSocket>

#include <hidapi.h>

namespace {
constexpr int PollIntervalMs = 1;
constexpr int AutoConnectIntervalMs = 2000;
constexpr int ReceiveBufferBytes = 1 << 20;
} // namespace

void MainWindow::on_START_clicked()
{
    if (hidTimer->isActive())
        return;

    hidDevice = hid_open(DeviceId::Vendor, DeviceId::Product, nullptr);
    // An absent device stays silent; one that is there but closed to this
    // user is worth a word, once per attach.
    const QString accessWarning = deviceAccess.afterOpen(hidDevice != nullptr, sender() == ui->START);
    if (!accessWarning.isEmpty())
        showTrayMessage(accessWarning, QSystemTrayIcon::Warning);
    if (!hidDevice) {
        statusDisplay->setState(deviceAccess.attached() ? StatusText::Bridge::DeviceClosed
                                                         : StatusText::Bridge::NoDevice);
        return;
    }
    hid_set_nonblocking(hidDevice, 1);

    // The LISTEN port is claimed before anything shows "running": a bridge
    // that no client can reach must not look like one that works.
    const QString listenText = ui->lineEdit_LISTEN->text();
    const std::optional<quint16> listenPort = Ports::port(listenText);
    if (!listenPort || !udpSocket->bind(*listenPort, QAbstractSocket::DefaultForPlatform)) {
        abandonStart(Ports::number(listenText));
        return;
    }
    // One device poll can fan out dozens of reports before intake runs again,
    // and the kernel's default receive buffer (about 208 KiB: some 150 small
    // datagrams, or three of 64 KiB) overflows under a flood meanwhile,
    // dropping client datagrams with it. Ask for more; the kernel caps the
    // request at net.core.rmem_max.
    udpSocket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, ReceiveBufferBytes);
    listenWarningShownFor.reset();

    receivedCount = 0;
    transmittedCount = 0;
    ui->label_status_connection->setText(QStringLiteral("running"));
    ui->label_status_connection->setStyleSheet(QStringLiteral("color: rgb(0, 255, 0);"));
    ui->lineEdit_received->setText(QString::number(receivedCount));
    ui->lineEdit_send->setText(QString::number(transmittedCount));
    ui->lineEdit_clients->setText(QStringLiteral("0"));

    if (trayIcon)
        trayIcon->setIconFile(GreenIconPath);
    hidTimer->start(PollIntervalMs);
    statusDisplay->setState(StatusText::Bridge::Running);
    usb_status_slot(1);
}

void MainWindow::abandonStart(int listenNumber)
{
    qDebug() << "Unable to bind socket to port:" << listenNumber;
    runStopSequence();
    statusDisplay->setState(StatusText::Bridge::ListenUnusable, ui->lineEdit_LISTEN->text());

    // One warning per LISTEN text, however often Auto Connect retries.
    const QString listenText = ui->lineEdit_LISTEN->text();
    if (listenWarningShownFor == listenText)
        return;
    listenWarningShownFor = listenText;
    const QString shown = listenText.trimmed().isEmpty() ? QStringLiteral("(empty)") : listenText.trimmed();
    showTrayMessage(QStringLiteral("The LISTEN port %1 cannot be used: another program may hold it, "
                                   "or it is not a number from 1 to 65535.")
                        .arg(shown),
                    QSystemTrayIcon::Warning);
}

void MainWindow::on_STOP_clicked()
{
    if (!hidTimer->isActive())
        return;
    runStopSequence();
}

void MainWindow::runStopSequence()
{
    hidTimer->stop();
    hid_close(hidDevice);
    hid_exit();
    hidDevice = nullptr;
    resetGuiElements();
}

void MainWindow::resetGuiElements()
{
    ui->label_status_connection->setText(QStringLiteral("stopped"));
    ui->label_status_connection->setStyleSheet(QStringLiteral("color: rgb(255, 0, 0);"));
    qDebug() << "disconnecting... ";
    udpSocket->disconnectFromHost();
    linkSockets.closeAll();
    clients.clear();
    ui->lineEdit_clients->setText(QString::number(clients.size()));
    statusDisplay->setState(StatusText::Bridge::Stopped);
    if (trayIcon)
        trayIcon->setIconFile(GrayIconPath);
}

void MainWindow::usb_status_slot(int status)
{
    switch (status) {
    case -1:
        showTrayMessage(QStringLiteral("USB Disconnected"), QSystemTrayIcon::Critical);
        resetGuiElements();
        statusDisplay->setState(StatusText::Bridge::NoDevice);
        break;
    case 1:
        showTrayMessage(QStringLiteral("Running"), QSystemTrayIcon::Information);
        break;
    case 0:
        showTrayMessage(QStringLiteral("Stopped"), QSystemTrayIcon::Information);
        break;
    default:
        break;
    }
}

void MainWindow::on_checkBox_auto_connect_clicked()
{
    if (ui->checkBox_auto_connect->isChecked()) {
        ui->START->setEnabled(false);
        ui->STOP->setEnabled(false);
        autoConnectTimer->start(AutoConnectIntervalMs);
    } else {
        ui->START->setEnabled(true);
        ui->STOP->setEnabled(true);
        autoConnectTimer->stop();
    }
}

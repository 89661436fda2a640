#include "app/mainwindow.h"
#include "app/identity.h"
#include "desktop/notifier.h"
#include "desktop/trayplacement.h"
#include "desktop/windowfront.h"
#include "bridge/admission.h"
#include "bridge/debuglines.h"
#include "bridge/intake.h"
#include "bridge/refusalreport.h"
#include "status/statusdisplay.h"
#include "device/deviceid.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QDebug>
#include <QCoreApplication>
#include <QMenu>
#include <QTimer>
#include <QUdpSocket>

const QString MainWindow::GrayIconPath = QStringLiteral(":/resources/png/icon_gray.png");
const QString MainWindow::GreenIconPath = QStringLiteral(":/resources/png/icon_green.png");

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent),
      ui(new Ui_MainWindow),
      udpSocket(nullptr),
      receivedCount(0),
      transmittedCount(0),
      txQueue(nullptr),
      trayIcon(nullptr),
      autoConnectTimer(nullptr),
      hidDevice(nullptr),
      hidTimer(nullptr),
      trayMenu(nullptr),
      quitRequested(false),
      deviceAccess(DeviceId::Vendor, DeviceId::Product),
      notifier(nullptr),
      trayPlacement(nullptr),
      admission(nullptr),
      refusalReport(nullptr),
      statusDisplay(nullptr)
{
    ui->setupUi(this);
    setWindowTitle(tr("Corvane Control v%1.%2.%3.%4").arg(1).arg(0).arg(1).arg(0));

    // The settings store is identified by these names, so they come first.
    QCoreApplication::setOrganizationName(Identity::organizationName());
    QCoreApplication::setOrganizationDomain(Identity::organizationDomain());
    QCoreApplication::setApplicationName(Identity::applicationName());
    admission = new Admission(this);
    // Clients taken in by the interfaces as they were are judged again.
    connect(admission, &Admission::interfacesChanged, this, [this] {
        // Made again when next needed: an index may name another
        // interface now.
        linkSockets.closeAll();
        const QStringList left = Intake::judgeAgain(clients, *admission);
        if (left.isEmpty())
            return;
        if (DebugLines::on())
            for (const QString &address : left)
                qDebug() << "OFFLINE: " << address;
        ui->lineEdit_clients->setText(QString::number(clients.size()));
    });
    refusalReport = new RefusalReport(this);
    statusDisplay = new StatusDisplay(clients, ui->lineEdit_clients, this);
    readSettings();

    txQueue = new QList<QByteArray>;
    udpSocket = new QUdpSocket(this);
    connect(this, SIGNAL(readyUdp()), this, SLOT(sendUdp()));

    trayMenu = new QMenu(this);
    trayMenu->setTitle(QStringLiteral("MyMenu"));
    trayMenu->addAction(QStringLiteral("Quit"), this, SLOT(close_exit()));
    // Brought to the front also when it is open behind other windows.
    trayMenu->addAction(QStringLiteral("Settings"), this, [this] { WindowFront::bring(this, WindowFront::Origin::Tray); });

    connect(udpSocket, SIGNAL(readyRead()), this, SLOT(receiveUdp()));

    // The tray icon is made as soon as a tray is there to show it: now, or
    // when a panel comes up later (see TrayPlacement).
    notifier = new Notifier(this);
    trayPlacement = new TrayPlacement(this);
    connect(trayPlacement, &TrayPlacement::iconWanted, this, &MainWindow::makeTrayIcon);

    autoConnectTimer = new QTimer(this);
    connect(autoConnectTimer, SIGNAL(timeout()), this, SLOT(on_START_clicked()));
    on_checkBox_auto_connect_clicked();

    hidTimer = new QTimer(this);
    connect(hidTimer, SIGNAL(timeout()), this, SLOT(hid_receive_timer()));

    // Without a system tray the hidden window could never be reached again:
    // it shows instead, and closing it ends the program (see closeEvent).
    trayPlacement->start();
}

void MainWindow::makeTrayIcon(TrayIcon::Kind kind)
{
    trayIcon = new TrayIcon(kind, this);
    // An icon made while the bridge runs shows it at once.
    const bool running = hidTimer && hidTimer->isActive();
    trayIcon->setIconFile(running ? GreenIconPath : GrayIconPath);
    statusDisplay->setTray(trayIcon);
    trayIcon->setContextMenu(trayMenu);
    connect(trayIcon, SIGNAL(activated(QSystemTrayIcon::ActivationReason)),
            this, SLOT(systray_activated(QSystemTrayIcon::ActivationReason)));
    connect(trayIcon, SIGNAL(messageClicked()), this, SLOT(systray_message_clicked()));
    trayIcon->show();
    trayPlacement->iconMade(trayIcon);
    // Qt draws balloons only at its own XEmbed icon; for a bus item the
    // notifier reaches the notification server directly when there is one.
    notifier->setBalloonIcon(trayIcon->xembedIcon(), [this] { return trayAvailable(); });
}

bool MainWindow::trayAvailable() const
{
    return trayPlacement->trayShowsIcon();
}

MainWindow::~MainWindow()
{
    writeSettings();
    delete ui;
    delete txQueue;
    // The client table, txDatagram and the child objects end with the window.
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    writeSettings();
    // The tray is looked at on every close: one that appears after start
    // brings back hiding to the tray, one that goes away makes close quit.
    if (quitRequested || !trayAvailable()) {
        event->accept();
        return;
    }
    event->ignore();
    hide();
}

void MainWindow::close_exit()
{
    quitRequested = true;
    // Qt 5 ends the event loop when the last window closes, shown or not;
    // Qt 6 only when that window has been on screen. Quit from the tray
    // ends the program either way. exit(), not quit(): Qt 6's quit() sends
    // the Quit event that SessionEnd turns into this slot.
    if (close())
        QCoreApplication::exit(0);
}

void MainWindow::systray_activated(QSystemTrayIcon::ActivationReason reason)
{
    Q_UNUSED(reason)
}

void MainWindow::systray_message_clicked()
{
}

void MainWindow::showTrayMessage(const QString &text, QSystemTrayIcon::MessageIcon icon)
{
    notifier->show(text, icon);
}

#ifndef CORVANE_MAINWINDOW_H
#define CORVANE_MAINWINDOW_H

#include "bridge/clienttable.h"
#include "bridge/linksockets.h"
#include "desktop/trayicon.h"
#include "device/deviceaccessnotice.h"

#include <QByteArray>
#include <QList>
#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>

#include <optional>

class Admission;
class Notifier;
class QCloseEvent;
class QMenu;
class QTimer;
class QUdpSocket;
class RefusalReport;
class StatusDisplay;
class TrayPlacement;
class Ui_MainWindow;
struct hid_device_;

// The one window of the program. It owns every piece of the bridge's state;
// its slots carry the logic. The slot bodies live with their subsystem:
// src/device (connection control, report pump), src/bridge (fan-out,
// intake), src/settings (port settings).
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Icon resource paths of the two display states.
    static const QString GrayIconPath;
    static const QString GreenIconPath;

signals:
    void readyUdp();

private slots:
    void on_START_clicked();
    void on_STOP_clicked();
    void resetGuiElements();
    void usb_status_slot(int status);
    void hid_receive_timer();
    void sendUdp();
    void receiveUdp();
    void on_checkBox_use_defaults_clicked();
    void on_checkBox_auto_connect_clicked();
    void systray_activated(QSystemTrayIcon::ActivationReason reason);
    void systray_message_clicked();
    void closeEvent(QCloseEvent *event) override;
    void close_exit();

private:
    friend struct MainWindowProbe; // the test suite's view of the members
    // main() ties the session manager's request to save to writeSettings().
    friend int main(int argc, char *argv[]);

    void readSettings();
    void writeSettings();

    // Connection control helpers.
    void runStopSequence();
    void abandonStart(int listenNumber);
    // The one way the program's messages go out (see Notifier).
    void showTrayMessage(const QString &text, QSystemTrayIcon::MessageIcon icon);

    // The tray icon, made once a tray is there (see TrayPlacement): an item
    // on the session bus or Qt's own XEmbed icon (see TrayIcon).
    void makeTrayIcon(TrayIcon::Kind kind);
    // Whether a tray shows the icon now: closing then hides the window.
    bool trayAvailable() const;

    // Fan-out of one Datagram to every live client.
    void sendToClients(const QByteArray &datagram);

    Ui_MainWindow *ui;
    QUdpSocket *udpSocket;
    QByteArray txDatagram;
    // 64-bit so that days of 1000 reports a second never overflow.
    qint64 receivedCount;
    qint64 transmittedCount;
    QList<QByteArray> *txQueue;
    ClientTable clients;
    TrayIcon *trayIcon;
    QTimer *autoConnectTimer;
    hid_device_ *hidDevice;
    QTimer *hidTimer;
    QMenu *trayMenu;
    bool quitRequested;

    // LISTEN text whose failed start has already been reported in the tray,
    // so that Auto Connect retries do not repeat the warning. Empty when the
    // last start succeeded or nothing was reported yet.
    std::optional<QString> listenWarningShownFor;

    // Warns once per attach when the device is there but cannot be opened.
    DeviceAccessNotice deviceAccess;

    // Messages to the user, and when and where the tray icon is made.
    Notifier *notifier;
    TrayPlacement *trayPlacement;

    // Who may join the client table (the local network only, unless the
    // settings say otherwise), and what is said about those refused.
    Admission *admission;
    RefusalReport *refusalReport;
    // The sockets that send out of one interface each, beside udpSocket.
    LinkSockets linkSockets;
    // The tray's tooltip and the client field's list.
    StatusDisplay *statusDisplay;
};

#endif // CORVANE_MAINWINDOW_H

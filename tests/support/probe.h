/*
 * Gives tests direct access to a MainWindow's private members. It holds just a reference, so what
 * it returns is the window's live state and the window must outlive it.
 */
#ifndef CORVANE_TEST_PROBE_H
#define CORVANE_TEST_PROBE_H

#include "app/mainwindow.h"
#include "desktop/trayicon.h"
#include "bridge/admission.h"
#include "bridge/refusalreport.h"
#include "ui_mainwindow.h"

#include <QTimer>
#include <QUdpSocket>

// The test suite's view of a window's members, through the friendship that
// MainWindow grants it.
struct MainWindowProbe {
    explicit MainWindowProbe(MainWindow &w) : w(w) {}

    Ui_MainWindow *ui() const { return w.ui; }
    QUdpSocket *udpSocket() const { return w.udpSocket; }
    // A reference to the window's own table, not a copy: changes made through it reach the window.
    ClientTable &clients() const { return w.clients; }
    Admission *admission() const { return w.admission; }
    QTimer *hidTimer() const { return w.hidTimer; }
    QTimer *autoConnectTimer() const { return w.autoConnectTimer; }
    // Qt's icon where the tray is of the XEmbed kind, as in the test session.
    QSystemTrayIcon *trayIcon() const { return w.trayIcon ? w.trayIcon->xembedIcon() : nullptr; }
    // Null while the window has no tray icon.
    QObject *trayIconOwner() const { return w.trayIcon ? w.trayIcon->parent() : nullptr; }
    QMenu *trayMenu() const { return w.trayMenu; }
    bool deviceOpen() const { return w.hidDevice != nullptr; }
    bool quitRequested() const { return w.quitRequested; }
    const QByteArray &txDatagram() const { return w.txDatagram; }
    int queued() const { return w.txQueue->size(); }
    qint64 receivedCount() const { return w.receivedCount; }
    qint64 transmittedCount() const { return w.transmittedCount; }
    // const here covers the probe alone; the window behind the reference does change.
    void setReceivedCount(qint64 n) const { w.receivedCount = n; }
    void setTransmittedCount(qint64 n) const { w.transmittedCount = n; }

    void sendToClients(const QByteArray &datagram) const { w.sendToClients(datagram); }

    // Finds the slot by name at run time, for slots without arguments. The direct connection runs
    // it in the caller's thread, finished before invoke() returns.
    void invoke(const char *slot) const { QMetaObject::invokeMethod(&w, slot, Qt::DirectConnection); }
    void usbStatus(int status) const
    {
        QMetaObject::invokeMethod(&w, "usb_status_slot", Qt::DirectConnection, Q_ARG(int, status));
    }

    MainWindow &w;
};

#endif

#ifndef CORVANE_TEST_BRIDGEFIXTURE_H
#define CORVANE_TEST_BRIDGEFIXTURE_H

#include "budget.h"
#include "probe.h"
#include "testsupport.h"

#include <QHostAddress>
#include <QUdpSocket>

#include <memory>

// One window on an isolated settings store with free ports in its fields and
// the simulated device reset (detached, writes instant).
class Bridge
{
public:
    // `settings`: keys the store holds when the window is made.
    explicit Bridge(const QVariantMap &settings = {});
    ~Bridge();

    // Attaches the device and clicks START; true when the bridge runs.
    bool start();
    // Runs one device poll now, as a hidTimer timeout would.
    void poll() const { probe.invoke("hid_receive_timer"); }

    IsolatedSettings store;
    std::unique_ptr<MainWindow> window;
    MainWindowProbe probe;
    Ui_MainWindow *ui;
    quint16 listenPort;
    quint16 meteringPort;
    quint16 configPort;
    quint16 customPort;
};

// A client program on one loopback address: it receives on the bridge's three
// client ports there and sends to the bridge's LISTEN port from an ephemeral
// port of its own.
class Client
{
public:
    enum Port { Metering, Config, Custom };

    explicit Client(const Bridge &bridge, const QHostAddress &address = QHostAddress::LocalHost);

    void send(const QByteArray &datagram);
    // Datagrams that have arrived on one port so far, with their sender port.
    QList<QByteArray> received(Port port);
    quint16 lastSenderPort() const { return m_lastSenderPort; }
    bool waitFor(Port port, int count, int timeoutMs = TestBudget::ms());
    quint16 sendingPort() const { return m_sender.localPort(); }
    QString addressText() const;

private:
    const Bridge &m_bridge;
    QHostAddress m_address;
    QUdpSocket m_sender;
    QUdpSocket m_receivers[3];
    QList<QByteArray> m_received[3];
    quint16 m_lastSenderPort = 0;
    void drain(Port port);
};

#endif

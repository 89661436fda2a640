/*
 * Puts a main window on prepared settings and a simulated device, and gives it a UDP client on
 * loopback to talk to. Bridge writes free ports into the window's fields, which start() then puts
 * to use; a Client binds the three client ports and sends to the listen port. The Client refers to
 * its Bridge, which has to outlive it.
 */
#include "bridgefixture.h"

#include "fakehid.h"

#include <QtTest>

namespace {
std::unique_ptr<MainWindow> freshWindow(const IsolatedSettings &store, const QVariantMap &settings)
{
    // Store and device come first, so the window's constructor already meets them.
    store.replace(settings);
    FakeHid::reset();
    return std::make_unique<MainWindow>();
}
} // namespace

Bridge::Bridge(const QVariantMap &settings)
    : window(freshWindow(store, settings)),
      probe(*window),
      ui(probe.ui()),
      listenPort(freeUdpPort()),
      meteringPort(freeUdpPort()),
      configPort(freeUdpPort()),
      customPort(freeUdpPort())
{
    ui->lineEdit_LISTEN->setText(QString::number(listenPort));
    ui->lineEdit_METERING->setText(QString::number(meteringPort));
    ui->lineEdit_CONFIGURATION->setText(QString::number(configPort));
    ui->lineEdit_CUSTOM->setText(QString::number(customPort));
}

Bridge::~Bridge()
{
    // Reset by hand, because the tray message and the device are cleared after the window has
    // gone.
    window.reset();
    closeTrayMessage();
    FakeHid::reset();
}

bool Bridge::start()
{
    FakeHid::attach();
    ui->START->click();
    return probe.hidTimer()->isActive();
}

Client::Client(const Bridge &bridge, const QHostAddress &address) : m_bridge(bridge), m_address(address)
{
    const quint16 ports[3] = {bridge.meteringPort, bridge.configPort, bridge.customPort};
    for (int i = 0; i < 3; ++i) {
        if (!m_receivers[i].bind(address, ports[i]))
            qWarning() << "client cannot bind" << address << ports[i];
    }
    m_sender.bind(address, 0);
}

void Client::send(const QByteArray &datagram)
{
    m_sender.writeDatagram(datagram, QHostAddress::LocalHost, m_bridge.listenPort);
}

void Client::drain(Port port)
{
    QUdpSocket &socket = m_receivers[port];
    while (socket.hasPendingDatagrams()) {
        QByteArray datagram(int(socket.pendingDatagramSize()), Qt::Uninitialized);
        socket.readDatagram(datagram.data(), datagram.size(), nullptr, &m_lastSenderPort);
        m_received[port].append(datagram);
    }
}

QList<QByteArray> Client::received(Port port)
{
    // The window lives in this thread: its handlers run here and may send what drain() then reads.
    QCoreApplication::processEvents();
    drain(port);
    return m_received[port];
}

bool Client::waitFor(Port port, int count, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    // Counts from the client's construction, as received() keeps its list: after two datagrams,
    // waiting for another takes a count of 3.
    while (received(port).size() < count) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(1);
    }
    return true;
}

QString Client::addressText() const
{
    // What the bridge sees for a sender on this address: IPv4 senders reach
    // its dual-stack socket as IPv4-mapped IPv6 addresses.
    return QHostAddress(m_address.toIPv6Address()).toString();
}

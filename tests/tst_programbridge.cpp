// The real program with the simulated device and UDP clients on loopback:
// reports out, payloads in, unplugging, a LISTEN port that is taken, a device
// that cannot be opened, and a start as the menu entry makes it.

#include "loopback.h"
#include "program.h"
#include "simclient.h"
#include "budget.h"

#include <QtTest>
#include <QUdpSocket>

namespace {
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

// A client program on 127.0.0.1.
struct Client {
    Client(quint16 listen, quint16 metering, quint16 config, quint16 custom) : listen(listen)
    {
        receivers[0].bind(QHostAddress::LocalHost, metering);
        receivers[1].bind(QHostAddress::LocalHost, config);
        receivers[2].bind(QHostAddress::LocalHost, custom);
        sender.bind(QHostAddress::LocalHost, 0);
    }
    void send(const QByteArray &datagram) { sender.writeDatagram(datagram, QHostAddress::LocalHost, listen); }
    // Sends keep-alives until a report pushed by `sim` arrives on all three
    // ports: the program is running and has this client registered.
    bool registerWith(SimDeviceClient &sim, const QByteArray &report, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            send(hex("a0a04b41"));
            QTest::qWait(20);
            sim.push(report);
            QTest::qWait(30);
            bool all = true;
            for (QUdpSocket &socket : receivers)
                all = all && socket.hasPendingDatagrams();
            if (all)
                return true;
        }
        return false;
    }
    QList<QByteArray> take(int port)
    {
        QList<QByteArray> datagrams;
        QUdpSocket &socket = receivers[port];
        while (socket.hasPendingDatagrams()) {
            QByteArray datagram(int(socket.pendingDatagramSize()), Qt::Uninitialized);
            socket.readDatagram(datagram.data(), datagram.size());
            datagrams.append(datagram);
        }
        return datagrams;
    }
    void drain()
    {
        for (int port = 0; port < 3; ++port)
            take(port);
    }

    quint16 listen;
    QUdpSocket receivers[3];
    QUdpSocket sender;
};
} // namespace

class TestProgramBridge : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void roundTrip();
    void unplugAndReplugWithAutoConnect();
    void takenListenPort();
    void unopenableDeviceWarnsOncePerAttach();
    void menuEntryStartIsQuiet();

private:
    void startProgram();

    XSession x;
    std::unique_ptr<Program> program;
    std::unique_ptr<SimDeviceClient> sim;
    std::unique_ptr<Client> client;
    quint16 listen = 0;
};

void TestProgramBridge::initTestCase()
{
    QVERIFY(QDir().mkpath(QStringLiteral(CORVANE_ARTIFACTS))); // for the screenshots, whatever ran before
    QVERIFY2(x.start(XSession::Tray), qPrintable(x.error()));
}

void TestProgramBridge::init()
{
    listen = freePort();
    const quint16 metering = freePort(), config = freePort(), custom = freePort();
    program = std::make_unique<Program>(x, Program::SimulatedDevice);
    const quint16 clientPorts[3] = {metering, config, custom};
    program->seedBridgeSettings(listen, clientPorts);
    client = std::make_unique<Client>(listen, metering, config, custom);
    sim = std::make_unique<SimDeviceClient>();
}

void TestProgramBridge::cleanup()
{
    sim.reset();
    client.reset();
    program.reset();
}

void TestProgramBridge::startProgram()
{
    QVERIFY(program->start());
    QVERIFY2(sim->connectTo(program->simSocket(), TestBudget::ms()), qPrintable(sim->lastError()));
}

void TestProgramBridge::roundTrip()
{
    startProgram();
    QVERIFY(sim->attach());
    // Auto Connect starts the bridge within 2000 ms of the device appearing.
    QVERIFY(client->registerWith(*sim, hex("00000000000000000000"), TestBudget::ms()));
    client->drain();

    const QByteArray report = hex("0102030405060708090a");
    QVERIFY(sim->push(report));
    for (int port = 0; port < 3; ++port) {
        QTRY_VERIFY(client->receivers[port].hasPendingDatagrams());
        QCOMPARE(client->take(port), QList<QByteArray>{hex("a0a0") + report});
    }

    client->send(hex("a0a0112233445566778899aa"));
    QVERIFY(sim->waitForWrites(1, TestBudget::ms()));
    const QList<SimDeviceClient::Write> writes = sim->takeWrites();
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes.first().bytes, hex("00112233445566778899aa"));

    const QStringList lines = program->debugLines();
    QVERIFY2(lines.contains(QStringLiteral("sendUdp send to--> CLIENT:  \"::ffff:127.0.0.1\" 1")),
             qPrintable(lines.join(QLatin1Char('\n'))));
}

void TestProgramBridge::unplugAndReplugWithAutoConnect()
{
    startProgram();
    QVERIFY(sim->attach());
    QVERIFY(client->registerWith(*sim, hex("00000000000000000000"), TestBudget::ms()));

    QVERIFY(sim->detach());
    QTRY_COMPARE(sim->stats().closes, 1u);
    QTRY_COMPARE(program->debugLines().count(QStringLiteral("disconnecting... ")), 2);
    QVERIFY(x.screenshot(QStringLiteral(CORVANE_ARTIFACTS "/usb-disconnected.png")));

    client->drain();
    QVERIFY(sim->attach());
    QElapsedTimer replugged;
    replugged.start();
    QTRY_VERIFY_WITH_TIMEOUT(sim->stats().openHandles == 1, TestBudget::ms());
    QVERIFY2(replugged.elapsed() < 2600, qPrintable(QString::number(replugged.elapsed())));
    // After a stop every client registers anew.
    QVERIFY(client->registerWith(*sim, hex("0a0b0c0d0e0f00000000"), TestBudget::ms()));
    QCOMPARE(program->process.state(), QProcess::Running);
}

void TestProgramBridge::takenListenPort()
{
    QUdpSocket holder;
    QVERIFY(holder.bind(listen));
    startProgram();
    QVERIFY(sim->attach());

    // Every Auto Connect attempt opens the device, cannot bind, and closes
    // it. An attempt may be under way at any look: between two of them every
    // handle opened is closed again.
    QTRY_VERIFY_WITH_TIMEOUT(sim->stats().opens >= 2, TestBudget::ms());
    auto allClosed = [&] {
        const SimDeviceClient::Stats stats = sim->stats();
        return stats.openHandles == 0 && stats.closes == stats.opens;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allClosed(), TestBudget::ms());
    const QString bindLine = QStringLiteral("Unable to bind socket to port: %1").arg(listen);
    // The line is written before the device is closed, but reaches this
    // side through the program's stderr pipe, which may lag behind.
    QTRY_VERIFY(program->debugLines().count(bindLine) >= 2);
    QVERIFY(x.screenshot(QStringLiteral(CORVANE_ARTIFACTS "/listen-port-taken.png")));

    // Once the port is free the next attempt starts the bridge.
    holder.close();
    QVERIFY(client->registerWith(*sim, hex("00000000000000000000"), TestBudget::ms()));
    QCOMPARE(sim->stats().openHandles, 1u);
}

namespace {
// The program's windows other than its tray icon: its balloon messages here,
// as the window stays hidden.
QList<quint64> balloons(const XSession &x, qint64 pid)
{
    QList<quint64> windows = x.visibleWindowsOf(pid);
    windows.removeAll(x.waitForTrayIcon(pid, 0));
    return windows;
}
} // namespace

void TestProgramBridge::unopenableDeviceWarnsOncePerAttach()
{
    startProgram();
    QVERIFY(x.waitForTrayIcon(program->pid(), TestBudget::ms()));
    QVERIFY(sim->setOpenable(false));
    QVERIFY(sim->attach());

    // The first Auto Connect attempt tells of it in a balloon ...
    QTRY_VERIFY_WITH_TIMEOUT(sim->stats().failedOpens >= 1, TestBudget::ms());
    QTRY_COMPARE_WITH_TIMEOUT(balloons(x, program->pid()).size(), 1, TestBudget::ms());
    QVERIFY(x.screenshot(QStringLiteral(CORVANE_ARTIFACTS "/device-not-openable.png")));
    const quint64 balloon = balloons(x, program->pid()).first();
    x.click(x.geometry(balloon).center(), 1); // a click closes it
    QTRY_VERIFY_WITH_TIMEOUT(balloons(x, program->pid()).isEmpty(), TestBudget::ms());

    // ... the retries after it stay quiet ...
    const quint64 failed = sim->stats().failedOpens;
    QTRY_VERIFY_WITH_TIMEOUT(sim->stats().failedOpens >= failed + 2, TestBudget::ms());
    QTest::qWait(200);
    QVERIFY(balloons(x, program->pid()).isEmpty());
    QCOMPARE(sim->stats().enumerations, sim->stats().failedOpens);

    // ... and access granted starts the bridge at the next attempt.
    QVERIFY(sim->setOpenable(true));
    QTRY_VERIFY_WITH_TIMEOUT(sim->stats().openHandles == 1, TestBudget::ms());
    QVERIFY(client->registerWith(*sim, hex("00000000000000000000"), TestBudget::ms()));
    QVERIFY(!program->debugLines().contains(QStringLiteral("Unable to bind socket to port: %1").arg(listen)));
}

void TestProgramBridge::menuEntryStartIsQuiet()
{
    // The command line of the menu entry, with the program built here.
    QFile entry(QStringLiteral(CORVANE_SOURCE_DIR "/packaging/example.velmora.CorvaneControl.desktop"));
    QVERIFY(entry.open(QIODevice::ReadOnly | QIODevice::Text));
    QStringList command;
    for (const QByteArray &line : entry.readAll().split('\n'))
        if (line.startsWith("Exec="))
            command = QString::fromUtf8(line.mid(5)).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    QVERIFY(!command.isEmpty());
    QCOMPARE(command.last(), QStringLiteral("corvane-control"));
    command.last() = QStringLiteral(CORVANE_PROGRAM);

    program->process.start(command.takeFirst(), command);
    QVERIFY(program->process.waitForStarted(TestBudget::ms()));
    QVERIFY2(sim->connectTo(program->simSocket(), TestBudget::ms()), qPrintable(sim->lastError()));
    QVERIFY(sim->attach());
    QVERIFY(client->registerWith(*sim, hex("00000000000000000000"), TestBudget::ms()));
    client->drain();
    for (int i = 0; i < 20; ++i)
        QVERIFY(sim->push(hex("0102030405060708090a")));
    int arrived = 0;
    QTRY_VERIFY((arrived += client->take(0).size()) >= 20);
    QVERIFY(sim->detach());
    QTRY_COMPARE_WITH_TIMEOUT(sim->stats().closes, 1u, TestBudget::ms());
    QTest::qWait(300);

    // Fan-out, keep-alives and the stop wrote nothing; a start from a
    // terminal writes them all (roundTrip).
    const QStringList lines = program->debugLines();
    QVERIFY2(lines.isEmpty(), qPrintable(lines.join(QLatin1Char('\n'))));
    QCOMPARE(program->process.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestProgramBridge)
#include "tst_programbridge.moc"

// Fan-out: every Datagram to every live client, on the right ports.

#include "allocations.h"
#include "bridgefixture.h"
#include "fakehid.h"

#include <QtTest>

namespace {
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
const QByteArray Report = QByteArray::fromHex("0102030405060708090a");
const QByteArray Datagram12 = QByteArray::fromHex("a0a00102030405060708090a");
} // namespace

class TestFanOut : public QObject
{
    Q_OBJECT

public:
    // Qt runs the test's windows as it runs the program's.
    static void initMain() { preferProgramQtSettings(); }

private slots:
    void init();
    void cleanup() { bridge.reset(); }
    void noClients();
    void liveClientGetsAllThreePorts();
    void meteringMarker_data();
    void meteringMarker();
    void staleClientsAreDropped();
    void walkOrderAndLiveCount();
    void portEditAppliesToTheNextDatagram();
    void unusablePortTextSkipsItsSend_data();
    void unusablePortTextSkipsItsSend();
    void noLineIsFormattedWhileDebugOutputIsOff();

private:
    // Registers a client, then delivers one device report.
    void registerClient(Client &client);
    void deliver(const QByteArray &report = Report);

    std::unique_ptr<Bridge> bridge;
    qint64 nowMs = 0;
};

void TestFanOut::init()
{
    bridge = std::make_unique<Bridge>();
    QVERIFY(bridge->start());
    bridge->probe.hidTimer()->stop(); // polls are run by hand below
    nowMs = 1'000'000;
    bridge->probe.clients().setClock([this] { return nowMs; });
}

void TestFanOut::registerClient(Client &client)
{
    const int before = bridge->probe.clients().size();
    client.send(hex("a0a04b41"));
    QTRY_COMPARE(bridge->probe.clients().size(), before + 1);
}

void TestFanOut::deliver(const QByteArray &report)
{
    QVERIFY(FakeHid::push(report));
    bridge->poll();
}

void TestFanOut::noClients()
{
    DebugLog log;
    deliver();
    deliver();
    QCOMPARE(bridge->ui->lineEdit_received->text(), QStringLiteral("2"));
    QVERIFY(log.lines().isEmpty());
}

void TestFanOut::liveClientGetsAllThreePorts()
{
    Client client(*bridge);
    registerClient(client);
    DebugLog log;
    deliver();
    for (auto port : {Client::Metering, Client::Config, Client::Custom}) {
        QVERIFY(client.waitFor(port, 1));
        QCOMPARE(client.received(port), QList<QByteArray>{Datagram12});
        QCOMPARE(client.lastSenderPort(), bridge->listenPort); // sent from the LISTEN port
    }
    QCOMPARE(log.lines(),
             QStringList({"sendUdp send to--> CLIENT:  \"" + client.addressText() + "\" 1"}));
}

void TestFanOut::meteringMarker_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<bool>("meteringOnly");
    QTest::newRow("F0 at byte 3") << hex("00f00000000000000000") << true;
    QTest::newRow("F0 at byte 2") << hex("f0000000000000000000") << false;
    QTest::newRow("F0 at bytes 4..11") << hex("0000f0f0f0f0f0f0f0f0") << false;
}

void TestFanOut::meteringMarker()
{
    QFETCH(QByteArray, report);
    QFETCH(bool, meteringOnly);
    Client client(*bridge);
    registerClient(client);
    DebugLog log;
    deliver(report);
    deliver(Report); // goes everywhere: the marker is per Datagram

    QVERIFY(client.waitFor(Client::Metering, 2));
    QCOMPARE(client.received(Client::Metering), QList<QByteArray>({hex("a0a0") + report, Datagram12}));
    QVERIFY(client.waitFor(Client::Custom, meteringOnly ? 1 : 2));
    QTest::qWait(20);
    const QList<QByteArray> expected = meteringOnly ? QList<QByteArray>{Datagram12}
                                                    : QList<QByteArray>{hex("a0a0") + report, Datagram12};
    QCOMPARE(client.received(Client::Config), expected);
    QCOMPARE(client.received(Client::Custom), expected);
    QCOMPARE(log.lines().size(), meteringOnly ? 1 : 2);
}

void TestFanOut::staleClientsAreDropped()
{
    Client client(*bridge);
    registerClient(client);

    nowMs += 20000; // still live
    deliver();
    QVERIFY(client.waitFor(Client::Metering, 1));

    nowMs += 1; // 20001 ms since it last sent
    DebugLog log;
    deliver();
    QCOMPARE(log.lines(), QStringList({"OFFLINE:  \"" + client.addressText() + "\""}));
    QCOMPARE(bridge->probe.clients().size(), 0);
    QCOMPARE(bridge->ui->lineEdit_clients->text(), QStringLiteral("0"));
    QTest::qWait(20);
    QCOMPARE(client.received(Client::Metering).size(), 1); // nothing sent to a stale client

    // A stale client that sends again before the next Datagram is just refreshed.
    registerClient(client);
    nowMs += 30000;
    client.send(hex("a0a04b41"));
    QTest::qWait(50); // the keep-alive is taken in
    log.clear();
    deliver();
    QVERIFY(!log.lines().join(QLatin1Char('\n')).contains(QLatin1String("OFFLINE")));
}

void TestFanOut::walkOrderAndLiveCount()
{
    // Address texts sort as text: 127.0.0.10 before 127.0.0.9.
    Client nine(*bridge, QHostAddress(QStringLiteral("127.0.0.9")));
    Client ten(*bridge, QHostAddress(QStringLiteral("127.0.0.10")));
    Client stale(*bridge, QHostAddress(QStringLiteral("127.0.0.1")));
    registerClient(stale);
    nowMs += 20001;
    registerClient(nine);
    registerClient(ten);
    QCOMPARE(bridge->ui->lineEdit_clients->text(), QStringLiteral("3"));

    DebugLog log;
    deliver();
    // The count in a send line is the size of the table at that moment: the
    // stale entry, walked first, is already gone.
    QCOMPARE(log.lines(), QStringList({"OFFLINE:  \"" + stale.addressText() + "\"",
                                       "sendUdp send to--> CLIENT:  \"" + ten.addressText() + "\" 2",
                                       "sendUdp send to--> CLIENT:  \"" + nine.addressText() + "\" 2"}));
    QVERIFY(ten.waitFor(Client::Custom, 1));
    QVERIFY(nine.waitFor(Client::Custom, 1));
    QCOMPARE(bridge->ui->lineEdit_clients->text(), QStringLiteral("2"));
}

void TestFanOut::portEditAppliesToTheNextDatagram()
{
    Client client(*bridge);
    registerClient(client);
    QUdpSocket moved;
    const quint16 movedPort = freeUdpPort();
    QVERIFY(moved.bind(QHostAddress::LocalHost, movedPort));
    bridge->ui->lineEdit_CONFIGURATION->setText(QString::number(movedPort));
    deliver();
    QTRY_VERIFY(moved.hasPendingDatagrams());
    QVERIFY(client.waitFor(Client::Custom, 1));
    QCOMPARE(client.received(Client::Config).size(), 0);
}

void TestFanOut::unusablePortTextSkipsItsSend_data()
{
    QTest::addColumn<QString>("config");
    QTest::newRow("empty") << "";
    QTest::newRow("letters") << "abc";
    QTest::newRow("0") << "0";
    QTest::newRow("-1") << "-1";
    QTest::newRow("65536") << "65536";
}

void TestFanOut::unusablePortTextSkipsItsSend()
{
    QFETCH(QString, config);
    Client client(*bridge);
    registerClient(client);
    // A wrapped port would land on another program: 65536 + CUSTOM's port
    // must not reach CUSTOM twice.
    if (config == QLatin1String("65536"))
        config = QString::number(65536 + bridge->customPort);
    bridge->ui->lineEdit_CONFIGURATION->setText(config);
    deliver();
    QVERIFY(client.waitFor(Client::Metering, 1));
    QVERIFY(client.waitFor(Client::Custom, 1));
    QTest::qWait(20);
    QCOMPARE(client.received(Client::Custom).size(), 1);
    QCOMPARE(client.received(Client::Config).size(), 0);
}

void TestFanOut::noLineIsFormattedWhileDebugOutputIsOff()
{
    if (!AllocationCount::available())
        QSKIP("operator new is not the counting one here (valgrind's own takes its place)");
    Client one(*bridge);
    Client two(*bridge, QHostAddress(QStringLiteral("127.0.0.2")));
    registerClient(one);
    registerClient(two);
    DebugLog log;
    {
        // On, each send line is formatted, and formatting shows in the count.
        AllocationCount formatting;
        bridge->probe.sendToClients(Datagram12);
        QCOMPARE(log.lines().size(), 2);
        QVERIFY(formatting.count() >= 2);
    }
    log.clear();
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false"));
    {
        // Off, a Datagram to every client formats no line at all, not even
        // one that Qt would drop unseen.
        AllocationCount formatting;
        bridge->probe.sendToClients(Datagram12);
        QCOMPARE(formatting.count(), 0);
    }
    QCOMPARE(log.lines(), QStringList());
    QVERIFY(one.waitFor(Client::Custom, 2));
    QVERIFY(two.waitFor(Client::Custom, 2));
}

QTEST_MAIN(TestFanOut)
#include "tst_fanout.moc"

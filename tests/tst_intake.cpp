// Intake: client datagrams register their sender and reach the device.

#include "bridge/fulltableepisode.h"
#include "bridgefixture.h"
#include "fakehid.h"
#include "budget.h"

#include <QtTest>

namespace {
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }
} // namespace

class TestIntake : public QObject
{
    Q_OBJECT

public:
    // Qt runs the test's windows as it runs the program's.
    static void initMain() { preferProgramQtSettings(); }

private slots:
    void init();
    void cleanup() { bridge.reset(); }
    void firstDatagramRegistersTheSender();
    void keepAlive();
    void notAClientDatagram_data();
    void notAClientDatagram();
    void payloadReachesTheDevice_data();
    void payloadReachesTheDevice();
    void pendingDatagramsInOrder();
    void floodDoesNotStallTheDevicePoll();
    void countersDoNotOverflow();
    void fullTableRefusesNewcomers();

private:
    std::unique_ptr<Bridge> bridge;
};

void TestIntake::init()
{
    bridge = std::make_unique<Bridge>();
    QVERIFY(bridge->start());
}

void TestIntake::firstDatagramRegistersTheSender()
{
    Client client(*bridge);
    client.send(hex("a0a04b41"));
    QTRY_COMPARE(bridge->ui->lineEdit_clients->text(), QStringLiteral("1"));
    QVERIFY(bridge->probe.clients().contains(client.addressText()));

    // Further datagrams, from any port of the same host, are the same client.
    Client sameHost(*bridge);
    sameHost.send(hex("a0a0"));
    client.send(hex("a0a04b41"));
    QTRY_COMPARE(FakeHid::counters().writes, 1u);
    QTest::qWait(20);
    QCOMPARE(bridge->probe.clients().size(), 1);
    QCOMPARE(bridge->ui->lineEdit_clients->text(), QStringLiteral("1"));
}

void TestIntake::keepAlive()
{
    Client client(*bridge);
    DebugLog log;
    client.send(hex("a0a04b41ffffff"));
    QTRY_COMPARE(log.lines().size(), 1);
    QCOMPARE(log.lines().first(), QStringLiteral("Keep Alive message from:  QHostAddress(\"%1\") : %2")
                                      .arg(client.addressText())
                                      .arg(client.sendingPort()));
    QCOMPARE(bridge->ui->lineEdit_send->text(), QStringLiteral("0"));
    QCOMPARE(FakeHid::counters().writes, 0u);
    QCOMPARE(bridge->probe.clients().size(), 1);
}

void TestIntake::notAClientDatagram_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("A0") << hex("a0");
    QTest::newRow("A0 A1 ...") << hex("a0a10102030405060708090a");
    QTest::newRow("64 KiB of junk") << QByteArray(65507, char(0xa0)).replace(1, 1, "\x00", 1);
}

void TestIntake::notAClientDatagram()
{
    QFETCH(QByteArray, datagram);
    Client junk(*bridge);
    Client marker(*bridge, QHostAddress(QStringLiteral("127.0.0.2")));
    DebugLog log;
    junk.send(datagram);
    junk.send(datagram);
    marker.send(hex("a0a04b41")); // a marker that the ones before were taken in
    QTRY_COMPARE(log.lines().size(), 1);
    QCOMPARE(bridge->ui->lineEdit_send->text(), QStringLiteral("0"));
    QCOMPARE(FakeHid::counters().writes, 0u);
    // A host that never sent the header is no client.
    QVERIFY(!bridge->probe.clients().contains(junk.addressText()));
    QVERIFY(bridge->probe.clients().contains(marker.addressText()));
    QCOMPARE(bridge->ui->lineEdit_clients->text(), QStringLiteral("1"));
}

void TestIntake::payloadReachesTheDevice_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QByteArray>("written");
    QTest::newRow("12 bytes") << hex("a0a00102030405060708090a") << hex("000102030405060708090a");
    QTest::newRow("A0 A0") << hex("a0a0") << hex("0000000000000000000000");
    QTest::newRow("A0 A0 4B") << hex("a0a04b") << hex("004b000000000000000000");
    QTest::newRow("5 bytes") << hex("a0a0112233") << hex("0011223300000000000000");
    QTest::newRow("30 bytes") << hex("a0a00102030405060708090a") + QByteArray(18, char(0xee))
                              << hex("000102030405060708090a");
    QTest::newRow("the largest datagram") << hex("a0a00102030405060708090a") + QByteArray(65495, char(0xee))
                                          << hex("000102030405060708090a");
}

void TestIntake::payloadReachesTheDevice()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QByteArray, written);
    Client client(*bridge);
    client.send(datagram);
    QTRY_COMPARE(FakeHid::counters().writes, 1u);
    QCOMPARE(FakeHid::takeWritten(), QList<QByteArray>{written});
    QCOMPARE(bridge->ui->lineEdit_send->text(), QStringLiteral("1"));
    QCOMPARE(bridge->ui->lineEdit_clients->text(), QStringLiteral("1"));
}

void TestIntake::pendingDatagramsInOrder()
{
    Client client(*bridge);
    QList<QByteArray> expected;
    for (int i = 0; i < 10; ++i) {
        client.send(hex("a0a0") + QByteArray(1, char(i)));
        expected.append(hex("00") + QByteArray(1, char(i)) + QByteArray(9, 0));
    }
    QTRY_COMPARE(FakeHid::counters().writes, 10u);
    QCOMPARE(FakeHid::takeWritten(), expected);
    QCOMPARE(bridge->ui->lineEdit_send->text(), QStringLiteral("10"));
}

void TestIntake::floodDoesNotStallTheDevicePoll()
{
    // Each write takes a millisecond, as on a real device. A client that
    // sends far faster than that must not stop device reports from flowing.
    FakeHid::setWriteDelayUs(1000);
    Client client(*bridge);
    client.send(hex("a0a04b41"));
    QTRY_COMPARE(bridge->probe.clients().size(), 1);

    constexpr int Flood = 120; // fits the socket's receive buffer
    for (int i = 0; i < Flood; ++i)
        client.send(hex("a0a00102030405060708090a"));
    QTRY_VERIFY(FakeHid::counters().writes > 0);
    QVERIFY(FakeHid::push(hex("0102030405060708090a")));
    QVERIFY(client.waitFor(Client::Metering, 1, TestBudget::ms()));
    QVERIFY2(FakeHid::counters().writes < Flood / 2,
             qPrintable(QStringLiteral("the report waited for %1 writes").arg(FakeHid::counters().writes)));

    // Nothing of the flood is lost on the way; the rest follows in order.
    QTRY_COMPARE_WITH_TIMEOUT(FakeHid::counters().writes, quint64(Flood), TestBudget::ms());
    QCOMPARE(bridge->ui->lineEdit_send->text(), QString::number(Flood));
}

void TestIntake::countersDoNotOverflow()
{
    bridge->probe.setTransmittedCount(std::numeric_limits<qint32>::max());
    Client client(*bridge);
    client.send(hex("a0a0"));
    QTRY_COMPARE(bridge->ui->lineEdit_send->text(), QStringLiteral("2147483648"));
}

void TestIntake::fullTableRefusesNewcomers()
{
    bridge.reset();
    bridge = std::make_unique<Bridge>(QVariantMap{{"client_limit", 2}});
    QVERIFY(bridge->start());
    const auto loopback = [](int last) { return QHostAddress(QStringLiteral("127.0.0.%1").arg(last)); };
    Client first(*bridge, loopback(2)), second(*bridge, loopback(3));
    Client newcomer(*bridge, loopback(4)), later(*bridge, loopback(5));
    const QString warning = QStringLiteral("Corvane Control serves 2 clients, as many as it may: "
                                           "new clients wait until one of them goes silent.");
    ClientTable &clients = bridge->probe.clients();

    DebugLog log;
    first.send(hex("a0a04b41"));
    second.send(hex("a0a04b41"));
    QTRY_COMPARE(clients.size(), 2);

    // The newcomer's payload still reaches the device; the newcomer is no
    // client, and is told once, with the debug line.
    newcomer.send(hex("a0a00102030405060708090a"));
    QTRY_COMPARE(FakeHid::counters().writes, 1u);
    QCOMPARE(clients.size(), 2);
    QVERIFY(!clients.contains(newcomer.addressText()));
    QCOMPARE(bridge->ui->lineEdit_clients->text(), QStringLiteral("2"));
    QCOMPARE(bridge->ui->lineEdit_send->text(), QStringLiteral("1"));
    QTRY_COMPARE(visibleTrayMessage(), "Corvane Control|" + warning + "|Warning|10000");
    const QString refusedLine = QStringLiteral("Client table full at 2 clients, newcomers refused: 1 the last \"%1\"")
                                    .arg(newcomer.addressText());
    QCOMPARE(log.count(refusedLine), 1);

    // More refusals in the same episode: no second warning.
    closeTrayMessage();
    for (int i = 0; i < 20; ++i) {
        later.send(hex("a0a04b41"));
        newcomer.send(hex("0102")); // junk makes no room either
    }
    first.send(hex("a0a04b41")); // taken in after the 20
    // Refused keep-alives write no keep-alive line of their own.
    QTRY_COMPARE(log.lines().filter(QStringLiteral("Keep Alive")).size(), 3);
    QVERIFY(visibleTrayMessage().isEmpty());
    QVERIFY(!clients.contains(later.addressText()));

    // The clients already there are served as ever.
    QVERIFY(FakeHid::push(hex("0102030405060708090a")));
    QVERIFY(first.waitFor(Client::Custom, 1));
    QVERIFY(second.waitFor(Client::Custom, 1));
    QTest::qWait(20);
    QVERIFY(newcomer.received(Client::Metering).isEmpty());

    // Room for a moment (a client is dropped) and a newcomer in its place,
    // as at the limit clients come and go: the same episode, no warning.
    qint64 now = clients.now();
    clients.setClock([&now] { return now; });
    clients.remove(first.addressText());
    newcomer.send(hex("a0a04b41"));
    QTRY_VERIFY(clients.contains(newcomer.addressText()));
    // The datagrams are taken in turn: once the client's keep-alive after
    // it is, the refusal was dealt with.
    later.send(hex("a0a04b41"));
    second.send(hex("a0a04b41"));
    QTRY_COMPARE(log.lines().filter(QStringLiteral("Keep Alive")).size(), 5);
    QTest::qWait(300);
    QVERIFY(visibleTrayMessage().isEmpty());
    QVERIFY(!clients.contains(later.addressText()));

    // Room for a minute, as the clients' datagrams find it: a refusal after
    // that is a new episode with a new warning.
    clients.remove(newcomer.addressText());
    second.send(hex("a0a04b41"));
    QTRY_COMPARE(log.lines().filter(QStringLiteral("Keep Alive")).size(), 6);
    now += FullTableEpisode::RoomEndsEpisodeMs;
    second.send(hex("a0a04b41"));
    newcomer.send(hex("a0a04b41"));
    QTRY_VERIFY(clients.contains(newcomer.addressText()));
    later.send(hex("a0a04b41"));
    QTRY_COMPARE(visibleTrayMessage(), "Corvane Control|" + warning + "|Warning|10000");
    QVERIFY(!clients.contains(later.addressText()));
}

QTEST_MAIN(TestIntake)
#include "tst_intake.moc"

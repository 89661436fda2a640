// The example client (examples/corvane_client.py) against the real program
// with the simulated device, over IPv4 and IPv6 on loopback, and from another
// host on the LAN: the program in a network namespace of the test's own, the
// example in a second one, joined by a veth link on 192.0.2.0/24, and given
// the bridge's LAN address as --host, as a client on another machine is. It
// registers, keeps itself alive, sends the payload of its command line to the
// device, and prints each report with the time and the port it came in on,
// the metering-only report on the METERING port alone.

#include "program.h"
#include "simclient.h"
#include "loopback.h"
#include "netns.h"
#include "budget.h"

#include <QtTest>
#include <QUdpSocket>

#include <memory>

#include <unistd.h>

namespace {
QByteArray hex(const char *text) { return QByteArray::fromHex(text); }

const QString Example = QStringLiteral(CORVANE_SOURCE_DIR "/examples/corvane_client.py");

// Milliseconds from `from` to `to` on the clock of the day, across midnight.
int msBetween(const QTime &from, const QTime &to)
{
    return (from.msecsTo(to) + 86400000) % 86400000;
}
} // namespace

class TestExampleClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { lan.reset(); }
    void registersKeepsAlivePrintsAndSends_data();
    void registersKeepsAlivePrintsAndSends();

private:
    XSession x;
    // The bridge and the client's host on one link, made by the first row
    // that needs them.
    std::unique_ptr<Namespaces> lan;
};

void TestExampleClient::initTestCase()
{
    QVERIFY2(QFile::exists(Example), qPrintable(Example));
    QVERIFY2(x.start(XSession::Tray), qPrintable(x.error()));
    if (geteuid() == 0)
        removeLeftovers();
}

void TestExampleClient::registersKeepsAlivePrintsAndSends_data()
{
    QTest::addColumn<bool>("otherHost");    // the program and the example in namespaces of their own
    QTest::addColumn<QString>("host");      // the bridge's address, the example's --host
    QTest::addColumn<QString>("bind");      // the example's --bind (none: all addresses)
    QTest::addColumn<QString>("asSeen");    // the example's address as the program names it
    QTest::newRow("IPv4") << false << QStringLiteral("127.0.0.1") << QStringLiteral("127.0.0.1")
                          << QStringLiteral("::ffff:127.0.0.1");
    QTest::newRow("IPv6") << false << QStringLiteral("::1") << QStringLiteral("::1") << QStringLiteral("::1");
    QTest::newRow("IPv4 from another host on the LAN")
        << true << QStringLiteral("192.0.2.1") << QString() << QStringLiteral("::ffff:192.0.2.2");
}

void TestExampleClient::registersKeepsAlivePrintsAndSends()
{
    QFETCH(bool, otherHost);
    QFETCH(QString, host);
    QFETCH(QString, bind);
    QFETCH(QString, asSeen);

    if (otherHost && geteuid() != 0)
        QSKIP("network namespaces need root");
    if (otherHost && !lan) {
        auto made = std::make_unique<Namespaces>(QStringList{QStringLiteral("bridge"), QStringLiteral("client")});
        QVERIFY2(made->create({
                     QStringLiteral("bridge link add cvbridge type veth peer name cvclient netns @client"),
                     QStringLiteral("bridge addr add 192.0.2.1/24 dev cvbridge"),
                     QStringLiteral("client addr add 192.0.2.2/24 dev cvclient"),
                     QStringLiteral("bridge link set cvbridge up"),
                     QStringLiteral("client link set cvclient up"),
                 }),
                 "making the network namespaces needs iproute2");
        lan = std::move(made);
    }

    const quint16 listen = freePort();
    const quint16 ports[3] = {freePort(), freePort(), freePort()};
    Program program(x, Program::SimulatedDevice);
    program.seedBridgeSettings(listen, ports);
    if (otherHost)
        program.setNetworkNamespace(lan->name(QStringLiteral("bridge")));
    QVERIFY(program.start());
    SimDeviceClient sim;
    QVERIFY2(sim.connectTo(program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));
    QVERIFY(sim.attach());

    // A probe client on 127.0.0.2 (the loopback of the program's namespace)
    // tells when Auto Connect has started the bridge: a report reaches it
    // once it is registered.
    QUdpSocket probe;
    {
        std::unique_ptr<InNamespace> in;
        if (otherHost) {
            in = std::make_unique<InNamespace>(lan->name(QStringLiteral("bridge")));
            QVERIFY(in->entered);
        }
        QVERIFY(probe.bind(QHostAddress(QStringLiteral("127.0.0.2")), ports[0]));
    }
    QDeadlineTimer deadline(TestBudget::ms());
    while (!probe.hasPendingDatagrams() && !deadline.hasExpired()) {
        probe.writeDatagram(hex("a0a04b41"), QHostAddress::LocalHost, listen);
        QTest::qWait(20);
        sim.push(hex("00000000000000000000"));
        QTest::qWait(30);
    }
    QVERIFY2(probe.hasPendingDatagrams(), "the bridge did not start");

    QStringList arguments{QStringLiteral("-B"), Example, QStringLiteral("--host"), host};
    if (!bind.isEmpty())
        arguments << QStringLiteral("--bind") << bind;
    arguments << QStringLiteral("--listen") << QString::number(listen) << QStringLiteral("--metering")
              << QString::number(ports[0]) << QStringLiteral("--config") << QString::number(ports[1])
              << QStringLiteral("--custom") << QString::number(ports[2]) << QStringLiteral("--keep-alive")
              << QStringLiteral("0.3") << QStringLiteral("--send") << QStringLiteral("01 02 03")
              << QStringLiteral("--count") << QStringLiteral("4");
    QProcess example;
    if (otherHost)
        example.start(QStringLiteral("ip"), QStringList{QStringLiteral("netns"), QStringLiteral("exec"),
                                                        lan->name(QStringLiteral("client")),
                                                        QStringLiteral(CORVANE_PYTHON3)}
                                                + arguments);
    else
        example.start(QStringLiteral(CORVANE_PYTHON3), arguments);
    QVERIFY2(example.waitForStarted(TestBudget::ms()), qPrintable(example.errorString()));

    // The payload reaches the device, filled with zeros behind report number 0.
    QVERIFY2(sim.waitForWrites(1, TestBudget::ms()), qPrintable(QString::fromLocal8Bit(example.readAllStandardError())));
    const QList<SimDeviceClient::Write> writes = sim.takeWrites();
    QCOMPARE(writes.size(), 1);
    QCOMPARE(writes.first().bytes, hex("0001020300000000000000"));

    // It keeps itself alive: more keep-alives follow the first.
    const QString keepAlive = QStringLiteral("Keep Alive message from:  QHostAddress(\"%1\")").arg(asSeen);
    auto keepAlives = [&] {
        int n = 0;
        for (const QString &line : program.debugLines())
            n += line.startsWith(keepAlive) ? 1 : 0;
        return n;
    };
    QTRY_VERIFY_WITH_TIMEOUT(keepAlives() >= 2, TestBudget::ms());

    // A report for all three ports and a metering-only one (0xF0 in byte 1).
    const QTime before = QTime::currentTime();
    QVERIFY(sim.push(hex("112233445566778899aa")));
    QVERIFY(sim.push(hex("01f00203040506070809")));
    QVERIFY2(example.waitForFinished(TestBudget::ms()), "the example did not print four reports");
    const QTime after = QTime::currentTime();
    QCOMPARE(example.exitStatus(), QProcess::NormalExit);
    QCOMPARE(example.exitCode(), 0);
    const QString errors = QString::fromLocal8Bit(example.readAllStandardError());
    QVERIFY2(errors.contains(QLatin1String("sent 01 02 03 00 00 00 00 00 00 00")), qPrintable(errors));

    // Each line: the time of arrival, the port's name and number, the report.
    static const QRegularExpression line(
        QStringLiteral("^(\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d) (METERING|CONFIG|CUSTOM) (\\d+) ((?:[0-9a-f]{2} ){9}[0-9a-f]{2})$"));
    QStringList printed;
    const QStringList lines = QString::fromLocal8Bit(example.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &text : lines) {
        const QRegularExpressionMatch match = line.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        const QTime at = QTime::fromString(match.captured(1), QStringLiteral("HH:mm:ss.zzz"));
        QVERIFY2(at.isValid(), qPrintable(text));
        // Printed on arrival: after the first push, before the example ended.
        QVERIFY2(msBetween(before.addMSecs(-1), at) <= msBetween(before.addMSecs(-1), after), qPrintable(text));
        printed.append(match.captured(2) + QLatin1Char(' ') + match.captured(3) + QLatin1Char(' ') + match.captured(4));
    }
    printed.sort();
    QStringList expected{
        QStringLiteral("CONFIG %1 11 22 33 44 55 66 77 88 99 aa").arg(ports[1]),
        QStringLiteral("CUSTOM %1 11 22 33 44 55 66 77 88 99 aa").arg(ports[2]),
        QStringLiteral("METERING %1 01 f0 02 03 04 05 06 07 08 09").arg(ports[0]),
        QStringLiteral("METERING %1 11 22 33 44 55 66 77 88 99 aa").arg(ports[0]),
    };
    QCOMPARE(printed, expected);
}

QTEST_MAIN(TestExampleClient)
#include "tst_exampleclient.moc"

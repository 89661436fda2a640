// The bridge keeps streaming while the desktop is slow: a StatusNotifierWatcher
// or a notification server that answers every call only after 1.5 s (as a
// panel or server does while it starts, or under load), on the private bus
// of a desktop session, while the simulated device streams 1000 reports/s to
// one client. Every report must arrive, none held back for 500 ms (the stall
// this guards against lasts as long as the slow answer, 1.5 s; a busy machine
// of two cores delays a report by a few tens of milliseconds at most). The
// stand-ins (corvane-slowpeer) print what they are asked, so the test also
// sees the tray item registered and the messages replacing each other.
// Last, a watcher that takes the item and never lists it: the window must
// stand in for the icon no tray shows.

#include "desktopsession.h"
#include "loopback.h"
#include "program.h"
#include "simclient.h"
#include "streamclient.h"
#include "budget.h"
#include "waituntil.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QUdpSocket>
#include <QtTest>

#include <algorithm>

#include <arpa/inet.h>

namespace {
const QString WindowTitle = QStringLiteral("Corvane Control v1.0.1.0");
constexpr quint32 Rate = 1000;
constexpr quint32 Count = 8000;

// A stand-in service on the session's bus, and the lines it printed.
class SlowPeer
{
public:
    SlowPeer(const QProcessEnvironment &env, const QStringList &arguments)
    {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(CORVANE_SLOWPEER), arguments);
    }
    ~SlowPeer()
    {
        m_process.kill();
        m_process.waitForFinished(TestBudget::ms());
    }
    QStringList lines()
    {
        m_text += QString::fromLocal8Bit(m_process.readAllStandardOutput());
        return m_text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QStringList linesStartingWith(const QString &start)
    {
        return lines().filter(QRegularExpression(QStringLiteral("^") + start));
    }
    bool waitFor(const QString &line, int timeoutMs = TestBudget::ms())
    {
        return waitUntil([&] {
            m_process.waitForReadyRead(20);
            return lines().contains(line);
        }, timeoutMs);
    }
    // The first line that starts so, once printed; empty if none comes.
    QString waitForStart(const QString &start, int timeoutMs = TestBudget::ms())
    {
        waitUntil([&] {
            m_process.waitForReadyRead(20);
            return !linesStartingWith(start).isEmpty();
        }, timeoutMs);
        return linesStartingWith(start).value(0);
    }

private:
    QProcess m_process;
    QString m_text;
};

in_addr loopback(const char *text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address;
}
} // namespace

class TestDesktopStall : public QObject
{
    Q_OBJECT

private slots:
    void slowPeer_data();
    void slowPeer();
    void itemNeverListed();
};

void TestDesktopStall::slowPeer_data()
{
    QTest::addColumn<QString>("kind");         // watcher or notifications
    QTest::addColumn<int>("hostAfterMs");      // the watcher's host registers this late
    QTest::addColumn<bool>("peerFirst");       // the stand-in is there before the program

    // The watcher comes a second into the stream, its host with it.
    QTest::newRow("slow watcher") << QStringLiteral("watcher") << 0 << false;
    // The watcher is there at start, its host registers only during the
    // stream: the item follows the host's signal.
    QTest::newRow("slow watcher, host later") << QStringLiteral("watcher") << 9000 << true;
    // Messages while the stream runs: "Running", and the full table's
    // warning before the server has answered the first.
    QTest::newRow("slow notification server") << QStringLiteral("notifications") << 0 << true;
}

void TestDesktopStall::slowPeer()
{
    QFETCH(QString, kind);
    QFETCH(int, hostAfterMs);
    QFETCH(bool, peerFirst);
    const bool watcher = kind == QLatin1String("watcher");

    DesktopSession desktop{DesktopSession::X11};
    QVERIFY2(desktop.start(false), qPrintable(desktop.error()));
    QStringList peerArguments{kind, QStringLiteral("--delay-ms"), QStringLiteral("1500")};
    if (hostAfterMs)
        peerArguments << QStringLiteral("--host-after-ms") << QString::number(hostAfterMs);
    std::unique_ptr<SlowPeer> peer;
    if (peerFirst) {
        peer = std::make_unique<SlowPeer>(desktop.programEnvironment(), peerArguments);
        QVERIFY2(peer->waitFor(QStringLiteral("ready")), qPrintable(peer->lines().join(QLatin1Char(' '))));
    }

    Program program(desktop.programEnvironment(), Program::SimulatedDevice);
    const quint16 listen = freePort();
    const quint16 ports[3] = {freePort(), freePort(), freePort()};
    program.seedBridgeSettings(listen, ports);
    // One client fills the table: a second sender brings its warning.
    program.seedSettings({{QStringLiteral("client_limit"), 1}});
    QVERIFY(program.start());
    const qint64 pid = program.pid();
    SimDeviceClient sim;
    QVERIFY2(sim.connectTo(program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, TestBudget::ms()), "no window without a tray");

    StreamClient client(loopback("127.0.0.1"), loopback("127.0.0.1"), listen, ports);
    QVERIFY(client.valid());
    QVERIFY(sim.attach());
    QVERIFY2(registerWithBridge(client, sim, TestBudget::ms()), "the client was not served");
    client.clear();

    QVERIFY(sim.stream(Count, Rate));
    const qint64 start = SimDeviceClient::monotonicNs();
    qint64 lastKeepAlive = 0;
    bool secondSent = false;
    QUdpSocket second;
    QVERIFY(second.bind(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    SimDeviceClient::StreamResult result;
    while (!sim.waitForStreamDone(0, &result)) {
        const qint64 t = (SimDeviceClient::monotonicNs() - start) / 1'000'000;
        if (t - lastKeepAlive >= 500) {
            client.keepAlive();
            lastKeepAlive = t;
        }
        if (!peer && t >= 1000) {
            peer = std::make_unique<SlowPeer>(desktop.programEnvironment(), peerArguments);
        }
        if (!watcher && !secondSent && t >= 200) {
            second.writeDatagram(QByteArray("\xA0\xA0KA", 4), QHostAddress::LocalHost, listen);
            secondSent = true;
        }
        QTest::qWait(50);
    }
    QVERIFY(result.valid);
    const qint64 end = SimDeviceClient::monotonicNs();
    QTest::qWait(300); // the last reports on their way
    const std::vector<StreamClient::Arrival> arrivals = client.arrivals();
    StreamTally t = tally(arrivals, 0, Count);
    // A stall that lasts past the end of the stream leaves no gap between
    // arrivals: the time from the last arrival to the end counts as one.
    const qint64 last = arrivals.empty() ? start : arrivals.back().atNs;
    t.longestGapMs = std::max(t.longestGapMs, double(end - last) / 1e6);
    qInfo("%s: %llu of %u reports missing, longest gap %.1f ms, device queue dropped %u", QTest::currentDataTag(),
          t.missing, Count, t.longestGapMs, result.dropped);
    QCOMPARE(t.missing, quint64(0));
    QVERIFY2(t.longestGapMs < 500, qPrintable(QStringLiteral("longest gap %1 ms").arg(t.longestGapMs)));

    if (watcher) {
        // The item reached the watcher, and the window shown for want of a
        // tray went there, unused.
        // (by object path: "item <the program's connection>/StatusNotifierItem")
        const QString item = peer->waitForStart(QStringLiteral("item ")).mid(5);
        QVERIFY2(!item.isEmpty(), qPrintable(peer->lines().join(QLatin1Char(' '))));
        QCOMPARE(item.section(QLatin1Char('/'), 1), QStringLiteral("StatusNotifierItem"));
        const QDBusReply<uint> owner = desktop.bus().interface()->servicePid(item.section(QLatin1Char('/'), 0, 0));
        QCOMPARE(qint64(owner.value()), pid);
        QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, false, TestBudget::ms()),
                 "the window stayed although a tray took the icon");
        return;
    }

    // "Running", then the warning, sent before "Running" was answered, in
    // its place; once the server says the warning was closed, the next
    // message replaces nothing.
    QVERIFY2(peer->waitFor(QStringLiteral("notify 1 2")), qPrintable(peer->lines().join(QLatin1Char(' '))));
    QCOMPARE(peer->linesStartingWith(QStringLiteral("notify ")),
             QStringList({QStringLiteral("notify 0 1"), QStringLiteral("notify 1 2")}));
    QDBusMessage close = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("CloseNotification"));
    close << uint(2);
    QVERIFY(desktop.bus().call(close, QDBus::Block, TestBudget::ms()).type() == QDBusMessage::ReplyMessage);
    QTest::qWait(300); // the signal follows the reply
    QVERIFY(sim.detach());
    QVERIFY2(peer->waitFor(QStringLiteral("notify 0 3")), qPrintable(peer->lines().join(QLatin1Char(' '))));
}

void TestDesktopStall::itemNeverListed()
{
    DesktopSession desktop{DesktopSession::X11};
    QVERIFY2(desktop.start(false), qPrintable(desktop.error()));
    SlowPeer peer(desktop.programEnvironment(),
                  {QStringLiteral("watcher"), QStringLiteral("--delay-ms"), QStringLiteral("0"),
                   QStringLiteral("--drop-items"), QStringLiteral("1")});
    QVERIFY2(peer.waitFor(QStringLiteral("ready")), qPrintable(peer.lines().join(QLatin1Char(' '))));

    Program program(desktop.programEnvironment(), Program::SimulatedDevice);
    QVERIFY(program.start());
    const qint64 pid = program.pid();
    QVERIFY2(!peer.waitForStart(QStringLiteral("item ")).isEmpty(), qPrintable(peer.lines().join(QLatin1Char(' '))));
    // A host is there: the window waits a few seconds for the item to show,
    // then stands in for it.
    QVERIFY2(!desktop.windowShown(pid, WindowTitle), "the window showed at once although a host is there");
    QVERIFY2(desktop.waitForWindowShown(pid, WindowTitle, true, 5000 + TestBudget::ms()),
             "the window never showed although no tray lists the item");
    // The item is offered again, and closing the window ends the program:
    // no tray shows its icon.
    QTRY_VERIFY_WITH_TIMEOUT(peer.linesStartingWith(QStringLiteral("item ")).size() >= 2, TestBudget::ms());
    QVERIFY(desktop.closeWindow(pid, WindowTitle));
    QVERIFY(program.process.waitForFinished(TestBudget::ms()));
    QCOMPARE(program.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestDesktopStall)
#include "tst_desktopstall.moc"

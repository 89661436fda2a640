// The real program with the simulated device streaming 500 reports/s to one
// live client on loopback, while thousands of other loopback addresses
// flood the LISTEN port: forged registrations, junk without the header,
// payloads, or all at once. The live client keeps every report without a
// long gap, the device queue loses nothing, memory stays flat, and a flood
// of registrations fills the client table to its limit and no further, with
// one warning.
//
// The same flood of registrations also comes from addresses of a link,
// which the program judges by its interfaces' addresses and keeps its
// verdicts on: the program runs in a network namespace of the test's, with
// the live client and the flood on a link to a second one, whose loopback
// takes 10.242.0.0/15 as its own. On the bridge's side that subnet is either
// one of the link's own (its senders are admitted until the table is full)
// or behind the peer as a gateway (every one of them is refused).

#include "loopback.h"
#include "netns.h"
#include "program.h"
#include "simclient.h"
#include "streamclient.h"
#include "budget.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include <unistd.h>

namespace {
qint64 nowNs() { return SimDeviceClient::monotonicNs(); }

enum class Flood { Registrations, Junk, Payloads, Mixed };

// Where the flood comes from: loopback, or a link of the program's namespace
// with 10.242.0.0/15 as its subnet or behind a gateway.
enum class Origin { Loopback, OnLink, BeyondGateway };

QStringList linkSteps(Origin origin)
{
    return {
        QStringLiteral("bridge link add cvbridge type veth peer name cvpeer netns @peer"),
        QStringLiteral("bridge addr add 192.0.2.1/24 dev cvbridge"),
        QStringLiteral("peer addr add 192.0.2.2/24 dev cvpeer"),
        QStringLiteral("bridge link set cvbridge up"),
        QStringLiteral("peer link set cvpeer up"),
        // Every address of the prefix is the peer's own: its sockets can
        // send from any of them, and it answers ARP for them.
        QStringLiteral("peer route add local 10.242.0.0/15 dev lo"),
        // On the link: the bridge holds an address of that subnet there too
        // (outside the flood's addresses). Beyond a gateway: a route to it.
        origin == Origin::OnLink ? QStringLiteral("bridge addr add 10.242.255.254/15 dev cvbridge")
                                 : QStringLiteral("bridge route add 10.242.0.0/15 via 192.0.2.2"),
    };
}

QByteArray floodDatagram(Flood kind, int i)
{
    switch (kind == Flood::Mixed ? Flood(i % 3) : kind) {
    case Flood::Registrations:
        return QByteArray::fromHex("a0a04b41");
    case Flood::Junk:
        return QByteArray::fromHex("a0a1") + QByteArray(1 + i % 40, char(i));
    default:
        return QByteArray::fromHex("a0a0") + QByteArray(10, char(0x55));
    }
}

// One datagram from each of `count` addresses <a>.<b>.x.y to to:listen,
// paced over `spreadMs`, each from a socket of its own that is closed at
// once; from the network namespace `netns` when one is named.
void floodWave(Flood kind, quint8 a, quint8 b, int count, int spreadMs, in_addr to, quint16 listen, QString netns,
               std::atomic<int> *sent)
{
    std::unique_ptr<InNamespace> in;
    if (!netns.isEmpty()) {
        in = std::make_unique<InNamespace>(netns);
        if (!in->entered)
            return;
    }
    const qint64 start = nowNs();
    for (int i = 0; i < count; ++i) {
        while (nowNs() - start < qint64(i) * spreadMs * 1'000'000 / count)
            std::this_thread::yield();
        const int fd = bindUdp(ipv4(a, b, quint8(i / 250), quint8(1 + i % 250)), 0);
        if (fd < 0)
            continue;
        sendTo(fd, to, listen, floodDatagram(kind, i));
        ::close(fd);
        ++*sent;
    }
}

struct LogFigures {
    int largestTable = 0;   // the client count in "send to" lines
    qint64 refusedFull = 0; // sum of the counts in the table-full lines
    int tableFullLines = 0;
    qint64 refusedOutside = 0; // the same for senders outside the local network
    int outsideLines = 0;
};

// When the refusal lines were first seen, the log being read on as it grows
// while the test runs. The program writes each kind at most once a second,
// so n lines span at least n - 1 seconds. A look is stamped when its read
// has ended, so a line is seen at or after it was written and at most one
// look later: n lines seen over a span S kept that pace only if
// n <= (S + longest time between looks) / 1 s + 1, however busy the machine
// (a busy machine stretches the span and the looks, never the pace).
class RefusalPace
{
public:
    explicit RefusalPace(const QString &path) : m_file(path) {}
    void look(qint64 (*nowMs)());
    bool keptPace(int lines, const QString &what, QString *why) const;

private:
    struct Seen {
        int lines = 0;
        qint64 firstMs = -1;
        qint64 lastMs = -1;
    };
    void note(Seen &seen, int lines, qint64 nowMs);
    QFile m_file;
    QByteArray m_partial;
    int m_fullLines = 0;
    int m_outsideLines = 0;
    Seen m_full, m_outside;
    qint64 m_lastLookMs = -1;
    qint64 m_longestBetweenLooksMs = 0;
};

LogFigures readLog(const QString &path)
{
    LogFigures f;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return f;
    static const QRegularExpression full(QStringLiteral("^Client table full at (\\d+) clients, newcomers refused: (\\d+) "));
    static const QRegularExpression outside(QStringLiteral("^Client datagrams ignored from outside the local network: (\\d+) "));
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.startsWith("sendUdp send to--> CLIENT: ")) {
            f.largestTable = std::max(f.largestTable, line.mid(line.lastIndexOf(' ') + 1).toInt());
        } else if (line.startsWith("Client table full")) {
            const QRegularExpressionMatch m = full.match(QString::fromLatin1(line));
            if (m.hasMatch()) {
                ++f.tableFullLines;
                f.refusedFull += m.captured(2).toLongLong();
            }
        } else if (line.startsWith("Client datagrams ignored from outside")) {
            const QRegularExpressionMatch m = outside.match(QString::fromLatin1(line));
            if (m.hasMatch()) {
                ++f.outsideLines;
                f.refusedOutside += m.captured(1).toLongLong();
            }
        }
    }
    return f;
}

void RefusalPace::note(Seen &seen, int lines, qint64 nowMs)
{
    if (lines > seen.lines) {
        if (seen.firstMs < 0)
            seen.firstMs = nowMs;
        seen.lastMs = nowMs;
        seen.lines = lines;
    }
}

void RefusalPace::look(qint64 (*nowMs)())
{
    if (m_file.isOpen() || m_file.open(QIODevice::ReadOnly)) {
        m_partial += m_file.readAll();
        int start = 0;
        for (int nl; (nl = m_partial.indexOf('\n', start)) >= 0; start = nl + 1) {
            const QByteArray line = m_partial.mid(start, nl - start);
            if (line.startsWith("Client table full"))
                ++m_fullLines;
            else if (line.startsWith("Client datagrams ignored from outside"))
                ++m_outsideLines;
        }
        m_partial.remove(0, start);
    }
    const qint64 now = nowMs();
    if (m_lastLookMs >= 0)
        m_longestBetweenLooksMs = std::max(m_longestBetweenLooksMs, now - m_lastLookMs);
    m_lastLookMs = now;
    note(m_full, m_fullLines, now);
    note(m_outside, m_outsideLines, now);
}

bool RefusalPace::keptPace(int lines, const QString &what, QString *why) const
{
    const Seen &seen = what == QLatin1String("full") ? m_full : m_outside;
    // The pace is judged on the lines that the looks saw, each with the
    // time it was first seen. A line written after the last look has no
    // such time; the whole log is read just after that look, so at most one
    // such line can be there.
    const qint64 spanMs = seen.lastMs - seen.firstMs;
    const qint64 allowed = (spanMs + m_longestBetweenLooksMs) / 1000 + 1;
    *why = QStringLiteral("%1 %2 lines seen over %3 ms (looks at most %4 ms apart), %5 in the log: more than one "
                          "a second")
               .arg(seen.lines).arg(what).arg(spanMs).arg(m_longestBetweenLooksMs).arg(lines);
    return (seen.lines <= 1 || seen.lines <= allowed) && lines <= seen.lines + 1;
}
} // namespace

Q_DECLARE_METATYPE(Flood)
Q_DECLARE_METATYPE(Origin)

class TestProgramFlood : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void flood_data();
    void flood();

private:
    XSession x;
};

void TestProgramFlood::initTestCase()
{
    QVERIFY(QDir().mkpath(QStringLiteral(CORVANE_ARTIFACTS)));
    removeLeftovers();
    QVERIFY2(x.start(XSession::Tray), qPrintable(x.error()));
}

void TestProgramFlood::flood_data()
{
    QTest::addColumn<Flood>("kind");
    QTest::addColumn<Origin>("origin");
    QTest::newRow("forged registrations") << Flood::Registrations << Origin::Loopback;
    QTest::newRow("junk without the header") << Flood::Junk << Origin::Loopback;
    QTest::newRow("payloads") << Flood::Payloads << Origin::Loopback;
    QTest::newRow("all at once") << Flood::Mixed << Origin::Loopback;
    QTest::newRow("registrations from a link") << Flood::Registrations << Origin::OnLink;
    QTest::newRow("registrations from beyond a gateway") << Flood::Registrations << Origin::BeyondGateway;
}

void TestProgramFlood::flood()
{
    QFETCH(Flood, kind);
    QFETCH(Origin, origin);
    constexpr int Limit = 32;
    constexpr quint32 Rate = 500;
    constexpr quint32 Count = Rate * 7;
    constexpr int Senders = 5000;

    const quint16 listen = freePort();
    const quint16 ports[3] = {freePort(), freePort(), freePort()};
    // The program's address and the live client's; the flood's first two
    // bytes, the second one counted up for the second wave.
    in_addr bridge = ipv4(127, 0, 0, 1), self = ipv4(127, 0, 0, 1);
    quint8 floodA = 127, floodB = 10;
    std::unique_ptr<Namespaces> namespaces;
    QString peer;
    if (origin != Origin::Loopback) {
        namespaces = std::make_unique<Namespaces>(QStringList{QStringLiteral("bridge"), QStringLiteral("peer")});
        QVERIFY2(namespaces->create(linkSteps(origin)), "making the network namespaces needs root and iproute2");
        peer = namespaces->name(QStringLiteral("peer"));
        bridge = ipv4(192, 0, 2, 1);
        self = ipv4(192, 0, 2, 2);
        floodA = 10;
        floodB = 242;
    }
    Program program(x, Program::SimulatedDevice);
    program.seedBridgeSettings(listen, ports);
    if (namespaces)
        program.setNetworkNamespace(namespaces->name(QStringLiteral("bridge")));
    const QString logPath = program.logToFile();
    QVERIFY(program.start());
    const qint64 pid = program.pid();
    SimDeviceClient sim;
    QVERIFY2(sim.connectTo(program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));
    std::unique_ptr<StreamClient> made;
    {
        std::unique_ptr<InNamespace> in;
        if (!peer.isEmpty()) {
            in = std::make_unique<InNamespace>(peer);
            QVERIFY(in->entered);
        }
        made = std::make_unique<StreamClient>(self, bridge, listen, ports);
    }
    StreamClient &client = *made;
    QVERIFY(client.valid());
    QVERIFY(sim.attach());

    QVERIFY(registerWithBridge(client, sim, TestBudget::ms()));
    QTest::qWait(300);
    client.clear();
    // The "Running" message and the tray icon: the windows there before.
    const QList<quint64> windowsBefore = x.visibleWindowsOf(pid);
    const SimDeviceClient::Stats statsBefore = sim.stats();

    QVERIFY(sim.stream(Count, Rate));
    const qint64 streamStart = nowNs();
    std::atomic<int> sent{0};
    qint64 rssBefore = 0, rssAfterFirst = 0, rssAfterSecond = 0;
    std::thread flooder;
    QSet<quint64> warnings; // windows of the program that came up meanwhile
    SimDeviceClient::StreamResult result;
    int wave = 0;
    qint64 lastKeepAlive = 0;
    RefusalPace pace(logPath);
    auto lookAtLog = [&] { pace.look([] { return nowNs() / 1'000'000; }); };
    while (!sim.waitForStreamDone(0, &result)) {
        const qint64 t = (nowNs() - streamStart) / 1'000'000;
        if (t - lastKeepAlive >= 500) {
            client.keepAlive();
            lastKeepAlive = t;
        }
        // Two waves of 5000 senders each, a second into the stream and
        // three seconds into it.
        if ((wave == 0 && t >= 1000) || (wave == 1 && t >= 3500)) {
            if (flooder.joinable())
                flooder.join();
            (wave == 0 ? rssBefore : rssAfterFirst) = processStatusKiB(pid, "VmRSS:");
            flooder = std::thread(floodWave, kind, floodA, quint8(floodB + wave), Senders, 300, bridge, listen, peer,
                                  &sent);
            ++wave;
        }
        for (quint64 w : x.visibleWindowsOf(pid))
            if (!windowsBefore.contains(w))
                warnings.insert(w);
        lookAtLog();
        QTest::qWait(200);
    }
    if (flooder.joinable())
        flooder.join();
    QTest::qWait(300);
    rssAfterSecond = processStatusKiB(pid, "VmRSS:");
    if (!warnings.isEmpty())
        x.screenshot(QStringLiteral(CORVANE_ARTIFACTS "/flood-warning.png"));
    // The last refusal line follows within a second.
    QElapsedTimer tail;
    tail.start();
    while (tail.elapsed() < 1200) {
        lookAtLog();
        QTest::qWait(200);
    }
    lookAtLog();
    const SimDeviceClient::Stats statsAfter = sim.stats();
    QString pacing;

    const StreamTally t = tally(client.arrivals(), 0, Count);
    const LogFigures log = readLog(logPath);
    qInfo("sent %d flood datagrams; longest gap %.1f ms; missing %llu; device queue dropped %u + %llu;"
          " RSS %lld -> %lld -> %lld KiB; table at most %d; %lld refused in %d lines; %d new windows;"
          " %lld refused from outside in %d lines; %llu device writes; the device at most %.1f ms late",
          sent.load(), t.longestGapMs, t.missing, result.dropped,
          (unsigned long long)(statsAfter.droppedFull - statsBefore.droppedFull), rssBefore, rssAfterFirst,
          rssAfterSecond, log.largestTable, log.refusedFull, log.tableFullLines, int(warnings.size()),
          log.refusedOutside, log.outsideLines, (unsigned long long)(statsAfter.writes - statsBefore.writes),
          result.lateUs / 1000.0);

    QCOMPARE(program.process.state(), QProcess::Running);
    QVERIFY(result.valid);
    QCOMPARE(result.generated, Count);
    // The device queue loses nothing, and neither does the live client.
    QCOMPARE(result.dropped, 0u);
    QCOMPARE(statsAfter.droppedFull, statsBefore.droppedFull);
    QCOMPARE(t.missing, 0ull);
    QCOMPARE(t.outOfOrder, 0ull);
    // A flood once held reports back for well over a second; the scheduling
    // of a busy machine of two cores stays far below this bound.
    QVERIFY2(t.longestGapMs < 500, qPrintable(QString::number(t.longestGapMs)));
    // Memory stays flat: the second wave of new senders costs nothing more.
    QVERIFY2(rssAfterSecond - rssAfterFirst < 1024, qPrintable(QString::number(rssAfterSecond - rssAfterFirst)));
    QVERIFY2(rssAfterSecond - rssBefore < 4096, qPrintable(QString::number(rssAfterSecond - rssBefore)));

    if (origin == Origin::BeyondGateway) {
        // Refused one and all, in lines at most a second apart; the table
        // holds the live client alone.
        QCOMPARE(log.largestTable, 1);
        QCOMPARE(log.tableFullLines, 0);
        QCOMPARE(warnings.size(), 0);
        QCOMPARE(statsAfter.writes, statsBefore.writes);
        QVERIFY(log.refusedOutside > 0);
        QVERIFY2(pace.keptPace(log.outsideLines, QStringLiteral("outside"), &pacing), qPrintable(pacing));
        return;
    }
    QCOMPARE(log.outsideLines, 0);
    if (kind == Flood::Junk) {
        QCOMPARE(log.largestTable, 1);
        QCOMPARE(log.tableFullLines, 0);
        QCOMPARE(warnings.size(), 0);
        QCOMPARE(statsAfter.writes, statsBefore.writes);
        return;
    }
    // The table fills to its limit and no further; newcomers are refused
    // in lines at most a second apart, and the user is told once.
    QCOMPARE(log.largestTable, Limit);
    QVERIFY(log.refusedFull > 0);
    QVERIFY2(pace.keptPace(log.tableFullLines, QStringLiteral("full"), &pacing), qPrintable(pacing));
    QCOMPARE(warnings.size(), 1);
    if (kind == Flood::Registrations)
        QCOMPARE(statsAfter.writes, statsBefore.writes);
    else // a refused newcomer's payload still reaches the device
        QVERIFY(statsAfter.writes - statsBefore.writes > quint64(Limit));
}

QTEST_GUILESS_MAIN(TestProgramFlood)
#include "tst_programflood.moc"

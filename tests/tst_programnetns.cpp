// The real program among other hosts: it runs in a network namespace that
// this test makes, joined by a veth pair to a second one that holds the
// senders. One sender is on the shared link, one behind the peer reached
// through it as a gateway, and one on a prefix routed to the link without a
// gateway (as a VPN's is), in IPv4 and in IPv6, plus an IPv6 link-local one.
// The addresses exist only inside the two namespaces, which have no other
// links: nothing the test or the program sends can leave them.

#include "program.h"
#include "simclient.h"
#include "streamclient.h"
#include "budget.h"

#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QtTest>

#include <memory>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {
bool ip(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    if (!process.waitForFinished(TestBudget::ms()) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning().noquote() << "ip" << arguments.join(QLatin1Char(' ')) << "failed:"
                             << process.readAllStandardError();
        return false;
    }
    return true;
}

// Namespaces left by an earlier run of this test that was killed: their
// names carry the pid of a process that is gone.
void removeLeftovers()
{
    QProcess list;
    list.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
    list.waitForFinished(TestBudget::ms());
    for (const QString &line : QString::fromLocal8Bit(list.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const QString name = line.section(QLatin1Char(' '), 0, 0);
        const QStringList parts = name.split(QLatin1Char('-'));
        if (parts.size() == 4 && parts[0] == QLatin1String("corvane") && parts[1].toLongLong() > 0
            && !QFile::exists(QStringLiteral("/proc/") + parts[1]))
            ip({QStringLiteral("netns"), QStringLiteral("delete"), name});
    }
}

// Two namespaces of this run, removed when it ends.
class Namespaces
{
public:
    Namespaces()
    {
        const QString tag = QStringLiteral("corvane-%1-%2")
                                .arg(QCoreApplication::applicationPid())
                                .arg(QRandomGenerator::global()->generate() % 100000);
        bridge = tag + QStringLiteral("-bridge");
        peer = tag + QStringLiteral("-peer");
    }
    ~Namespaces()
    {
        for (const QString &name : {bridge, peer})
            QProcess::execute(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), name});
    }

    bool create()
    {
        const QString b = bridge, p = peer;
        const QStringList steps = {
            "netns add " + b,
            "netns add " + p,
            "-n " + b + " link set lo up",
            "-n " + p + " link set lo up",
            "-n " + b + " link add cvbridge type veth peer name cvpeer netns " + p,
            // The shared link.
            "-n " + b + " addr add 192.0.2.1/24 dev cvbridge",
            "-n " + p + " addr add 192.0.2.2/24 dev cvpeer",
            "-n " + b + " addr add 2001:db8:a::1/64 dev cvbridge nodad",
            "-n " + p + " addr add 2001:db8:a::2/64 dev cvpeer nodad",
            "-n " + b + " addr add fe80::1/64 dev cvbridge nodad",
            "-n " + p + " addr add fe80::2/64 dev cvpeer nodad",
            // Behind the peer as a gateway.
            "-n " + p + " addr add 198.51.100.7/32 dev cvpeer",
            "-n " + p + " addr add 2001:db8:b::7/128 dev cvpeer nodad",
            // A prefix routed to the link without a gateway.
            "-n " + p + " addr add 203.0.113.9/32 dev cvpeer",
            "-n " + p + " addr add 2001:db8:c::9/128 dev cvpeer nodad",
            "-n " + b + " link set cvbridge up",
            "-n " + p + " link set cvpeer up",
            "-n " + b + " route add 198.51.100.0/24 via 192.0.2.2",
            "-n " + b + " -6 route add 2001:db8:b::/64 via 2001:db8:a::2",
            "-n " + b + " route add 203.0.113.0/24 dev cvbridge",
            "-n " + b + " -6 route add 2001:db8:c::/64 dev cvbridge",
        };
        for (const QString &step : steps) {
            QStringList arguments = step.split(QLatin1Char(' '));
            // "-n NAME -6 ..." is spelt "-6 -n NAME ..." for ip.
            if (arguments.size() > 2 && arguments[2] == QLatin1String("-6")) {
                arguments.removeAt(2);
                arguments.prepend(QStringLiteral("-6"));
            }
            if (!ip(arguments))
                return false;
        }
        return true;
    }

    QString bridge;
    QString peer;
};

// Makes the calling thread's new sockets in the named namespace while alive.
class InNamespace
{
public:
    explicit InNamespace(const QString &name)
    {
        m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(QFile::encodeName(QStringLiteral("/run/netns/") + name).constData(),
                                  O_RDONLY | O_CLOEXEC);
        entered = m_home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
        if (target >= 0)
            ::close(target);
    }
    ~InNamespace()
    {
        if (entered)
            setns(m_home, CLONE_NEWNET);
        if (m_home >= 0)
            ::close(m_home);
    }
    bool entered = false;

private:
    int m_home = -1;
};

struct Sender {
    const char *name;
    const char *address;   // in the peer namespace
    const char *bridge;    // the program's address as the sender reaches it
    const char *seenAs;    // the sender's address text in the program
    bool local;
};

const Sender Senders[] = {
    {"v4 on the shared link", "192.0.2.2", "192.0.2.1", "::ffff:192.0.2.2", true},
    {"v4 device route", "203.0.113.9", "192.0.2.1", "::ffff:203.0.113.9", true},
    {"v4 behind a gateway", "198.51.100.7", "192.0.2.1", "::ffff:198.51.100.7", false},
    {"v6 on the shared link", "2001:db8:a::2", "2001:db8:a::1", "2001:db8:a::2", true},
    {"v6 device route", "2001:db8:c::9", "2001:db8:a::1", "2001:db8:c::9", true},
    {"v6 behind a gateway", "2001:db8:b::7", "2001:db8:a::1", "2001:db8:b::7", false},
    {"v6 link-local", "fe80::2%cvpeer", "fe80::1%cvpeer", "fe80::2%cvbridge", true},
};
} // namespace

class TestProgramNetns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void senders_data();
    void senders();
    void cleanupTestCase() { namespaces.reset(); }

private:
    XSession x;
    std::unique_ptr<Namespaces> namespaces;
};

void TestProgramNetns::initTestCase()
{
    QVERIFY2(x.start(XSession::Tray), qPrintable(x.error()));
    removeLeftovers();
    namespaces = std::make_unique<Namespaces>();
    QVERIFY2(namespaces->create(), "making the network namespaces needs root and iproute2");
}

void TestProgramNetns::senders_data()
{
    QTest::addColumn<bool>("acceptAny");
    QTest::newRow("local network only") << false;
    QTest::newRow("accept_any_sender") << true;
}

void TestProgramNetns::senders()
{
    QFETCH(bool, acceptAny);
    const quint16 listen = 18153;
    const quint16 ports[3] = {18150, 18151, 18152}; // the namespaces are this run's own
    Program program(x, Program::SimulatedDevice);
    program.seedBridgeSettings(listen, ports);
    if (acceptAny)
        program.seedSettings({{QStringLiteral("accept_any_sender"), true}});
    program.setNetworkNamespace(namespaces->bridge);
    QVERIFY(program.start());
    SimDeviceClient sim;
    QVERIFY2(sim.connectTo(program.simSocket(), TestBudget::ms()), qPrintable(sim.lastError()));

    std::vector<std::unique_ptr<StreamClient>> clients;
    {
        InNamespace peer(namespaces->peer);
        QVERIFY(peer.entered);
        for (const Sender &s : Senders) {
            clients.push_back(std::make_unique<StreamClient>(QString::fromLatin1(s.address),
                                                             QString::fromLatin1(s.bridge), listen, ports));
            QVERIFY2(clients.back()->valid(), s.name);
        }
    }
    QVERIFY(sim.attach());

    // Every sender sends keep-alives while reports flow, until the local
    // ones have seen reports on all three ports.
    const int count = int(clients.size());
    auto served = [&](int i) {
        return clients[size_t(i)]->datagramsOn(0) > 0 && clients[size_t(i)]->datagramsOn(1) > 0
               && clients[size_t(i)]->datagramsOn(2) > 0;
    };
    QDeadlineTimer deadline(TestBudget::ms());
    for (;;) {
        bool all = true;
        for (int i = 0; i < count; ++i)
            all = all && (served(i) || !(Senders[i].local || acceptAny));
        if (all || deadline.hasExpired())
            break;
        for (auto &c : clients)
            c->keepAlive();
        QTest::qWait(20);
        sim.push(QByteArray(10, 0));
        QTest::qWait(30);
    }
    // One payload from each, numbered by the sender.
    sim.takeWrites();
    for (int i = 0; i < count; ++i)
        clients[size_t(i)]->send(QByteArray::fromHex("a0a0") + QByteArray(1, char(0x40 + i)) + QByteArray(9, 0));
    for (int i = 0; i < 5; ++i) {
        sim.push(QByteArray(10, char(1)));
        QTest::qWait(20);
    }
    // Every payload that may reach the device does; the refused ones,
    // sent at the same moment, would have arrived by then too.
    QSet<int> wrote;
    const auto allowedArrived = [&] {
        for (const SimDeviceClient::Write &w : sim.takeWrites())
            if (w.bytes.size() == 11)
                wrote.insert(int(quint8(w.bytes.at(1))) - 0x40);
        for (int i = 0; i < count; ++i)
            if ((Senders[i].local || acceptAny) && !wrote.contains(i))
                return false;
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allowedArrived(), TestBudget::ms());
    QTest::qWait(100);
    allowedArrived();
    const QStringList lines = program.debugLines();
    for (int i = 0; i < count; ++i) {
        const Sender &s = Senders[i];
        const bool expected = s.local || acceptAny;
        const QString sendLine = QStringLiteral("sendUdp send to--> CLIENT:  \"%1\"").arg(QLatin1String(s.seenAs));
        const bool sentTo = !lines.filter(sendLine).isEmpty();
        QVERIFY2(served(i) == expected, s.name);
        QVERIFY2(clients[size_t(i)]->datagramsTotal() == 0 || expected, s.name);
        QVERIFY2(sentTo == expected, qPrintable(QString::fromLatin1(s.name) + QLatin1Char('\n') + lines.join(QLatin1Char('\n'))));
        QVERIFY2(wrote.contains(i) == expected, s.name);
    }
    // The refusals were told, and only of the senders behind the gateway.
    const QStringList refusals = lines.filter(QStringLiteral("Client datagrams ignored from outside the local network:"));
    QCOMPARE(refusals.isEmpty(), acceptAny);
    for (const QString &line : refusals)
        QVERIFY2(line.contains(QLatin1String("198.51.100.7")) || line.contains(QLatin1String("2001:db8:b::7")),
                 qPrintable(line));
    QCOMPARE(program.process.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestProgramNetns)
#include "tst_programnetns.moc"

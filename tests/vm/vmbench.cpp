// The bridge's report path through the real kernel against the simulated
// device, in the same VM (tests/vm/run): reports injected at the USB gadget
// as fast as the host side takes them, to one client, and then the same
// number at the same rate from the simulated device preloaded into the
// program. Prints the reports lost and the program's CPU on both, and their
// ratio, and the CPU of the bridge with no reports; asserts nothing. Figures under emulation are not those of a real
// machine; only the ratio carries over.

#include "budget.h"
#include "program.h"
#include "simclient.h"
#include "xsession.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QSet>
#include <QThread>
#include <QUdpSocket>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

const quint16 ListenPort = 18153;
const quint16 ClientPorts[3] = {18150, 18151, 18152};
const int PhaseSeconds = 5;

// CPU seconds the process has used so far, or -1.
double cpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command's closing parenthesis: utime is the 12th, stime the 13th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

struct Client {
    QUdpSocket receivers[3];
    QUdpSocket sender;
    QSet<quint32> seen;
    bool bind()
    {
        for (int i = 0; i < 3; ++i)
            if (!receivers[i].bind(QHostAddress::LocalHost, ClientPorts[i]))
                return false;
        return sender.bind(QHostAddress::LocalHost, 0);
    }
    void keepAlive() { sender.writeDatagram(QByteArray::fromHex("a0a04b41"), QHostAddress::LocalHost, ListenPort); }
    // Takes what has come; the sequence numbers of METERING datagrams of the run.
    int drain()
    {
        int got = 0;
        for (int i = 0; i < 3; ++i) {
            while (receivers[i].hasPendingDatagrams()) {
                const QByteArray d = receivers[i].receiveDatagram().data();
                ++got;
                if (i == 0 && d.size() == 12 && quint8(d[2]) == 0x01)
                    seen.insert(quint32(quint8(d[4])) << 24 | quint32(quint8(d[5])) << 16 | quint32(quint8(d[6])) << 8
                                | quint8(d[7]));
            }
        }
        return got;
    }
};

QByteArray sequenced(quint32 n)
{
    QByteArray r(10, '\0');
    r[0] = char(0x01);
    r[2] = char(n >> 24);
    r[3] = char(n >> 16);
    r[4] = char(n >> 8);
    r[5] = char(n);
    return r;
}

QProcessEnvironment quietEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(XSession::NoSessionBus));
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_LOGGING_CONF"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("*.debug=false"));
    return env;
}

// Waits until `inject` makes reports reach the client (Auto Connect, then
// the registration), then lets the queues run dry.
bool waitForBridge(Client &client, const std::function<void()> &inject)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < TestBudget::ms()) {
        client.keepAlive();
        inject();
        if (client.receivers[0].waitForReadyRead(200)) {
            QThread::msleep(500);
            client.drain();
            client.seen.clear();
            return true;
        }
    }
    return false;
}

struct Figures {
    int sent = 0;
    int received = 0;
    double seconds = 0;
    double cpu = 0;  // share of one core
    double idle = 0; // before the run: the bridge running with no reports
};

// The program's CPU over a while of doing nothing but its poll.
double idleCpu(qint64 pid)
{
    const double before = cpuSeconds(pid);
    QElapsedTimer t;
    t.start();
    QThread::msleep(2000);
    return (cpuSeconds(pid) - before) / (t.elapsed() / 1000.0);
}

// `rate` 0: as fast as the host side takes the reports.
// The figures of a run of `sent` reports that began at `t`, once the last
// ones have had a second to arrive.
void finish(Figures &f, Client &client, qint64 pid, double cpu0, const QElapsedTimer &t, int sent)
{
    f.seconds = t.elapsed() / 1000.0;
    f.cpu = (cpuSeconds(pid) - cpu0) / f.seconds;
    f.sent = sent;
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 1000) {
        client.receivers[0].waitForReadyRead(50);
        client.drain();
    }
    f.received = client.seen.size();
}

bool realRun(int rate, Figures &f)
{
    const int fd = ::open("/dev/hidg0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    Program program(quietEnvironment(), Program::RealHidapi);
    program.seedBridgeSettings(ListenPort, ClientPorts);
    Client client;
    if (!client.bind() || !program.start())
        return false;
    const QByteArray probe(10, char(0x5a));
    if (!waitForBridge(client, [&] { (void)::write(fd, probe.constData(), 10); }))
        return false;
    // Output reports the program might have written stay unread; drain.
    char sink[64];
    while (::read(fd, sink, sizeof sink) > 0) {
    }
    f.idle = idleCpu(program.pid());
    const double cpu0 = cpuSeconds(program.pid());
    QElapsedTimer t;
    t.start();
    quint32 n = 0;
    while (t.elapsed() < PhaseSeconds * 1000) {
        if (rate > 0 && t.nsecsElapsed() < qint64(n) * 1000000000LL / rate) {
            client.drain();
            QThread::usleep(200);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) == 1 && (p.revents & POLLOUT)) {
            const QByteArray r = sequenced(n);
            if (::write(fd, r.constData(), 10) == 10)
                ++n;
        }
        client.drain();
    }
    finish(f, client, program.pid(), cpu0, t, int(n));
    ::close(fd);
    return true;
}

bool simulatedRun(int count, int rate, Figures &f)
{
    Program program(quietEnvironment(), Program::SimulatedDevice);
    program.seedBridgeSettings(ListenPort, ClientPorts);
    Client client;
    SimDeviceClient sim;
    if (!client.bind() || !program.start() || !sim.connectTo(program.simSocket()) || !sim.attach())
        return false;
    const QByteArray probe(10, char(0x5a));
    if (!waitForBridge(client, [&] { sim.push(probe); }))
        return false;
    f.idle = idleCpu(program.pid());
    const double cpu0 = cpuSeconds(program.pid());
    QElapsedTimer t;
    t.start();
    // The same reports at the same pace, made inside the program.
    for (int i = 0; i < count; ++i) {
        const qint64 due = qint64(i) * 1000000000LL / rate;
        while (t.nsecsElapsed() < due) {
            client.drain();
            QThread::usleep(200);
        }
        sim.push(sequenced(quint32(i)));
    }
    finish(f, client, program.pid(), cpu0, t, count);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    std::printf("One client; reports lost (of those sent) and the program's CPU (share of one core)\n");
    std::printf("%-10s | %-24s | %-24s | %s\n", "reports/s", "real kernel: lost, CPU", "simulated: lost, CPU",
                "CPU real / simulated");
    for (int asked : {250, 500, 0}) {
        Figures real;
        if (!realRun(asked, real)) {
            std::fprintf(stderr, "vmbench: the bridge on the real device did not come up\n");
            return 1;
        }
        const int rate = qMax(1, int(real.sent / real.seconds + 0.5));
        Figures sim;
        if (!simulatedRun(real.sent, rate, sim)) {
            std::fprintf(stderr, "vmbench: the bridge on the simulated device did not come up\n");
            return 1;
        }
        const QByteArray label = asked ? QByteArray::number(rate) : QByteArray::number(rate) + " (most)";
        std::printf("%-10s | %6d of %-6d, %5.1f %% | %6d of %-6d, %5.1f %% | %.2f\n", label.constData(),
                    real.sent - real.received, real.sent, real.cpu * 100, sim.sent - sim.received, sim.sent,
                    sim.cpu * 100, sim.cpu > 0 ? real.cpu / sim.cpu : 0.0);
        if (asked == 0)
            std::printf("%-10s | %16s %5.1f %% | %16s %5.1f %% | %.2f\n", "none", "", real.idle * 100, "",
                        sim.idle * 100, sim.idle > 0 ? real.idle / sim.idle : 0.0);
        std::fflush(stdout);
    }
    return 0;
}

// Measures the real program with the simulated device and UDP clients on
// loopback, and prints the figures. Run by hand (see README); it asserts
// nothing, since these machines are shared and timings are noisy.
//
//   build/bench/corvane-bench [--quick] [--program OTHER-BUILD]
//   build/bench/corvane-bench --churn MINUTES [--program OTHER-BUILD]
//
// Phases: CPU while stopped and while running idle; device-to-client latency
// at 200 reports/s with one client; loss and latency at 1000 reports/s for
// 10 s with 8 clients, with the program's CPU; client-to-device latency at
// 200 datagrams/s; peak resident memory. Then, with debug output off: the
// fan-out curve at 1000 reports/s for 1, 8, 32 and 64 clients (CPU, CPU per
// send above the idle cost, latency, reports lost) beside the plain C loop
// of corvane-yardstick at 8 and 32 clients, and a flood of 5000
// registrations against a client streaming 500 reports/s.

#include "loopback.h"
#include "program.h"
#include "simclient.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTest>
#include <QThread>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Send, arrival and queue stamps are subtracted from one another across threads, so they must all
// come from this one clock.
qint64 nowNs() { return SimDeviceClient::monotonicNs(); }

// Picks one measured value without interpolating: the index is p percent of the count, rounded
// down. With 4 values p = 50 gives index 2, the third smallest. The vector is taken by value, so
// sorting leaves the caller's order of arrival alone.
double percentile(std::vector<double> values, double p)
{
    // Besides giving 0 when nothing arrived, this keeps size() - 1 below from wrapping round.
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // p = 100 would give an index one past the end, hence the clamp.
    const size_t index = std::min(values.size() - 1, size_t(p / 100.0 * double(values.size())));
    return values[index];
}

// A client program on one loopback address: receives on the three client
// ports in a thread of its own and time-stamps each streamed report as it
// arrives on METERING.
class Client
{
public:
    // `ports` must be in the order METERING, CONFIG, CUSTOM, because receive() tells the streams
    // apart by index alone. `listen` is the port of the program that send() aims at.
    Client(const QString &address, quint16 listen, const quint16 ports[3]) : m_listen(listen)
    {
        in_addr ip{};
        ::inet_pton(AF_INET, address.toLatin1().constData(), &ip);
        for (int i = 0; i < 3; ++i)
            m_fds[i] = bindUdp(ip, ports[i]);
        // Port 0 lets the kernel choose, so what this client sends comes from a port other than
        // the three it receives on.
        m_send = bindUdp(ip, 0);
        for (int fd : m_fds)
            if (fd < 0)
                qFatal("a client socket cannot be bound");
        // Started last: receive() reads m_fds, and by now the members declared after m_thread are
        // constructed too.
        m_thread = std::thread([this] { receive(); });
    }
    ~Client()
    {
        // The order matters: the thread must have ended before its sockets are closed, or it could
        // poll descriptors that are closed or already reused. The join takes about one poll
        // timeout, 50 ms, at most.
        m_stop = true;
        m_thread.join();
        for (int fd : m_fds)
            ::close(fd);
        ::close(m_send);
    }

    void send(const QByteArray &datagram) const { sendToLoopback(m_send, m_listen, datagram); }
    // The two 0xA0 header bytes, then "KA" in ASCII.
    void keepAlive() const { send(QByteArray::fromHex("a0a04b41")); }

    // What arrived since the last take(). The two vectors grow together, one entry per validly
    // stamped report, in order of arrival; the other two ports are only counted.
    struct Tally {
        std::vector<double> latencyMs; // METERING, per streamed report
        std::vector<quint32> sequences;
        quint64 config = 0;
        quint64 custom = 0;
    };
    // Hands over the tally and starts an empty one. Phases call it once beforehand to throw away
    // leftovers and once afterwards to read their own result.
    Tally take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Tally t = std::move(m_tally);
        // Moving copies the plain counters and leaves the vectors unspecified, so the tally has to
        // be reset explicitly.
        m_tally = Tally();
        return t;
    }
    // Counts 12-byte METERING datagrams with or without a valid stamp, and take() does not reset
    // it, so callers compare it with an earlier reading. Being atomic, it needs no lock.
    quint64 meteringSeen() const { return m_meteringSeen; }

private:
    void receive()
    {
        pollfd fds[3];
        for (int i = 0; i < 3; ++i)
            fds[i] = {m_fds[i], POLLIN, 0};
        char buffer[2048];
        // The 50 ms poll timeout is what lets a silent client notice m_stop.
        while (!m_stop) {
            if (::poll(fds, 3, 50) <= 0)
                continue;
            // Takes one datagram from each ready socket per round. If more are queued, the next
            // poll returns at once, so no port starves the others.
            for (int i = 0; i < 3; ++i) {
                if (!(fds[i].revents & POLLIN))
                    continue;
                const ssize_t n = ::recv(m_fds[i], buffer, sizeof buffer, MSG_DONTWAIT);
                // Stamped before the lock is taken, so that waiting for a take() in another thread
                // does not count as latency.
                const qint64 at = nowNs();
                // Two header bytes and a 10-byte report. Other sizes are ignored, and so is the -1
                // of a failed recv.
                if (n != 12)
                    continue;
                std::lock_guard<std::mutex> lock(m_mutex);
                if (i == 0) {
                    ++m_meteringSeen;
                    const auto stamp = SimDeviceClient::decodeStreamReport(QByteArray(buffer + 2, 10), at);
                    // Reports without a valid stamp have raised m_meteringSeen, which is all
                    // waitRunning() looks at, but stay out of the latencies and sequences.
                    if (stamp.valid) {
                        m_tally.latencyMs.push_back(double(at - stamp.queuedNs) / 1e6);
                        m_tally.sequences.push_back(stamp.sequence);
                    }
                } else if (i == 1) {
                    ++m_tally.config;
                } else {
                    ++m_tally.custom;
                }
            }
        }
    }

    quint16 m_listen;
    int m_fds[3];
    int m_send;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<quint64> m_meteringSeen{0};
    std::mutex m_mutex;
    Tally m_tally;
};
// Divides by the measured time rather than by `ms`, since qWait may overshoot. 100 means one core
// fully used: 0.05 s of CPU over 5 s gives 1 %.
double cpuPercentOver(qint64 pid, int ms)
{
    const double before = processCpuSeconds(pid);
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(ms);
    return 100.0 * (processCpuSeconds(pid) - before) / (double(clock.nsecsElapsed()) / 1e9);
}

void figure(const char *name, double value, const char *unit)
{
    std::printf("%-52s %10.3f %s\n", name, value, unit);
    // Lets each figure appear when its phase ends, even through a pipe.
    std::fflush(stdout);
}

// Succeeds once a report has made the whole way from the simulated device to the client. Each
// round of about 50 ms repeats both the keep-alive and the report, because either may be lost
// while the bridge is still starting.
bool waitRunning(SimDeviceClient &sim, Client &client, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    const quint64 before = client.meteringSeen();
    while (!deadline.hasExpired()) {
        client.keepAlive();
        QTest::qWait(20);
        sim.push(QByteArray(10, 0));
        QTest::qWait(30);
        if (client.meteringSeen() > before)
            return true;
    }
    return false;
}

// Streams `count` reports at `rate`; returns the stream's own tally.
SimDeviceClient::StreamResult stream(SimDeviceClient &sim, std::vector<Client *> clients, quint32 count,
                                     quint32 rate, quint32 firstSequence)
{
    // Stays default-constructed if the stream cannot be started; callers then see the reports as
    // missing at the clients.
    SimDeviceClient::StreamResult result;
    if (!sim.stream(count, rate, 10, firstSequence)) {
        std::fprintf(stderr, "stream: %s\n", qPrintable(sim.lastError()));
        return result;
    }
    QElapsedTimer sinceKeepAlive;
    sinceKeepAlive.start();
    // A zero timeout makes this a poll, leaving the loop free to send keep-alives and run the
    // event loop.
    while (!sim.waitForStreamDone(0, &result)) {
        // Streams last up to 10 s, so the clients must refresh their registration on the way or
        // risk being dropped as stale.
        if (sinceKeepAlive.elapsed() > 2000) {
            for (Client *c : clients)
                c->keepAlive();
            sinceKeepAlive.restart();
        }
        QTest::qWait(50);
    }
    QTest::qWait(200); // the last datagrams in flight
    return result;
}

// A second run of the program for the fan-out curve and the floods: debug
// output off, as the figures per send are meant, and a client limit of 64
// so that the curve can pass the default limit of 32.
struct QuietProgram {
    // The settings, executable, environment and log are all put in place here, before start()
    // launches the process.
    QuietProgram(const XSession &x, const QString &executable)
        : listen(freePort()), ports{freePort(), freePort(), freePort()}, program(x, Program::SimulatedDevice)
    {
        program.seedBridgeSettings(listen, ports);
        program.seedSettings({{QStringLiteral("client_limit"), 64}});
        if (!executable.isEmpty())
            program.setExecutable(executable);
        // processEnvironment() returns a copy, so the changed one has to be set again.
        QProcessEnvironment env = program.process.processEnvironment();
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("default.debug=false"));
        program.process.setProcessEnvironment(env);
        program.logToFile();
    }
    bool start()
    {
        return program.start() && sim.connectTo(program.simSocket(), 10000);
    }
    quint16 listen;
    quint16 ports[3];
    // Declared after the ports, and `sim` after it: members are built in this order and destroyed
    // in reverse, so the connection goes before the program.
    Program program;
    SimDeviceClient sim;
};

// The C loop's CPU per send above its own idle cost, in microseconds.
double yardstickUsPerSend(int clients, int seconds, const quint16 ports[3], double *idleShare)
{
    // Runs the loop at 1000 ticks per second and reads its output, "CPU-seconds sends". If the
    // process fails, the missing fields read as 0.
    auto run = [&](int n, double *cpu, double *sends) {
        QProcess process;
        process.start(QStringLiteral(CORVANE_YARDSTICK),
                      {QString::number(n), QStringLiteral("1000"), QString::number(seconds),
                       QString::number(ports[0]), QString::number(ports[1]), QString::number(ports[2])});
        process.waitForFinished(seconds * 1000 + 10000);
        const QList<QByteArray> out = process.readAllStandardOutput().trimmed().split(' ');
        *cpu = out.value(0).toDouble();
        *sends = out.value(1).toDouble();
    };
    double idleCpu = 0, idleSends = 0, cpu = 0, sends = 0;
    // With 0 clients the loop still wakes 1000 times a second but sends nothing, so subtracting
    // this run leaves the cost of the sends alone.
    run(0, &idleCpu, &idleSends);
    run(clients, &cpu, &sends);
    if (idleShare)
        *idleShare = 100.0 * idleCpu / seconds;
    // 8 clients for 10 s make 240000 sends; 0.60 s of CPU against 0.12 s idle is then 2 us each.
    // No sends at all, as after a failed run, gives 0.
    return sends > 0 ? (cpu - idleCpu) / sends * 1e6 : 0;
}

// One row of the fan-out table. `lost` adds drops on the device side to the reports missing at
// each client, so a report that two clients miss counts twice.
struct CurvePoint {
    double cpuPercent = 0;
    double usPerSend = 0;
    double p50 = 0;
    double p99 = 0;
    quint64 lost = 0;
};

// Streams to the first `n` clients for `seconds`. `clients` must hold at least `n`, `idlePercent`
// comes from a run without reports, and `first` must start a range of sequences no earlier stream
// has used.
CurvePoint curvePoint(QuietProgram &q, std::vector<std::unique_ptr<Client>> &clients, int n, int seconds,
                      double idlePercent, quint32 first)
{
    std::vector<Client *> raw;
    for (int i = 0; i < n; ++i) {
        raw.push_back(clients[size_t(i)].get());
        raw.back()->keepAlive();
    }
    QTest::qWait(300);
    // Emptied only after the wait, so that datagrams from before this point are not tallied in it.
    for (auto &c : clients)
        c->take();
    const quint32 count = quint32(1000 * seconds);
    // The device's drop counter runs on across streams; only its difference belongs to this point.
    const SimDeviceClient::Stats before = q.sim.stats();
    const qint64 pid = q.program.pid();
    const double cpuBefore = processCpuSeconds(pid);
    QElapsedTimer clock;
    clock.start();
    const auto result = stream(q.sim, raw, count, 1000, first);
    CurvePoint point;
    point.cpuPercent = 100.0 * (processCpuSeconds(pid) - cpuBefore) / (double(clock.nsecsElapsed()) / 1e9);
    const SimDeviceClient::Stats after = q.sim.stats();
    std::vector<double> latencies;
    quint64 missing = 0;
    for (Client *c : raw) {
        const Client::Tally t = c->take();
        latencies.insert(latencies.end(), t.latencyMs.begin(), t.latencyMs.end());
        quint64 seen = 0;
        // Adds 1 for each sequence inside this stream's range; stragglers from an earlier stream
        // fall outside it.
        for (quint32 sq : t.sequences)
            seen += sq >= first && sq < first + count;
        // Duplicates could push `seen` above `count`; the min keeps the unsigned subtraction from
        // wrapping.
        missing += count - std::min<quint64>(count, seen);
    }
    point.p50 = percentile(latencies, 50);
    point.p99 = percentile(latencies, 99);
    point.lost = after.droppedFull - before.droppedFull + result.dropped + missing;
    // The window's own work while streaming is in the program's time too;
    // the C loop has none, which makes the comparison a hard one.
    const double sendsPerSecond = 1000.0 * 3 * n;
    // With 8 clients there are 24000 sends per second; 14 % of a core against 2 % idle leaves 0.12
    // s of CPU for them, or 5 us each.
    point.usPerSend = (point.cpuPercent - idlePercent) / 100.0 / sendsPerSecond * 1e6;
    return point;
}

// One keep-alive from each of `count` addresses 127.20.x.y, over `spreadMs`.
void registrationFlood(quint16 listen, int count, int spreadMs)
{
    const qint64 start = nowNs();
    for (int i = 0; i < count; ++i) {
        // Each send has its own due time from the start, so a late one is caught up instead of
        // delaying the rest. 5000 over 300 ms are 60 us apart, hence yielding rather than
        // sleeping.
        while (nowNs() - start < qint64(i) * spreadMs * 1'000'000 / count)
            std::this_thread::yield();
        const int fd = bindUdp(ipv4(127, 20, quint8(i / 250), quint8(1 + i % 250)), 0);
        if (fd < 0)
            continue;
        sendToLoopback(fd, listen, QByteArray::fromHex("a0a04b41"));
        ::close(fd);
    }
}

// The program with the bridge's settings (LISTEN `listen`, the clients'
// `ports`) and its debug lines in a file, and its simulated device
// connected: the file's path, or empty, with a line on stderr, when either
// does not come up.
QString startProgram(Program &program, SimDeviceClient &sim, quint16 listen, const quint16 ports[3],
                     const QString &executable)
{
    program.seedBridgeSettings(listen, ports);
    if (!executable.isEmpty())
        program.setExecutable(executable);
    const QString logPath = program.logToFile();
    if (!program.start() || !sim.connectTo(program.simSocket(), 10000)) {
        std::fprintf(stderr, "the program did not start: %s\n", qPrintable(sim.lastError()));
        return {};
    }
    return logPath;
}

// Clients churning at the table's limit for `minutes`: 48 addresses for
// the 32 places, a few falling silent and a few coming back every second,
// 1000 reports/s, the device unplugged every 30 s; the resident memory once
// a minute and its slope after the first two minutes. Qt draws the
// program's messages (the full table's warning, "USB Disconnected",
// "Running") in its own balloons at trayer's icon.
int churn(const XSession &x, int minutes, const QString &executable)
{
    const quint16 listen = freePort();
    const quint16 ports[3] = {freePort(), freePort(), freePort()};
    Program program(x, Program::SimulatedDevice);
    SimDeviceClient sim;
    if (startProgram(program, sim, listen, ports, executable).isEmpty())
        return 1;
    const qint64 pid = program.pid();
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 48; ++i)
        clients.push_back(std::make_unique<Client>(QStringLiteral("127.30.0.%1").arg(1 + i), listen, ports));
    std::vector<bool> active(clients.size(), false);
    for (size_t i = 0; i < 36; ++i)
        active[i] = true;
    sim.attach();
    if (!waitRunning(sim, *clients[0], 8000)) {
        std::fprintf(stderr, "the bridge did not start\n");
        return 1;
    }
    std::printf("\n-- clients churning at the limit, %d minutes --\n", minutes);
    std::printf("%-8s %12s\n", "minute", "VmRSS KiB");
    std::vector<std::pair<double, double>> samples;
    quint32 next = 0;
    const auto startStream = [&] {
        sim.stream(30'000, 1000, 10, next);
        next += 30'000;
    };
    startStream();
    QElapsedTimer clock;
    clock.start();
    qint64 lastUnplug = 0, lastSecond = 0, lastSample = -60'000;
    size_t silencing = 0, reviving = 36;
    while (clock.elapsed() < qint64(minutes) * 60'000) {
        const qint64 now = clock.elapsed();
        if (now - lastSample >= 60'000) {
            lastSample = now;
            const double kib = double(processStatusKiB(pid, "VmRSS:"));
            samples.emplace_back(double(now) / 60'000.0, kib);
            std::printf("%-8.1f %12.0f\n", double(now) / 60'000.0, kib);
            std::fflush(stdout);
        }
        if (now - lastSecond >= 1000) {
            lastSecond = now;
            // Three fall silent, three come back: 36 send, above the limit,
            // so newcomers are refused and take silent places.
            for (int k = 0; k < 3; ++k) {
                while (!active[silencing % active.size()])
                    ++silencing;
                active[silencing++ % active.size()] = false;
                while (active[reviving % active.size()])
                    ++reviving;
                active[reviving++ % active.size()] = true;
            }
            for (size_t i = 0; i < clients.size(); ++i) {
                if (active[i])
                    clients[i]->keepAlive();
                clients[i]->take();
            }
        }
        if (now - lastUnplug >= 30'000) {
            lastUnplug = now;
            sim.stopStream();
            sim.waitForStreamDone(5000);
            sim.detach();
            QTest::qWait(1000);
            sim.attach();
            QTest::qWait(1500);
            startStream();
        }
        if (sim.waitForStreamDone(0))
            startStream();
        QTest::qWait(50);
    }
    sim.stopStream();
    // Least squares over the minutes after the first two.
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (const auto &[minute, kib] : samples) {
        if (minute < 2)
            continue;
        n += 1;
        sx += minute;
        sy += kib;
        sxx += minute * minute;
        sxy += minute * kib;
    }
    if (n >= 2)
        figure("resident memory slope after minute 2", (n * sxy - sx * sy) / (n * sxx - sx * sx), "KiB/minute");
    figure("peak resident memory (VmHWM)", double(processStatusKiB(pid, "VmHWM:")) / 1024.0, "MiB");
    program.process.kill();
    program.process.waitForFinished(3000);
    return 0;
}

void quietPhases(const XSession &x, int seconds, const QString &executable)
{
    std::printf("\n-- debug output off%s --\n", executable.isEmpty() ? "" : qPrintable(" (" + executable + ")"));
    QuietProgram q(x, executable);
    if (!q.start()) {
        std::fprintf(stderr, "the second run did not start\n");
        return;
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 64; ++i)
        clients.push_back(std::make_unique<Client>(QStringLiteral("127.0.0.%1").arg(11 + i), q.listen, q.ports));
    q.sim.attach();
    if (!waitRunning(q.sim, *clients[0], 8000)) {
        std::fprintf(stderr, "the bridge did not start\n");
        return;
    }
    QTest::qWait(500);
    const qint64 pid = q.program.pid();
    const double idle = cpuPercentOver(pid, seconds * 1000);
    figure("CPU, running idle (1 ms poll, no reports)", idle, "% of a core");

    std::printf("%-8s %10s %12s %10s %10s %8s %14s\n", "clients", "CPU %", "us/send", "p50 ms", "p99 ms", "lost",
                "C loop us/send");
    quint32 first = 2'000'000;
    for (int n : {1, 8, 32, 64}) {
        const CurvePoint point = curvePoint(q, clients, n, seconds, idle, first);
        first += 1'000'000;
        double cIdle = 0;
        const double yard = (n == 8 || n == 32) ? yardstickUsPerSend(n, seconds, q.ports, &cIdle) : 0;
        if (n == 8 || n == 32)
            std::printf("%-8d %10.1f %12.3f %10.2f %10.2f %8llu %14.3f\n", n, point.cpuPercent, point.usPerSend,
                        point.p50, point.p99, static_cast<unsigned long long>(point.lost), yard);
        else
            std::printf("%-8d %10.1f %12.3f %10.2f %10.2f %8llu %14s\n", n, point.cpuPercent, point.usPerSend,
                        point.p50, point.p99, static_cast<unsigned long long>(point.lost), "");
        std::fflush(stdout);
    }

    // The same 32 clients with the window shown (a second start brings it)
    // and the pointer resting on the client field, its list open: the list
    // is made again twice a second while the window shows.
    {
        const QString title = QStringLiteral("Corvane Control v1.0.1.0");
        QProcess second;
        second.setProcessEnvironment(q.program.process.processEnvironment());
        second.start(q.program.process.program(), q.program.process.arguments());
        second.waitForFinished(10000);
        const quint64 window = x.waitForWindow(pid, title, 10000);
        if (window) {
            // The pointer first on an empty part of the window, then on
            // the field's centre (in the form: (340, 120), 51 x 20).
            const QPoint corner = x.geometry(window).topLeft();
            for (const bool open : {false, true}) {
                x.move(corner + (open ? QPoint(365, 130) : QPoint(200, 250)));
                QTest::qWait(1500);
                const CurvePoint point = curvePoint(q, clients, 32, seconds, idle, first);
                first += 1'000'000;
                std::printf("%-8s %10.1f %12.3f %10.2f %10.2f %8llu   (the window shown%s)\n", "32", point.cpuPercent,
                            point.usPerSend, point.p50, point.p99, static_cast<unsigned long long>(point.lost),
                            open ? ", the list open" : "");
            }
        } else {
            std::printf("(the window did not show for the list's phase)\n");
        }
    }

    // The registration flood: one streaming client at 500 reports/s, then
    // one keep-alive from each of 5000 other addresses.
    {
        Client &live = *clients[0];
        live.keepAlive();
        QTest::qWait(300);
        for (auto &c : clients)
            c->take();
        const quint32 count = quint32(500 * std::max(seconds, 6));
        const qint64 rssBefore = processStatusKiB(pid, "VmRSS:");
        const SimDeviceClient::Stats before = q.sim.stats();
        if (!q.sim.stream(count, 500, 10, first))
            return;
        QTest::qWait(1000);
        std::thread flood(registrationFlood, q.listen, 5000, 300);
        SimDeviceClient::StreamResult result;
        QElapsedTimer sinceKeepAlive;
        sinceKeepAlive.start();
        while (!q.sim.waitForStreamDone(0, &result)) {
            if (sinceKeepAlive.elapsed() > 1000) {
                live.keepAlive();
                sinceKeepAlive.restart();
            }
            QTest::qWait(50);
        }
        flood.join();
        QTest::qWait(200);
        const SimDeviceClient::Stats after = q.sim.stats();
        const Client::Tally t = live.take();
        quint64 seen = 0;
        for (quint32 sq : t.sequences)
            seen += sq >= first && sq < first + count;
        figure("flood of 5000 registrations: reports lost in the device queue",
               double(after.droppedFull - before.droppedFull + result.dropped), "reports");
        figure("  reports missing at the live client", double(count - std::min<quint64>(count, seen)), "reports");
        figure("  device->client latency p50", percentile(t.latencyMs, 50), "ms");
        figure("  device->client latency p99", percentile(t.latencyMs, 99), "ms");
        figure("  resident memory growth (VmRSS)", double(processStatusKiB(pid, "VmRSS:") - rssBefore) / 1024.0,
               "MiB");
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    // --program PATH: measure another build of the program (an older one)
    // the same way.
    const int programAt = int(app.arguments().indexOf(QStringLiteral("--program")));
    const QString executable = programAt > 0 ? app.arguments().value(programAt + 1) : QString();
    const int seconds = quick ? 3 : 10;

    XSession x;
    if (!x.start(XSession::Tray)) {
        std::fprintf(stderr, "%s\n", qPrintable(x.error()));
        return 1;
    }
    const int churnAt = int(app.arguments().indexOf(QStringLiteral("--churn")));
    if (churnAt > 0)
        return churn(x, qMax(3, app.arguments().value(churnAt + 1).toInt()), executable);
    const quint16 listen = freePort();
    const quint16 ports[3] = {freePort(), freePort(), freePort()};
    Program program(x, Program::SimulatedDevice);
    SimDeviceClient sim;
    const QString logPath = startProgram(program, sim, listen, ports, executable);
    if (logPath.isEmpty())
        return 1;
    const qint64 pid = program.pid();

    std::printf("Corvane Control benchmark (%s run, %d s phases)\n", quick ? "quick" : "full", seconds);
    QTest::qWait(1000);
    figure("CPU, stopped (Auto Connect retrying)", cpuPercentOver(pid, seconds * 1000 / 2), "% of a core");

    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 8; ++i)
        clients.push_back(std::make_unique<Client>(QStringLiteral("127.0.0.%1").arg(11 + i), listen, ports));
    sim.attach();
    if (!waitRunning(sim, *clients[0], 8000)) {
        std::fprintf(stderr, "the bridge did not start\n");
        return 1;
    }
    QTest::qWait(500);
    clients[0]->take();
    figure("CPU, running idle (1 ms poll, no reports)", cpuPercentOver(pid, seconds * 1000), "% of a core");

    // Device to client, 200 reports/s, one client.
    {
        const quint32 count = quint32(200 * seconds);
        const auto result = stream(sim, {clients[0].get()}, count, 200, 0);
        const Client::Tally t = clients[0]->take();
        figure("device->client latency p50, 200/s, 1 client", percentile(t.latencyMs, 50), "ms");
        figure("device->client latency p99, 200/s, 1 client", percentile(t.latencyMs, 99), "ms");
        figure("  reports received / sent", double(t.sequences.size()) / double(count) * 100, "%");
        Q_UNUSED(result)
    }

    // 1000 reports/s with 8 clients.
    {
        for (auto &c : clients)
            c->keepAlive();
        QTest::qWait(200);
        for (auto &c : clients)
            c->take();
        const quint32 count = quint32(1000 * seconds);
        const quint32 first = 1'000'000;
        const SimDeviceClient::Stats before = sim.stats();
        const double cpuBefore = processCpuSeconds(pid);
        QElapsedTimer clock;
        clock.start();
        std::vector<Client *> raw;
        for (auto &c : clients)
            raw.push_back(c.get());
        const auto result = stream(sim, raw, count, 1000, first);
        const double cpu = 100.0 * (processCpuSeconds(pid) - cpuBefore) / (double(clock.nsecsElapsed()) / 1e9);
        const SimDeviceClient::Stats after = sim.stats();

        std::vector<double> latencies;
        quint64 missing = 0, outOfOrder = 0, configMissing = 0;
        for (auto &c : clients) {
            Client::Tally t = c->take();
            latencies.insert(latencies.end(), t.latencyMs.begin(), t.latencyMs.end());
            std::vector<quint32> seqs;
            for (quint32 s : t.sequences)
                if (s >= first && s < first + count)
                    seqs.push_back(s);
            for (size_t i = 1; i < seqs.size(); ++i)
                outOfOrder += seqs[i] <= seqs[i - 1];
            missing += count - seqs.size();
            configMissing += count - std::min<quint64>(count, t.config) + count - std::min<quint64>(count, t.custom);
        }
        figure("reports lost in the device buffer, 1000/s, 8 clients",
               double(after.droppedFull - before.droppedFull + result.dropped), "reports");
        figure("reports missing at clients (METERING, all 8)", double(missing), "reports");
        figure("  missing on CONFIG and CUSTOM (all 8)", double(configMissing), "datagrams");
        figure("  out of order at clients", double(outOfOrder), "reports");
        figure("device->client latency p50, 1000/s, 8 clients", percentile(latencies, 50), "ms");
        figure("device->client latency p99, 1000/s, 8 clients", percentile(latencies, 99), "ms");
        figure("CPU, 1000 reports/s to 8 clients", cpu, "% of a core");
    }

    // Client to device, 200 datagrams/s, with a 1 ms write as on a real device.
    {
        sim.setWriteDelayUs(1000);
        sim.takeWrites();
        const int count = 200 * seconds;
        std::vector<qint64> sentAt(size_t(count), 0);
        QElapsedTimer pace;
        pace.start();
        for (int i = 0; i < count; ++i) {
            while (pace.nsecsElapsed() < qint64(i) * 5'000'000)
                QThread::usleep(100);
            QByteArray datagram = QByteArray::fromHex("a0a0");
            datagram.append(reinterpret_cast<const char *>(&i), 4);
            datagram.append(6, char(0x77));
            sentAt[size_t(i)] = nowNs();
            clients[1]->send(datagram);
        }
        sim.waitForWrites(count, 5000);
        std::vector<double> latencies;
        for (const SimDeviceClient::Write &w : sim.takeWrites()) {
            if (w.bytes.size() < 5)
                continue;
            int seq = 0;
            std::memcpy(&seq, w.bytes.constData() + 1, 4);
            if (seq >= 0 && seq < count && sentAt[size_t(seq)])
                latencies.push_back(double(w.timestampNs - sentAt[size_t(seq)]) / 1e6);
        }
        figure("client->device latency p50, 200/s", percentile(latencies, 50), "ms");
        figure("client->device latency p99, 200/s", percentile(latencies, 99), "ms");
        figure("  datagrams written / sent", double(latencies.size()) / count * 100, "%");
    }

    figure("peak resident memory (VmHWM)", double(processStatusKiB(pid, "VmHWM:")) / 1024.0, "MiB");
    figure("resident memory at the end (VmRSS)", double(processStatusKiB(pid, "VmRSS:")) / 1024.0, "MiB");
    figure("debug output written", double(QFileInfo(logPath).size()) / 1e6, "MB");
    program.process.kill();
    program.process.waitForFinished(3000);
    clients.clear();

    quietPhases(x, seconds, executable);
    return 0;
}

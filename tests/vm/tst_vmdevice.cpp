// The real program on the real kernel: runs inside the VM of tests/vm/run,
// where the device is a USB HID gadget on dummy_hcd, seen by the kernel's
// usbhid and hidraw drivers, opened through Debian's hidapi-hidraw, with the
// packaged udev rule applied by udevd. The test holds the device's side
// (/dev/hidg0) and a UDP client, and watches the program's notifications on
// a desktop session of its own (Xvfb, openbox, a private bus, dunst).

#include "budget.h"
#include "desktopsession.h"
#include "program.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QUdpSocket>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

const quint16 ListenPort = 18153;
const quint16 ClientPorts[3] = {18150, 18151, 18152}; // METERING, CONFIG, CUSTOM
const QString Gadget = QStringLiteral(CORVANE_SOURCE_DIR "/tests/vm/gadget");

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Runs a command to its end; false when it failed.
bool run(const QString &program, const QStringList &arguments, QString *output = nullptr)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(TestBudget::ms()) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning().noquote() << program << arguments.join(QLatin1Char(' ')) << "failed:"
                             << QString::fromLocal8Bit(process.readAll());
        return false;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll()).trimmed();
    return true;
}

bool gadget(const QString &action)
{
    return run(Gadget, {action});
}

// The device's hidraw node, or an empty string while it is unplugged.
QString hidrawNode()
{
    QString node;
    QProcess process;
    process.start(Gadget, {QStringLiteral("node")});
    if (process.waitForFinished(TestBudget::ms()) && process.exitCode() == 0)
        node = QString::fromLocal8Bit(process.readAllStandardOutput()).trimmed();
    return node;
}

// The device's side of the gadget: input reports go in, output reports come
// out, as the device's firmware sees them.
class DeviceSide
{
public:
    ~DeviceSide() { close(); }
    bool open()
    {
        close();
        fd = ::open("/dev/hidg0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        return fd >= 0;
    }
    void close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Hands one input report to the host once the previous one is taken.
    bool inject(const QByteArray &report, int timeoutMs = TestBudget::ms())
    {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, timeoutMs) != 1 || !(p.revents & POLLOUT))
            return false;
        return ::write(fd, report.constData(), size_t(report.size())) == report.size();
    }
    // The next output report the host sent, or a null array.
    QByteArray take(int timeoutMs = TestBudget::ms())
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) != 1 || !(p.revents & POLLIN))
            return QByteArray();
        char buffer[64];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        return n < 0 ? QByteArray() : QByteArray(buffer, int(n));
    }
    void drain()
    {
        while (!take(0).isNull()) {
        }
    }
    int fd = -1;
};

// A client of the bridge on 127.0.0.1: three receiving ports and a socket
// that sends to the LISTEN port.
class Client
{
public:
    bool bind()
    {
        for (int i = 0; i < 3; ++i)
            if (!receivers[i].bind(QHostAddress::LocalHost, ClientPorts[i]))
                return false;
        return sender.bind(QHostAddress::LocalHost, 0);
    }
    void send(const QByteArray &datagram) { sender.writeDatagram(datagram, QHostAddress::LocalHost, ListenPort); }
    void keepAlive() { send(hex("a0a04b41")); }
    // The next datagram on one port, or a null array.
    QByteArray take(int port, int timeoutMs = TestBudget::ms())
    {
        QUdpSocket &socket = receivers[port];
        if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(timeoutMs) && !socket.hasPendingDatagrams())
            return QByteArray();
        return socket.receiveDatagram().data();
    }
    // Waits on every port for `report`'s datagram, dropping what came first.
    bool skipTo(const QByteArray &report)
    {
        for (int port = 0; port < 3; ++port) {
            QByteArray got;
            while ((got = take(port)) != hex("a0a0") + report)
                if (got.isNull())
                    return false;
        }
        return true;
    }
    QUdpSocket receivers[3];
    QUdpSocket sender;
};

// Polls `done` while the events run (the program's output comes in through
// them), within the suite's budget.
template <typename Condition>
bool eventually(Condition done)
{
    QDeadlineTimer deadline(TestBudget::ms());
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

// Whether a socket of our own may take the LISTEN port: one that does not
// share addresses, on IPv6 and IPv4 at once, so any holder of the port
// refuses it.
bool listenPortFree()
{
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int v6only = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_any;
    address.sin6_port = htons(ListenPort);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

QStringList bodiesOf(const QList<DesktopSession::NotifyCall> &calls)
{
    QStringList bodies;
    for (const DesktopSession::NotifyCall &call : calls)
        bodies.append(call.body);
    return bodies;
}

} // namespace

class TestVmDevice : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void reportsReachAllPorts_data();
    void reportsReachAllPorts();
    void payloadsReachTheDevice_data();
    void payloadsReachTheDevice();
    void keepAliveStaysOff();
    void unplugAndPlugAgain();
    void packagedRuleMatches();
    void deniedNodeWarnsOncePerAttach();
    void groupRuleOpensIt();

private:
    // Starts the program with Auto Connect and waits for the bridge.
    bool startBridge();
    // Starts it with Auto Connect as the user nobody (group nogroup).
    bool startUnprivileged();
    // The bodies of the notifications since the count `from`.
    QStringList notificationsSince(int from) { return bodiesOf(session->notifyCalls().mid(from)); }
    // Waits until the client's reports come through, so that nothing stale
    // is left on either side.
    bool bridgeRuns();

    std::unique_ptr<DesktopSession> session;
    std::unique_ptr<Program> program;
    std::unique_ptr<Client> client;
    DeviceSide device;
};

void TestVmDevice::initTestCase()
{
    QVERIFY2(QFile::exists(QStringLiteral("/dev/hidg0")),
             "no device side: this test runs inside the VM (tests/vm/run, ctest -L vm)");
    session = std::make_unique<DesktopSession>(DesktopSession::X11);
    QVERIFY2(session->start(true), qPrintable(session->error()));
}

void TestVmDevice::init()
{
    QVERIFY(!hidrawNode().isEmpty());
    QVERIFY(device.open());
    client = std::make_unique<Client>();
    QVERIFY(client->bind());
}

void TestVmDevice::cleanup()
{
    program.reset();
    client.reset();
    device.close();
    // Every test begins with the device plugged in.
    if (hidrawNode().isEmpty())
        QVERIFY(gadget(QStringLiteral("plug")));
}

bool TestVmDevice::startBridge()
{
    program = std::make_unique<Program>(session->programEnvironment(), Program::RealHidapi);
    program->seedBridgeSettings(ListenPort, ClientPorts);
    return program->start() && bridgeRuns();
}

bool TestVmDevice::bridgeRuns()
{
    // The device is opened within 2 s of the start; only then is the LISTEN
    // port bound and the client registered.
    const QByteArray probe = hex("5a5a5a5a5a5a5a5a5a5a");
    const bool through = eventually([&] {
        client->keepAlive();
        device.inject(probe, 0);
        return !client->take(0, 200).isNull();
    });
    if (!through)
        return false;
    device.drain();
    const QByteArray marker = hex("a5a5a5a5a5a5a5a5a5a5");
    return device.inject(marker) && client->skipTo(marker);
}

void TestVmDevice::reportsReachAllPorts_data()
{
    QTest::addColumn<QByteArray>("report");
    QTest::addColumn<bool>("metering");
    QTest::newRow("ordinary") << hex("0102030405060708090a") << false;
    QTest::newRow("leading zero") << hex("00112233445566778899") << false;
    QTest::newRow("metering only") << hex("01f00304050607080910") << true;
}

void TestVmDevice::reportsReachAllPorts()
{
    QFETCH(QByteArray, report);
    QFETCH(bool, metering);
    QVERIFY2(startBridge(), qPrintable(program ? program->debugLines().join(QLatin1Char('\n')) : QString()));

    QVERIFY(device.inject(report));
    // A report after it shows where it would have come by.
    const QByteArray after = hex("0b0c0d0e0f1011121314");
    QVERIFY(device.inject(after));
    QCOMPARE(client->take(0), hex("a0a0") + report);
    QCOMPARE(client->take(0), hex("a0a0") + after);
    for (int port = 1; port < 3; ++port) {
        if (!metering)
            QCOMPARE(client->take(port), hex("a0a0") + report);
        QCOMPARE(client->take(port), hex("a0a0") + after);
    }
}

bool TestVmDevice::startUnprivileged()
{
    const passwd *pw = getpwnam("nobody");
    const group *gr = getgrnam("nogroup");
    if (!pw || !gr)
        return false;
    program = std::make_unique<Program>(session->programEnvironment(), Program::RealHidapi);
    program->seedBridgeSettings(ListenPort, ClientPorts);
    QProcessEnvironment env = program->process.processEnvironment();
    env.insert(QStringLiteral("HOME"), program->dir.path());
    program->process.setProcessEnvironment(env);
    // The session's bus, the program's folder and a copy of the program
    // within the other user's reach (this is the VM's own root).
    const QString bus = env.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS")).section(QLatin1Char('='), 1);
    ::chmod(QFile::encodeName(QFileInfo(bus).absolutePath()).constData(), 0711);
    const QString executable = program->dir.filePath(QStringLiteral("corvane-control"));
    QFile::copy(QStringLiteral(CORVANE_PROGRAM), executable);
    QDirIterator it(program->dir.path(), QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        ::chown(QFile::encodeName(it.next()).constData(), pw->pw_uid, gr->gr_gid);
    ::chown(QFile::encodeName(program->dir.path()).constData(), pw->pw_uid, gr->gr_gid);
    program->process.start(QStringLiteral("setpriv"),
                           {QStringLiteral("--reuid=%1").arg(pw->pw_uid), QStringLiteral("--regid=%1").arg(gr->gr_gid),
                            QStringLiteral("--clear-groups"), QStringLiteral("--"), executable});
    return program->process.waitForStarted(TestBudget::ms());
}

void TestVmDevice::payloadsReachTheDevice_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::newRow("ordinary") << hex("112233445566778899aa");
    // The kernel takes a leading 0 as the report number and strips it: the
    // device gets all ten bytes only behind hidapi's report number.
    QTest::newRow("leading zero") << hex("00010203040506070809");
    QTest::newRow("all ones") << hex("ffffffffffffffffffff");
}

void TestVmDevice::payloadsReachTheDevice()
{
    QFETCH(QByteArray, payload);
    QVERIFY(startBridge());
    client->send(hex("a0a0") + payload);
    QCOMPARE(device.take().toHex(), payload.toHex());
    QVERIFY(device.take(300).isNull());
}

void TestVmDevice::keepAliveStaysOff()
{
    QVERIFY(startBridge());
    client->keepAlive();
    const QByteArray after = hex("0102030405060708090a");
    client->send(hex("a0a0") + after);
    QCOMPARE(device.take().toHex(), after.toHex());
}

void TestVmDevice::unplugAndPlugAgain()
{
    QVERIFY(startBridge());
    QVERIFY(!listenPortFree());
    const int notified = session->notifyCalls().size();

    QVERIFY(gadget(QStringLiteral("unplug")));
    // The stop sequence: the stopped display and the released LISTEN port,
    // with the device loss told.
    QVERIFY2(eventually([&] { return program->debugLines().count(QStringLiteral("disconnecting... ")) == 2; }),
             qPrintable(program->debugLines().join(QLatin1Char('\n'))));
    QVERIFY(eventually(listenPortFree));
    // And no poll after it.
    QTest::qWait(500);
    QCOMPARE(program->debugLines().count(QStringLiteral("disconnecting... ")), 2);
    QVERIFY(eventually([&] { return bodiesOf(session->notifyCalls().mid(notified)).contains("USB Disconnected"); }));
    QCOMPARE(program->process.state(), QProcess::Running);

    QVERIFY(gadget(QStringLiteral("plug")));
    QVERIFY(device.open());
    // Auto Connect opens it again; the client registers anew.
    QVERIFY2(bridgeRuns(), qPrintable(program->debugLines().join(QLatin1Char('\n'))));
    client->send(hex("a0a0") + hex("0102030405060708090a"));
    QCOMPARE(device.take().toHex(), QByteArray("0102030405060708090a"));
}

void TestVmDevice::packagedRuleMatches()
{
    const QString node = hidrawNode();
    QVERIFY(!node.isEmpty());
    QString properties;
    QVERIFY(run(QStringLiteral("udevadm"), {QStringLiteral("info"), node}, &properties));
    QVERIFY2(properties.contains(QRegularExpression(QStringLiteral("^E: TAGS=.*:uaccess:"),
                                                    QRegularExpression::MultilineOption)),
             qPrintable(properties));
    // The rule sets no mode: the node stays the kernel's 0600, root's.
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(node).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0600));
    QCOMPARE(st.st_uid, uid_t(0));
}

void TestVmDevice::deniedNodeWarnsOncePerAttach()
{
    const QString node = hidrawNode();
    const int from = session->notifyCalls().size();
    QVERIFY(startUnprivileged());
    // hidapi's own words for the kernel's refusal.
    const QString reason = QStringLiteral("(Failed to open a device with path '%1': Permission denied)").arg(node);
    const auto warnings = [&] {
        return notificationsSince(from).filter(QStringLiteral("cannot be opened")).size();
    };
    QVERIFY2(eventually([&] { return warnings() == 1; }), qPrintable(notificationsSince(from).join('\n')));
    QVERIFY2(notificationsSince(from).filter(QStringLiteral("cannot be opened")).first().contains(reason),
             qPrintable(notificationsSince(from).join('\n')));
    // Auto Connect tries again every 2 s, silently.
    QTest::qWait(5000);
    QCOMPARE(warnings(), 1);
    QCOMPARE(program->process.state(), QProcess::Running);

    // Plugged in again: told once more. The program learns of the unplug
    // from an Auto Connect attempt (every 2 s) that finds no device; the
    // node comes back under the same name, so the device stays away for two
    // of those attempts.
    QVERIFY(gadget(QStringLiteral("unplug")));
    QTest::qWait(5000);
    QVERIFY(gadget(QStringLiteral("plug")));
    QVERIFY2(eventually([&] { return warnings() == 2; }), qPrintable(notificationsSince(from).join('\n')));
    QTest::qWait(3000);
    QCOMPARE(warnings(), 2);
}

void TestVmDevice::groupRuleOpensIt()
{
    const QString rule = QStringLiteral("/etc/udev/rules.d/61-corvane-test-group.rules");
    QFile file(rule);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"0805\", ATTRS{idProduct}==\"1404\", "
               "GROUP=\"nogroup\", MODE=\"0660\"\n");
    file.close();
    const auto removeRule = qScopeGuard([&] {
        QFile::remove(rule);
        run(QStringLiteral("udevadm"), {QStringLiteral("control"), QStringLiteral("--reload")});
    });
    QVERIFY(run(QStringLiteral("udevadm"), {QStringLiteral("control"), QStringLiteral("--reload")}));
    // The rule applies when the device is added.
    QVERIFY(gadget(QStringLiteral("unplug")));
    QVERIFY(gadget(QStringLiteral("plug")));
    QVERIFY(device.open());
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(hidrawNode()).constData(), &st), 0);
    QCOMPARE(st.st_mode & 07777, mode_t(0660));
    QCOMPARE(st.st_gid, getgrnam("nogroup")->gr_gid);

    const int from = session->notifyCalls().size();
    QVERIFY(startUnprivileged());
    QVERIFY2(bridgeRuns(), qPrintable(notificationsSince(from).join('\n')));
    QVERIFY(notificationsSince(from).filter(QStringLiteral("cannot be opened")).isEmpty());
    client->send(hex("a0a000010203040506070809"));
    QCOMPARE(device.take().toHex(), QByteArray("00010203040506070809"));
}

QTEST_GUILESS_MAIN(TestVmDevice)
#include "tst_vmdevice.moc"

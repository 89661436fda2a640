// The kernel's interfaces and their addresses, in a network namespace of
// the test's own: a veth link with a subnet on each family, and the other
// end of it as a point-to-point link with its peer named, as pppd leaves
// one. Nothing is sent anywhere; the kernel is only asked.

#include "bridge/admission.h"
#include "bridge/netlinkaddresses.h"
#include "budget.h"

#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include <sched.h>
#include <unistd.h>

namespace {
bool ip(const QString &arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments.split(QLatin1Char(' ')));
    if (!process.waitForFinished(TestBudget::ms()) || process.exitCode() != 0) {
        qWarning().noquote() << "ip" << arguments << "failed:" << process.readAllStandardError();
        return false;
    }
    return true;
}

int indexOf(const char *name)
{
    return QNetworkInterface::interfaceIndexFromName(QLatin1String(name));
}

// "local/prefix", "local peer peer/prefix" or "local/prefix brd broadcast".
QStringList describe(const NetworkInterfaceAddresses &interface)
{
    QStringList lines;
    for (const InterfaceAddress &a : interface.addresses) {
        QString line = a.local.toString();
        if (!a.peer.isNull())
            line += QStringLiteral(" peer ") + a.peer.toString();
        line += QLatin1Char('/') + QString::number(a.prefixLength);
        if (!a.broadcast.isNull())
            line += QStringLiteral(" brd ") + a.broadcast.toString();
        lines.append(line);
    }
    lines.sort();
    return lines;
}
} // namespace

class TestNetlinkAddresses : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void interfaces_data();
    void interfaces();
    void changesAreFollowed();
};

void TestNetlinkAddresses::initTestCase()
{
    // This process leaves the machine's network for one of its own; it ends
    // with the process.
    QVERIFY2(unshare(CLONE_NEWNET) == 0, "making a network namespace needs root (CAP_SYS_ADMIN)");
    for (const char *command : {"link set lo up", "link add cv0 type veth peer name cv1", "link set cv0 up",
                                "link set cv1 up", "addr add 192.0.2.1/24 brd + dev cv0",
                                "addr add 198.51.100.1/30 dev cv0", "-6 addr add 2001:db8::1/64 dev cv0 nodad",
                                "addr add 10.64.0.2 peer 10.64.0.1 dev cv1",
                                "-6 addr add 2001:db8:64::2 peer 2001:db8:64::1 dev cv1 nodad",
                                "link set cv1 addrgenmode none"})
        QVERIFY(ip(QString::fromLatin1(command)));
}

void TestNetlinkAddresses::interfaces_data()
{
    QTest::addColumn<QString>("interface");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<QStringList>("addresses"); // link-local ones left out

    QTest::newRow("lo") << "lo" << true << QStringList{"127.0.0.1/8", "::1/128"};
    QTest::newRow("a LAN link") << "cv0" << false
                                << QStringList{"192.0.2.1/24 brd 192.0.2.255", "198.51.100.1/30", "2001:db8::1/64"};
    QTest::newRow("a point-to-point link") << "cv1" << false
                                           << QStringList{"10.64.0.2 peer 10.64.0.1/32",
                                                          "2001:db8:64::2 peer 2001:db8:64::1/128"};
}

void TestNetlinkAddresses::interfaces()
{
    QFETCH(QString, interface);
    QFETCH(bool, loopback);
    QFETCH(QStringList, addresses);
    NetlinkAddresses kernel;
    QVERIFY(kernel.available());
    const InterfaceTable &table = kernel.interfaces();
    const int index = QNetworkInterface::interfaceIndexFromName(interface);
    QVERIFY(table.contains(index));
    QCOMPARE(table.value(index).loopback, loopback);
    QStringList seen = describe(table.value(index));
    seen.erase(std::remove_if(seen.begin(), seen.end(),
                              [](const QString &line) { return line.startsWith(QLatin1String("fe80:")); }),
               seen.end());
    QCOMPARE(seen, addresses);
}

void TestNetlinkAddresses::changesAreFollowed()
{
    Admission admission;
    NetlinkAddresses *kernel = admission.findChild<NetlinkAddresses *>();
    QVERIFY(kernel);
    QSignalSpy changed(kernel, &NetlinkAddresses::changed);
    const QHostAddress vpnPeer(QStringLiteral("::ffff:10.99.0.5"));
    QVERIFY(!admission.admits(vpnPeer, indexOf("cv0")));

    // An address of the peer's subnet comes to the link.
    QVERIFY(ip(QStringLiteral("addr add 10.99.0.1/16 dev cv0")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(admission.admits(vpnPeer, indexOf("cv0")));
    changed.clear();
    QVERIFY(ip(QStringLiteral("addr del 10.99.0.1/16 dev cv0")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(!admission.admits(vpnPeer, indexOf("cv0")));

    // An interface made, removed and made anew under the same name, now
    // with another index: the verdicts follow the index it has now.
    QVERIFY(ip(QStringLiteral("link add cv2 type veth peer name cv3")));
    QVERIFY(ip(QStringLiteral("addr add 10.77.0.1/24 dev cv2")));
    QVERIFY(ip(QStringLiteral("link set cv2 up")));
    const int first = indexOf("cv2");
    QTRY_VERIFY(admission.admits(QHostAddress(QStringLiteral("10.77.0.9")), first));
    changed.clear();
    QVERIFY(ip(QStringLiteral("link del cv2")));
    QTRY_VERIFY(changed.count() > 0);
    QVERIFY(!admission.admits(QHostAddress(QStringLiteral("10.77.0.9")), first));
    QVERIFY(ip(QStringLiteral("link add cv2 type veth peer name cv3")));
    QVERIFY(ip(QStringLiteral("addr add 10.77.0.1/24 dev cv2")));
    QVERIFY(ip(QStringLiteral("link set cv2 up")));
    const int second = indexOf("cv2");
    QVERIFY(second != first);
    QTRY_VERIFY(admission.admits(QHostAddress(QStringLiteral("10.77.0.9")), second));
    QVERIFY(!admission.admits(QHostAddress(QStringLiteral("10.77.0.9")), first));
}

QTEST_GUILESS_MAIN(TestNetlinkAddresses)
#include "tst_netlinkaddresses.moc"

#include "privatebus.h"
#include "budget.h"

#include <QFile>
#include <QtTest>

namespace {
// Anyone on the bus (the test's own user) may own names and call anyone;
// with no service folder the bus starts nothing by itself.
const char *const Config =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:path=%1</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";
} // namespace

PrivateBus::PrivateBus() = default;

PrivateBus::~PrivateBus()
{
    QDBusConnection::disconnectFromBus(connectionName());
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        m_daemon.waitForFinished(TestBudget::ms());
    }
}

QString PrivateBus::connectionName() const
{
    return QStringLiteral("private-bus-%1").arg(quintptr(this));
}

QDBusConnection PrivateBus::connection() const
{
    return QDBusConnection(connectionName());
}

bool PrivateBus::start()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder for the bus");
        return false;
    }
    QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
    if (!config.open(QIODevice::WriteOnly)
        || config.write(QString::fromLatin1(Config).arg(m_dir.filePath(QStringLiteral("bus"))).toUtf8()) < 0) {
        m_error = QStringLiteral("cannot write the bus's configuration");
        return false;
    }
    config.close();

    // setpriv (util-linux) has the daemon killed when this process ends,
    // even when it ends without cleaning up (a crash, a time-out).
    m_daemon.start(QStringLiteral("setpriv"),
                   {QStringLiteral("--pdeathsig=KILL"), QStringLiteral("--"), QStringLiteral("dbus-daemon"),
                    QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    QByteArray printed;
    const bool settled = QTest::qWaitFor([&] {
        printed += m_daemon.readAllStandardOutput();
        return printed.contains('\n') || m_daemon.state() == QProcess::NotRunning;
    }, TestBudget::ms());
    if (!settled || !printed.contains('\n')) {
        m_error = QStringLiteral("dbus-daemon did not start: ") + m_daemon.errorString() + QLatin1Char(' ')
                  + QString::fromLocal8Bit(m_daemon.readAllStandardError());
        return false;
    }
    m_address = QString::fromLatin1(printed.left(printed.indexOf('\n')).trimmed());
    if (!QDBusConnection::connectToBus(m_address, connectionName()).isConnected()) {
        m_error = QStringLiteral("cannot connect to the bus at ") + m_address;
        return false;
    }
    return true;
}

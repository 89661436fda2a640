/*
 * Writes a configuration for a D-Bus daemon, runs the daemon as a child process and opens one
 * named connection to it. The constructor settles the folder, and start() uses it for the
 * configuration, the socket and the working directory, so the environment and the service folder
 * must be set before start(). The address that the daemon prints is both the sign that it is up
 * and what this process connects to.
 */
#include "privatebus.h"
#include "budget.h"
#include "waituntil.h"

#include <QDir>
#include <QFile>

namespace {
// Anyone who reaches the socket may connect, own names and call anyone;
// with no service folder the bus starts nothing by itself.
const char *const Config =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:path=%1</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "%2"
    "  <policy context=\"default\">\n"
    "    <allow user=\"*\"/>\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";
} // namespace

PrivateBus::PrivateBus(const QString &folder) : m_folder(folder)
{
    // When no temporary folder can be made, m_folder stays empty and start() reports it.
    if (m_folder.isEmpty()) {
        m_ownFolder = std::make_unique<QTemporaryDir>();
        if (m_ownFolder->isValid())
            m_folder = m_ownFolder->path();
    }
}

PrivateBus::~PrivateBus()
{
    // The connection is dropped first, while the daemon still runs.
    QDBusConnection::disconnectFromBus(connectionName());
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();
        m_daemon.waitForFinished(TestBudget::ms());
    }
}

QString PrivateBus::connectionName() const
{
    // The object's own address keeps the names of buses that live at the same time apart.
    return QStringLiteral("private-bus-%1").arg(quintptr(this));
}

QDBusConnection PrivateBus::connection() const
{
    return QDBusConnection(connectionName());
}

bool PrivateBus::start()
{
    if (m_folder.isEmpty()) {
        m_error = QStringLiteral("no folder for the bus");
        return false;
    }
    const QDir folder(m_folder);
    const QString services = m_serviceFolder.isEmpty()
                                 ? QString()
                                 : QStringLiteral("  <servicedir>%1</servicedir>\n").arg(m_serviceFolder);
    QFile config(folder.filePath(QStringLiteral("bus.conf")));
    // Both values go in by one arg() call, so a "%2" inside the path is not taken for a
    // placeholder.
    if (!config.open(QIODevice::WriteOnly)
        || config.write(QString::fromLatin1(Config).arg(folder.filePath(QStringLiteral("bus")), services).toUtf8())
               < 0) {
        m_error = QStringLiteral("cannot write the bus's configuration");
        return false;
    }
    // Closing flushes the text to disk before the daemon reads it.
    config.close();

    // setpriv (util-linux) has the daemon killed when this process ends,
    // even when it ends without cleaning up (a crash, a time-out).
    m_daemon.setProcessEnvironment(m_environment);
    m_daemon.setWorkingDirectory(m_folder);
    // setpriv replaces itself with the daemon and --nofork keeps that in the foreground, so
    // m_daemon's pid is the daemon's and kill() reaches it.
    m_daemon.start(QStringLiteral("setpriv"),
                   {QStringLiteral("--pdeathsig=KILL"), QStringLiteral("--"), QStringLiteral("dbus-daemon"),
                    QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
    QByteArray printed;
    // No event loop runs meanwhile: a session's tests only look while it starts.
    const bool settled = waitUntil([&] {
        // This wait also takes in the child's output and its exit, which the next two lines look
        // at.
        m_daemon.waitForReadyRead(50);
        printed += m_daemon.readAllStandardOutput();
        return printed.contains('\n') || m_daemon.state() == QProcess::NotRunning;
    });
    // The wait also ends when the daemon exits, hence the second look for a complete line.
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

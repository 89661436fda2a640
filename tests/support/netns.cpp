/*
 * Drives the `ip` command as a child process to build, change and delete network namespaces, and
 * moves the calling thread into one of them. A Namespaces object fixes its map from role to name
 * when constructed. create() adds those namespaces and passes its steps to run(), which turns
 * roles into names, and the destructor deletes them. InNamespace does not use that map: it takes a
 * full name and switches the thread for the length of a scope.
 */
#include "netns.h"
#include "budget.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

bool ip(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("ip"), arguments);
    // An `ip` that cannot be started also makes the wait return false. The exit status comes
    // before the exit code because the code means nothing after a crash.
    if (!process.waitForFinished(TestBudget::ms()) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        qWarning().noquote() << "ip" << arguments.join(QLatin1Char(' ')) << "failed:"
                             << process.readAllStandardError();
        return false;
    }
    return true;
}

// The names are "corvane-PID-RANDOM-ROLE": a run's leftovers are those whose
// pid is gone.
void removeLeftovers()
{
    QProcess list;
    list.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
    list.waitForFinished(TestBudget::ms());
    for (const QString &line : QString::fromLocal8Bit(list.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        // The listing can put more after the name, such as an id in brackets, so just the first
        // word is taken.
        const QString name = line.section(QLatin1Char(' '), 0, 0);
        const QStringList parts = name.split(QLatin1Char('-'));
        // "corvane-4242-17-peer" gives four parts and is deleted once /proc/4242 is gone. Text
        // that is no number converts to 0 and is passed over.
        if (parts.size() == 4 && parts[0] == QLatin1String("corvane") && parts[1].toLongLong() > 0
            && !QFile::exists(QStringLiteral("/proc/") + parts[1]))
            ip({QStringLiteral("netns"), QStringLiteral("delete"), name});
    }
}

Namespaces::Namespaces(const QStringList &roles)
{
    const QString tag = QStringLiteral("corvane-%1-%2")
                            .arg(QCoreApplication::applicationPid())
                            .arg(QRandomGenerator::global()->generate() % 100000);
    for (const QString &role : roles)
        m_names.insert(role, tag + QLatin1Char('-') + role);
}

Namespaces::~Namespaces()
{
    // Results are ignored, so the loop goes on past names that create() never got to.
    for (const QString &name : m_names)
        QProcess::execute(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("delete"), name});
}

bool Namespaces::create(const QStringList &steps)
{
    for (const QString &name : m_names) {
        // The loopback of a new namespace starts down.
        if (!ip({QStringLiteral("netns"), QStringLiteral("add"), name})
            || !ip({QStringLiteral("-n"), name, QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"),
                    QStringLiteral("up")}))
            return false;
    }
    return run(steps);
}

bool Namespaces::run(const QStringList &steps)
{
    for (const QString &step : steps) {
        QStringList arguments = step.split(QLatin1Char(' '));
        const QString ns = name(arguments.takeFirst());
        if (ns.isEmpty() || arguments.isEmpty())
            return false;
        // "bridge link set v1 netns @peer" ends in the full name of peer's namespace.
        for (QString &argument : arguments)
            if (argument.startsWith(QLatin1Char('@')))
                argument = name(argument.mid(1));
        if (arguments.first() == QLatin1String("sysctl")) {
            arguments.replace(0, QStringLiteral("-qw"));
            arguments = QStringList{QStringLiteral("netns"), QStringLiteral("exec"), ns, QStringLiteral("sysctl")}
                        + arguments;
        } else if (arguments.first() == QLatin1String("-6")) {
            // -6 is an option of `ip` itself, so it moves ahead of the object.
            arguments = QStringList{QStringLiteral("-6"), QStringLiteral("-n"), ns} + arguments.mid(1);
        } else {
            arguments = QStringList{QStringLiteral("-n"), ns} + arguments;
        }
        if (!ip(arguments))
            return false;
    }
    return true;
}

InNamespace::InNamespace(const QString &name)
{
    m_home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(QFile::encodeName(QStringLiteral("/run/netns/") + name).constData(),
                              O_RDONLY | O_CLOEXEC);
    // Without a way home the switch is not tried.
    entered = m_home >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0)
        ::close(target);
}

InNamespace::~InNamespace()
{
    if (entered)
        setns(m_home, CLONE_NEWNET);
    if (m_home >= 0)
        ::close(m_home);
}

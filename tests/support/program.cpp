/*
 * Prepares one child process and runs it. The constructor builds its environment around a
 * temporary folder, and start() launches it directly, through a launcher or inside a network
 * namespace. That environment is also where configHome() and runtimeDir() read their paths, so
 * seeding and storedKeys() follow a store taken over from another object. Share first, then seed,
 * then start.
 */
#include "program.h"
#include "budget.h"

#include <QDir>
#include <QFile>
#include <QSettings>

Program::Program(const XSession &x, Device device) : Program(x.environment(), device)
{
}

Program::Program(const QProcessEnvironment &environment, Device device)
{
    QProcessEnvironment env = environment;
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.path());
    // A runtime folder of its own (where the program's single-instance socket
    // lives), private as the user's is.
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    if (device == SimulatedDevice) {
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(CORVANE_SIMHID));
        env.insert(QStringLiteral("CORVANE_SIM_SOCKET"), simSocket());
    }
    process.setProcessEnvironment(env);
}

Program::~Program()
{
    // This runs before the members are destroyed, so dir removes its folder only after the program
    // has ended or the wait has run out.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(TestBudget::ms());
    }
}

// Only the two paths are copied, so `other` must outlive this program: its folder goes with it.
// The simulated device's socket stays in this object's own folder.
void Program::shareStoreWith(const Program &other)
{
    QProcessEnvironment env = process.processEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), other.configHome());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), other.runtimeDir());
    process.setProcessEnvironment(env);
}

void Program::shareRuntimeWith(const Program &other)
{
    QProcessEnvironment env = process.processEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), other.runtimeDir());
    process.setProcessEnvironment(env);
}

QString Program::configHome() const
{
    return process.processEnvironment().value(QStringLiteral("XDG_CONFIG_HOME"));
}

QString Program::runtimeDir() const
{
    return process.processEnvironment().value(QStringLiteral("XDG_RUNTIME_DIR"));
}

void Program::seedSettings(const QVariantMap &values) const
{
    // Keys not named in `values` keep their stored value. The file is written at the latest when
    // `stored` goes out of scope.
    QSettings stored(settingsPath(), QSettings::IniFormat);
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        stored.setValue(it.key(), it.value());
}

void Program::seedBridgeSettings(quint16 listen, const quint16 clientPorts[3]) const
{
    seedSettings({{QStringLiteral("udp_default_ports"), false},
                  {QStringLiteral("udp_listen_port"), listen},
                  {QStringLiteral("udp_metering_port"), clientPorts[0]},
                  {QStringLiteral("udp_config_port"), clientPorts[1]},
                  {QStringLiteral("udp_custom_port"), clientPorts[2]},
                  {QStringLiteral("auto_connect"), true}});
}

bool Program::start()
{
    // A namespace takes precedence over a launcher. With launcher {"nohup"} and arguments
    // {"-display", ":1"}, this runs nohup PROGRAM -display :1.
    if (m_netns.isEmpty() && !m_launcher.isEmpty()) {
        process.start(m_launcher.first(), m_launcher.mid(1) + QStringList{m_executable} + m_arguments);
        return process.waitForStarted(TestBudget::ms());
    }
    if (m_netns.isEmpty()) {
        process.start(m_executable, m_arguments);
        return process.waitForStarted(TestBudget::ms());
    }
    // ip and env exec the program in turn, so its pid is the process's. The
    // simulated device is preloaded into the program alone.
    QProcessEnvironment env = process.processEnvironment();
    // The result is ip netns exec NAME env LD_PRELOAD=LIBRARY PROGRAM ARGUMENTS; without a
    // preload, env gets no assignment and just runs the program.
    QStringList arguments{QStringLiteral("netns"), QStringLiteral("exec"), m_netns, QStringLiteral("env")};
    if (env.contains(QStringLiteral("LD_PRELOAD"))) {
        arguments.append(QStringLiteral("LD_PRELOAD=") + env.value(QStringLiteral("LD_PRELOAD")));
        env.remove(QStringLiteral("LD_PRELOAD"));
        process.setProcessEnvironment(env);
    }
    arguments.append(m_executable);
    arguments.append(m_arguments);
    process.start(QStringLiteral("ip"), arguments);
    // True means that ip has started; if it can't enter the namespace, that shows only later, as
    // the process's exit.
    return process.waitForStarted(TestBudget::ms());
}

QString Program::settingsPath() const
{
    return configHome() + QStringLiteral("/Velmora/Corvane Control.conf");
}

QStringList Program::storedKeys() const
{
    QSettings stored(settingsPath(), QSettings::IniFormat);
    QStringList keys = stored.allKeys();
    keys.sort();
    return keys;
}

QStringList Program::debugLines()
{
    // Reading drains the process's buffer, so the bytes are kept and each call returns every line
    // so far. The last one may still be incomplete.
    m_stderr += process.readAllStandardError();
    QStringList lines = QString::fromLocal8Bit(m_stderr).split(QLatin1Char('\n'));
    lines.removeAll(QString());
    return lines;
}

QString Program::logToFile()
{
    const QString path = dir.filePath(QStringLiteral("program.log"));
    // With standard error going to the file, debugLines() gets nothing more to read.
    process.setStandardErrorFile(path);
    process.setStandardOutputFile(QProcess::nullDevice());
    return path;
}

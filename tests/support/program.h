#ifndef CORVANE_TEST_PROGRAM_H
#define CORVANE_TEST_PROGRAM_H

#include "xsession.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QVariantMap>

// One run of the real program on a test display, with a settings store of its
// own and, when asked, the simulated device preloaded in place of the
// system's hidapi.
class Program
{
public:
    enum Device { RealHidapi, SimulatedDevice };

    Program(const XSession &x, Device device = RealHidapi);
    // The same in an environment of the caller's (a desktop session).
    Program(const QProcessEnvironment &environment, Device device = RealHidapi);
    ~Program();

    // Runs on the settings store (and so as the same program) of `other`.
    void shareStoreWith(const Program &other);
    // Keeps its runtime files (the single-instance socket) where `other`
    // does, with a settings store of its own.
    void shareRuntimeWith(const Program &other);
    QString configHome() const;
    QString runtimeDir() const;

    // Writes these keys to the program's settings store before it starts.
    void seedSettings(const QVariantMap &values) const;
    // Seeds a bridge that Auto Connect starts: defaults off, these ports
    // (METERING, CONFIG, CUSTOM) and this LISTEN port.
    void seedBridgeSettings(quint16 listen, const quint16 clientPorts[3]) const;
    // Runs this executable instead of the one built here (the benchmark
    // compares builds).
    void setExecutable(const QString &path) { m_executable = path; }
    // Command-line arguments of the program (Qt's own, such as -display).
    void setArguments(const QStringList &arguments) { m_arguments = arguments; }
    // Starts the program through this command (nohup, a shell), which is
    // given the program and its arguments after its own.
    void setLauncher(const QStringList &command) { m_launcher = command; }
    // Runs the program in this network namespace (a name of `ip netns`).
    void setNetworkNamespace(const QString &name) { m_netns = name; }
    bool start();
    qint64 pid() const { return process.processId(); }
    QString settingsPath() const;
    QStringList storedKeys() const;
    // The socket that the simulated device serves for SimDeviceClient.
    QString simSocket() const { return dir.filePath(QStringLiteral("sim.sock")); }
    // Debug lines the program has written so far.
    QStringList debugLines();
    // Sends the program's standard error (its debug lines) to a file in its
    // folder, as a desktop session's log would take them, and its standard
    // output nowhere. Returns the file's path. Call before start().
    QString logToFile();

    QTemporaryDir dir;
    QProcess process;

private:
    QByteArray m_stderr;
    QString m_netns;
    QStringList m_arguments;
    QStringList m_launcher;
    QString m_executable = QStringLiteral(CORVANE_PROGRAM);
};

#endif

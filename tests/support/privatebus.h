#ifndef CORVANE_TEST_PRIVATEBUS_H
#define CORVANE_TEST_PRIVATEBUS_H

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A D-Bus daemon of the test's own, for a unit test that wants its objects
// called over a real bus: its socket in a temporary folder of its own,
// nothing it could start for a caller, and one connection of this process
// to it. The daemon ends with the object, or with this process if that
// ends first.
class PrivateBus
{
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // Starts the daemon and connects to it; false with error() set when
    // either fails.
    bool start();
    QString error() const { return m_error; }
    // The address that other processes connect to (for --address).
    QString address() const { return m_address; }
    // This process's connection to the bus.
    QDBusConnection connection() const;

private:
    QString connectionName() const;

    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    QString m_error;
};

#endif

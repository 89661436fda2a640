#ifndef CORVANE_TEST_PRIVATEBUS_H
#define CORVANE_TEST_PRIVATEBUS_H

#include <QDBusConnection>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <memory>

// A D-Bus daemon of the test's own, for a test that wants its objects
// called over a real bus, or a desktop session of its own: its
// configuration and socket in a folder (a temporary one of its own unless
// given), services only from a service folder when one is given, open to
// every user (the folder decides who may reach it), and one connection of
// this process to it. The daemon ends with the object, or with this process
// if that ends first.
class PrivateBus
{
public:
    explicit PrivateBus(const QString &folder = QString());
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;

    // The environment of the daemon and of the services it starts.
    void setEnvironment(const QProcessEnvironment &environment) { m_environment = environment; }
    // The folder of the services the bus may start (none unless set).
    void setServiceFolder(const QString &folder) { m_serviceFolder = folder; }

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

    std::unique_ptr<QTemporaryDir> m_ownFolder;
    QString m_folder;
    QString m_serviceFolder;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    QProcess m_daemon;
    QString m_address;
    QString m_error;
};

#endif

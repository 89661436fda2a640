#ifndef CORVANE_TEST_SUPPORT_H
#define CORVANE_TEST_SUPPORT_H

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

// Points the per-user settings store at a private temporary folder for the
// life of the test program, so that no test reads or writes the user's own.
class IsolatedSettings
{
public:
    IsolatedSettings();
    QString filePath() const;
    // Replaces the whole store with these keys (none: an empty store).
    void replace(const QVariantMap &values = {}) const;
    QVariantMap read() const;

private:
    QTemporaryDir m_dir;
};

// Collects the debug lines written through Qt's message output while alive.
class DebugLog
{
public:
    DebugLog();
    ~DebugLog();
    QStringList lines() const;
    int count(const QString &line) const { return lines().count(line); }
    void clear();
};

// The texts (title and message) of the balloon message that Qt's X11 tray
// shows right now, or empty when none is shown.
QStringList visibleTrayMessage();
// Closes any balloon message that is shown.
void closeTrayMessage();

// A UDP port on loopback that nothing is bound to right now.
quint16 freeUdpPort();

#endif

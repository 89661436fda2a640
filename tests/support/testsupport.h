#ifndef CORVANE_TEST_SUPPORT_H
#define CORVANE_TEST_SUPPORT_H

#include "app/qtpreferences.h"
#include "glmappings.h"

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

// Collects the debug lines written through Qt's message output while alive,
// and apart from them the warning lines.
class DebugLog
{
public:
    DebugLog();
    ~DebugLog();
    QStringList lines() const;
    int count(const QString &line) const { return lines().count(line); }
    QStringList warnings() const;
    void clear();
};

// The balloon message that Qt's X11 tray shows right now, as
// "title|text|icon|time-out in ms" (the icon named as in QSystemTrayIcon:
// "Information", "Warning", "Critical", "NoIcon"), e.g.
// "Corvane Control|Running|Information|10000"; empty when none is shown.
QString visibleTrayMessage();
// Closes any balloon message that is shown.
void closeTrayMessage();
// Whether a system tray that shows messages is there.
bool trayShowsMessages();

// Skips the calling test when no system tray shows messages, or fails it when
// the test run has started one (scripts/test sets CORVANE_TEST_TRAY): there a
// missing tray is a fault, not a reason to pass.
#define REQUIRE_TRAY_MESSAGES()                                                   \
    do {                                                                          \
        if (!trayShowsMessages()) {                                               \
            if (qEnvironmentVariableIsSet("CORVANE_TEST_TRAY"))                   \
                QFAIL("the test run provides a system tray, but Qt finds none");  \
            QSKIP("needs a system tray that shows messages");                     \
        }                                                                         \
    } while (false)

// A UDP port on loopback that nothing is bound to right now.
quint16 freeUdpPort();

#endif

#ifndef CORVANE_SINGLEINSTANCE_H
#define CORVANE_SINGLEINSTANCE_H

#include <QObject>
#include <QString>

class QLocalServer;

// One program per user and settings store. The first launch listens on a
// local socket in the user's runtime folder, named after the user and the
// settings file; a later launch with the same store finds it there, asks the
// running program to show its window, and ends.
//
// Only a private runtime folder will do ($XDG_RUNTIME_DIR, or
// /run/user/<uid>: a directory of the user's own that nobody else may
// enter). In a shared one such as /tmp another user could take the name
// first and answer for the program, so that every launch ended at once;
// without a private folder the program runs unguarded instead.
//
// A socket file that a crashed run left behind is removed only after a
// connection to it has been refused for want of a listener (a busy queue is
// a live program's), and a lock file around that check keeps two launches
// at the same moment from both becoming the first.
class SingleInstance : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        First,      // no other program runs on this store; this one listens
        HandedOver, // the running program was asked to show its window
        NoAnswer,   // another program holds the socket but did not answer
        Unguarded,  // no private runtime folder: nothing is checked
    };

    // `settingsFile` is the path of the settings store this program uses.
    explicit SingleInstance(const QString &settingsFile, QObject *parent = nullptr);
    ~SingleInstance() override;

    Outcome claim();

    // What a launch says when the running program does not answer.
    static QString noAnswerText();

    // The socket's full path; empty without a private runtime folder.
    QString serverName() const { return m_serverName; }
    // A folder of this user's alone: a directory (not a link to one) that
    // the user owns and that group and others may not enter.
    static bool isPrivateFolder(const QString &path);
    // The private runtime folder of this user, or empty.
    static QString privateRuntimeFolder();
    // The socket's path for a user and settings file in a runtime folder.
    static QString serverNameFor(const QString &runtimeDir, uint userId, const QString &settingsFile);
    // The settings file that the application's identity names for this
    // user, known before the identity is set on the application object.
    static QString defaultSettingsFile();

signals:
    // A later launch asked for the window.
    void showRequested();

private:
    bool listen();
    void takeConnections();

    QString m_serverName;
    QLocalServer *m_server = nullptr;
};

#endif

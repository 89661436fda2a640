#ifndef CORVANE_SESSIONEND_H
#define CORVANE_SESSIONEND_H

#include <QObject>

class QEvent;
class QSessionManager;

// The end of the desktop session as its session manager (XSMP, on X11:
// xfce4-session, ksmserver) means it. A logout first asks every client to
// save, and only then, when no client has cancelled it, tells them to die:
// asked to save, the program writes its settings and runs on; told to die,
// it ends as its "Quit" does. After a cancelled logout nothing has changed.
//
// Left to Qt, neither would do: Qt 5 closes every window when asked to
// save, and cancels the whole logout when one refuses, as the window does
// while it hides in a tray. At the manager's die Qt sends the application a
// Quit event, which Qt 5's event loop outlives until libICE ends the
// process (status 1) as the manager drops the connection.
//
// Every Quit event that reaches the application (the die, Qt's own end
// when the last window closes) is taken here and becomes ending(): the
// program ends its own way, with QCoreApplication::exit(), which sends none.
class SessionEnd : public QObject
{
    Q_OBJECT

public:
    explicit SessionEnd(QObject *parent = nullptr);

signals:
    // The manager asks the session's programs to save what they hold.
    void saving();
    // The program is to end.
    void ending();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onCommitDataRequest(QSessionManager &manager);
};

#endif // CORVANE_SESSIONEND_H

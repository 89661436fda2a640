#ifndef CORVANE_SESSIONEND_H
#define CORVANE_SESSIONEND_H

#include <QObject>

class QSessionManager;

// The end of the desktop session as its session manager (XSMP, on X11:
// xfce4-session, ksmserver) announces it: asked to commit its data, the
// program ends as its "Quit" does, through the event loop, before the
// manager tells it to die.
//
// Left to Qt, neither would do: Qt 6 ends on the manager's "die" without a
// word to the window, and then libICE ends the process (status 1) when the
// manager closes the connection, so that what the window holds is lost; Qt 5
// closes every window when asked to commit, and cancels the whole logout
// when the window refuses, as it does while it hides in a tray.
class SessionEnd : public QObject
{
    Q_OBJECT

public:
    explicit SessionEnd(QObject *parent = nullptr);

signals:
    void ending();

private:
    void onCommitDataRequest(QSessionManager &manager);
};

#endif // CORVANE_SESSIONEND_H

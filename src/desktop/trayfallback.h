#ifndef CORVANE_TRAYFALLBACK_H
#define CORVANE_TRAYFALLBACK_H

#include <QObject>

class QWidget;

// The window as the way in while no tray shows the icon. Shown at start for
// that reason alone (autostart ran before the panel), it goes back to the
// tray as soon as a tray takes the icon, unless the user has used it since:
// moved the focus into it, typed or clicked in it. A window the user works
// in is never taken away.
class TrayFallback : public QObject
{
    Q_OBJECT

public:
    explicit TrayFallback(QWidget *window);

    // Shows the window because no tray is there.
    void showForWantOfTray();
    // A tray has taken the icon.
    void trayCameUp();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void stopWaiting();

    QWidget *m_window;
    bool m_waiting = false;
    bool m_lostFocus = false;
};

#endif // CORVANE_TRAYFALLBACK_H

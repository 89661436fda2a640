#include "desktop/trayfallback.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

TrayFallback::TrayFallback(QWidget *window) : QObject(window), m_window(window)
{
}

void TrayFallback::showForWantOfTray()
{
    // A window the user opened is in reach already, and is theirs: it is
    // not taken away when a tray comes.
    if (m_window->isVisible() && !m_waiting)
        return;
    m_waiting = true;
    m_lostFocus = false;
    // Every event of the window's widgets passes here while waiting: a key
    // or a click goes to whichever child has the focus.
    QCoreApplication::instance()->installEventFilter(this);
    m_window->show();
}

void TrayFallback::trayCameUp()
{
    if (!m_waiting)
        return;
    stopWaiting();
    m_window->hide();
}

void TrayFallback::stopWaiting()
{
    m_waiting = false;
    QCoreApplication::instance()->removeEventFilter(this);
}

bool TrayFallback::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_waiting || !watched->isWidgetType())
        return false;
    auto *widget = static_cast<QWidget *>(watched);
    if (widget->window() != m_window)
        return false;
    switch (event->type()) {
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::Wheel:
        stopWaiting();
        break;
    case QEvent::WindowDeactivate:
        if (widget == m_window)
            m_lostFocus = true;
        break;
    case QEvent::WindowActivate:
        // The window manager gives a new window the focus by itself; only
        // focus that comes back after leaving is the user's doing.
        if (widget == m_window && m_lostFocus)
            stopWaiting();
        break;
    case QEvent::Hide:
        // Closed by the user (or hidden to the tray): nothing left to undo.
        if (widget == m_window)
            stopWaiting();
        break;
    default:
        break;
    }
    return false;
}

#include "desktop/sessionend.h"

#include <QEvent>
#include <QGuiApplication>
#include <QSessionManager>

SessionEnd::SessionEnd(QObject *parent) : QObject(parent)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5's fallback closes every window at the request to save and cancels
    // the logout for a window that stays open (one hidden in the tray).
    QGuiApplication::setFallbackSessionManagementEnabled(false);
#endif
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, &SessionEnd::onCommitDataRequest,
            Qt::DirectConnection);
    qGuiApp->installEventFilter(this);
}

bool SessionEnd::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::Quit || watched != qGuiApp)
        return false;
    emit ending();
    return true;
}

void SessionEnd::onCommitDataRequest(QSessionManager &manager)
{
    // Nothing to ask the user: the settings are written without a question,
    // and the manager learns at once that this client is done.
    emit saving();
    manager.release();
}

#include "desktop/sessionend.h"

#include <QGuiApplication>
#include <QSessionManager>

SessionEnd::SessionEnd(QObject *parent) : QObject(parent)
{
    // Emitted before Qt 5's own handling, which then finds no window left to
    // close.
    connect(qGuiApp, &QGuiApplication::commitDataRequest, this, &SessionEnd::onCommitDataRequest,
            Qt::DirectConnection);
}

void SessionEnd::onCommitDataRequest(QSessionManager &manager)
{
    // Nothing to ask the user: the settings are written without a question.
    manager.release();
    emit ending();
}

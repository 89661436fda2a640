#include "desktop/windowfront.h"

#include <QGuiApplication>
#include <QString>
#include <QVersionNumber>
#include <QWidget>

namespace {
const char TokenVariable[] = "XDG_ACTIVATION_TOKEN";

bool onWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// Qt's Wayland client reads the token from the environment in
// requestActivate() from 6.5 on, and unsets it there.
bool qtTakesToken()
{
    static const bool takes = QVersionNumber::fromString(QString::fromLatin1(qVersion())) >= QVersionNumber(6, 5);
    return takes && qEnvironmentVariableIsSet(TokenVariable);
}
} // namespace

void WindowFront::bring(QWidget *window)
{
    if (onWayland() && window->isVisible() && !window->isMinimized() && !window->isActiveWindow() &&
        !qtTakesToken())
        window->hide();
    window->show();
    window->raise();
    window->activateWindow();
}

void WindowFront::setActivationToken(const QString &token)
{
    if (token.isEmpty() || token.size() > 1024)
        return;
    qputenv(TokenVariable, token.toUtf8());
}

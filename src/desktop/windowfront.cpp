#include "desktop/windowfront.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QVersionNumber>
#include <QWidget>
#include <QWindow>

#include <memory>

namespace {
const char TokenVariable[] = "XDG_ACTIVATION_TOKEN";
// A panel hands the token out when its click opens the menu; the user may
// read the menu a while before choosing "Settings". One that old is stale
// for any compositor anyway: a click since has made a newer one.
constexpr qint64 TokenLifetimeMs = 30000;
// How long the compositor may take to give the focus for a token before the
// window is mapped anew: far above its round trip on a busy machine, short
// enough to read as one step.
constexpr int ActivationWaitMs = 1000;

struct PendingToken
{
    QString token;
    QElapsedTimer age;
};

PendingToken &pending()
{
    static PendingToken p;
    return p;
}

bool onWayland()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// Qt's Wayland client reads the token from the environment when a window
// is first shown and in requestActivate(), from 6.5 on, and unsets it there.
bool qtTakesTokens()
{
    static const bool takes = QVersionNumber::fromString(QString::fromLatin1(qVersion())) >= QVersionNumber(6, 5);
    return takes;
}

// The pending token, if it came with this request; none is left pending.
QString takeToken(WindowFront::Origin origin)
{
    PendingToken &p = pending();
    QString token;
    if (origin == WindowFront::Origin::Tray && !p.token.isEmpty() && p.age.isValid() &&
        p.age.elapsed() < TokenLifetimeMs)
        token = p.token;
    p.token.clear();
    p.age.invalidate();
    return token;
}

void showRaised(QWidget *window)
{
    window->show();
    window->raise();
    window->activateWindow();
}

void mapAnew(QWidget *window)
{
    window->hide();
    showRaised(window);
}

bool coveredOrUnfocused(const QWidget *window)
{
    return window->isVisible() && !window->isMinimized() && !window->isActiveWindow();
}
} // namespace

void WindowFront::bring(QWidget *window, Origin origin)
{
    const QString token = takeToken(origin);
    if (!onWayland()) {
        showRaised(window);
        return;
    }
    const bool open = coveredOrUnfocused(window);
    if (token.isEmpty() || !qtTakesTokens()) {
        if (open)
            mapAnew(window);
        else
            showRaised(window);
        return;
    }
    qputenv(TokenVariable, token.toUtf8());
    showRaised(window);
    // Qt unsets it when it used it; one it did not use must not reach a
    // later request.
    qunsetenv(TokenVariable);
    if (!open)
        return;
    // Refused is only a window that has not had the focus since: one that
    // had it and lost it again lost it to the user, who went on to another
    // window, which mapping it anew would take the focus from.
    QPointer<QWidget> guard(window);
    const auto given = std::make_shared<bool>(false);
    const QMetaObject::Connection watch =
        QObject::connect(qGuiApp, &QGuiApplication::focusWindowChanged, window, [guard, given](QWindow *focus) {
            if (guard && focus && focus == guard->windowHandle())
                *given = true;
        });
    QTimer::singleShot(ActivationWaitMs, window, [guard, given, watch] {
        QObject::disconnect(watch);
        if (guard && !*given && coveredOrUnfocused(guard))
            mapAnew(guard);
    });
}

void WindowFront::setActivationToken(const QString &token)
{
    if (token.isEmpty() || token.size() > 1024)
        return;
    PendingToken &p = pending();
    p.token = token;
    p.age.start();
}

#ifndef CORVANE_WINDOWFRONT_H
#define CORVANE_WINDOWFRONT_H

class QString;
class QWidget;

// The window brought to the front, as "Settings", a second start or a click
// on the icon that cannot show the menu ask: shown, raised and given the
// focus, also when it is already open behind other windows.
//
// On X11 Qt asks the window manager for the focus (_NET_ACTIVE_WINDOW). On
// Wayland a client may take the focus only with a token from the compositor
// (xdg-activation), which a panel hands to the icon it was clicked on
// (ProvideXdgActivationToken) before it calls the item. Qt 6.5 and later use
// a token given in XDG_ACTIVATION_TOKEN; older Qt has no public way to pass
// one and asks without, which compositors refuse for a window that is open
// already. Such a window is mapped anew instead: the compositor gives a new
// window the focus, as it did when the window first came up.
class WindowFront
{
public:
    static void bring(QWidget *window);
    // The token of the click that asks next (ignored when empty or absurdly
    // long: a token is a short printable string).
    static void setActivationToken(const QString &token);
};

#endif // CORVANE_WINDOWFRONT_H

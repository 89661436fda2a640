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
// (ProvideXdgActivationToken) before it calls the item or sends the menu's
// events. Qt 6.5 and later use a token given in XDG_ACTIVATION_TOKEN; older
// Qt has no public way to pass one and asks without, which compositors
// refuse for a window that is open already. Such a window is mapped anew
// instead: the compositor gives a new window the focus, as it did when the
// window first came up. So is one whose token the compositor refused (KWin
// refuses one it did not hand out for that click, or one older than the
// last it made): it has not had the focus a while after the request.
class WindowFront
{
public:
    // Where the request comes from: a token belongs to the panel's click,
    // and only a request from the tray (its item or its menu) uses it.
    enum class Origin { Tray, Other };

    static void bring(QWidget *window, Origin origin);
    // The token of the click that the panel passes on next (ignored when
    // empty or absurdly long: a token is a short printable string). It is
    // used by the next request from the tray within a short while, and
    // dropped by any other request.
    static void setActivationToken(const QString &token);
};

#endif // CORVANE_WINDOWFRONT_H

#ifndef CORVANE_TRAYPLACEMENT_H
#define CORVANE_TRAYPLACEMENT_H

#include "desktop/trayicon.h"

#include <QObject>
#include <QPointer>

class QTimer;
class QWidget;
class TrayFallback;
class TrayWatcher;

// Where the way into the program lives: the tray icon, made as soon as a
// tray is there to show it (at start, or when a panel comes up later) and
// of the kind that tray hosts; meanwhile the window. It asks for the icon
// (iconWanted) and the window makes it, since the icon carries the window's
// menu and slots. A bus item counts as shown only while the watcher lists
// it and a host is registered; when that does not hold for a few seconds
// (at start, or later: the item dropped, the host gone), the window shows
// as it does without a tray, and goes back once a host shows the item.
class TrayPlacement : public QObject
{
    Q_OBJECT

public:
    explicit TrayPlacement(QWidget *window);

    // Looks for a tray once, at start: asks for the icon if one is there,
    // and otherwise shows the window and looks out for a tray.
    void start();
    // The icon asked for has been made.
    void iconMade(TrayIcon *icon);
    // A tray shows the icon now, as last heard: the watcher lists the bus
    // item and a host is registered, or an XEmbed tray holds Qt's icon.
    // Nothing is asked. The one answer to "is the icon in a tray?".
    bool trayShowsIcon() const;

signals:
    void iconWanted(TrayIcon::Kind kind);

private:
    void onStatusNotifierHostUp();
    void onXembedTrayUp();
    // The bus item's standing changed: shown, or not shown for a while.
    void followItem();
    void onItemUnseen();
    void replaceQtBusItem();

    TrayWatcher *m_watcher;
    TrayFallback *m_fallback;
    QPointer<TrayIcon> m_icon;
    QTimer *m_unseen; // runs while the bus item is not shown
};

#endif // CORVANE_TRAYPLACEMENT_H

#ifndef CORVANE_TRAYPLACEMENT_H
#define CORVANE_TRAYPLACEMENT_H

#include "app/trayicon.h"

#include <QObject>
#include <QPointer>

class QWidget;
class TrayFallback;
class TrayWatcher;

// Where the way into the program lives: the tray icon, made as soon as a
// tray is there to show it (at start, or when a panel comes up later) and
// of the kind that tray hosts; meanwhile the window. It asks for the icon
// (iconWanted) and the window makes it, since the icon carries the window's
// menu and slots.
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
    // A tray shows the icon now, as last heard: the watcher took the bus
    // item, or an XEmbed tray holds Qt's icon. Nothing is asked.
    bool trayShowsIcon() const;

signals:
    void iconWanted(TrayIcon::Kind kind);

private:
    void onStatusNotifierHostUp();
    void onXembedTrayUp();

    TrayWatcher *m_watcher;
    TrayFallback *m_fallback;
    QPointer<TrayIcon> m_icon;
};

#endif // CORVANE_TRAYPLACEMENT_H

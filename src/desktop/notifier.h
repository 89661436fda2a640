#ifndef CORVANE_NOTIFIER_H
#define CORVANE_NOTIFIER_H

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QVariantMap>

#include <functional>
#include <optional>

class QMessageBox;
class QWidget;

// Brings the program's messages to the user on whatever desktop it runs:
//
// - to the desktop's notification server (org.freedesktop.Notifications on
//   the session bus) when one is there or the bus can start one, each
//   message replacing the one before, even one whose reply has not come yet;
// - otherwise as the balloon that Qt draws at an XEmbed tray icon;
// - otherwise, for warnings and critical messages, in a message box on the
//   window that does not block it and stays until the user closes it or a
//   later message takes its place: a warning in the same box, information
//   (the bridge running again) by closing it. Information has nowhere else
//   to go then.
//
// Nothing here waits on the bus. A server that the bus failed to start is
// not tried again until one takes the name.
class Notifier : public QObject
{
    Q_OBJECT

public:
    static const QString Title;      // summary and box title
    static const QString DesktopEntry; // the desktop entry's id, also the icon's name
    static constexpr int TimeoutMs = 10000;

    explicit Notifier(QWidget *window);

    // The tray icon whose balloon carries messages when no server is there:
    // one that Qt draws itself (XEmbed), null while there is none; and
    // whether a tray shows it now, as last heard (asking Qt would wait on
    // the X server).
    void setBalloonIcon(QSystemTrayIcon *icon, std::function<bool()> inTray)
    {
        m_balloonIcon = icon;
        m_balloonInTray = std::move(inTray);
    }

    void show(const QString &text, QSystemTrayIcon::MessageIcon kind);

    // The urgency byte and hints that a message of this kind carries.
    static uchar urgency(QSystemTrayIcon::MessageIcon kind);
    static QVariantMap hints(QSystemTrayIcon::MessageIcon kind);

private slots:
    void onNotificationClosed(uint id, uint reason);
    void askActivatable();

private:
    void notify(const QString &text, QSystemTrayIcon::MessageIcon kind);
    void showWithoutServer(const QString &text, QSystemTrayIcon::MessageIcon kind);
    void showBox(const QString &text, QSystemTrayIcon::MessageIcon kind);
    void sendQueued();
    const QIcon &balloonIconFor(QSystemTrayIcon::MessageIcon kind);

    QWidget *m_window;
    QPointer<QSystemTrayIcon> m_balloonIcon;
    std::function<bool()> m_balloonInTray;
    // The balloon's icon of each kind, made once: Qt caches an icon's pixmaps
    // by the icon, and its own showMessage() makes one for every message.
    QIcon m_balloonIcons[4];
    QPointer<QMessageBox> m_box;
    bool m_bus = false;
    bool m_serverRegistered = false;
    bool m_serverActivatable = false;
    bool m_activationFailed = false;
    uint m_lastId = 0; // the server's id of the message on screen, 0 for none
    // A Notify call awaits its reply; the newest message since waits for it
    // so that it can replace the one on screen.
    struct Message {
        QString text;
        QSystemTrayIcon::MessageIcon kind;
    };
    bool m_inFlight = false;
    std::optional<Message> m_queued;
};

#endif // CORVANE_NOTIFIER_H

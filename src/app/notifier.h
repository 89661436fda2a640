#ifndef CORVANE_NOTIFIER_H
#define CORVANE_NOTIFIER_H

#include <QObject>
#include <QPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QVariantMap>

class QMessageBox;
class QTimer;
class QWidget;

// Brings the program's messages to the user on whatever desktop it runs:
//
// - to the desktop's notification server (org.freedesktop.Notifications on
//   the session bus) when one is there, each message replacing the one before;
// - otherwise as the balloon that Qt draws at an XEmbed tray icon;
// - otherwise, for warnings and critical messages, in a message box on the
//   window that does not block it. Information has nowhere to go then.
class Notifier : public QObject
{
    Q_OBJECT

public:
    static const QString Title;      // summary and box title
    static const QString DesktopEntry; // the desktop entry's id, also the icon's name
    static constexpr int TimeoutMs = 10000;

    explicit Notifier(QWidget *window);

    // The tray icon whose balloon carries messages when no server is there:
    // one that Qt draws itself (XEmbed). Null while there is none.
    void setBalloonIcon(QSystemTrayIcon *icon) { m_balloonIcon = icon; }

    void show(const QString &text, QSystemTrayIcon::MessageIcon kind);

    // The urgency byte and hints that a message of this kind carries.
    static uchar urgency(QSystemTrayIcon::MessageIcon kind);
    static QVariantMap hints(QSystemTrayIcon::MessageIcon kind);

private slots:
    void onNotificationClosed(uint id, uint reason);

private:
    void notify(const QString &text, QSystemTrayIcon::MessageIcon kind);
    void showWithoutServer(const QString &text, QSystemTrayIcon::MessageIcon kind);
    void showBox(const QString &text, QSystemTrayIcon::MessageIcon kind);

    QWidget *m_window;
    QPointer<QSystemTrayIcon> m_balloonIcon;
    QPointer<QMessageBox> m_box;
    QTimer *m_boxTimeout;
    bool m_bus = false;
    bool m_serverRegistered = false;
    bool m_serverActivatable = false;
    uint m_lastId = 0; // the server's id of the message on screen, 0 for none
};

#endif // CORVANE_NOTIFIER_H

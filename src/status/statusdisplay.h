#ifndef CORVANE_STATUSDISPLAY_H
#define CORVANE_STATUSDISPLAY_H

#include "status/refusalhistory.h"
#include "status/statustext.h"

#include <QObject>
#include <QPointer>
#include <QString>

class ClientTable;
class QTimer;
class QWidget;
class TrayIcon;

// Shows what the bridge does: the tray icon's tooltip (the state, the
// number of clients, the newest refusal) and, on the client count's field,
// a tooltip and accessible description listing the clients and the senders
// refused lately. Both are made from the client table and the refusals when
// something may have changed and at most twice a second while the bridge
// runs, never per report or datagram; each goes out only when its text
// changed. The list is kept only while its window shows.
class StatusDisplay : public QObject
{
    Q_OBJECT

public:
    static constexpr int RefreshMs = 500;

    StatusDisplay(const ClientTable &clients, QWidget *field, QObject *parent = nullptr);

    // The tray icon to keep the tooltip of, once there is one.
    void setTray(TrayIcon *tray);
    // The bridge's state; a bridge that is not running has no clients and
    // forgets its refusals.
    void setState(StatusText::Bridge bridge, const QString &listen = QString());
    StatusText::State state() const { return m_state; }
    // A sender was refused (told soon, not at once).
    void refused(const QString &address, int interfaceIndex, RefusalHistory::Reason reason);

    QString trayText() const { return m_trayText; }
    QString listText() const { return m_listText; }

    // Makes both texts now and shows what changed.
    void refresh();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    const ClientTable &m_clients;
    QWidget *m_field;
    QPointer<TrayIcon> m_tray;
    QTimer *m_tick;
    RefusalHistory m_refusals;
    StatusText::State m_state;
    QString m_trayText;
    bool m_trayShown = false; // m_trayText is on m_tray
    QString m_listText;
};

#endif // CORVANE_STATUSDISPLAY_H

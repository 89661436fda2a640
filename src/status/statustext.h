#ifndef CORVANE_STATUSTEXT_H
#define CORVANE_STATUSTEXT_H

#include "bridge/clienttable.h"
#include "status/refusalhistory.h"

#include <QHostAddress>
#include <QString>
#include <QVector>

// What the bridge does, in the words the tray's tooltip and the client
// field's list use.
namespace StatusText {

enum class Bridge : quint8 {
    NotStarted,     // the tooltip is the program's name alone, as at start
    Stopped,        // by STOP, or the stop sequence
    Running,
    NoDevice,       // a start found no device
    DeviceClosed,   // the device is attached, but this user may not open it
    ListenUnusable, // the LISTEN port is taken, or its field holds no port
};

struct State {
    Bridge bridge = Bridge::NotStarted;
    QString listen; // the LISTEN field's text, for ListenUnusable
};

// The lines below the program's name: the bridge's state with its number of
// clients, and the newest refusal when it came in the last minute; none
// before the first start.
QString trayText(const State &state, int clients, const QVector<RefusalHistory::Sender> &refused, qint64 nowMs);

// Each live client, then each sender refused lately.
QString clientList(const QVector<ClientTable::Client> &clients, const QVector<RefusalHistory::Sender> &refused,
                   qint64 nowMs);

// An address as people write it: IPv4 without the IPv4-mapped prefix, a
// link-local one with its interface's name.
QString address(const QHostAddress &host);
// "12 s", "5 min", "2 h 5 min".
QString duration(qint64 ms);
QString reason(RefusalHistory::Reason reason);

} // namespace StatusText

#endif // CORVANE_STATUSTEXT_H

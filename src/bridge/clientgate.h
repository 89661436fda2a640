#ifndef CORVANE_CLIENTGATE_H
#define CORVANE_CLIENTGATE_H

#include "bridge/localnetwork.h"
#include "bridge/refusallog.h"

#include <QObject>
#include <QString>

class QTimer;

// Who may become a client, and what is said about those who may not: the
// local-network rule with the kernel's routes behind it, and the debug lines
// (at most one a second each, with counts) and the warning for senders that
// are refused, either because they are outside the local network or because
// the client table is full.
class ClientGate : public QObject
{
    Q_OBJECT

public:
    // With the kernel's routes, followed as they change.
    explicit ClientGate(QObject *parent = nullptr);
    // With routes from elsewhere (tests); `routes` must outlive the gate.
    ClientGate(RouteSource *routes, QObject *parent);

    LocalNetwork &network() { return m_network; }

    // A client datagram from outside the local network was ignored.
    void refusedOutside(const QString &address);

    // A newcomer found the client table full (of `limit` live clients). True
    // once per episode: at the first refusal after the table had room, when
    // the user is to be told.
    bool refusedFull(const QString &address, int limit);

    // The table had room for a newcomer: a later refusal starts a new episode.
    void tableHadRoom() { m_fullEpisode = false; }

    // The log clocks, for tests that drive time by hand.
    RefusalLog &outsideLog() { return m_outside; }
    RefusalLog &fullLog() { return m_full; }

private:
    void refused(RefusalLog &log, void (ClientGate::*write)());
    void writeDue();
    void writeOutside();
    void writeFull();

    LocalNetwork m_network;
    RefusalLog m_outside;
    RefusalLog m_full;
    QString m_lastOutside;
    QString m_lastFull;
    int m_limit = 0;
    bool m_fullEpisode = false;
    QTimer *m_flush;
};

#endif // CORVANE_CLIENTGATE_H

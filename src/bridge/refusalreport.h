#ifndef CORVANE_REFUSALREPORT_H
#define CORVANE_REFUSALREPORT_H

#include "bridge/refusallog.h"

#include <QObject>
#include <QString>

class QTimer;

// What is said about senders that are refused, either because they are
// outside the local network or because the client table is full: a debug
// line for each kind at most once a second, with how many were refused
// since the last line and the last of them. Refusals held back by that rule
// are told when their second is over, so that the last ones of a flood are
// told too. With debug output off nothing is formatted at all.
class RefusalReport : public QObject
{
    Q_OBJECT

public:
    explicit RefusalReport(QObject *parent = nullptr);

    // A client datagram from outside the local network was ignored.
    void refusedOutside(const QString &address);
    // A newcomer found the client table full (of `limit` live clients).
    void refusedFull(const QString &address, int limit);

    // The log clocks, for tests that drive time by hand.
    RefusalLog &outsideLog() { return m_outside; }
    RefusalLog &fullLog() { return m_full; }

private:
    void refused(RefusalLog &log, void (RefusalReport::*write)());
    void writeDue();
    void writeOutside();
    void writeFull();

    RefusalLog m_outside;
    RefusalLog m_full;
    QString m_lastOutside;
    QString m_lastFull;
    int m_limit = 0;
    QTimer *m_flush;
};

#endif // CORVANE_REFUSALREPORT_H

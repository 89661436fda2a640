#ifndef CORVANE_TERMINATIONSIGNALS_H
#define CORVANE_TERMINATIONSIGNALS_H

#include <QObject>

class QSocketNotifier;

// SIGTERM, SIGINT and SIGHUP, the ways a session, a service manager or a
// terminal ends a program, as a Qt signal on the event loop: the handler only
// writes the signal's number to a pipe, and `received` is emitted when the
// event loop reads it, so that the program can end as its "Quit" does (the
// settings written, the device closed) rather than where it stood. A signal
// that the program was started with ignored (nohup, `&` in a script) stays
// ignored. One object at a time; a signal that comes before it exists or
// after it is gone does what it did before, and so does every signal when
// the pipe cannot be made.
class TerminationSignals : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

signals:
    void received(int signalNumber);

private:
    void readPipe();

    QSocketNotifier *m_notifier = nullptr;
};

#endif // CORVANE_TERMINATIONSIGNALS_H

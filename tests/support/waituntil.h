#ifndef CORVANE_TEST_WAITUNTIL_H
#define CORVANE_TEST_WAITUNTIL_H

#include "budget.h"

#include <QDeadlineTimer>
#include <QThread>

// Polls `done` every 50 ms until it holds or timeoutMs has passed (the
// suite's budget unless told), without running an event loop (the test side
// of a display or session only looks).
template <typename Condition>
bool waitUntil(Condition done, int timeoutMs = TestBudget::ms())
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

#endif

#ifndef CORVANE_TEST_BUDGET_H
#define CORVANE_TEST_BUDGET_H

#include <QtGlobal>

#include <sched.h>

// How long a test waits for something that is bound to happen: a helper of
// the test coming up (Xvfb, trayer, a panel, a bus), the program starting or
// ending, a datagram arriving, a window showing. Every such wait polls for
// its condition and ends as soon as it holds, so the budget costs a passing
// test nothing; it only bounds how long a fault takes to show.
//
// One budget for the whole suite, scaled here and nowhere else: twice as
// long on a machine of two cores or fewer, twice as long again under the
// sanitizers, and CORVANE_TEST_TIME_SCALE times (a whole number) on a
// machine known to be slower still. Nothing that the program promises is
// timed with it: a check that something does *not* happen within a while
// keeps its own short wait.
namespace TestBudget {

constexpr int BaseMs = 15000;

constexpr bool underSanitizers()
{
#if defined(__SANITIZE_ADDRESS__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// The cores this process may run on, as nproc counts them (Qt 5's
// idealThreadCount() counts the machine's, whatever taskset allows).
inline int usableCores()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

inline int ms()
{
    static const int budget = [] {
        int scale = 1;
        if (usableCores() <= 2)
            scale *= 2;
        if (underSanitizers())
            scale *= 2;
        bool ok = false;
        const int extra = qEnvironmentVariableIntValue("CORVANE_TEST_TIME_SCALE", &ok);
        if (ok && extra > 1)
            scale *= qMin(extra, 20);
        return BaseMs * scale;
    }();
    return budget;
}

} // namespace TestBudget

#endif

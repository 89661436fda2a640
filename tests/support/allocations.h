#ifndef CORVANE_TEST_ALLOCATIONS_H
#define CORVANE_TEST_ALLOCATIONS_H

// Counts what the calling thread allocates through operator new while alive.
//
// A debug line that is formatted allocates its stream before Qt's message
// output looks at the category, and Qt drops a line of a category that is
// off only there: the message handler never sees it. Counting allocations
// shows the formatting itself, so a test can tell "no line was made" from
// "a line was made and dropped". A test executable that uses this replaces
// the global operator new and delete with counting ones that call malloc
// and free.
class AllocationCount
{
public:
    AllocationCount();
    ~AllocationCount();
    AllocationCount(const AllocationCount &) = delete;
    AllocationCount &operator=(const AllocationCount &) = delete;

    // Allocations made on this thread since construction.
    long long count() const;
    // Whether allocations are counted in this process at all: under
    // valgrind, its own operator new takes the place of the counting one.
    static bool available();

private:
    long long m_start;
};

#endif

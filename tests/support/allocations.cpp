#include "allocations.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long long allocations = 0;
thread_local int counters = 0;

void *allocate(std::size_t size)
{
    // Added before malloc is asked, so a request that ends in bad_alloc counts too.
    if (counters)
        ++allocations;
    // malloc(0) may return null, which would look like memory running out here.
    if (void *p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
} // namespace

AllocationCount::AllocationCount() : m_start(allocations) { ++counters; }
AllocationCount::~AllocationCount() { --counters; }
long long AllocationCount::count() const { return allocations - m_start; }

bool AllocationCount::available()
{
    AllocationCount probe;
    // Through pointers, as the libraries call them: GCC 14 inlines this
    // file's definitions here, and the inlined code never reaches the
    // replacements that valgrind puts in their place.
    void *(*volatile allocateOne)(std::size_t) = &::operator new;
    void (*volatile release)(void *) noexcept = &::operator delete;
    release(allocateOne(1));
    return probe.count() == 1;
}

// The replaceable allocation functions, for the whole test executable: this
// object file is linked in with AllocationCount, and only then.
void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

#ifndef CORVANE_SCOPE_H
#define CORVANE_SCOPE_H

#include <QString>

// The interface index that an IPv6 address's scope names: the number when
// the scope is one (as the client table keeps it), otherwise the index of
// the interface of that name (one lookup in the kernel). 0 for no scope or
// an interface that does not exist.
namespace Scope {
unsigned index(const QString &scope);
} // namespace Scope

#endif // CORVANE_SCOPE_H

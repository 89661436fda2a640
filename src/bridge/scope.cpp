/*
 * Turns a scope into an interface index, returning a numeric one without checking that it exists.
 */
#include "bridge/scope.h"

#include <QFile>

#include <net/if.h>

unsigned Scope::index(const QString &scope)
{
    if (scope.isEmpty())
        return 0;
    bool numeric = false;
    const unsigned number = scope.toUInt(&numeric);
    if (numeric)
        return number;
    return if_nametoindex(QFile::encodeName(scope).constData());
}

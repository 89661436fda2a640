/*
 * Searches a process's memory map in /proc for file paths that match OpenGL driver names.
 */
#include "glmappings.h"

#include <QFile>
#include <QRegularExpression>

QStringList openGlDriverMappings(qint64 pid)
{
    QFile maps(pid ? QStringLiteral("/proc/%1/maps").arg(pid) : QStringLiteral("/proc/self/maps"));
    // An unreadable map gives a non-empty list, so failure can't pass for "no drivers".
    if (!maps.open(QIODevice::ReadOnly))
        return {QStringLiteral("unreadable: ") + maps.fileName()};
    QStringList drivers;
    static const QRegularExpression driver(QStringLiteral("glx-integration|libGLX_|_dri\\.so|libgallium"));
    const QList<QByteArray> lines = maps.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QString path = QString::fromLocal8Bit(line).section(QLatin1Char(' '), -1);
        // A library usually has several mappings, so its path is added once.
        if (driver.match(path).hasMatch() && !drivers.contains(path))
            drivers.append(path);
    }
    return drivers;
}

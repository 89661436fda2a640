#include "settings/clientsettings.h"
#include "bridge/clienttable.h"

#include <QSettings>

#include <limits>

const QString ClientSettings::LimitKey = QStringLiteral("client_limit");
const QString ClientSettings::AcceptAnySenderKey = QStringLiteral("accept_any_sender");

ClientSettings::Values ClientSettings::read(const QSettings &settings)
{
    Values values{ClientTable::DefaultLimit, false};
    bool ok = false;
    const qlonglong limit = settings.value(LimitKey).toLongLong(&ok);
    if (ok && limit >= 1 && limit <= std::numeric_limits<int>::max())
        values.limit = int(limit);
    values.acceptAnySender = settings.value(AcceptAnySenderKey).toBool();
    return values;
}

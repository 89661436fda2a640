#include "settings/clientsettings.h"
#include "bridge/clienttable.h"

#include <QDebug>
#include <QSettings>
#include <QStringList>
#include <QVariant>

#include <limits>

const QString ClientSettings::LimitKey = QStringLiteral("client_limit");
const QString ClientSettings::AcceptAnySenderKey = QStringLiteral("accept_any_sender");

namespace {

// What a stored value read as, and when it was not a valid one, the line
// that says so (empty when it was fine).
template <typename T>
struct Parsed {
    T value;
    QString warning;
};

// Values read from a file are text (a list when the line holds a comma);
// values set through QSettings in this process keep their own type until
// the store is read back from disk.
bool isText(const QVariant &value)
{
    return value.userType() == QMetaType::QString || value.userType() == QMetaType::QByteArray;
}

bool isInteger(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

// Text in double quotes, on one line and of a readable length: control
// characters, quotes and backslashes are escaped, and a long value is cut.
QString quoted(const QString &text)
{
    constexpr int MaxShown = 80;
    QString shown;
    for (const QChar c : text.left(MaxShown)) {
        if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
            shown += QLatin1Char('\\') + QString(c);
        else if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    if (text.size() > MaxShown)
        shown += QStringLiteral("...");
    return QLatin1Char('"') + shown + QLatin1Char('"');
}

// The value as read, for a warning: the text (a list as its items joined
// again), or what else QSettings made of it.
QString shown(const QVariant &value)
{
    if (!value.isValid())
        return QStringLiteral("a value that Qt cannot read");
    if (value.userType() == QMetaType::QStringList)
        return quoted(value.toStringList().join(QStringLiteral(", ")));
    if (isText(value) || isInteger(value) || value.userType() == QMetaType::Bool)
        return quoted(value.toString());
    return QStringLiteral("a value of type %1").arg(QString::fromLatin1(value.typeName()));
}

QString warning(const QString &key, const QVariant &value, const char *expected, const QString &used)
{
    return QStringLiteral("Settings: \"%1\" is %2, which is not %3; using %4")
        .arg(key, shown(value), QLatin1String(expected), used);
}

// A stored client limit: a whole number from 1 to ClientTable::MaxLimit, in
// digits with blanks around them at most.
Parsed<int> parseLimit(const QVariant &stored)
{
    constexpr int Max = ClientTable::MaxLimit;
    qlonglong number = 0;
    bool ok = false;
    if (isText(stored)) {
        const QString text = stored.toString().trimmed();
        ok = !text.isEmpty();
        for (const QChar c : text)
            ok = ok && c >= QLatin1Char('0') && c <= QLatin1Char('9');
        if (ok)
            number = text.toLongLong(&ok); // false beyond the 64-bit range
    } else if (isInteger(stored)) {
        number = stored.toLongLong(&ok);
    }
    if (ok && number >= 1 && number <= Max)
        return {int(number), QString()};
    const int fallback = ClientTable::DefaultLimit;
    static const QByteArray expected = "a whole number from 1 to " + QByteArray::number(Max);
    return {fallback, warning(ClientSettings::LimitKey, stored, expected.constData(), QString::number(fallback))};
}

// A stored flag: the spellings of true and false that people write in
// configuration files. QVariant::toBool() would take any other text
// ("no", "off", "false # ...") for true.
Parsed<bool> parseFlag(const QString &key, const QVariant &stored, bool fallback)
{
    if (stored.userType() == QMetaType::Bool)
        return {stored.toBool(), QString()};
    if (isText(stored) || isInteger(stored)) {
        const QString text = stored.toString().trimmed();
        const auto is = [&text](const char *word) {
            return text.compare(QLatin1String(word), Qt::CaseInsensitive) == 0;
        };
        if (is("true") || is("yes") || is("on") || is("1"))
            return {true, QString()};
        if (is("false") || is("no") || is("off") || is("0"))
            return {false, QString()};
    }
    return {fallback, warning(key, stored, "true or false (yes/no, on/off, 1/0)",
                              fallback ? QStringLiteral("true") : QStringLiteral("false"))};
}

} // namespace

ClientSettings::Values ClientSettings::read(const QSettings &settings)
{
    const auto report = [](const QString &warning) {
        if (!warning.isEmpty())
            qWarning().noquote() << warning;
    };
    Values values{ClientTable::DefaultLimit, false};
    if (settings.contains(LimitKey)) {
        const Parsed<int> limit = parseLimit(settings.value(LimitKey));
        values.limit = limit.value;
        report(limit.warning);
    }
    if (settings.contains(AcceptAnySenderKey)) {
        const Parsed<bool> accept = parseFlag(AcceptAnySenderKey, settings.value(AcceptAnySenderKey), false);
        values.acceptAnySender = accept.value;
        report(accept.warning);
    }
    return values;
}

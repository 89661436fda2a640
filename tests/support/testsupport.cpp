#include "testsupport.h"
#include "budget.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLoggingCategory>
#include <QIcon>
#include <QLabel>
#include <QMutex>
#include <QSet>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTest>
#include <QUdpSocket>
#include <QWidget>

IsolatedSettings::IsolatedSettings()
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
    QCoreApplication::setApplicationName(QStringLiteral("Corvane Control"));
}

QString IsolatedSettings::filePath() const
{
    return QSettings().fileName();
}

void IsolatedSettings::replace(const QVariantMap &values) const
{
    QSettings settings;
    settings.clear();
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        settings.setValue(it.key(), it.value());
    settings.sync();
}

QVariantMap IsolatedSettings::read() const
{
    QSettings settings;
    settings.sync();
    QVariantMap values;
    const QStringList keys = settings.allKeys();
    for (const QString &key : keys)
        values.insert(key, settings.value(key));
    return values;
}

namespace {
QMutex logMutex;
QStringList logLines;
QStringList warningLines;
QtMessageHandler previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg || type == QtWarningMsg) {
        QMutexLocker lock(&logMutex);
        (type == QtDebugMsg ? logLines : warningLines).append(message);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

DebugLog::DebugLog()
{
    clear();
    // The program's lines are on and no other category's, whatever a
    // qtlogging.ini on the machine says (these rules override the files).
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\ndefault.debug=true"));
    previousHandler = qInstallMessageHandler(collect);
}

DebugLog::~DebugLog()
{
    qInstallMessageHandler(previousHandler);
    QLoggingCategory::setFilterRules(QString());
}

QStringList DebugLog::lines() const
{
    QMutexLocker lock(&logMutex);
    return logLines;
}

QStringList DebugLog::warnings() const
{
    QMutexLocker lock(&logMutex);
    return warningLines;
}

void DebugLog::clear()
{
    QMutexLocker lock(&logMutex);
    logLines.clear();
    warningLines.clear();
}

namespace {
QWidget *visibleBalloon()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (qstrcmp(window->metaObject()->className(), "QBalloonTip") == 0 && window->isVisible())
            return window;
    }
    return nullptr;
}

QImage labelImage(const QLabel *label)
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    return label->pixmap(Qt::ReturnByValue).toImage();
#else
    return label->pixmap().toImage();
#endif
}

// Which of the standard message icons the balloon shows: Qt draws the
// style's message box icon of the kind asked for.
QString iconName(const QList<QLabel *> &labels)
{
    const struct {
        QStyle::StandardPixmap pixmap;
        const char *name;
    } kinds[] = {{QStyle::SP_MessageBoxInformation, "Information"},
                 {QStyle::SP_MessageBoxWarning, "Warning"},
                 {QStyle::SP_MessageBoxCritical, "Critical"}};
    for (const QLabel *label : labels) {
        const QImage shown = labelImage(label);
        if (shown.isNull())
            continue;
        for (const auto &kind : kinds) {
            const QIcon icon = QApplication::style()->standardIcon(kind.pixmap);
            if (icon.pixmap(shown.size()).toImage().convertToFormat(shown.format()) == shown)
                return QString::fromLatin1(kind.name);
        }
        return QStringLiteral("unknown icon");
    }
    return QStringLiteral("NoIcon");
}
} // namespace

QString visibleTrayMessage()
{
    QWidget *balloon = visibleBalloon();
    if (!balloon)
        return {};
    QStringList parts;
    const QList<QLabel *> labels = balloon->findChildren<QLabel *>();
    for (const QLabel *label : labels) {
        if (!label->text().isEmpty())
            parts.append(label->text());
    }
    parts.append(iconName(labels));
    // The balloon closes itself on a timer of the message's time-out.
    const auto timers = QAbstractEventDispatcher::instance()->registeredTimers(balloon);
    parts.append(timers.isEmpty() ? QStringLiteral("no time-out") : QString::number(timers.first().interval));
    return parts.join(QLatin1Char('|'));
}

void closeTrayMessage()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (qstrcmp(window->metaObject()->className(), "QBalloonTip") == 0)
            window->close();
    }
}

bool trayShowsMessages()
{
    const auto shows = [] { return QSystemTrayIcon::isSystemTrayAvailable() && QSystemTrayIcon::supportsMessages(); };
    if (!qEnvironmentVariableIsSet("CORVANE_TEST_TRAY"))
        return shows();
    // The run has a tray; on a busy machine it may not have taken the tray
    // selection yet when a test asks.
    QDeadlineTimer deadline(TestBudget::ms());
    while (!shows() && !deadline.hasExpired())
        QTest::qWait(50);
    return shows();
}

quint16 freeUdpPort()
{
    // Each probe lets its port go again, and the kernel may hand the same
    // port to a later probe: a fixture that asks for four ports could get
    // one twice and then fail to bind it. No port is given out twice.
    static QSet<quint16> givenOut;
    for (;;) {
        QUdpSocket probe;
        probe.bind(0); // any address, as the bridge binds
        const quint16 port = probe.localPort();
        if (port != 0 && !givenOut.contains(port)) {
            givenOut.insert(port);
            return port;
        }
    }
}

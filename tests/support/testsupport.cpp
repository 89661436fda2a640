#include "testsupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QMutex>
#include <QSet>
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
QtMessageHandler previousHandler = nullptr;

void collect(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtDebugMsg) {
        QMutexLocker lock(&logMutex);
        logLines.append(message);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}
} // namespace

DebugLog::DebugLog()
{
    clear();
    previousHandler = qInstallMessageHandler(collect);
}

DebugLog::~DebugLog()
{
    qInstallMessageHandler(previousHandler);
}

QStringList DebugLog::lines() const
{
    QMutexLocker lock(&logMutex);
    return logLines;
}

void DebugLog::clear()
{
    QMutexLocker lock(&logMutex);
    logLines.clear();
}

QStringList visibleTrayMessage()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (qstrcmp(window->metaObject()->className(), "QBalloonTip") != 0 || !window->isVisible())
            continue;
        QStringList texts;
        const QList<QLabel *> labels = window->findChildren<QLabel *>();
        for (QLabel *label : labels) {
            if (!label->text().isEmpty())
                texts.append(label->text());
        }
        return texts;
    }
    return {};
}

void closeTrayMessage()
{
    const QWidgetList windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (qstrcmp(window->metaObject()->className(), "QBalloonTip") == 0)
            window->close();
    }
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

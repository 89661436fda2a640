#include "desktop/singleinstance.h"
#include "app/identity.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// What a later launch sends, and what the running program answers once it
// has shown its window.
const QByteArray ShowRequest = QByteArrayLiteral("show\n");
const QByteArray ShowAnswer = QByteArrayLiteral("shown\n");
constexpr int ConnectTimeoutMs = 1000;
// A running program answers at once from its event loop; one that has not
// in this time is hung.
constexpr int AnswerTimeoutMs = 3000;
constexpr int LockTimeoutMs = 10000;
// A request is one short line; anything longer is not ours.
constexpr qint64 MaxRequestBytes = 64;
// A connection that says nothing sensible in this time is dropped.
constexpr int RequestTimeoutMs = 5000;
} // namespace

SingleInstance::SingleInstance(const QString &settingsFile, QObject *parent)
    : QObject(parent)
{
    const QString folder = privateRuntimeFolder();
    if (!folder.isEmpty())
        m_serverName = serverNameFor(folder, uint(::getuid()), settingsFile);
}

bool SingleInstance::isPrivateFolder(const QString &path)
{
    struct stat info {};
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

QString SingleInstance::privateRuntimeFolder()
{
    // Qt's own fallback is a folder in /tmp, which is not used here.
    const QString fromSession = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!fromSession.isEmpty())
        return isPrivateFolder(fromSession) ? fromSession : QString();
    const QString login = QStringLiteral("/run/user/%1").arg(::getuid());
    return isPrivateFolder(login) ? login : QString();
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::serverNameFor(const QString &runtimeDir, uint userId, const QString &settingsFile)
{
    // Short enough for a socket path however long the settings path is.
    const QByteArray store = QFileInfo(settingsFile).absoluteFilePath().toUtf8();
    const QString hash =
        QString::fromLatin1(QCryptographicHash::hash(store, QCryptographicHash::Sha256).toHex().left(16));
    return QDir(runtimeDir).filePath(QStringLiteral("corvane-control-%1-%2").arg(userId).arg(hash));
}

QString SingleInstance::defaultSettingsFile()
{
    // Where QSettings keeps the per-user store of an organisation and
    // application on this platform: $XDG_CONFIG_HOME or ~/.config.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/') +
           Identity::organizationName() + QLatin1Char('/') + Identity::applicationName() +
           QStringLiteral(".conf");
}

QString SingleInstance::noAnswerText()
{
    return QStringLiteral("Corvane Control is already running but does not answer. End it (its process is "
                          "\"corvane-control\") and start Corvane Control again.");
}

SingleInstance::Outcome SingleInstance::claim()
{
    if (m_serverName.isEmpty())
        return Outcome::Unguarded;

    // Held only while looking for a running program and taking its place, so
    // of two launches at the same moment the second finds the first.
    const QString lockPath = m_serverName + QStringLiteral(".lock");
    QLockFile lock(lockPath);
    if (!lock.tryLock(LockTimeoutMs))
        qWarning() << "Cannot take the start lock" << lockPath << "; starting anyway";

    QLocalSocket running;
    running.connectToServer(m_serverName);
    if (running.waitForConnected(ConnectTimeoutMs)) {
        running.write(ShowRequest);
        running.waitForBytesWritten(ConnectTimeoutMs);
        // Answered once the window is shown; a program that holds the socket
        // but never answers is hung, and this one keeps out of its way.
        const QDeadlineTimer deadline(AnswerTimeoutMs);
        while (running.bytesAvailable() < ShowAnswer.size() && !deadline.hasExpired()
               && running.waitForReadyRead(int(deadline.remainingTime()))) {
        }
        return running.readAll().startsWith(ShowAnswer) ? Outcome::HandedOver : Outcome::NoAnswer;
    }

    // Only a socket that nobody listens on (or none at all) is a run that
    // ended without cleaning up. A program that listens and does not take
    // connections (hung, or stopped) fills its queue, and the kernel then
    // refuses for want of room, which Qt reports as a time-out: that socket
    // is a live program's, and stays.
    const QLocalSocket::LocalSocketError why = running.error();
    if (why != QLocalSocket::ServerNotFoundError && why != QLocalSocket::ConnectionRefusedError)
        return Outcome::NoAnswer;
    QLocalServer::removeServer(m_serverName);
    if (!listen())
        qWarning() << "Cannot listen for later launches at" << m_serverName;
    return Outcome::First;
}

bool SingleInstance::listen()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::takeConnections);
    return m_server->listen(m_serverName);
}

void SingleInstance::takeConnections()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QTimer::singleShot(RequestTimeoutMs, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (socket->bytesAvailable() > MaxRequestBytes) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine())
                return;
            const QByteArray request = socket->readLine(MaxRequestBytes);
            if (request == ShowRequest) {
                emit showRequested();
                socket->write(ShowAnswer);
                socket->flush();
            }
            socket->disconnectFromServer();
        });
    }
}

#include "desktopsession.h"
#include "waituntil.h"
#include "budget.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <functional>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Programs register their tray icons with the service of this name, which a panel or kded5 owns.
// Its coming and going on the bus is used below as the sign that a tray is there or gone.
const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString NotificationsService = QStringLiteral("org.freedesktop.Notifications");

// A panel with nothing but its tray, for each desktop.
const char XfcePanel[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="30"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
)";
const char LxqtPanel[] = "[General]\npanels=panel1\n\n[panel1]\nplugins=statusnotifier\nposition=Top\n\n"
                         "[statusnotifier]\ntype=statusnotifier\n";
const char WaybarConfig[] = R"({ "layer": "top", "position": "top", "height": 30, "modules-right": ["tray"],
  "tray": { "icon-size": 22, "spacing": 4 } })";
// GNOME Shell with the AppIndicator extension on, no animations to wait
// for, and messages kept in its list without banners, which would cover
// the windows' title bars ("Logged in as a privileged user" as root).
const char GnomeSettings[] = "[org/gnome/shell]\n"
                             "enabled-extensions=['ubuntu-appindicators@ubuntu.com']\n"
                             "[org/gnome/desktop/interface]\n"
                             "enable-animations=false\n"
                             "[org/gnome/desktop/notifications]\n"
                             "show-banners=false\n";
// Cinnamon's panel with its tray applet (XEmbed), its status applet (bus
// items) and its clock; the XEmbed tray alone; no effects to wait for.
const char CinnamonSettings[] = "[org/cinnamon]\n"
                                "enabled-applets=['panel1:right:0:systray@cinnamon.org', "
                                "'panel1:right:1:xapp-status@cinnamon.org', 'panel1:right:2:calendar@cinnamon.org']\n"
                                "desktop-effects=false\n"
                                "startup-animation=false\n";
const char CinnamonXembedSettings[] = "[org/cinnamon]\n"
                                      "enabled-applets=['panel1:right:0:systray@cinnamon.org', "
                                      "'panel1:right:2:calendar@cinnamon.org']\n"
                                      "desktop-effects=false\n"
                                      "startup-animation=false\n";
// budgie-panel with its tray and clock alone (its status applet ends the
// panel without a power daemon on the system bus), migrated already.
const char BudgieSettings[] = "[com/solus-project/budgie-panel]\n"
                              "layout='default'\n"
                              "migration-level=1\n"
                              "panels=['00000000-0000-0000-0000-000000000001']\n"
                              "[com/solus-project/budgie-panel/panels/{00000000-0000-0000-0000-000000000001}]\n"
                              "size=36\n"
                              "location='bottom'\n"
                              "applets=['00000000-0000-0000-0000-000000000002', "
                              "'00000000-0000-0000-0000-000000000003']\n"
                              "[com/solus-project/budgie-panel/applets/{00000000-0000-0000-0000-000000000002}]\n"
                              "name='System Tray'\n"
                              "alignment='end'\n"
                              "position=0\n"
                              "[com/solus-project/budgie-panel/applets/{00000000-0000-0000-0000-000000000003}]\n"
                              "name='Clock'\n"
                              "alignment='end'\n"
                              "position=1\n";
// xfce4-session with one client of its own, no saved sessions and no key
// agents: %1 is where the client writes its SESSION_MANAGER.
const char XfceSession[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-session" version="1.0">
  <property name="general" type="empty">
    <property name="FailsafeSessionName" type="string" value="Failsafe"/>
    <property name="SaveOnExit" type="bool" value="false"/>
  </property>
  <property name="startup" type="empty">
    <property name="ssh-agent" type="empty"><property name="enabled" type="bool" value="false"/></property>
    <property name="gpg-agent" type="empty"><property name="enabled" type="bool" value="false"/></property>
  </property>
  <property name="sessions" type="empty">
    <property name="Failsafe" type="empty">
      <property name="IsFailsafe" type="bool" value="true"/>
      <property name="Count" type="int" value="1"/>
      <property name="Client0_Command" type="array">
        <value type="string" value="sh"/><value type="string" value="-c"/>
        <value type="string" value="echo &quot;$SESSION_MANAGER&quot; > '%1'"/>
      </property>
      <property name="Client0_Priority" type="int" value="15"/>
      <property name="Client0_PerScreen" type="bool" value="false"/>
    </property>
  </property>
</channel>
)";
const char SwayConfig[] = "xwayland disable\noutput HEADLESS-1 resolution 1024x768\ndefault_border normal\n";

// Reads one menu node, a structure of id, properties and children, and goes down into the children
// before it adds its own label. Nodes without a label, such as separators, are passed over. Where
// a label occurs twice, the id inserted last stays, so a parent wins over a child of the same
// name.
void readLayout(const QDBusArgument &argument, QMap<QString, int> &ids)
{
    int id = 0;
    QVariantMap properties;
    argument.beginStructure();
    argument >> id >> properties;
    argument.beginArray();
    while (!argument.atEnd()) {
        // Each child is wrapped in a variant, and Qt leaves a structure inside a variant as a
        // QDBusArgument, which the next level can read in turn.
        QDBusVariant child;
        argument >> child;
        readLayout(child.variant().value<QDBusArgument>(), ids);
    }
    argument.endArray();
    argument.endStructure();
    if (properties.contains(QStringLiteral("label")))
        ids.insert(properties.value(QStringLiteral("label")).toString(), id);
}

// Takes off one pair of quotes as dbus-monitor prints them: "clicked" in quotes becomes clicked.
// Quotes further inside stay, and the size check keeps a single lone quote from being taken for a
// pair.
QString unquote(const QString &value)
{
    QString text = value.trimmed();
    if (text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"')) && text.size() >= 2)
        text = text.mid(1, text.size() - 2);
    return text;
}
} // namespace

DesktopSession::DesktopSession(Display display) : m_display(display)
{
    // Only a Wayland session started by root is handed to nobody; an X11 session keeps the test's
    // own user. start(), spawn(), runSway() and screenshot() all go by this flag, so they agree on
    // who owns the session.
    m_dropPrivileges = display == Wayland && geteuid() == 0;
}

DesktopSession::~DesktopSession()
{
    // Last started, first ended, so that panels and other clients go before the sway they are
    // shown on. The loop runs before the members are destroyed, so the bus and the X server are
    // still there meanwhile. For a process that has already ended, waitForFinished() returns false
    // at once and the kill does nothing.
    for (auto it = m_processes.rbegin(); it != m_processes.rend(); ++it) {
        (*it)->terminate();
        if (!(*it)->waitForFinished(TestBudget::ms()))
            (*it)->kill();
        (*it)->waitForFinished(TestBudget::ms());
    }
}

bool DesktopSession::writeFile(const QString &relative, const QByteArray &content) const
{
    const QString path = m_dir.filePath(relative);
    QDir().mkpath(QFileInfo(path).path());
    // Whole or not at all, by rename: a program that follows the file (a
    // shell's settings, read again whenever they change) never reads it
    // half written or empty, with every key at its default.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(content);
    file.setPermissions(file.permissions() | QFile::ReadOther | QFile::ReadGroup);
    return file.commit();
}

// The log is named after the program's file name without its folder, so /usr/bin/dunst and dunst
// share dunst.log. A program started a second time starts its log anew.
QString DesktopSession::logPath(const QString &program) const
{
    return m_dir.filePath(QFileInfo(program).fileName() + QStringLiteral(".log"));
}

// The last 1500 bytes, short enough for an error message. Empty when there is no log, as for a
// program spawned with pipes.
QString DesktopSession::logOf(const QString &program) const
{
    QFile log(logPath(program));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLocal8Bit(log.readAll().right(1500));
}

// The name that logPath() needs, which is not setpriv. Behind setpriv the arguments are --reuid,
// --regid, --clear-groups, -- and then the program, at index 4. Without it the index is -1, which
// is out of range, so value() falls back on program(). m_panel must be set.
QString DesktopSession::panelProgram() const
{
    // Started through setpriv when the session runs as nobody.
    return m_panel->arguments().value(m_dropPrivileges ? 4 : -1, m_panel->program());
}

// The whole log, where logOf() gives its end. It can still be read after stopPanel(), because
// m_panel goes on pointing at the ended process.
QString DesktopSession::panelLog() const
{
    if (!m_panel)
        return {};
    QFile log(logPath(panelProgram()));
    return log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : QString();
}

QProcessEnvironment DesktopSession::sessionEnvironment() const
{
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/local/bin:/usr/bin:/bin"));
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), m_dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_dir.filePath(QStringLiteral("run/cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    // Until the session's own bus runs, one that is nowhere: no X11
    // autolaunch of a bus of the machine's.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
               m_busAddress.isEmpty() ? QString::fromLatin1(XSession::NoSessionBus) : m_busAddress);
    if (m_display == X11) {
        env.insert(QStringLiteral("DISPLAY"), m_x.display());
    } else if (m_display == KWin) {
        // The session's Qt programs (plasmashell, kded and what the bus
        // starts) on KWin's Wayland.
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("wayland-kwin"));
        // KDE's service cache, where KWin looks up the desktop entry of a
        // client that asks for a restricted interface, lists the programs of
        // the applications menu. Plasma 6's session names its own menu by
        // this prefix; without it KDE Frameworks 6 read a menu that no
        // package installs and list no program at all (Frameworks 5 find
        // theirs unasked).
        if (QFileInfo::exists(QStringLiteral("/etc/xdg/menus/plasma-applications.menu")))
            env.insert(QStringLiteral("XDG_MENU_PREFIX"), QStringLiteral("plasma-"));
    } else {
        env.insert(QStringLiteral("WLR_BACKENDS"), QStringLiteral("headless"));
        env.insert(QStringLiteral("WLR_LIBINPUT_NO_DEVICES"), QStringLiteral("1"));
        env.insert(QStringLiteral("WLR_RENDERER"), QStringLiteral("pixman"));
        if (!m_waylandSocket.isEmpty())
            env.insert(QStringLiteral("WAYLAND_DISPLAY"), QFileInfo(m_waylandSocket).fileName());
    }
    return env;
}

// Starts a program in the session and returns without waiting, so the caller has to wait for
// whatever shows that it is up. m_processes owns the process and keeps it until the session is
// destroyed, so the returned pointer stays good after the program has ended. A variable in extra
// replaces the session's of the same name.
QProcess *DesktopSession::spawn(const QString &program, const QStringList &arguments, bool asSessionUser,
                                bool piped, const QProcessEnvironment &extra)
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = sessionEnvironment();
    for (const QString &name : extra.keys())
        env.insert(name, extra.value(name));
    process->setProcessEnvironment(env);
    process->setWorkingDirectory(m_dir.path());
    // What the session's programs write goes to a log of each, which no
    // full pipe can block.
    if (!piped) {
        process->setStandardOutputFile(logPath(program));
        process->setStandardErrorFile(logPath(program), QIODevice::Append);
    }
    // setpriv changes the user and then executes the program in its own place, so processId() is
    // the program's own. panelWindowCount() counts on that.
    if (asSessionUser && m_dropPrivileges) {
        process->start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=nobody"),
                                                              QStringLiteral("--regid=nogroup"),
                                                              QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                                              program} +
                                                      arguments);
    } else {
        process->start(program, arguments);
    }
    QProcess *raw = process.get();
    m_processes.push_back(std::move(process));
    return raw;
}

bool DesktopSession::start(bool notificationServer, bool windowManager)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    // Readable by the session's user when that is nobody.
    ::chmod(QFile::encodeName(m_dir.path()).constData(), 0755);
    for (const char *folder : {"home", "config", "services", "run", "prun"})
        QDir(m_dir.path()).mkpath(QString::fromLatin1(folder));
    ::chmod(QFile::encodeName(m_dir.filePath(QStringLiteral("run"))).constData(), 0700);
    ::chmod(QFile::encodeName(m_dir.filePath(QStringLiteral("prun"))).constData(), 0700);
    if (m_dropPrivileges) {
        if (const passwd *nobody = getpwnam("nobody")) {
            for (const char *folder : {"home", "run"})
                if (::chown(QFile::encodeName(m_dir.filePath(QString::fromLatin1(folder))).constData(),
                            nobody->pw_uid, nobody->pw_gid) != 0) {
                    m_error = QStringLiteral("cannot hand the session's folders to nobody");
                    return false;
                }
        }
    }

    if (m_display == X11 || m_display == KWin) {
        // KWin draws its screen into a window on an X server of its own.
        if (!m_x.start(windowManager && m_display == X11 ? XSession::WindowManager : 0)) {
            m_error = m_x.error();
            return false;
        }
    } else if (m_display == Wayland && !startWayland()) {
        return false;
    }
    if (!startBus())
        return false;
    // KWin answers on the session's bus, which must be there first.
    if (m_display == KWin && !startKWin())
        return false;

    // dbus-monitor records every Notify call and every reply.
    m_monitor = spawn(QStringLiteral("dbus-monitor"),
                      {QStringLiteral("--address"), m_busAddress,
                       QStringLiteral("type='method_call',interface='org.freedesktop.Notifications',member='Notify'"),
                       QStringLiteral("type='method_return'"),
                       QStringLiteral("type='signal',member='StatusNotifierItemRegistered'"),
                       QStringLiteral("type='method_call',interface='com.canonical.dbusmenu',member='Event'"),
                       QStringLiteral("type='method_call',member='ProvideXdgActivationToken'")},
                      false, true);
    if (!waitUntil([this] {
            m_monitor->waitForReadyRead(50);
            m_monitorText += m_monitor->readAllStandardOutput();
            return !m_monitorText.isEmpty();
        }, 10000)) {
        m_error = QStringLiteral("dbus-monitor did not start: ") +
                  QString::fromLocal8Bit(m_monitor->readAllStandardError());
        return false;
    }

    if (notificationServer) {
        spawn(QStringLiteral("dunst"), {});
        if (!waitUntil([this] { return bus().interface()->isServiceRegistered(NotificationsService); }, TestBudget::ms())) {
            m_error = QStringLiteral("dunst did not take the notification service: ") + logOf(QStringLiteral("dunst"));
            return false;
        }
    }
    return true;
}

bool DesktopSession::startBus()
{
    // Only xfce4-panel's settings store may be started by the bus.
    QFile xfconf(QStringLiteral("/usr/share/dbus-1/services/org.xfce.Xfconf.service"));
    // On a machine without this file the service folder stays empty, and the bus starts nothing
    // until addActivatableService() puts a file there.
    if (xfconf.open(QIODevice::ReadOnly))
        writeFile(QStringLiteral("services/org.xfce.Xfconf.service"), xfconf.readAll());

    // In the session's folder, which its users (nobody, for sway) reach;
    // what the bus starts runs with the session's environment.
    m_bus = std::make_unique<PrivateBus>(m_dir.path());
    // Needs the display to be up: DISPLAY or WAYLAND_DISPLAY is taken at this moment, and a
    // service started by the bus later gets this state.
    m_bus->setEnvironment(sessionEnvironment());
    m_bus->setServiceFolder(m_dir.filePath(QStringLiteral("services")));
    if (!m_bus->start()) {
        m_error = m_bus->error();
        return false;
    }
    m_busAddress = m_bus->address();
    return true;
}

// Lets the private bus start exec when somebody calls name. It returns only once the bus lists the
// name, as a call made sooner could find no such service.
bool DesktopSession::addActivatableService(const QString &name, const QString &exec)
{
    writeFile(QStringLiteral("services/") + name + QStringLiteral(".service"),
              QStringLiteral("[D-BUS Service]\nName=%1\nExec=%2\n").arg(name, exec).toUtf8());
    // The bus reads its service folder anew when it changes.
    if (waitUntil([&] {
            const QDBusReply<QStringList> names = bus().interface()->activatableServiceNames();
            return names.isValid() && names.value().contains(name);
        }, TestBudget::ms()))
        return true;
    m_error = QStringLiteral("the bus did not take the service file of ") + name;
    return false;
}

QProcessEnvironment DesktopSession::startSessionManager()
{
    // xfce4-session, an X11 session manager (XSMP), whose one client writes
    // down the address that the session's programs get in SESSION_MANAGER.
    const QString address = m_dir.filePath(QStringLiteral("session-manager"));
    writeFile(QStringLiteral("config/xfce4/xfconf/xfce-perchannel-xml/xfce4-session.xml"),
              QString::fromLatin1(XfceSession).arg(address).toUtf8());
    // Nothing of the machine's autostart folders: only the one client runs.
    // libxfce4util reads /etc/xdg after XDG_CONFIG_DIRS whatever that says,
    // so each entry there is hidden by one of its name in the session's own
    // folder, as the XDG autostart rules have it. (Left to run,
    // xapp-sn-watcher, which comes with Cinnamon, registers with
    // xfce4-session 4.20 over D-Bus as GTK's applications do, and a logout
    // after a cancelled one then hangs in the manager for a minute or more,
    // with or without the program in the session.)
    const QDir autostart(QStringLiteral("/etc/xdg/autostart"));
    for (const QString &entry : autostart.entryList({QStringLiteral("*.desktop")}, QDir::Files))
        writeFile(QStringLiteral("config/autostart/") + entry, "[Desktop Entry]\nHidden=true\n");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("XDG_CONFIG_DIRS"), m_dir.filePath(QStringLiteral("xdg")));
    spawn(QStringLiteral("xfce4-session"), {}, true, false, extra);
    QString value;
    waitUntil([&] {
        QFile file(address);
        if (file.open(QIODevice::ReadOnly))
            value = QString::fromUtf8(file.readAll()).trimmed();
        return !value.isEmpty();
    });
    QProcessEnvironment env;
    if (value.isEmpty()) {
        m_error = QStringLiteral("xfce4-session did not start its session: ") + logOf(QStringLiteral("xfce4-session"));
        return env;
    }
    // The manager's key, which it keeps in the session's runtime folder.
    env.insert(QStringLiteral("SESSION_MANAGER"), value);
    env.insert(QStringLiteral("ICEAUTHORITY"), m_dir.filePath(QStringLiteral("run/ICEauthority")));
    return env;
}

// Carries a session service of the machine over to the private bus. Only the Exec line is taken,
// and addActivatableService() writes a new file with it, so other keys of the original do not come
// along. A missing file and one without an Exec line end in the same error.
bool DesktopSession::addSystemService(const QString &name)
{
    QFile service(QStringLiteral("/usr/share/dbus-1/services/%1.service").arg(name));
    QString exec;
    if (service.open(QIODevice::ReadOnly)) {
        for (const QString &line : QString::fromUtf8(service.readAll()).split(QLatin1Char('\n')))
            if (line.startsWith(QLatin1String("Exec=")))
                exec = line.mid(5).trimmed();
    }
    if (exec.isEmpty()) {
        m_error = QStringLiteral("no service file of ") + name;
        return false;
    }
    return addActivatableService(name, exec);
}

// Runs a program to its end as the test's own user and returns what it wrote to stdout; its stderr
// goes to the test's. Success takes a normal exit with code 0 within the budget. Otherwise the
// result is empty and the program is killed if it still runs, so pass ok to tell failure from
// empty output.
QString DesktopSession::run(const QString &program, const QStringList &arguments, bool *ok) const
{
    QProcess process;
    process.setProcessEnvironment(sessionEnvironment());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(program, arguments);
    const bool done = process.waitForFinished(TestBudget::ms()) && process.exitStatus() == QProcess::NormalExit &&
                      process.exitCode() == 0;
    if (ok)
        *ok = done;
    if (!done) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return QString::fromUtf8(process.readAllStandardOutput());
}

// sway counts as started when both its sockets are in the runtime folder, the one for Wayland
// clients and the one for swaymsg, and swaymsg then gets an answer. Finding the first also fills
// m_waylandSocket, which later environments are built from.
bool DesktopSession::startWayland()
{
    writeFile(QStringLiteral("sway.conf"), SwayConfig);
    QProcess *sway = spawn(QStringLiteral("sway"), {QStringLiteral("-c"), m_dir.filePath(QStringLiteral("sway.conf"))});
    const QDir run(m_dir.filePath(QStringLiteral("run")));
    const bool up = waitUntil([&] {
        // QDir lists sockets only under its System filter. The compositor keeps a lock file beside
        // the socket, such as wayland-1.lock beside wayland-1, which is not to be taken for it.
        for (const QString &name : run.entryList({QStringLiteral("wayland-*")}, QDir::System | QDir::Files))
            if (!name.endsWith(QLatin1String(".lock")))
                m_waylandSocket = run.filePath(name);
        bool ipc = !run.entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System).isEmpty();
        // A sway that has exited ends the wait too, so that a failed start shows at once and not
        // after the whole budget. The check after the wait tells the two cases apart.
        return (!m_waylandSocket.isEmpty() && ipc) || sway->state() == QProcess::NotRunning;
    }, TestBudget::ms());
    if (!up || sway->state() == QProcess::NotRunning) {
        m_error = QStringLiteral("sway did not start: ") + logOf(QStringLiteral("sway"));
        return false;
    }
    // The output is ready once sway answers on its socket.
    bool ok = false;
    waitUntil([&] {
        runSway({QStringLiteral("-t"), QStringLiteral("get_outputs")}, &ok);
        return ok;
    }, TestBudget::ms());
    if (!ok)
        m_error = QStringLiteral("sway does not answer: ") + logOf(QStringLiteral("sway"));
    return ok;
}

bool DesktopSession::startKWin()
{
    // kwin_wayland carries a file capability (cap_sys_resource), and exec
    // fails with EPERM where the capability is outside the bounding set, as
    // in containers; a copy has none, and KWin needs none of it.
    const QString kwin = m_dir.filePath(QStringLiteral("kwin_wayland"));
    if (!QFile::copy(QStringLiteral("/usr/bin/kwin_wayland"), kwin)) {
        m_error = QStringLiteral("no kwin_wayland");
        return false;
    }
    // KWin grants its restricted interfaces to the programs whose desktop
    // entry asks for them: plasmashell's (its window management, which
    // also lets it hand out activation tokens for its clicks) and the
    // test's fake input for the clicks. Without these checks
    // (KWIN_WAYLAND_NO_PERMISSION_CHECKS) every client may bind them, but
    // none counts as privileged, and KWin 6 refuses plasmashell its tokens.
    writeFile(QStringLiteral("home/.local/share/applications/corvane-fakeinput.desktop"),
              QStringLiteral("[Desktop Entry]\nType=Application\nName=Clicks\nNoDisplay=true\nExec=%1\n"
                             "X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n")
                  .arg(QFileInfo(QStringLiteral(CORVANE_FAKEINPUT)).canonicalFilePath())
                  .toUtf8());
    // Its screen is a window as large as the X server's, whose picture the
    // test reads off that server. KWin's own screenshot interface needs
    // OpenGL compositing, which KWin 6 has only on a DRM render node: on a
    // virtual output without one it composites with QPainter and has no
    // such interface. No Xwayland: looking for a display number, KWin
    // removes the socket files of X servers that keep no lock file (Xvfb
    // -displayfd), which the programs of other tests in network namespaces,
    // where the servers' abstract sockets are out of reach, connect through.
    const QSize size = XSession::screenSize();
    QProcess *compositor = spawn(kwin, {QStringLiteral("--x11-display"), m_x.display(), QStringLiteral("--width"),
                                        QString::number(size.width()), QStringLiteral("--height"),
                                        QString::number(size.height()), QStringLiteral("--socket"),
                                        QStringLiteral("wayland-kwin")},
                                 true, false);
    m_waylandSocket = m_dir.filePath(QStringLiteral("run/wayland-kwin"));
    // Up once it answers on the bus.
    const bool up = waitUntil([&] {
        return compositor->state() == QProcess::NotRunning ||
               (QFileInfo::exists(m_waylandSocket) &&
                bus().interface()->isServiceRegistered(QStringLiteral("org.kde.KWin")).value());
    }, TestBudget::ms());
    if (!up || compositor->state() == QProcess::NotRunning) {
        m_error = QStringLiteral("kwin_wayland did not start: ") + logOf(kwin);
        return false;
    }
    return true;
}

QString DesktopSession::kwinActiveWindow(const QString &activate) const
{
    // The window to activate is found by its caption, as a click on it or
    // Alt+Tab would choose it. KWin 6 names its windows windowList() and
    // activeWindow, KWin 5 clientList() and activeClient: the script asks
    // the workspace which it has.
    const QString script = m_dir.filePath(QStringLiteral("active.js"));
    QString text = QStringLiteral("var six = typeof workspace.windowList === 'function';\n");
    if (!activate.isEmpty())
        text += QStringLiteral("var all = six ? workspace.windowList() : workspace.clientList();\n"
                               "for (var i = 0; i < all.length; ++i)\n"
                               "    if (all[i].caption == '%1') {\n"
                               "        if (six) workspace.activeWindow = all[i]; else workspace.activeClient = all[i];\n"
                               "    }\n")
                    .arg(activate);
    text += QStringLiteral("var w = six ? workspace.activeWindow : workspace.activeClient;\n"
                           "print('active: ' + (w ? w.caption : ''));\n");
    writeFile(QStringLiteral("active.js"), text.toUtf8());
    const QString log = logPath(QStringLiteral("kwin_wayland"));
    const qint64 from = QFileInfo(log).size();
    const auto scripting = [this](const QString &method, const QVariantList &arguments) {
        QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                                           QStringLiteral("org.kde.kwin.Scripting"), method);
        call.setArguments(arguments);
        return bus().call(call, QDBus::Block, TestBudget::ms());
    };
    scripting(QStringLiteral("unloadScript"), {QStringLiteral("corvane-active")});
    scripting(QStringLiteral("loadScript"), {script, QStringLiteral("corvane-active")});
    scripting(QStringLiteral("start"), {});
    QString caption;
    waitUntil([&] {
        QFile file(log);
        if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
            return false;
        const QString text = QString::fromUtf8(file.readAll());
        const int at = text.lastIndexOf(QLatin1String("js: active: "));
        if (at < 0)
            return false;
        caption = text.mid(at + 12).section(QLatin1Char('\n'), 0, 0);
        return true;
    }, 5000);
    return caption;
}

QImage DesktopSession::kwinScreenshot() const
{
    bool ok = false;
    const QByteArray png =
        m_x.output(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), QStringLiteral("png:-")}, &ok);
    return ok ? QImage::fromData(png) : QImage();
}

bool DesktopSession::kwinClick(const QPoint &at, int button) const
{
    bool ok = false;
    run(QStringLiteral(CORVANE_FAKEINPUT),
        {QString::number(at.x()), QString::number(at.y()), button == 1 ? QStringLiteral("left") : QStringLiteral("right")},
        &ok);
    return ok;
}

bool DesktopSession::kwinKey(int code) const
{
    bool ok = false;
    run(QStringLiteral(CORVANE_FAKEINPUT), {QStringLiteral("key"), QString::number(code)}, &ok);
    return ok;
}

bool DesktopSession::startClient(const QString &program, const QStringList &arguments)
{
    return spawn(program, arguments)->waitForStarted(TestBudget::ms());
}

// Sends one command to sway as the session's user. The socket's name contains numbers that differ
// from run to run, so it is searched for and handed over in SWAYSOCK. Unlike run(), this returns
// the output of a failed command as well.
QString DesktopSession::runSway(const QStringList &arguments, bool *ok) const
{
    const QDir run(m_dir.filePath(QStringLiteral("run")));
    const QStringList sockets = run.entryList({QStringLiteral("sway-ipc.*.sock")}, QDir::System);
    QProcessEnvironment env = sessionEnvironment();
    if (!sockets.isEmpty())
        env.insert(QStringLiteral("SWAYSOCK"), run.filePath(sockets.constFirst()));
    QProcess process;
    process.setProcessEnvironment(env);
    if (m_dropPrivileges)
        process.start(QStringLiteral("setpriv"), QStringList{QStringLiteral("--reuid=nobody"),
                                                             QStringLiteral("--regid=nogroup"),
                                                             QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                                             QStringLiteral("swaymsg")} +
                                                     arguments);
    else
        process.start(QStringLiteral("swaymsg"), arguments);
    const bool finished = process.waitForFinished(TestBudget::ms());
    if (ok)
        *ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    return QString::fromUtf8(process.readAllStandardOutput());
}

bool DesktopSession::startPanel(Panel panel)
{
    m_panelKind = panel;
    switch (panel) {
    case NoPanel:
        return true;
    case Xfce:
        writeFile(QStringLiteral("config/xfce4/xfconf/xfce-perchannel-xml/xfce4-panel.xml"), XfcePanel);
        m_panel = spawn(QStringLiteral("xfce4-panel"), {QStringLiteral("--disable-wm-check")});
        break;
    case Lxqt:
        writeFile(QStringLiteral("config/lxqt/panel.conf"), LxqtPanel);
        m_panel = spawn(QStringLiteral("lxqt-panel"), {});
        break;
    case Waybar:
        writeFile(QStringLiteral("config/waybar/config"), WaybarConfig);
        m_panel = spawn(QStringLiteral("waybar"), {});
        break;
    case Gnome:
        if (!startGnomeShell())
            return false;
        break;
    case Cinnamon:
    case CinnamonXembed: {
        // Cinnamon draws its panel, is the window manager and the
        // notification server. Its tray applet is XEmbed; its status
        // applet shows bus items, through a watcher that the applet starts
        // (xapp-sn-watcher, which Debian installs with Cinnamon's
        // recommends).
        if (!ensureSystemBus())
            return false;
        writeFile(QStringLiteral("config/glib-2.0/settings/keyfile"),
                  panel == Cinnamon ? CinnamonSettings : CinnamonXembedSettings);
        m_panel = spawn(QStringLiteral("cinnamon"), {QStringLiteral("--replace")}, true, false, cinnamonEnvironment());
        const bool up = waitUntil([this] {
            return m_panel->state() == QProcess::NotRunning ||
                   (m_x.trayOwned() && bus().interface()->isServiceRegistered(NotificationsService));
        }, TestBudget::ms()) && m_panel->state() != QProcess::NotRunning;
        if (!up) {
            m_error = QStringLiteral("Cinnamon did not start: ") + logOf(QStringLiteral("cinnamon"));
            return false;
        }
        if (panel == CinnamonXembed)
            return true;
        // The watcher is the applet's child and outlives a restart of the
        // shell, keeping the items it was given; the next applet finds it.
        m_watcherOutlivesPanel = true;
        break;
    }
    case Budgie: {
        if (!ensureSystemBus())
            return false;
        writeFile(QStringLiteral("config/glib-2.0/settings/keyfile"), BudgieSettings);
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
        extra.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("Budgie:GNOME"));
        extra.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_systemBus->address());
        if (budgieShowsBusItems()) {
            // The tray is a host of bus items; the watcher and the
            // notification server are budgie-daemon's, which Budgie's
            // session starts before the panel and which outlives it.
            if (!bus().interface()->isServiceRegistered(WatcherService)) {
                spawn(QStringLiteral("budgie-daemon"), {QStringLiteral("--replace")}, true, false, extra);
                if (!waitUntil([this] {
                        return bus().interface()->isServiceRegistered(WatcherService).value() &&
                               bus().interface()->isServiceRegistered(NotificationsService).value();
                    }, TestBudget::ms())) {
                    m_error = QStringLiteral("budgie-daemon did not start: ") + logOf(QStringLiteral("budgie-daemon"));
                    return false;
                }
            }
            m_watcherOutlivesPanel = true;
            m_panel = spawn(QStringLiteral("budgie-panel"), {QStringLiteral("--replace")}, true, false, extra);
            break;
        }
        // Before 10.9 its tray is XEmbed alone.
        m_panel = spawn(QStringLiteral("budgie-panel"), {QStringLiteral("--replace")}, true, false, extra);
        const bool up = waitUntil([this] { return m_panel->state() == QProcess::NotRunning || m_x.trayOwned(); },
                                  TestBudget::ms()) &&
                        m_panel->state() != QProcess::NotRunning;
        if (!up)
            m_error = QStringLiteral("budgie-panel did not start: ") + logOf(QStringLiteral("budgie-panel"));
        return up;
    }
    case Plasma: {
        if (!startKdedWatcher())
            return false;
        m_watcherOutlivesPanel = true;
        QProcessEnvironment extra;
        extra.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        m_panel = spawn(QStringLiteral("plasmashell"), {}, true, false, extra);
        break;
    }
    case Trayer: {
        // An XEmbed tray and nothing on the bus; up once its panel is mapped.
        m_panel = spawn(QStringLiteral("trayer"), XSession::trayerArguments());
        const bool up = waitUntil([this] { return m_panel->state() == QProcess::NotRunning || m_x.trayOwned(); }) &&
                        m_panel->state() != QProcess::NotRunning;
        if (!up)
            m_error = QStringLiteral("trayer did not start: ") + logOf(QStringLiteral("trayer"));
        return up;
    }
    }
    const bool host = waitUntil([this, panel] {
        if (m_panel->state() == QProcess::NotRunning)
            return true;
        // kded's watcher says a host is registered before plasmashell is,
        // Budgie's daemon with a host of its own before the panel's.
        if (panel == Plasma)
            return !hostNames().isEmpty();
        if (panel == Budgie)
            return panelHostOnBus();
        return watcherHasHost();
    }, TestBudget::ms());
    if (!host || m_panel->state() == QProcess::NotRunning) {
        m_error = QStringLiteral("the panel registered no tray host: ") + logOf(panelProgram());
        return false;
    }
    if (panel == Gnome && !leaveGnomeOverview()) {
        m_error = QStringLiteral("GNOME Shell did not finish its start or leave its overview: ") +
                  logOf(QStringLiteral("gnome-shell"));
        return false;
    }
    return true;
}

bool DesktopSession::startKdedWatcher()
{
    if (bus().interface()->isServiceRegistered(WatcherService))
        return true;
    // kded's start brings the user's settings up to date, one step of which
    // waits for the activity manager; the bus starts it, as a KDE session's
    // bus would.
    if (!addSystemService(QStringLiteral("org.kde.ActivityManager")))
        return false;
    // The watcher is a module of Plasma's own kded: kded6 for Plasma 6,
    // kded5 for Plasma 5.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("kded6")).isEmpty()
                                ? QStringLiteral("kded5")
                                : QStringLiteral("kded6");
    spawn(program, {});
    const QString kded = QStringLiteral("org.kde.") + program;
    if (!waitUntil([&] { return bus().interface()->isServiceRegistered(kded).value(); }, TestBudget::ms())) {
        m_error = program + QStringLiteral(" did not start: ") + logOf(program);
        return false;
    }
    // Loaded when asked, as a Plasma session's start has it loaded.
    QDBusMessage load = QDBusMessage::createMethodCall(kded, QStringLiteral("/kded"), kded, QStringLiteral("loadModule"));
    load << QStringLiteral("statusnotifierwatcher");
    const QDBusMessage loaded = bus().call(load, QDBus::Block, TestBudget::ms());
    if (!waitUntil([this] { return bus().interface()->isServiceRegistered(WatcherService).value(); },
                   TestBudget::ms())) {
        m_error = program + QStringLiteral(" loaded no watcher (%1 %2): ")
                                .arg(loaded.errorMessage(), loaded.arguments().value(0).toString()) +
                  logOf(program);
        return false;
    }
    return true;
}

// A tray host owns a bus name of its own with this prefix, followed by something that sets it
// apart. The list tells startPanel() that plasmashell has arrived and stopPanel() that it has
// left.
QStringList DesktopSession::hostNames() const
{
    QStringList hosts;
    for (const QString &name : bus().interface()->registeredServiceNames().value())
        if (name.startsWith(QLatin1String("org.kde.StatusNotifierHost-")))
            hosts.append(name);
    return hosts;
}

bool DesktopSession::panelHostOnBus() const
{
    // Hosts take KDE's names, or freedesktop's as Budgie's panel does.
    for (const QString &name : bus().interface()->registeredServiceNames().value()) {
        if (!name.startsWith(QLatin1String("org.kde.StatusNotifierHost-")) &&
            !name.startsWith(QLatin1String("org.freedesktop.StatusNotifierHost-")))
            continue;
        const QDBusReply<uint> owner = bus().interface()->servicePid(name);
        if (owner.isValid() && qint64(owner.value()) == m_panel->processId())
            return true;
    }
    return false;
}

bool DesktopSession::budgieShowsBusItems()
{
    // Budgie's tray applet shows bus items from 10.9 on, XEmbed icons
    // before. Its programs tell no version; its package does.
    static const bool busItems = [] {
        QProcess query;
        query.start(QStringLiteral("dpkg-query"),
                    {QStringLiteral("-W"), QStringLiteral("-f=${Version}"), QStringLiteral("budgie-core")});
        if (!query.waitForFinished(TestBudget::ms()) || query.exitCode() != 0)
            return false;
        QProcess compare;
        compare.start(QStringLiteral("dpkg"), {QStringLiteral("--compare-versions"),
                                               QString::fromUtf8(query.readAllStandardOutput()).trimmed(),
                                               QStringLiteral("ge"), QStringLiteral("10.9~")});
        return compare.waitForFinished(TestBudget::ms()) && compare.exitStatus() == QProcess::NormalExit &&
               compare.exitCode() == 0;
    }();
    return busItems;
}

bool DesktopSession::leaveGnomeOverview() const
{
    // The shell opens its overview as the last step of its start; windows
    // and clicks are the desktop's only once it is closed again. Closed
    // before that step has ended (OverviewActive is true from its first
    // frame), the start never ends: the AppIndicator extension, which waits
    // for it, then shows no item. The shell logs the end of its start.
    if (!waitUntil([this] { return panelLog().contains(QLatin1String("GNOME Shell started at")); }))
        return false;
    const auto overview = [this](const QVariant *set) {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
            QStringLiteral("org.freedesktop.DBus.Properties"), set ? QStringLiteral("Set") : QStringLiteral("Get"));
        call << QStringLiteral("org.gnome.Shell") << QStringLiteral("OverviewActive");
        if (set)
            call << QVariant::fromValue(QDBusVariant(*set));
        const QDBusMessage reply = bus().call(call, QDBus::Block, 1000);
        return reply.type() == QDBusMessage::ReplyMessage &&
               reply.arguments().value(0).value<QDBusVariant>().variant().toBool();
    };
    if (!waitUntil([&] { return overview(nullptr); }))
        return false;
    const QVariant closed(false);
    overview(&closed);
    return waitUntil([&] { return !overview(nullptr); });
}

bool DesktopSession::ensureSystemBus()
{
    if (m_systemBus)
        return true;
    m_systemBus = std::make_unique<PrivateBus>();
    if (!m_systemBus->start()) {
        m_error = QStringLiteral("no system bus for the shell: ") + m_systemBus->error();
        m_systemBus.reset();
        return false;
    }
    return true;
}

QProcessEnvironment DesktopSession::cinnamonEnvironment() const
{
    // The watcher serves only the desktops its settings name, Cinnamon's
    // among them, as XDG_CURRENT_DESKTOP says; it inherits the shell's.
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("X-Cinnamon"));
    // Its window manager (muffin 6) ends at start without a session type
    // it supports, as a display manager's X11 login sets it.
    extra.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("x11"));
    extra.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    extra.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    if (m_systemBus)
        extra.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_systemBus->address());
    return extra;
}

QVariant DesktopSession::watcherProperty(const QString &name, int timeoutMs) const
{
    QDBusMessage get = QDBusMessage::createMethodCall(WatcherService, WatcherPath,
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << WatcherService << name;
    const QDBusMessage reply = bus().call(get, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {};
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

bool DesktopSession::watcherHasHost() const
{
    return watcherProperty(QStringLiteral("IsStatusNotifierHostRegistered"), 1000).toBool();
}

bool DesktopSession::addCinnamonStatusApplet()
{
    // Cinnamon follows its settings: the applet comes, and starts the
    // watcher, which says a host is there for the applet.
    writeFile(QStringLiteral("config/glib-2.0/settings/keyfile"), CinnamonSettings);
    const bool up = waitUntil([this] { return watcherHasHost(); }, TestBudget::ms());
    if (!up)
        m_error = QStringLiteral("Cinnamon's status applet started no watcher: ") + logOf(QStringLiteral("cinnamon"));
    return up;
}

bool DesktopSession::startGnomeShell()
{
    // Its settings from a key file (no dconf on the private bus), and a
    // system bus of its own: with none it does not start.
    writeFile(QStringLiteral("config/glib-2.0/settings/keyfile"), GnomeSettings);
    // The shell's notification server is a service of its own (gjs), which
    // the shell has the bus start.
    if (!addSystemService(QStringLiteral("org.gnome.Shell.Notifications"))) {
        m_error = QStringLiteral("GNOME Shell's notification service cannot be started: ") + m_error;
        return false;
    }
    if (!ensureSystemBus())
        return false;
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("GSETTINGS_BACKEND"), QStringLiteral("keyfile"));
    extra.insert(QStringLiteral("LIBGL_ALWAYS_SOFTWARE"), QStringLiteral("1"));
    extra.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), m_systemBus->address());
    m_panel = spawn(QStringLiteral("gnome-shell"), {QStringLiteral("--x11"), QStringLiteral("--replace")}, true,
                    false, extra);
    return true;
}

// Ends the panel and returns once its name on the bus is gone too, so that a test can then look at
// a desktop without a tray or start the next panel. Without a panel it does nothing.
void DesktopSession::stopPanel()
{
    if (!m_panel)
        return;
    // What the panel's watcher announced goes with it; kded's watcher stays
    // and keeps what it was told.
    if (!m_watcherOutlivesPanel) {
        // Called for its side effect of reading what dbus-monitor has written so far. Moving
        // m_announcedFrom to the end then makes waitForItemOf() wait for an item to be announced
        // anew, to the next panel's watcher.
        announcedItems();
        m_announcedFrom = m_monitorText.size();
    }
    m_panel->terminate();
    if (!m_panel->waitForFinished(TestBudget::ms()))
        m_panel->kill();
    m_panel->waitForFinished(TestBudget::ms());
    // With kded5 the watcher's name stays, so the host's name has to serve as the sign that
    // plasmashell has left.
    if (m_watcherOutlivesPanel)
        waitUntil([this] { return hostNames().isEmpty(); }, TestBudget::ms());
    else
        waitUntil([this] { return !bus().interface()->isServiceRegistered(WatcherService); }, TestBudget::ms());
}

// The environment for the program under test. Unlike sessionEnvironment() it starts from the
// test's own, takes out what would tie the program to the machine's desktop, and puts in the
// session's bus and display. start() must have succeeded, as the addresses are filled in there.
QProcessEnvironment DesktopSession::programEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CURRENT_DESKTOP",
                             "XDG_SESSION_TYPE", "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_busAddress);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("prun")));
    env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    XSession::pinQtLogging(env);
    // In the sanitizer build: Qt 5's StatusNotifierItem tray (its menu
    // items) and its Wayland client (with Mesa's EGL) keep memory to the end
    // that LeakSanitizer, with its short stacks, cannot tell from the
    // program's own. Memory errors are still caught here; leaks are the
    // other program tests' part.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    // Put at the end because the later of two settings of one flag counts:
    // detect_leaks=1:detect_leaks=0 is off. Without ASAN_OPTIONS nothing is added.
    if (!asan.isEmpty())
        env.insert(QStringLiteral("ASAN_OPTIONS"), asan + QStringLiteral(":detect_leaks=0"));
    if (m_display == X11) {
        env.insert(QStringLiteral("DISPLAY"), m_x.display());
    } else {
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        // An absolute path: the compositor's runtime folder is not the program's.
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), m_waylandSocket);
    }
    return env;
}

// Before the bus is up this is a connection of an unknown name, on which calls return an error.
// Its interface() is null, so the methods that ask the bus about its names need startBus() to have
// run.
QDBusConnection DesktopSession::bus() const
{
    return m_bus ? m_bus->connection() : QDBusConnection(QStringLiteral("no-private-bus"));
}

QStringList DesktopSession::registeredItems() const
{
    return watcherProperty(QStringLiteral("RegisteredStatusNotifierItems"), 2000).toStringList();
}

QString DesktopSession::waitForItemOf(qint64 pid, int timeoutMs) const
{
    QString found;
    waitUntil([&] {
        const QString announced = announcedItems();
        for (QString item : registeredItems()) {
            // Listed is not yet shown: GNOME Shell lists an item at once and
            // shows it (and announces it) once the shell has started.
            // Cinnamon's watcher announces what the item registered, the
            // path alone for Qt's; the owner below tells whose it is.
            const int slash = item.indexOf(QLatin1Char('/'));
            const auto isAnnounced = [&](const QString &name) {
                return announced.contains(QLatin1Char('"') + name + QLatin1Char('"'));
            };
            if (!isAnnounced(item) && !(slash > 0 && isAnnounced(item.mid(slash))))
                continue;
            // GNOME Shell writes "name@path", the others "name/path".
            const int at = item.indexOf(QLatin1String("@/"));
            if (at > 0)
                item.remove(at, 1);
            const QString service = item.section(QLatin1Char('/'), 0, 0);
            const QDBusReply<uint> owner = bus().interface()->servicePid(service);
            if (owner.isValid() && qint64(owner.value()) == pid) {
                found = item.contains(QLatin1Char('/')) ? item : item + QStringLiteral("/StatusNotifierItem");
                return true;
            }
        }
        return false;
    }, timeoutMs);
    return found;
}

// Splits the item at its first slash: :1.42/StatusNotifierItem gives the service :1.42 and the
// path /StatusNotifierItem, and further slashes stay in the path. The result is an invalid
// QVariant when the program does not answer or has no such property.
QVariant DesktopSession::itemProperty(const QString &item, const QString &name) const
{
    const QString service = item.section(QLatin1Char('/'), 0, 0);
    const QString path = QLatin1Char('/') + item.section(QLatin1Char('/'), 1);
    QDBusMessage get = QDBusMessage::createMethodCall(service, path, QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QStringLiteral("org.kde.StatusNotifierItem") << name;
    const QDBusMessage reply = bus().call(get, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return {};
    return reply.arguments().value(0).value<QDBusVariant>().variant();
}

QImage DesktopSession::largestPixmap(const QDBusArgument &argument)
{
    QImage largest;
    argument.beginArray();
    while (!argument.atEnd()) {
        int width = 0, height = 0;
        QByteArray data;
        argument.beginStructure();
        argument >> width >> height >> data;
        argument.endStructure();
        if (width <= largest.width() || width <= 0 || height <= 0 || data.size() != qint64(width) * height * 4)
            continue;
        largest = QImage(width, height, QImage::Format_ARGB32);
        const auto *bytes = reinterpret_cast<const uchar *>(data.constData());
        for (int y = 0; y < height; ++y) {
            auto *line = reinterpret_cast<QRgb *>(largest.scanLine(y));
            for (int x = 0; x < width; ++x, bytes += 4)
                line[x] = qRgba(bytes[1], bytes[2], bytes[3], bytes[0]);
        }
    }
    argument.endArray();
    return largest;
}

QImage DesktopSession::itemIcon(const QString &item) const
{
    return largestPixmap(itemProperty(item, QStringLiteral("IconPixmap")).value<QDBusArgument>());
}

// Maps the labels of an item's menu, submenus included, to the ids that clickMenu() takes. Empty
// when the item names no menu or the menu does not answer.
QMap<QString, int> DesktopSession::menuIds(const QString &item) const
{
    QMap<QString, int> ids;
    const QString service = item.section(QLatin1Char('/'), 0, 0);
    const QDBusObjectPath menu = itemProperty(item, QStringLiteral("Menu")).value<QDBusObjectPath>();
    if (menu.path().isEmpty())
        return ids;
    QDBusMessage call = QDBusMessage::createMethodCall(service, menu.path(), QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("GetLayout"));
    // From the root entry 0, to any depth (-1), with all properties, which an empty list asks for.
    // The reply is a revision number and then the root node, so the layout is argument 1.
    call << 0 << -1 << QStringList();
    const QDBusMessage reply = bus().call(call, QDBus::Block, 2000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2)
        return ids;
    readLayout(reply.arguments().at(1).value<QDBusArgument>(), ids);
    return ids;
}

// Sends the Event with which a panel reports a click, for an id from menuIds(). True means that
// the program answered the call, not that the action behind the entry is done. dbus-monitor
// records this call like a panel's, so it turns up in menuEvents() as well.
bool DesktopSession::clickMenu(const QString &item, int id) const
{
    const QString service = item.section(QLatin1Char('/'), 0, 0);
    const QDBusObjectPath menu = itemProperty(item, QStringLiteral("Menu")).value<QDBusObjectPath>();
    QDBusMessage call = QDBusMessage::createMethodCall(service, menu.path(), QStringLiteral("com.canonical.dbusmenu"),
                                                       QStringLiteral("Event"));
    call << id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << uint(0);
    return bus().call(call, QDBus::Block, 2000).type() == QDBusMessage::ReplyMessage;
}

bool DesktopSession::callItem(const QString &item, const QString &method, const QStringList &arguments) const
{
    bool ok = false;
    const QStringList call{QStringLiteral("call"), QStringLiteral("--session"), QStringLiteral("--dest"),
                           item.section(QLatin1Char('/'), 0, 0), QStringLiteral("--object-path"),
                           QLatin1Char('/') + item.section(QLatin1Char('/'), 1), QStringLiteral("--method"),
                           QStringLiteral("org.kde.StatusNotifierItem.") + method};
    run(QStringLiteral("gdbus"), call + arguments, &ok);
    return ok;
}

// Returns one line for each announcement since m_announcedFrom, still in dbus-monitor's words, so
// callers search it for the quoted item. A line without indentation is a message's header and
// decides whether the indented lines after it are taken.
QString DesktopSession::announcedItems() const
{
    // The watcher's StatusNotifierItemRegistered signals, in dbus-monitor's
    // words: the item follows its header as 'string "<item>"'.
    readMonitor();
    QString items;
    bool inSignal = false;
    for (const QString &line : QString::fromUtf8(m_monitorText.mid(m_announcedFrom)).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1Char(' ')))
            inSignal = line.startsWith(QLatin1String("signal")) &&
                       line.contains(QLatin1String("member=StatusNotifierItemRegistered"));
        else if (inSignal)
            items += line.trimmed() + QLatin1Char('\n');
    }
    return items;
}

// The names of the menu events since the session started, in order, whichever side of the tray
// caused them. Unlike announcedItems() this reads the record from its beginning, so stopping a
// panel does not clear the list.
QStringList DesktopSession::menuEvents() const
{
    // Event(id, name, data, time): the name is the second argument.
    readMonitor();
    QStringList events;
    int argument = -1;
    for (const QString &line : QString::fromUtf8(m_monitorText).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1Char(' '))) {
            argument = line.startsWith(QLatin1String("method call")) &&
                               line.contains(QLatin1String("interface=com.canonical.dbusmenu; member=Event"))
                           ? 0
                           : -1;
            continue;
        }
        // The count is -1 outside an Event call and 0 after its header. The id makes it 1 and the
        // name 2, where the line string "clicked" gives clicked; the data and time lines after it
        // count on past 2 and are passed over.
        if (argument >= 0 && ++argument == 2)
            events.append(unquote(line.trimmed().section(QLatin1Char(' '), 1)));
    }
    return events;
}

QStringList DesktopSession::activationTokens() const
{
    readMonitor();
    QStringList tokens;
    bool call = false;
    for (const QString &line : QString::fromUtf8(m_monitorText).split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1Char(' '))) {
            call = line.startsWith(QLatin1String("method call")) &&
                   line.contains(QLatin1String("member=ProvideXdgActivationToken"));
            continue;
        }
        if (call)
            tokens.append(unquote(line.trimmed().section(QLatin1Char(' '), 1)));
        call = false;
    }
    return tokens;
}

bool DesktopSession::setGnomeExtensionOn(bool on)
{
    // The key file is read anew when it changes, as dconf's store would be.
    QByteArray settings = GnomeSettings;
    if (!on) {
        settings.replace("['ubuntu-appindicators@ubuntu.com']", "@as []");
        // What the extension announced goes with it.
        announcedItems();
        m_announcedFrom = m_monitorText.size();
    }
    writeFile(QStringLiteral("config/glib-2.0/settings/keyfile"), settings);
    if (!waitUntil([&] { return bus().interface()->isServiceRegistered(WatcherService) == on; }))
        return false;
    // The shell takes the change in steps on its main loop: the watcher
    // comes or goes in the first, and a change of the settings that it
    // reads before the last step is lost (seen on GNOME Shell 48 with the
    // session on one core). Its answer to a question asked now comes after
    // that step, and says the extension's state is the one asked for
    // (1 enabled, 2 disabled).
    const auto state = [this] {
        QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
            QStringLiteral("org.gnome.Shell.Extensions"), QStringLiteral("GetExtensionInfo"));
        call << QStringLiteral("ubuntu-appindicators@ubuntu.com");
        const QDBusMessage reply = bus().call(call, QDBus::Block, 1000);
        if (reply.type() != QDBusMessage::ReplyMessage)
            return 0;
        return int(qdbus_cast<QVariantMap>(reply.arguments().value(0)).value(QStringLiteral("state")).toDouble());
    };
    return waitUntil([&] { return state() == (on ? 1 : 2); });
}

bool DesktopSession::clickIndicator(const QString &item, int button) const
{
    // Looked for, as a person would: where a panel puts it depends on what
    // else it shows (Plasma's clock, with the date, is narrower from the
    // 1st to the 9th of a month).
    const QImage icon = itemIcon(item);
    QPoint at;
    if (m_display == KWin) {
        if (!waitUntil([&] { return !(at = XSession::findOnPanels(kwinScreenshot(), icon)).isNull(); }))
            return false;
        return kwinClick(at, button);
    }
    if (!waitUntil([&] { return !(at = m_x.findOnPanels(icon)).isNull(); }))
        return false;
    m_x.click(at, button);
    return true;
}

void DesktopSession::clickAway() const
{
    // Well clear of the bars, whose indicators lie at y 14, 15 and 745.
    m_x.click(QPoint(500, 300), 1);
}

int DesktopSession::panelWindowCount() const
{
    if (!m_panel || m_display != X11)
        return 0;
    // The panel's own and its plugins' (xfce4-panel runs its tray in a
    // process of its own).
    int count = 0;
    QList<qint64> pids{m_panel->processId()};
    // And the watcher's, where it draws the menus of the items it shows and
    // is no child of the panel (Cinnamon's, which its applet starts).
    const QDBusReply<uint> watcher = bus().interface()->servicePid(WatcherService);
    if (watcher.isValid() && qint64(watcher.value()) != m_panel->processId())
        pids.append(watcher.value());
    while (!pids.isEmpty()) {
        const qint64 pid = pids.takeFirst();
        count += m_x.visibleWindowsOf(pid).size();
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(pid));
        if (children.open(QIODevice::ReadOnly))
            for (const QByteArray &child : children.readAll().split(' '))
                if (child.toLongLong() > 0)
                    pids.append(child.toLongLong());
    }
    return count;
}

// Waits at most 10 ms for new output, so that it can be called from inside a polling loop. The
// text is only added to, which keeps m_announcedFrom valid as an offset in bytes.
void DesktopSession::readMonitor() const
{
    // Without an event loop too: waitUntil only polls.
    m_monitor->waitForReadyRead(10);
    m_monitorText += m_monitor->readAllStandardOutput();
}

// Rebuilds the Notify calls since the session's start from the record, in three passes: it groups
// lines into messages, reads the arguments of each call, and then gives each call the id from its
// reply. A call whose reply has not come in yet is listed without one.
QList<DesktopSession::NotifyCall> DesktopSession::notifyCalls()
{
    readMonitor();
    // dbus-monitor writes one header line per message, its arguments
    // indented below it.
    struct Message {
        QString header;
        QStringList body;
    };
    QList<Message> messages;
    for (const QString &line : QString::fromUtf8(m_monitorText).split(QLatin1Char('\n'))) {
        if (line.isEmpty())
            continue;
        if (!line.startsWith(QLatin1Char(' ')))
            messages.append({line, {}});
        else if (!messages.isEmpty())
            messages.last().body.append(line);
    }
    static const QRegularExpression field(QStringLiteral("(\\w+)=(\\S+)"));
    // Turns a header into its name=value pairs. The pattern takes a value up to the next space, so
    // path=/a; comes out as /a; and loses the semicolon afterwards.
    auto fields = [](const QString &header) {
        QMap<QString, QString> values;
        auto it = field.globalMatch(header);
        while (it.hasNext()) {
            const QRegularExpressionMatch m = it.next();
            values.insert(m.captured(1), m.captured(2).remove(QLatin1Char(';')));
        }
        return values;
    };

    QList<NotifyCall> calls;
    QList<QPair<QString, QString>> keys; // sender and serial of each call
    for (const Message &message : messages) {
        // Calls to the server's name: GNOME Shell's notification service
        // passes each on to the shell, a second call to another name.
        if (!message.header.startsWith(QLatin1String("method call")) ||
            !message.header.contains(QLatin1String("member=Notify")) ||
            fields(message.header).value(QStringLiteral("destination")) != NotificationsService)
            continue;
        NotifyCall call;
        QStringList values;
        for (int i = 0; i < message.body.size(); ++i) {
            const QString &line = message.body.at(i);
            const QString trimmed = line.trimmed();
            int indent = 0;
            while (indent < line.size() && line.at(indent) == QLatin1Char(' '))
                ++indent;
            // dbus-monitor indents a message's own arguments by three spaces and what is inside an
            // array by more. The line that opens an array therefore counts once, and its closing
            // bracket, at three spaces again, is left out. This makes Notify's arguments line up:
            // actions are value 5, hints 6 and the timeout 7.
            if (indent == 3 && trimmed != QLatin1String("]")) {
                call.types.append(trimmed.section(QLatin1Char(' '), 0, 0));
                values.append(trimmed.section(QLatin1Char(' '), 1));
            }
            // A hint: its name, then on the next line "variant <type> <value>".
            if (trimmed.startsWith(QLatin1String("string ")) && i + 1 < message.body.size() &&
                message.body.at(i + 1).trimmed().startsWith(QLatin1String("variant "))) {
                const QString name = unquote(trimmed.section(QLatin1Char(' '), 1));
                // Cuts off "variant " with its 8 characters and the padding after it: "variant
                // byte 1" leaves "byte 1", which gives the type byte and the value 1.
                const QString variant = message.body.at(i + 1).trimmed().mid(8).trimmed();
                call.hintTypes.insert(name, variant.section(QLatin1Char(' '), 0, 0));
                call.hintValues.insert(name, unquote(variant.section(QLatin1Char(' '), 1)));
            }
        }
        // There are fewer than eight values when the record ends in the middle of a message that
        // is still being written. The next call parses the text again from the start and finds the
        // rest.
        if (values.size() >= 8) {
            call.appName = unquote(values.at(0));
            call.replacesId = values.at(1).toUInt();
            call.appIcon = unquote(values.at(2));
            call.summary = unquote(values.at(3));
            call.body = unquote(values.at(4));
            call.expireTimeout = values.at(7).toInt();
        }
        const QMap<QString, QString> header = fields(message.header);
        // Kept in step with calls, so that an index into one fits the other. A serial is unique
        // only among one sender's messages, so the key needs both.
        keys.append({header.value(QStringLiteral("sender")), header.value(QStringLiteral("serial"))});
        calls.append(call);
    }
    // A reply has no member name, so dbus-monitor records those to other calls too, and they are
    // told apart here by destination and reply_serial. A call with sender=:1.7 serial=9 is
    // answered by a return with destination=:1.7 reply_serial=9, whose body line "uint32 3" makes
    // returnedId 3. A return that fits no call is passed over.
    for (const Message &message : messages) {
        if (!message.header.startsWith(QLatin1String("method return")))
            continue;
        const QMap<QString, QString> header = fields(message.header);
        const int index = keys.indexOf({header.value(QStringLiteral("destination")),
                                        header.value(QStringLiteral("reply_serial"))});
        if (index >= 0 && !message.body.isEmpty() && message.body.constFirst().trimmed().startsWith(QLatin1String("uint32")))
            calls[index].returnedId = message.body.constFirst().trimmed().section(QLatin1Char(' '), 1).toUInt();
    }
    return calls;
}

// The first visible window of the process with exactly this title. 0 stands for none, as X11 gives
// no window that id.
quint64 DesktopSession::x11Window(qint64 pid, const QString &title) const
{
    for (quint64 id : m_x.visibleWindowsOf(pid))
        if (m_x.nameOf(id) == title)
            return id;
    return 0;
}

// Whether the process shows a window of this title. On Wayland the answer comes from sway's window
// tree, and when swaymsg fails its empty output parses to an empty tree, so the answer is no.
bool DesktopSession::windowShown(qint64 pid, const QString &title) const
{
    if (m_display == X11)
        return x11Window(pid, title) != 0;
    const QJsonDocument tree = QJsonDocument::fromJson(runSway({QStringLiteral("-t"), QStringLiteral("get_tree")}).toUtf8());
    // A std::function because the search calls itself for the children. Tiled windows are under
    // nodes and floating ones, such as dialogs, under floating_nodes, so both are searched. A node
    // without a pid reads as 0 and matches no program.
    std::function<bool(const QJsonObject &)> find = [&](const QJsonObject &node) {
        if (qint64(node.value(QStringLiteral("pid")).toDouble()) == pid &&
            (title.isEmpty() || node.value(QStringLiteral("name")).toString() == title) &&
            node.value(QStringLiteral("visible")).toBool())
            return true;
        for (const char *children : {"nodes", "floating_nodes"})
            for (const QJsonValue &child : node.value(QLatin1String(children)).toArray())
                if (find(child.toObject()))
                    return true;
        return false;
    };
    return find(tree.object());
}

// Waits for a window to appear or, with shown false, to go away. The latter is met at once when
// the window has not come up yet, so wait for it to appear first.
bool DesktopSession::waitForWindowShown(qint64 pid, const QString &title, bool shown, int timeoutMs) const
{
    return waitUntil([&] { return windowShown(pid, title) == shown; }, timeoutMs);
}

// Clicks 6 pixels in from the window's top left corner: a window at (100, 80) is clicked at (106,
// 86). False on Wayland, where nothing here moves a pointer, and when no such window is visible.
bool DesktopSession::clickInto(qint64 pid, const QString &title) const
{
    if (m_display != X11)
        return false;
    const quint64 window = x11Window(pid, title);
    if (!window)
        return false;
    m_x.click(m_x.geometry(window).topLeft() + QPoint(6, 6), 1);
    return true;
}

// Asks the window to close as a user would, with its title bar's button on X11 and with sway's
// kill command on Wayland. True means that the request went out; the program may still keep the
// window, which waitForWindowShown() can tell.
bool DesktopSession::closeWindow(qint64 pid, const QString &title) const
{
    if (m_display == X11) {
        // Looked for a moment: while a panel goes away its windows are being
        // destroyed, and a search of the window tree that meets one of them
        // can come back empty.
        quint64 window = 0;
        waitUntil([&] { return (window = x11Window(pid, title)) != 0; }, TestBudget::ms());
        if (!window)
            return false;
        m_x.click(m_x.closeButtonOf(window), 1);
        return true;
    }
    bool ok = false;
    // sway takes the title as a regular expression, so it is escaped and anchored at both ends.
    // Without that, a title with brackets would not match itself, and a short title would also hit
    // longer ones that contain it.
    runSway({QStringLiteral("[pid=%1 title=\"^%2$\"] kill").arg(pid).arg(QRegularExpression::escape(title))}, &ok);
    return ok;
}

namespace {
// As on X11: the picture once two in a row are alike (an empty one if
// that never happens).
template <typename Capture>
auto steadyPicture(Capture capture)
{
    using Picture = decltype(capture());
    Picture previous;
    Picture picture;
    waitUntil([&] {
        previous = picture;
        picture = capture();
        return picture != Picture() && picture == previous;
    });
    return picture == previous ? picture : Picture();
}
} // namespace

bool DesktopSession::screenshot(const QString &path) const
{
    if (m_display == X11)
        return m_x.screenshot(path);
    if (m_display == KWin) {
        const QImage picture = steadyPicture([this] { return kwinScreenshot(); });
        return !picture.isNull() && picture.save(path);
    }
    const auto capture = [this] {
        QProcess grim;
        grim.setProcessEnvironment(sessionEnvironment());
        if (m_dropPrivileges)
            grim.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                                                   QStringLiteral("--clear-groups"), QStringLiteral("--"),
                                                   QStringLiteral("grim"), QStringLiteral("-")});
        else
            grim.start(QStringLiteral("grim"), {QStringLiteral("-")});
        if (!grim.waitForFinished(TestBudget::ms()) || grim.exitCode() != 0)
            return QByteArray();
        return grim.readAllStandardOutput();
    };
    const QByteArray picture = steadyPicture(capture);
    QFile file(path);
    return !picture.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(picture) > 0;
}

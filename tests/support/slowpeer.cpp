// A stand-in for a busy desktop service on a test's private session bus: a
// StatusNotifierWatcher (with its host) or a notification server that
// answers every call only after a delay, as a panel or server that is
// starting up or loaded does. What it is asked is printed, a line each, so
// that the test can follow it:
//   item <service>          RegisterStatusNotifierItem
//   notify <replaces> <id>  Notify, with the id it answers
//
//   corvane-slowpeer watcher|notifications [--delay-ms N] [--host-after-ms N]
//                    [--drop-items 1]
//
// --host-after-ms: the watcher's host registers only this long after the
// watcher took its name (IsStatusNotifierHostRegistered is false until
// then, and StatusNotifierHostRegistered is sent then).
// --drop-items: the watcher answers every registration and lists none of
// the items, as GNOME Shell's AppIndicator extension does with an item it
// fails to set up.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QTextStream>
#include <QTimer>

#include <cstdio>

namespace {
const QString WatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString WatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString NotificationsService = QStringLiteral("org.freedesktop.Notifications");
const QString NotificationsPath = QStringLiteral("/org/freedesktop/Notifications");

// This text only describes the interface to clients that introspect it. Calls are matched by name
// in answer(), so a method added here needs a branch there as well.
const char WatcherXml[] = R"(<interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
  <signal name="StatusNotifierHostUnregistered"/>
</interface>
)";
// The arguments of Notify have no names here. The second, of type u, is the id to replace, which
// answer() reads as argument 1.
const char NotificationsXml[] = R"(<interface name="org.freedesktop.Notifications">
  <method name="Notify">
    <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
    <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
  </method>
  <method name="CloseNotification"><arg type="u" direction="in"/></method>
  <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  <method name="GetServerInformation">
    <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    <arg type="s" direction="out"/>
  </method>
  <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
</interface>
)";

// Output to a pipe is held back in blocks, so without the flush a reader would not see a line
// until much later.
void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", qPrintable(line));
    std::fflush(stdout);
}

// Plays either the watcher or the notification server, as m_watcher says. handleMessage() has
// answer() build the reply and update the state at once, has effect() build the signal that
// follows, and leaves both to a timer. The delay thus holds back only what the caller receives:
// the printed lines come when the call arrives, and several calls can wait side by side.
class SlowPeer : public QDBusVirtualObject
{
public:
    SlowPeer(bool watcher, int delayMs, bool dropItems)
        : m_watcher(watcher), m_delayMs(delayMs), m_dropItems(dropItems)
    {
    }

    void registerHost()
    {
        // Set before the signal goes out, so that a client which reads the property on receiving
        // it is told true.
        m_host = true;
        QDBusConnection::sessionBus().send(QDBusMessage::createSignal(
            WatcherPath, WatcherService, QStringLiteral("StatusNotifierHostRegistered")));
    }

    QString introspect(const QString &path) const override
    {
        Q_UNUSED(path)
        return QString::fromLatin1(m_watcher ? WatcherXml : NotificationsXml);
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override
    {
        QDBusMessage reply = answer(message);
        if (reply.type() == QDBusMessage::InvalidMessage)
            return false;
        // Tells Qt D-Bus not to generate a reply of its own, since the timer sends one later.
        message.setDelayedReply(true);
        QDBusConnection bus = connection;
        // Has to come after answer(), which appends the item that effect() reads with constLast().
        // Building the signal now also ties it to this call's item, even if others register during
        // the delay.
        const QDBusMessage after = effect(message);
        // The lambda keeps its own copies, because the message and connection references are not
        // good beyond this call. The reply is sent ahead of the signal, so the caller sees its
        // call completed first.
        QTimer::singleShot(m_delayMs, [bus, reply, after]() mutable {
            bus.send(reply);
            if (after.type() == QDBusMessage::SignalMessage)
                bus.send(after);
        });
        return true;
    }

private:
    // Returns the reply for one call and changes m_items or m_lastId on the way, so it must run
    // once per message. A call that no branch matches gets an UnknownMethod error, which is
    // delayed like the other replies.
    QDBusMessage answer(const QDBusMessage &message)
    {
        const QString member = message.member();
        const QVariantList in = message.arguments();
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Introspectable"))
            return message.createReply(QStringLiteral("<node>") + introspect(message.path()) +
                                       QStringLiteral("</node>"));
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            if (!m_watcher)
                return message.createReply(QVariant::fromValue(QDBusVariant(QVariant())));
            // The values are those at the time of the call, not of the reply. With a delay of 1500
            // ms and a host after 1000 ms, a read at 900 ms is answered at 2400 ms and still says
            // that there is no host.
            const QVariantMap all{{QStringLiteral("RegisteredStatusNotifierItems"), m_items},
                                  {QStringLiteral("IsStatusNotifierHostRegistered"), m_host},
                                  {QStringLiteral("ProtocolVersion"), 0}};
            if (member == QLatin1String("GetAll"))
                return message.createReply(all);
            // Argument 0 is the interface name and argument 1 the property.
            const QString name = in.value(1).toString();
            return message.createReply(QVariant::fromValue(QDBusVariant(all.value(name))));
        }
        if (m_watcher && member == QLatin1String("RegisterStatusNotifierItem")) {
            QString service = in.value(0).toString();
            // An item may register with only an object path. The sender's unique name is put in
            // front, so "/item" from ":1.7" is listed and printed as ":1.7/item".
            if (service.startsWith(QLatin1Char('/')))
                service = message.service() + service;
            // A dropped item is still printed and answered. It is missing only from the property
            // and, through effect(), from the signals.
            if (!m_dropItems)
                m_items.append(service);
            say(QStringLiteral("item ") + service);
            return message.createReply();
        }
        if (m_watcher && member == QLatin1String("RegisterStatusNotifierHost"))
            return message.createReply();
        if (!m_watcher && member == QLatin1String("Notify")) {
            // Ids start at 1, as 0 in a request means that nothing is replaced. Each call gets a
            // new id, even one that replaces: a first call prints "notify 0 1", and a second that
            // replaces it prints "notify 1 2".
            const uint id = ++m_lastId;
            say(QStringLiteral("notify %1 %2").arg(in.value(1).toUInt()).arg(id));
            return message.createReply(id);
        }
        if (!m_watcher && member == QLatin1String("CloseNotification"))
            return message.createReply();
        // A QStringList becomes a single argument of type as. The QVariantList in the next branch
        // is instead spread over four separate string arguments, as that method's signature asks.
        if (!m_watcher && member == QLatin1String("GetCapabilities"))
            return message.createReply(QStringList{QStringLiteral("body")});
        if (!m_watcher && member == QLatin1String("GetServerInformation"))
            return message.createReply(QVariantList{QStringLiteral("slowpeer"), QStringLiteral("test"),
                                                    QStringLiteral("1"), QStringLiteral("1.2")});
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), member);
    }

    // What a call sets off once it is answered.
    QDBusMessage effect(const QDBusMessage &message)
    {
        if (m_watcher && !m_dropItems && message.member() == QLatin1String("RegisterStatusNotifierItem"))
            return QDBusMessage::createSignal(WatcherPath, WatcherService,
                                              QStringLiteral("StatusNotifierItemRegistered"))
                   << m_items.constLast();
        // The id is sent back as the caller gave it, with no check that Notify ever handed it out.
        // Both values have to be unsigned to match the signal's two u arguments.
        if (!m_watcher && message.member() == QLatin1String("CloseNotification"))
            return QDBusMessage::createSignal(NotificationsPath, NotificationsService,
                                              QStringLiteral("NotificationClosed"))
                   << message.arguments().value(0).toUInt() << uint(3);
        // A default message is of type InvalidMessage, which the timer takes to mean that there is
        // no signal to send.
        return {};
    }

    bool m_watcher;
    int m_delayMs;
    bool m_dropItems;
    bool m_host = false;
    // Items in the order they registered; none is taken out again.
    QStringList m_items;
    uint m_lastId = 0;
};
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments().mid(1);
    // Any other first argument, or none at all, selects the notification server.
    const bool watcher = arguments.value(0) == QLatin1String("watcher");
    int delayMs = 1500;
    int hostAfterMs = 0;
    bool dropItems = false;
    // Options are read in pairs after the mode, which is why --drop-items needs a value. A last
    // option without one is ignored, and an unknown option is skipped along with its value.
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        if (arguments[i] == QLatin1String("--delay-ms"))
            delayMs = arguments[i + 1].toInt();
        else if (arguments[i] == QLatin1String("--host-after-ms"))
            hostAfterMs = arguments[i + 1].toInt();
        else if (arguments[i] == QLatin1String("--drop-items"))
            dropItems = arguments[i + 1].toInt() != 0;
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    SlowPeer peer(watcher, delayMs, dropItems);
    // The object is exported before the name is taken, so a client that reacts to the name
    // appearing finds something that answers.
    if (!bus.registerVirtualObject(watcher ? WatcherPath : NotificationsPath, &peer)) {
        say(QStringLiteral("error cannot export the object"));
        return 1;
    }
    // Without a host delay the flag is set before the name exists, so no client that finds the
    // watcher by its name can read false.
    if (watcher && hostAfterMs == 0)
        peer.registerHost();
    if (!bus.registerService(watcher ? WatcherService : NotificationsService)) {
        say(QStringLiteral("error cannot take the name"));
        return 1;
    }
    // The time counts from when the name was taken. Capturing peer by reference works because it
    // lives in main() until exec() returns.
    if (watcher && hostAfterMs > 0)
        QTimer::singleShot(hostAfterMs, [&peer] { peer.registerHost(); });
    // Printed once the name is held, so whoever reads the output knows that calls can be sent from
    // here on.
    say(QStringLiteral("ready"));
    return app.exec();
}

#ifndef CORVANE_DBUSMENU_H
#define CORVANE_DBUSMENU_H

#include <QDBusAbstractAdaptor>
#include <QDBusContext>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantMap>

class QAction;
class QDBusArgument;
class QMenu;

// One item of a menu's layout as panels read it: (ia{sv}av), the children
// being layouts of their own, each in a variant.
struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};
// An item's properties, (ia{sv}), and the names of removed ones, (ias).
struct DBusMenuItem {
    int id = 0;
    QVariantMap properties;
};
struct DBusMenuItemKeys {
    int id = 0;
    QStringList properties;
};
// One event of EventGroup, (isvu).
struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};
using DBusMenuItemList = QList<DBusMenuItem>;
using DBusMenuItemKeysList = QList<DBusMenuItemKeys>;
using DBusMenuEventList = QList<DBusMenuEvent>;

Q_DECLARE_METATYPE(DBusMenuLayoutItem)
Q_DECLARE_METATYPE(DBusMenuItem)
Q_DECLARE_METATYPE(DBusMenuItemKeys)
Q_DECLARE_METATYPE(DBusMenuEvent)
Q_DECLARE_METATYPE(DBusMenuItemList)
Q_DECLARE_METATYPE(DBusMenuItemKeysList)
Q_DECLARE_METATYPE(DBusMenuEventList)

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuLayoutItem &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuLayoutItem &item);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItem &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItem &item);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItemKeys &item);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItemKeys &item);
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuEvent &event);
const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuEvent &event);

// Offers a QMenu's actions on the session bus in the menu protocol that
// StatusNotifierItem hosts read (com.canonical.dbusmenu), so that a panel
// draws the tray menu itself and sends back which entry was chosen. The menu
// is flat: entry ids are 1, 2, ... in the order of the menu's actions, 0 is
// the root. Nothing here waits on the bus: it only answers, every call, with
// an error for an id or a property it does not have. (The bus call's context
// lies with this object, the adaptor's parent, so the adaptor sends its
// errors through it.)
class DBusMenu : public QObject, public QDBusContext
{
    Q_OBJECT

public:
    static const QString Path;

    explicit DBusMenu(QObject *parent = nullptr);

    // The menu offered; its entries are followed as they change.
    void setMenu(QMenu *menu);

    static void registerTypes();

    uint revision() const { return m_revision; }
    DBusMenuLayoutItem layout(int parentId, int depth, const QStringList &names) const;
    DBusMenuItemList groupProperties(const QList<int> &ids, const QStringList &names) const;
    QVariant itemProperty(int id, const QString &name) const;
    // The root (0) or an entry of the menu.
    bool hasItem(int id) const;
    // Runs the entry's action for a "clicked" event; false for an unknown id.
    // An event on the root does nothing.
    bool trigger(int id, const QString &eventId);
    // During a call over the bus: answers it with an InvalidArgs error
    // instead of the method's return value. Outside one it does nothing.
    void refuseCall(const QString &why) const;

signals:
    void LayoutUpdated(uint revision, int parent);
    void ItemsPropertiesUpdated(const DBusMenuItemList &updated, const DBusMenuItemKeysList &removed);

private:
    QVariantMap itemProperties(int id, const QStringList &names) const;
    QList<QAction *> actions() const;
    QAction *action(int id) const;
    void changed();

    QPointer<QMenu> m_menu;
    uint m_revision = 1;
};

class DBusMenuAdaptor : public QDBusAbstractAdaptor
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

public:
    explicit DBusMenuAdaptor(DBusMenu *menu);

    uint version() const { return 3; }
    QString textDirection() const;
    QString status() const { return QStringLiteral("normal"); }
    QStringList iconThemePath() const { return {}; }

public slots:
    uint GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames, DBusMenuLayoutItem &layout);
    DBusMenuItemList GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames);
    QDBusVariant GetProperty(int id, const QString &name);
    void Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp);
    QList<int> EventGroup(const DBusMenuEventList &events);
    bool AboutToShow(int id);
    QList<int> AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors);

signals:
    void LayoutUpdated(uint revision, int parent);
    void ItemsPropertiesUpdated(const DBusMenuItemList &updatedProps, const DBusMenuItemKeysList &removedProps);
    void ItemActivationRequested(int id, uint timestamp);

private:
    DBusMenu *m_menu;
};

#endif // CORVANE_DBUSMENU_H

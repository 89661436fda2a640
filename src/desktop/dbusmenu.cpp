/*
 * Serves the entries of one QMenu over D-Bus as a root with a single level of children. Calls come
 * in at DBusMenuAdaptor, which leaves lookups and clicks to DBusMenu; its single-item calls answer
 * an unknown id with an error. DBusMenu keeps no copy of the entries: answers are built from the
 * QMenu as it stands, with an entry's position giving its id. Changes travel the other way, as a
 * raised revision number in LayoutUpdated, which the adaptor relays to the bus. The stream
 * operators fix the wire form of the types, which are registered before the adaptor is made.
 */
#include "desktop/dbusmenu.h"

#include <QAction>
#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMetaType>
#include <QGuiApplication>
#include <QMenu>

const QString DBusMenu::Path = QStringLiteral("/MenuBar");

// The order of the fields here is the D-Bus signature, so operator>> must read them in the same
// order.
QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuLayoutItem &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    // Children travel inside variants because a D-Bus signature cannot describe a structure that
    // contains itself. Naming the element type gives even an empty array a complete signature.
    argument.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayoutItem &child : item.children)
        argument << QDBusVariant(QVariant::fromValue(child));
    argument.endArray();
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuLayoutItem &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.beginArray();
    // The item passed in may hold children already; without this the ones read would be added to
    // them.
    item.children.clear();
    while (!argument.atEnd()) {
        QDBusVariant child;
        argument >> child;
        // The cast runs this same operator on the child, so nested levels are read by recursion.
        item.children.append(qdbus_cast<DBusMenuLayoutItem>(child.variant()));
    }
    argument.endArray();
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItem &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItem &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuItemKeys &item)
{
    argument.beginStructure();
    argument << item.id << item.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuItemKeys &item)
{
    argument.beginStructure();
    argument >> item.id >> item.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument &operator<<(QDBusArgument &argument, const DBusMenuEvent &event)
{
    argument.beginStructure();
    argument << event.id << event.eventId << event.data << event.timestamp;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, DBusMenuEvent &event)
{
    argument.beginStructure();
    argument >> event.id >> event.eventId >> event.data >> event.timestamp;
    argument.endStructure();
    return argument;
}

void DBusMenu::registerTypes()
{
    // The initializer of a local static runs once, so further DBusMenu objects register nothing
    // again.
    static const bool once = [] {
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItem>();
        qDBusRegisterMetaType<DBusMenuItemList>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<DBusMenuItemKeysList>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<DBusMenuEventList>();
        return true;
    }();
    Q_UNUSED(once)
}

DBusMenu::DBusMenu(QObject *parent) : QObject(parent)
{
    registerTypes();
    // Owned by this object as its QObject parent, which is also how Qt finds the adaptor when the
    // object is exported.
    new DBusMenuAdaptor(this);
}

void DBusMenu::setMenu(QMenu *menu)
{
    // actions() reads m_menu, so the old entries have to be disconnected before it is replaced.
    // This also keeps a second call with the same menu from connecting an entry twice.
    for (QAction *action : actions())
        disconnect(action, nullptr, this, nullptr);
    m_menu = menu;
    // Entries that change (a text, enabled or not) are announced, so that a
    // panel reads the menu again.
    for (QAction *action : actions())
        connect(action, &QAction::changed, this, &DBusMenu::changed);
    // A new menu, or none, is a change of layout in itself, even if no entry ever changes.
    changed();
}

QList<QAction *> DBusMenu::actions() const
{
    return m_menu ? m_menu->actions() : QList<QAction *>();
}

void DBusMenu::changed()
{
    // Raised before the signal goes out, so that a panel that answers it with GetLayout gets this
    // revision or a later one. The 0 names the root: the whole menu is to be read again.
    ++m_revision;
    emit LayoutUpdated(m_revision, 0);
}

// An id is the entry's position plus one, since 0 is the root: with five entries, id 3 gives
// entries.at(2), while 0, 6 and negative ids give null. Ids therefore shift when entries are
// inserted or removed.
QAction *DBusMenu::action(int id) const
{
    const QList<QAction *> entries = actions();
    return id >= 1 && id <= entries.size() ? entries.at(id - 1) : nullptr;
}

// An empty `names` means every property. Names the item does not have are left out of the result,
// and an unknown id gives an empty map.
QVariantMap DBusMenu::itemProperties(int id, const QStringList &names) const
{
    QVariantMap properties;
    if (id == 0) {
        properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else if (const QAction *entry = action(id)) {
        if (entry->isSeparator()) {
            properties.insert(QStringLiteral("type"), QStringLiteral("separator"));
        } else {
            // The menu protocol marks a mnemonic with '_', Qt with '&'.
            QString label = entry->text();
            // The order matters: literal underscores are doubled before any '_' stands for a
            // mnemonic, and "&&" is parked as \x01 so that its halves are not taken for mnemonics.
            // "&Cut_a && b" becomes "&Cut__a && b", then "_Cut__a \x01 b", and finally "_Cut__a &
            // b".
            label.replace(QLatin1Char('_'), QStringLiteral("__"));
            label.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
            label.replace(QLatin1Char('&'), QLatin1Char('_'));
            label.replace(QLatin1Char('\x01'), QLatin1Char('&'));
            properties.insert(QStringLiteral("label"), label);
        }
        // Defaults (enabled, visible) are left out, as the protocol asks.
        if (!entry->isEnabled())
            properties.insert(QStringLiteral("enabled"), false);
        if (!entry->isVisible())
            properties.insert(QStringLiteral("visible"), false);
    }
    if (names.isEmpty())
        return properties;
    QVariantMap chosen;
    for (const QString &name : names)
        if (properties.contains(name))
            chosen.insert(name, properties.value(name));
    return chosen;
}

// Any depth but 0, negative ones included, gives the same single level of children. The id is not
// checked here; GetLayout does that first.
DBusMenuLayoutItem DBusMenu::layout(int parentId, int depth, const QStringList &names) const
{
    DBusMenuLayoutItem item;
    item.id = parentId;
    item.properties = itemProperties(parentId, names);
    // Only the root has children; depth 0 asks for the item alone.
    if (parentId == 0 && depth != 0) {
        const int count = actions().size();
        for (int id = 1; id <= count; ++id)
            item.children.append(DBusMenuLayoutItem{id, itemProperties(id, names), {}});
    }
    return item;
}

DBusMenuItemList DBusMenu::groupProperties(const QList<int> &ids, const QStringList &names) const
{
    DBusMenuItemList items;
    for (int id : ids)
        if (id == 0 || action(id))
            items.append(DBusMenuItem{id, itemProperties(id, names)});
    return items;
}

// An invalid QVariant, not an error, stands for an unknown id or a missing property; GetProperty
// relies on this.
QVariant DBusMenu::itemProperty(int id, const QString &name) const
{
    return itemProperties(id, {}).value(name);
}

bool DBusMenu::hasItem(int id) const
{
    return id == 0 || action(id);
}

// Outside a D-Bus call there is nobody to answer and this does nothing. Within one, the error
// reply takes the place of the slot's own return value, so what a slot returns after a refusal is
// not sent.
void DBusMenu::refuseCall(const QString &why) const
{
    if (calledFromDBus())
        sendErrorReply(QDBusError::InvalidArgs, why);
}

// False means only that the id is unknown. An event that is ignored, such as a click on a disabled
// entry or a separator, still counts as handled.
bool DBusMenu::trigger(int id, const QString &eventId)
{
    if (id == 0)
        return true;
    QAction *entry = action(id);
    if (!entry)
        return false;
    // Only a click runs the entry; "hovered", "opened", "closed" say nothing
    // the menu needs. Run from the event loop: a panel waits for no answer.
    if (eventId == QLatin1String("clicked") && entry->isEnabled() && !entry->isSeparator())
        QMetaObject::invokeMethod(entry, &QAction::trigger, Qt::QueuedConnection);
    return true;
}

DBusMenuAdaptor::DBusMenuAdaptor(DBusMenu *menu) : QDBusAbstractAdaptor(menu), m_menu(menu)
{
    // Passes the signals of DBusMenu on to signals of the same signature in the adaptor, which is
    // how LayoutUpdated reaches the bus.
    setAutoRelaySignals(true);
}

QString DBusMenuAdaptor::textDirection() const
{
    return QGuiApplication::layoutDirection() == Qt::RightToLeft ? QStringLiteral("rtl") : QStringLiteral("ltr");
}

namespace {
QString unknownItem(int id)
{
    return QStringLiteral("No menu item %1").arg(id);
}
} // namespace

uint DBusMenuAdaptor::GetLayout(int parentId, int recursionDepth, const QStringList &propertyNames,
                                DBusMenuLayoutItem &layout)
{
    // On a refusal `layout` stays as it was and the returned revision goes unsent.
    if (!m_menu->hasItem(parentId))
        m_menu->refuseCall(unknownItem(parentId));
    else
        layout = m_menu->layout(parentId, recursionDepth, propertyNames);
    return m_menu->revision();
}

DBusMenuItemList DBusMenuAdaptor::GetGroupProperties(const QList<int> &ids, const QStringList &propertyNames)
{
    // Unknown ids are skipped without an error, so the result can be shorter than `ids`.
    return m_menu->groupProperties(ids, propertyNames);
}

QDBusVariant DBusMenuAdaptor::GetProperty(int id, const QString &name)
{
    // An invalid value cannot go onto the bus: an unknown id or a property
    // the item lacks is answered with an error.
    const QVariant value = m_menu->itemProperty(id, name);
    if (value.isValid())
        return QDBusVariant(value);
    // The name is filled in last, so that a "%1" within it is not taken for a placeholder.
    m_menu->refuseCall(m_menu->hasItem(id) ? QStringLiteral("Menu item %1 has no property \"%2\"").arg(id).arg(name)
                                            : unknownItem(id));
    return QDBusVariant(QString());
}

void DBusMenuAdaptor::Event(int id, const QString &eventId, const QDBusVariant &data, uint timestamp)
{
    Q_UNUSED(data)
    Q_UNUSED(timestamp)
    if (!m_menu->trigger(id, eventId))
        m_menu->refuseCall(unknownItem(id));
}

// An unknown id does not stop the events after it. The ids that failed are returned in order,
// repeated if they came more than once.
QList<int> DBusMenuAdaptor::EventGroup(const DBusMenuEventList &events)
{
    QList<int> unknown;
    for (const DBusMenuEvent &event : events)
        if (!m_menu->trigger(event.id, event.eventId))
            unknown.append(event.id);
    return unknown;
}

bool DBusMenuAdaptor::AboutToShow(int id)
{
    if (!m_menu->hasItem(id))
        m_menu->refuseCall(unknownItem(id));
    return false; // the layout is always current
}

QList<int> DBusMenuAdaptor::AboutToShowGroup(const QList<int> &ids, QList<int> &idErrors)
{
    idErrors.clear();
    for (int id : ids)
        if (!m_menu->hasItem(id))
            idErrors.append(id);
    // No menu needs reading again before it is shown, just as AboutToShow answers false; unknown
    // ids go back through `idErrors`.
    return {};
}

/*
 * Builds the main window with the generated setupUi() and compares what comes out with values
 * written down here: widgets, geometry, fonts, focus order, accessible names and slot bindings.
 * init() makes a new window before each test function and each data row and cleanup() deletes it,
 * so a test may change the window without touching the next one. The Widgets table feeds both the
 * row-by-row check and the check of creation order. FormWindow supplies slots with the names
 * setupUi() binds to, and records their calls for the last test.
 */
#include "app/qtpreferences.h"
#include "ui_mainwindow.h"

#include <QtTest>
#include <QtWidgets>

namespace {
// The 25 widgets, in creation order, with parent, geometry, enabled state and
// caption (the title of a group box, the text of anything else).
struct WidgetRow {
    // The object name. It is also the data tag under which widgets() looks the widget up, so it
    // has to be unique.
    const char *name;
    const char *className;
    const char *parent;
    // Position and size in the parent's coordinates. label_9 at (10, 50) sits in groupBox_4 at
    // (10, 60), which sits in groupBox_2 at (10, 10), so on the central widget it is at (30, 120).
    QRect geometry;
    // What isEnabled() returns, which takes the parents into account: disabling a group box would
    // fail the rows of its children too.
    bool enabled;
    const char *caption;
};

// The order of the rows matters: creationOrder() compares it as it stands, with each group box
// followed by its own children. The central widget has no row; creationOrder() puts it in front. A
// widget added to the form needs a row at its place.
const WidgetRow Widgets[] = {
    {"groupBox", "QGroupBox", "centralWidget", {220, 10, 181, 151}, true, "Status"},
    {"label_2", "QLabel", "groupBox", {10, 66, 111, 16}, true, "TRANSMITTED:"},
    {"lineEdit_send", "QLineEdit", "groupBox", {120, 66, 51, 20}, false, ""},
    {"lineEdit_received", "QLineEdit", "groupBox", {120, 20, 51, 20}, false, ""},
    {"label", "QLabel", "groupBox", {10, 20, 111, 20}, true, "RECEIVED:"},
    {"lineEdit_clients", "QLineEdit", "groupBox", {120, 110, 51, 20}, false, ""},
    {"label_8", "QLabel", "groupBox", {10, 110, 111, 16}, true, "CLIENTS ACTIVE:"},
    {"groupBox_2", "QGroupBox", "centralWidget", {10, 10, 191, 241}, true, "UDP/IP Ports"},
    {"checkBox_use_defaults", "QCheckBox", "groupBox_2", {10, 30, 131, 17}, true, "Use defaults"},
    {"groupBox_4", "QGroupBox", "groupBox_2", {10, 60, 171, 111}, true, "Transmit"},
    {"label_9", "QLabel", "groupBox_4", {10, 50, 101, 16}, true, "CONFIG:"},
    {"lineEdit_CONFIGURATION", "QLineEdit", "groupBox_4", {110, 50, 51, 20}, true, ""},
    {"label_7", "QLabel", "groupBox_4", {10, 20, 101, 16}, true, "METERING:"},
    {"lineEdit_METERING", "QLineEdit", "groupBox_4", {110, 20, 51, 20}, true, ""},
    {"label_10", "QLabel", "groupBox_4", {10, 80, 101, 16}, true, "CUSTOM:"},
    {"lineEdit_CUSTOM", "QLineEdit", "groupBox_4", {110, 80, 51, 20}, true, ""},
    {"groupBox_5", "QGroupBox", "groupBox_2", {10, 180, 171, 51}, true, "Receive"},
    {"label_6", "QLabel", "groupBox_5", {10, 20, 101, 16}, true, "LISTEN:"},
    {"lineEdit_LISTEN", "QLineEdit", "groupBox_5", {110, 20, 51, 20}, true, ""},
    {"groupBox_3", "QGroupBox", "centralWidget", {220, 170, 181, 81}, true, "Interface"},
    {"STOP", "QPushButton", "groupBox_3", {110, 20, 61, 23}, true, "Stop"},
    {"START", "QPushButton", "groupBox_3", {40, 20, 61, 23}, true, "Start"},
    {"label_status_connection", "QLabel", "groupBox_3", {120, 50, 51, 20}, true, "stopped"},
    {"checkBox_auto_connect", "QCheckBox", "groupBox_3", {11, 50, 111, 17}, true, "Auto Connect"},
};

// A group box keeps its caption in title and has no text property, so it is handled first. Reading
// text as a property serves labels, buttons and line edits alike without a cast for each class; a
// widget without that property gives an empty string.
QString captionOf(const QWidget *widget)
{
    if (auto box = qobject_cast<const QGroupBox *>(widget))
        return box->title();
    const QVariant text = widget->property("text");
    return text.toString();
}

// The named widgets below `root`, depth first in child order, which is the
// order in which they were created.
void collect(const QObject *root, QStringList &names)
{
    for (const QObject *child : root->children()) {
        // Widgets that Qt makes for itself are unnamed or named with "qt_". Such a widget is
        // passed over with everything below it, as the recursion is inside this condition.
        if (child->isWidgetType() && !child->objectName().isEmpty()
            && !child->objectName().startsWith(QLatin1String("qt_"))) {
            names.append(child->objectName());
            collect(child, names);
        }
    }
}

// A window that records which by-name slots ran and, for the check boxes,
// the state each one has while its slot runs.
class FormWindow : public QMainWindow
{
    Q_OBJECT
public:
    // One entry for each slot run, in the order of the runs.
    QStringList calls;
public slots:
    void on_START_clicked() { calls << QStringLiteral("START"); }
    void on_STOP_clicked() { calls << QStringLiteral("STOP"); }
    void on_checkBox_use_defaults_clicked() { record(QStringLiteral("use_defaults")); }
    void on_checkBox_auto_connect_clicked() { record(QStringLiteral("auto_connect")); }

private:
    // Looks the box up by name at the time of the call, so the entry holds the state during the
    // slot, not afterwards. "use_defaults" finds checkBox_use_defaults and gives "use_defaults
    // checked" or "use_defaults unchecked".
    void record(const QString &name)
    {
        const auto *box = findChild<QCheckBox *>(QStringLiteral("checkBox_") + name);
        calls << name + (box && box->isChecked() ? QStringLiteral(" checked") : QStringLiteral(" unchecked"));
    }
};
} // namespace

class TestForm : public QObject
{
    Q_OBJECT

public:
    // Qt runs the test's windows as it runs the program's.
    static void initMain() { preferProgramQtSettings(); }

private slots:
    void init();
    void cleanup();
    void widgets_data();
    void widgets();
    void creationOrder();
    void window();
    void existingObjectNameIsKept();
    void panelFont();
    void statusLabel();
    void portFieldsTakeAnyText();
    void tabOrder();
    void accessibleNames_data();
    void accessibleNames();
    void slotsBoundByName();

private:
    // Owned by the test and valid from init() to cleanup().
    FormWindow *window_ = nullptr;
    // Its pointers lead to children of window_ and are good only as long as that window lives; the
    // next setupUi() sets them anew.
    Ui_MainWindow ui;
};

void TestForm::init()
{
    // The window has no name yet, so setupUi() gives it the one that window() expects.
    window_ = new FormWindow;
    ui.setupUi(window_);
}

void TestForm::cleanup()
{
    // Takes all child widgets with it.
    delete window_;
}

void TestForm::widgets_data()
{
    // The column types must be exactly those that widgets() fetches, which is why the table's
    // plain strings are converted to QString below.
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("caption");
    for (const WidgetRow &row : Widgets) {
        QTest::newRow(row.name) << QString::fromLatin1(row.className) << QString::fromLatin1(row.parent)
                                << row.geometry << row.enabled << QString::fromLatin1(row.caption);
    }
}

void TestForm::widgets()
{
    QFETCH(QString, className);
    QFETCH(QString, parent);
    QFETCH(QRect, geometry);
    QFETCH(bool, enabled);
    QFETCH(QString, caption);
    const QString name = QString::fromLatin1(QTest::currentDataTag());

    auto widget = window_->findChild<QWidget *>(name);
    // Ends the row when the name is not found, before the pointer is used.
    QVERIFY2(widget, qPrintable(name));
    // The class name must match exactly; a subclass of the expected widget fails.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    QCOMPARE(widget->geometry(), geometry);
    QCOMPARE(widget->isEnabled(), enabled);
    QCOMPARE(captionOf(widget), caption);
    QVERIFY(widget->toolTip().isEmpty());
    // The fields carry no restriction of their own: 32767 is the length QLineEdit has by default.
    if (auto edit = qobject_cast<QLineEdit *>(widget)) {
        QVERIFY(!edit->validator());
        QVERIFY(edit->inputMask().isEmpty());
        QVERIFY(edit->placeholderText().isEmpty());
        QCOMPARE(edit->maxLength(), 32767);
    }
}

void TestForm::creationOrder()
{
    QStringList expected{QStringLiteral("centralWidget")};
    for (const WidgetRow &row : Widgets)
        expected.append(QString::fromLatin1(row.name));
    QStringList names;
    collect(window_, names);
    QCOMPARE(names, expected);
    QCOMPARE(window_->centralWidget(), ui.centralWidget);
}

void TestForm::window()
{
    QCOMPARE(window_->objectName(), QStringLiteral("MainWindow"));
    // Equal minimum and maximum sizes keep the user from resizing the window.
    QCOMPARE(window_->size(), QSize(412, 265));
    QCOMPARE(window_->minimumSize(), QSize(412, 265));
    QCOMPARE(window_->maximumSize(), QSize(412, 265));
    const QSizePolicy policy = window_->sizePolicy();
    QCOMPARE(policy.horizontalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(policy.verticalPolicy(), QSizePolicy::Preferred);
    QCOMPARE(policy.horizontalStretch(), 0);
    QCOMPARE(policy.verticalStretch(), 0);
    QCOMPARE(window_->windowTitle(), QStringLiteral("MainWindow"));

    const QString sheet = window_->styleSheet();
    // The eleven lines below hold 173 characters, and the ten line breaks between them make 183,
    // so there is no break after the last brace.
    QCOMPARE(sheet.size(), 183);
    QCOMPARE(sheet.split(QLatin1Char('\n')),
             QStringList({"QGroupBox {", "    border: 1px solid gray;", "    border-radius: 6px;",
                          "    margin-top: 0.5em;", "}", "", "QGroupBox::title {",
                          "    subcontrol-origin: margin;", "    left: 10px;",
                          "    padding: 0 3px 0 3px;", "}"}));

    // Searched for as children, because QMainWindow's menuBar() and statusBar() would create the
    // missing bar when asked for it.
    QVERIFY(!window_->findChild<QMenuBar *>());
    QVERIFY(!window_->findChild<QStatusBar *>());
    QVERIFY(!window_->findChild<QToolBar *>());
    QVERIFY(ui.checkBox_use_defaults->isChecked());
    QVERIFY(!ui.checkBox_auto_connect->isChecked());
    for (QLineEdit *edit : window_->findChildren<QLineEdit *>())
        QVERIFY2(edit->text().isEmpty(), qPrintable(edit->objectName()));
}

// setupUi() names a window only if it has no name. This test needs a window named beforehand, so
// it makes its own beside the one from init().
void TestForm::existingObjectNameIsKept()
{
    FormWindow named;
    named.setObjectName(QStringLiteral("AlreadyNamed"));
    Ui_MainWindow form;
    form.setupUi(&named);
    QCOMPARE(named.objectName(), QStringLiteral("AlreadyNamed"));
}

void TestForm::panelFont()
{
    for (QGroupBox *panel : {ui.groupBox_4, ui.groupBox_5}) {
        // The attribute is set when a widget is given a font of its own, which tells that apart
        // from a font inherited from the parent.
        QVERIFY(panel->testAttribute(Qt::WA_SetFont));
        QVERIFY(!panel->font().bold());
        // The form says weight 50 on Qt 5's scale, which is QFont::Normal
        // there; Qt 6's uic writes it as a plain setBold(false), which gives
        // QFont::Normal on Qt 6's scale (400).
        QCOMPARE(int(panel->font().weight()), int(QFont::Normal));
        QVERIFY(panel->styleSheet().isEmpty());
    }
    for (QWidget *other : {static_cast<QWidget *>(ui.groupBox), static_cast<QWidget *>(ui.groupBox_2),
                           static_cast<QWidget *>(ui.groupBox_3), static_cast<QWidget *>(ui.START)})
        QVERIFY2(!other->testAttribute(Qt::WA_SetFont), qPrintable(other->objectName()));
}

void TestForm::statusLabel()
{
    QCOMPARE(ui.label_status_connection->styleSheet(), QStringLiteral("color: rgb(255, 0, 0);"));
    QCOMPARE(ui.label_status_connection->alignment(), Qt::AlignRight | Qt::AlignVCenter);
}

void TestForm::portFieldsTakeAnyText()
{
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    ui.lineEdit_LISTEN->setFocus();
    // A minus sign, a letter, a space and a number above 65535: a validator or input mask for
    // ports would drop some of these.
    QTest::keyClicks(ui.lineEdit_LISTEN, QStringLiteral("-1x 99999"));
    QCOMPARE(ui.lineEdit_LISTEN->text(), QStringLiteral("-1x 99999"));
}

void TestForm::tabOrder()
{
    // isVisible() is false for every widget until the window is shown, and the list would stay
    // empty.
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    ui.checkBox_use_defaults->setFocus();
    QStringList order;
    QWidget *widget = ui.checkBox_use_defaults;
    // The focus chain is a ring that also holds labels, group boxes and the window itself, hence
    // the filter. The loop tests at its end because it starts on the widget that stops it. The
    // expected order differs from that of creation, in which CONFIG comes before METERING and STOP
    // before START.
    do {
        if (widget->isEnabled() && widget->isVisible() && (widget->focusPolicy() & Qt::TabFocus))
            order.append(widget->objectName());
        widget = widget->nextInFocusChain();
    } while (widget != ui.checkBox_use_defaults);
    // As the form reads: the ports column top down, then Start, Stop and
    // Auto Connect (the counters are disabled and take no focus).
    QCOMPARE(order, QStringList({"checkBox_use_defaults", "lineEdit_METERING", "lineEdit_CONFIGURATION",
                                 "lineEdit_CUSTOM", "lineEdit_LISTEN", "START", "STOP",
                                 "checkBox_auto_connect"}));
}

void TestForm::accessibleNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("spoken");
    // Each field by the caption beside it, not by its group box; labels,
    // buttons and check boxes as they read.
    const char *const rows[][2] = {
        {"lineEdit_METERING", "METERING:"},   {"lineEdit_CONFIGURATION", "CONFIG:"},
        {"lineEdit_CUSTOM", "CUSTOM:"},       {"lineEdit_LISTEN", "LISTEN:"},
        {"lineEdit_received", "RECEIVED:"},   {"lineEdit_send", "TRANSMITTED:"},
        {"lineEdit_clients", "CLIENTS ACTIVE:"}, {"label_status_connection", "stopped"},
        {"START", "Start"},                   {"STOP", "Stop"},
        {"checkBox_use_defaults", "Use defaults"}, {"checkBox_auto_connect", "Auto Connect"},
        // Group boxes by their titles: Qt would name a box inside another
        // after the outer one ("UDP/IP Ports").
        {"groupBox_2", "UDP/IP Ports"}, {"groupBox_4", "Transmit"}, {"groupBox_5", "Receive"},
        {"groupBox", "Status"},       {"groupBox_3", "Interface"},
    };
    // The widget's name serves as the tag as well, so a failure tells which widget it was.
    for (const auto &row : rows)
        QTest::newRow(row[0]) << QString::fromLatin1(row[0]) << QString::fromLatin1(row[1]);
}

void TestForm::accessibleNames()
{
    QFETCH(QString, name);
    QFETCH(QString, spoken);
    window_->show();
    QVERIFY(QTest::qWaitForWindowExposed(window_));
    auto *widget = window_->findChild<QWidget *>(name);
    QVERIFY(widget);
    // What the accessibility bridge hands a screen reader.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(widget);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), spoken);
    // A field is labelled by its caption (and, as Qt has it, by its group
    // box).
    if (qobject_cast<QLineEdit *>(widget)) {
        // A name could also be set as plain text on the field; the relation shows that the caption
        // is really tied to it. The list may hold further labels, so it is searched rather than
        // compared.
        QStringList labels;
        for (const auto &relation : accessible->relations(QAccessible::Label))
            labels.append(relation.first->text(QAccessible::Name));
        QVERIFY2(labels.contains(spoken), qPrintable(labels.join(QLatin1String(", "))));
    }
}

void TestForm::slotsBoundByName()
{
    // Both boxes are set to the opposite of their state after setupUi(), so the clicks below bring
    // use_defaults back to checked and auto_connect back to unchecked. setChecked() emits
    // toggled() but not clicked(), and the slots are bound to clicked().
    ui.checkBox_use_defaults->setChecked(false); // from code: no slot runs
    ui.checkBox_auto_connect->setChecked(true);
    QVERIFY(window_->calls.isEmpty());

    ui.START->click();
    ui.STOP->click();
    ui.checkBox_use_defaults->click();
    ui.checkBox_auto_connect->click();
    // Each slot sees the state its click has just set.
    QCOMPARE(window_->calls,
             QStringList({"START", "STOP", "use_defaults checked", "auto_connect unchecked"}));
}

// Runs initMain() before the application object is made, so the preferences are in place by then.
// The include below is needed because classes with Q_OBJECT are defined in this source file.
QTEST_MAIN(TestForm)
#include "tst_form.moc"

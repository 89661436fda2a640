// Port settings: the four ports and the two check boxes kept across runs, and
// the "Use defaults" choice. The live values are the form's fields; the store
// is read once at construction and written on every close request.

#include "app/mainwindow.h"
#include "bridge/admission.h"
#include "settings/clientsettings.h"
#include "settings/ports.h"
#include "ui_mainwindow.h"

#include <QSettings>

#include <exception>
#include <limits>

namespace {
const QString MeteringKey = QStringLiteral("udp_metering_port");
const QString ConfigKey = QStringLiteral("udp_config_port");
const QString CustomKey = QStringLiteral("udp_custom_port");
const QString ListenKey = QStringLiteral("udp_listen_port");
const QString DefaultPortsKey = QStringLiteral("udp_default_ports");
const QString AutoConnectKey = QStringLiteral("auto_connect");

// A stored port as an int. A value that does not convert to one reads as 0,
// like an absent key; that includes numbers beyond the int range, which
// QVariant::toInt would wrap (4294985449 would read as 18153).
int storedInt(const QVariant &value)
{
    bool ok = false;
    const qlonglong wide = value.toLongLong(&ok);
    if (!ok || wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max())
        return 0;
    return int(wide);
}
} // namespace

void MainWindow::readSettings()
{
    int metering = 0, config = 0, custom = 0, listen = 0;
    bool useDefaults = false, autoConnect = false;
    ClientSettings::Values clientValues{ClientTable::DefaultLimit, false};
    // QSettings throws std::bad_alloc on some corrupt values (a @Variant that
    // claims a huge list), for whichever key of their section is read. Such a
    // store reads as an empty one; it is not rewritten either, since QSettings
    // cannot parse it to write it back.
    try {
        QSettings settings;
        metering = storedInt(settings.value(MeteringKey));
        config = storedInt(settings.value(ConfigKey));
        custom = storedInt(settings.value(CustomKey));
        listen = storedInt(settings.value(ListenKey));
        useDefaults = settings.value(DefaultPortsKey).toBool();
        autoConnect = settings.value(AutoConnectKey).toBool();
        clientValues = ClientSettings::read(settings);
    } catch (const std::exception &) {
        metering = config = custom = listen = 0;
        useDefaults = autoConnect = false;
        clientValues = {ClientTable::DefaultLimit, false};
    }
    clients.setLimit(clientValues.limit);
    admission->setAcceptAnySender(clientValues.acceptAnySender);
    ui->lineEdit_METERING->setText(QString::number(metering));
    ui->lineEdit_CONFIGURATION->setText(QString::number(config));
    ui->lineEdit_CUSTOM->setText(QString::number(custom));
    ui->lineEdit_LISTEN->setText(QString::number(listen));
    ui->checkBox_use_defaults->setChecked(useDefaults);
    ui->checkBox_auto_connect->setChecked(autoConnect);
    on_checkBox_use_defaults_clicked();
}

void MainWindow::writeSettings()
{
    QSettings settings;
    // A store that QSettings cannot parse (see readSettings) cannot be
    // written back either: the write parses it first and throws, and Qt then
    // keeps the failed write pending in its cache of the file, where the next
    // QSettings trips over it and crashes. Such a store stays as it is.
    try {
        settings.allKeys();
    } catch (const std::exception &) {
        return;
    }
    settings.setValue(DefaultPortsKey, ui->checkBox_use_defaults->isChecked());
    settings.setValue(MeteringKey, Ports::number(ui->lineEdit_METERING->text()));
    settings.setValue(ConfigKey, Ports::number(ui->lineEdit_CONFIGURATION->text()));
    settings.setValue(CustomKey, Ports::number(ui->lineEdit_CUSTOM->text()));
    settings.setValue(ListenKey, Ports::number(ui->lineEdit_LISTEN->text()));
    settings.setValue(AutoConnectKey, ui->checkBox_auto_connect->isChecked());
}

void MainWindow::on_checkBox_use_defaults_clicked()
{
    QLineEdit *const fields[] = {ui->lineEdit_LISTEN, ui->lineEdit_METERING,
                                 ui->lineEdit_CONFIGURATION, ui->lineEdit_CUSTOM};
    if (ui->checkBox_use_defaults->isChecked()) {
        ui->lineEdit_LISTEN->setText(QString::number(Ports::DefaultListen));
        ui->lineEdit_METERING->setText(QString::number(Ports::DefaultMetering));
        ui->lineEdit_CONFIGURATION->setText(QString::number(Ports::DefaultConfig));
        ui->lineEdit_CUSTOM->setText(QString::number(Ports::DefaultCustom));
        for (QLineEdit *field : fields)
            field->setEnabled(false);
    } else {
        for (QLineEdit *field : fields)
            field->setEnabled(true);
    }
}

// Port settings: the four ports and the two check boxes kept across runs, and
// the "Use defaults" choice. The live values are the form's fields; the store
// is read once at construction and written on every close request.

#include "app/mainwindow.h"
#include "settings/ports.h"
#include "ui_mainwindow.h"

#include <QSettings>

namespace {
const QString MeteringKey = QStringLiteral("udp_metering_port");
const QString ConfigKey = QStringLiteral("udp_config_port");
const QString CustomKey = QStringLiteral("udp_custom_port");
const QString ListenKey = QStringLiteral("udp_listen_port");
const QString DefaultPortsKey = QStringLiteral("udp_default_ports");
const QString AutoConnectKey = QStringLiteral("auto_connect");
} // namespace

void MainWindow::readSettings()
{
    QSettings settings;
    // A value that does not convert reads as 0, like an absent key.
    ui->lineEdit_METERING->setText(QString::number(settings.value(MeteringKey).toInt()));
    ui->lineEdit_CONFIGURATION->setText(QString::number(settings.value(ConfigKey).toInt()));
    ui->lineEdit_CUSTOM->setText(QString::number(settings.value(CustomKey).toInt()));
    ui->lineEdit_LISTEN->setText(QString::number(settings.value(ListenKey).toInt()));
    ui->checkBox_use_defaults->setChecked(settings.value(DefaultPortsKey).toBool());
    ui->checkBox_auto_connect->setChecked(settings.value(AutoConnectKey).toBool());
    on_checkBox_use_defaults_clicked();
}

void MainWindow::writeSettings()
{
    QSettings settings;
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

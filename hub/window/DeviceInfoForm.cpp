/*
 * Keeps a copy of the last model object and fills the labels from it, so a language change can
 * redraw the texts without the caller passing the model again.
 */
#include "DeviceInfoForm.h"
#include "ui_DeviceInfoForm.h"

#include "appglobals.h"

#include <QDebug>
#include <QJsonArray>

DeviceInfoForm::DeviceInfoForm(QWidget *parent)
    : QWidget(parent)
    , ui(new Ui::DeviceInfoForm)
{
    ui->setupUi(this);
    ui->label_model_info->hide();
}

DeviceInfoForm::~DeviceInfoForm()
{
    delete ui;
}

void DeviceInfoForm::showModel(const QJsonObject &object)
{
    model = object;
    refresh();
    show();
}

void DeviceInfoForm::retranslate()
{
    // retranslateUi puts the form's own texts back, so the model's texts have to be written after
    // it.
    ui->retranslateUi(this);
    refresh();
}

void DeviceInfoForm::refresh()
{
    ui->label_model->setText(model.value(QStringLiteral("name")).toString());
    ui->label_model_note->setText(localizedDescription(model, LanguageId));
    ui->QBtn_RetryLink->setText(tr("点击进入"));
}

QString DeviceInfoForm::localizedDescription(const QJsonObject &object, int languageId)
{
    const QString code = languageId == 2 ? QStringLiteral("zh") : languageId == 3 ? QStringLiteral("ja") : QStringLiteral("en");
    // The first entry with a matching mark wins. A missing array or an unmatched mark gives an
    // empty text: no other language steps in, and the note label goes blank.
    const QJsonArray descriptions = object.value(QStringLiteral("description")).toArray();
    for (const QJsonValue &element : descriptions) {
        const QJsonObject entry = element.toObject();
        if (entry.value(QStringLiteral("mark")).toString() == code)
            return entry.value(QStringLiteral("description")).toString();
    }
    return QString();
}

void DeviceInfoForm::on_QBtn_RetryLink_clicked()
{
    qDebug() << "~~~~~~~~~~~~~~~~~~~~~~~~~~~~~";
    emit enterRequested();
}

#pragma once
// The model information panel over the status area: model title, description and the Enter button.

#include <QJsonObject>
#include <QWidget>

namespace Ui {
class DeviceInfoForm;
}

class DeviceInfoForm : public QWidget
{
    Q_OBJECT
public:
    explicit DeviceInfoForm(QWidget *parent = nullptr);
    ~DeviceInfoForm() override;

    void showModel(const QJsonObject &object);
    // Re-applies the form texts and the model texts in the current language.
    void retranslate();
    void refresh();

    // Description of a catalogue object in the UI language ("zh" 2, "ja" 3, "en" otherwise).
    static QString localizedDescription(const QJsonObject &object, int languageId);

signals:
    // The Enter button: the window enters the shown model.
    void enterRequested();

public slots:
    void on_QBtn_RetryLink_clicked();

private:
    Ui::DeviceInfoForm *ui;
    QJsonObject model;
};

#pragma once
// The one update prompt of the hub: firmware, hub software or a model application, with the
// don't-remind choice (stored at once) and, for firmware, the data-loss confirmation.

#include <QDialog>
#include <QPixmap>

class QLabel;
class QPushButton;
class QTextEdit;
class myPushButton;

enum UpdateDialogMode { Firmware = 0, HubSoftware = 1, ModelApplication = 2 };

// The model an update is about (firmware and model application modes); the hub mode needs none.
struct UpdateSubject
{
    QString modelName;        // shown as what is updated
    QString modelKey;         // settings key of the model's declined version
    QString installedVersion; // the device's firmware version, or the cached application's version
    QString offeredVersion;   // the server's version
};

class UpgradeDialog : public QDialog
{
    Q_OBJECT
public:
    explicit UpgradeDialog(QWidget *parent = nullptr);

    void setup(UpdateDialogMode mode, const QString &updateText, bool testMark,
               const UpdateSubject &subject = UpdateSubject());

    // True only after the user chose to update.
    bool upgradeChosen() const { return resultFlag; }
    QString offeredVersion() const { return offered; }

    // Settings application and key of the declined version in a mode (empty key: nothing is stored).
    static QString declinedApplication(UpdateDialogMode mode);
    static QString declinedKey(UpdateDialogMode mode, const QString &modelKey);
    // True while a confirmation box is being shaken (one flag for all dialogs).
    static bool shakeRunning();

public slots:
    void on_QBtn_upgrade_clicked();
    void on_QBtn_Cancel_clicked();
    void on_QBtn_Close_clicked();
    void on_QBtn_upgrade_sure_clicked();
    void on_QBtn_notupgrade_clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void buildForm();
    // Gives the data-loss warning the lines its text needs in the current language and scale.
    void fitRiskWarning();
    void shakeConfirmation();
    void storeDeclined(bool declined);

    bool dragging = false;
    QPoint dragOffset;
    bool resultFlag = false;
    UpdateDialogMode mode = Firmware;
    bool testMark = false;
    QPixmap background;
    QString offered;
    QString modelKey;

    QPushButton *QBtn_upgrade = nullptr;
    QPushButton *QBtn_Cancel = nullptr;
    QLabel *label_upgrademodel = nullptr;
    QLabel *label_tie = nullptr;
    myPushButton *QBtn_Close = nullptr;
    QTextEdit *textEdit = nullptr;
    myPushButton *QBtn_upgrade_sure = nullptr;
    QLabel *label_upgrade_danger = nullptr;
    QLabel *label_old_version = nullptr;
    myPushButton *QBtn_notupgrade = nullptr;
    QLabel *label_donotshow = nullptr;
    QLabel *label_Debug = nullptr;
};

#pragma once
// The About dialog: product, version and rights notice, the update button, and the hidden developer entry.

#include <QDialog>
#include <QPointer>

class DevModelDialog;
class QGridLayout;
class QLabel;
class QPushButton;
class QTimer;

class AboutDlg : public QDialog
{
    Q_OBJECT
public:
    explicit AboutDlg(QWidget *parent = nullptr);

    // Presses on the logo counted so far (reset by a 2 s pause).
    int logoClicks() const { return logoClickCount; }

signals:
    void sig_upgrade();
    void sigDevCheck();

public slots:
    void on_QB_CloseDlg_clicked();
    void on_QBtn_Software_clicked();
    void Slot_DevModelCheck();

protected:
    void mousePressEvent(QMouseEvent *event) override;

private:
    void buildForm();

    int logoClickCount = 0;
    QTimer *logoClickTimer = nullptr;
    QPointer<DevModelDialog> devDialog;

    QLabel *QWidget_Title_Label = nullptr;
    QPushButton *QB_CloseDlg = nullptr;
    QLabel *label_aboutlogo = nullptr;
    QLabel *label_MacModel = nullptr;
    QWidget *layoutWidget = nullptr;
    QGridLayout *gridLayout = nullptr;
    QLabel *label_flag_text = nullptr;
    QLabel *label_flag_value = nullptr;
    QLabel *QLabel_About_softwareTitle = nullptr;
    QLabel *QLabel_About_softwareVersion = nullptr;
    QLabel *QLabel_About_copyright = nullptr;
    QPushButton *QBtn_Software = nullptr;
    QLabel *label_last_version = nullptr;
};

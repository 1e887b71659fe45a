#pragma once
// The developer command dialog: the right command switches developer mode on for the rest of the run.

#include <QDialog>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

class DevModelDialog : public QDialog
{
    Q_OBJECT
public:
    explicit DevModelDialog(QWidget *parent = nullptr);

public slots:
    void on_QB_next_clicked();
    void on_QB_skip_clicked();

private:
    void buildForm();

    QLabel *QWidget_Title_Label = nullptr;
    QPushButton *QB_CloseDlg = nullptr;
    QWidget *layoutWidget = nullptr;
    QHBoxLayout *horizontalLayout = nullptr;
    QLabel *Qlabel_PWD_Text = nullptr;
    QLineEdit *QEdit_Encry = nullptr;
    QPushButton *QB_skip = nullptr;
    QPushButton *QB_next = nullptr;
};

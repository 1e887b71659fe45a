#pragma once
// The hub's own modal message box: a kind (title and icon), a button set, an optional time-out and a centre.

#include <QDialog>

class QHBoxLayout;
class QLabel;
class QPushButton;

class QMsgBox : public QDialog
{
    Q_OBJECT
public:
    // kind: 2 prompt, 3 error, 4 firmware update failed, 5 firmware update done, 6 USB disconnected,
    // 7 connection failure, other: warning. buttonSet: 0 OK, 1 Cancel/OK, 3 Ignore/Cancel/OK, 4 No/Yes,
    // 6 Exit, 7 none. timeoutMs > 0 closes the box by itself after that time.
    QMsgBox(QWidget *parent, const QString &text, int centreX, int centreY, int kind, int buttonSet,
            int timeoutMs);

    // Title text and icon resource name of a kind (the icon name is empty when the hub has no image for it).
    static QString titleForKind(int kind);
    static QString iconForKind(int kind);

public slots:
    void on_QB_next_clicked();
    void on_QB_skip_clicked();
    void on_QB_cancel_clicked();
    void on_QB_CloseDlg_clicked();

private:
    void buildForm();
    void applyKind();
    void applyButtonSet();

    int buttonSet;
    int timeout;
    int kind;
    QString text;
    int centreX;
    int centreY;

    QLabel *QMSG_content = nullptr;
    QLabel *QMsg_ICON = nullptr;
    QLabel *QWidget_Title_Label = nullptr;
    QPushButton *QB_CloseDlg = nullptr;
    QWidget *layoutWidget = nullptr;
    QHBoxLayout *horizontalLayout = nullptr;
    QPushButton *QB_skip = nullptr;
    QPushButton *QB_cancel = nullptr;
    QPushButton *QB_next = nullptr;
};

// Runs a parentless QMsgBox modally; 1 when it was accepted, else 0.
int showMsgBox(const QString &text, int centreX, int centreY, int kind, int buttonSet, int timeoutMs);

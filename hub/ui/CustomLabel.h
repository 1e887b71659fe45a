#pragma once
// A label that paints its own text line by line with a fixed extra spacing between the lines.

#include <QLabel>

class CustomLabel : public QLabel
{
public:
    explicit CustomLabel(QWidget *parent = nullptr);

    // Written directly by the owner.
    int lineSpacing = 20;
    QString linesText;

protected:
    void paintEvent(QPaintEvent *event) override;
};

#pragma once
// The updater's circular progress indicator: a ring that fills clockwise from 12 o'clock, with the
// value and a percent sign in its middle.

#include <QPixmap>
#include <QWidget>

class QCustomProgressbar : public QWidget
{
    Q_OBJECT
public:
    explicit QCustomProgressbar(QWidget *parent = nullptr);

    int value() const { return currentValue; }
    int maximum() const { return maximumValue; }
    void setValue(int value);
    void setMaximum(int maximum);

    // Left edge of the number's and the percent sign's layout for a value.
    static int numberX(int value);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    static QPixmap pngResource(const QString &path);

    int currentValue = 0;
    int maximumValue = 100;
    QPixmap back;
    QPixmap front;
};

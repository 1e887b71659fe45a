/*
 * Paints a progress ring in layers: the back picture, a pie slice filled with the front picture,
 * then the number and percent sign. The setters only store numbers and request a repaint;
 * paintEvent() derives the slice and the text position from them.
 */
#include "QCustomProgressbar.h"

#include <QImageReader>
#include <QPainter>

#include <cstdlib>

QCustomProgressbar::QCustomProgressbar(QWidget *parent)
    : QWidget(parent),
      back(pngResource(QStringLiteral(":/images/progress_back"))),
      front(pngResource(QStringLiteral(":/images/progress_front")))
{
}

QPixmap QCustomProgressbar::pngResource(const QString &path)
{
    // Read as PNG only: finding out a format would load every image plugin of the system first.
    QImageReader reader(path, "png");
    reader.setAutoDetectImageFormat(false);
    return QPixmap::fromImageReader(&reader);
}

void QCustomProgressbar::setValue(int value)
{
    // Progress arrives per network read; only a new value is worth a repaint.
    if (value == currentValue)
        return;
    currentValue = value;
    update();
}

void QCustomProgressbar::setMaximum(int maximum)
{
    maximumValue = maximum;
    update();
}

int QCustomProgressbar::numberX(int value)
{
    // The number is right-aligned in a box 90 pixels wide, so the box shifts with the digit count
    // to look centred: 7 gives 33, 42 gives 51 and 100 gives 65.
    if (value == 100)
        return 65;
    return value <= 9 ? 33 : 51;
}

void QCustomProgressbar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = qMin(width(), height());
    const QRect square(0, 0, side, side);

    painter.setPen(Qt::NoPen);
    painter.drawPixmap(square, back, QRect(0, 0, side, side));

    // A maximum of zero draws no slice, which avoids dividing by zero.
    if (maximumValue != 0) {
        // Qt counts sixteenths of a degree counter-clockwise from three o'clock. For 25 of 100 the
        // angle is 90: the slice starts at 0 and spans 1440, ending at twelve o'clock.
        const int angle = std::abs(currentValue * 360 / maximumValue);
        painter.setBrush(QBrush(front));
        painter.drawPie(square, (90 - angle) * 16, angle * 16);
    }

    const int x = numberX(currentValue);
    QFont font(QStringLiteral("Microsoft YaHei"));
    font.setPointSize(40);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(QStringLiteral("#fff")));
    painter.drawText(QRect(QPoint(x, 79), QPoint(x + 89, 178)), Qt::AlignRight | Qt::AlignVCenter | Qt::TextDontClip,
                     QString::number(currentValue));

    font.setPointSize(14);
    font.setBold(false);
    painter.setFont(font);
    painter.drawText(QRect(QPoint(x + 96, 118), QPoint(x + 115, 147)), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextDontClip,
                     QStringLiteral("%"));
}

/*
 * Draws each line of linesText itself, on top of what QLabel paints.
 */
#include "CustomLabel.h"

#include <QPainter>

CustomLabel::CustomLabel(QWidget *parent) : QLabel(parent) {}

void CustomLabel::paintEvent(QPaintEvent *event)
{
    QLabel::paintEvent(event);
    QPainter painter(this);
    const QFontMetrics metrics(font());
    const QStringList lines = linesText.split(QLatin1Char('\n'));
    // drawText takes a baseline: with ascent 12, height 15 and spacing 20, lines sit at 12, 47 and
    // 82.
    int baseline = metrics.ascent();
    for (const QString &line : lines) {
        painter.drawText(0, baseline, line);
        baseline += metrics.height() + lineSpacing;
    }
}

/*
 * Turns design lengths into screen pixels and applies them to widget trees, or widens single
 * buttons to fit their text.
 */
#include "UiScale.h"

#include "appglobals.h"

#include <QPushButton>
#include <QWidget>

namespace UiScale {

int px(int designPixels)
{
    return int(designPixels * ScaleFactor);
}

void rescaleTree(QWidget *root, SizeRule rule)
{
    // The present geometry is multiplied on each call, so scale a tree once, after its design
    // geometry is set.
    const QList<QWidget *> descendants = root->findChildren<QWidget *>();
    for (QWidget *widget : descendants) {
        const QSize scaled(px(widget->width()), px(widget->height()));
        if (rule == SizeRule::Fixed)
            widget->setFixedSize(scaled);
        else
            widget->resize(scaled);
        widget->move(px(widget->x()), px(widget->y()));
    }
    root->resize(px(root->width()), px(root->height()));
}

void growToText(QPushButton *button, Qt::Alignment anchor)
{
    button->ensurePolished();
    const QRect placed = button->geometry();
    const int room = button->parentWidget() ? button->parentWidget()->width() : placed.width();
    const int width = qMin(room, qMax(placed.width(), button->sizeHint().width()));
    // right() is x + width - 1, hence the + 1. Growing from x 100, width 80 to width 100 gives
    // left 80 right-anchored, 90 centred.
    int left = anchor & Qt::AlignRight ? placed.right() + 1 - width : (2 * placed.x() + placed.width() - width) / 2;
    left = qBound(0, left, room - width);
    // A fixed width would clamp setGeometry below to the old value.
    if (button->minimumWidth() == button->maximumWidth())
        button->setFixedWidth(width);
    button->setGeometry(left, placed.y(), width, placed.height());
}

} // namespace UiScale

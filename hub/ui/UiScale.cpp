#include "UiScale.h"

#include "appglobals.h"

#include <QWidget>

namespace UiScale {

int px(int designPixels)
{
    return int(designPixels * ScaleFactor);
}

void rescaleTree(QWidget *root, SizeRule rule)
{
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

} // namespace UiScale

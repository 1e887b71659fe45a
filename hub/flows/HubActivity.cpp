#include "HubActivity.h"

#include <QDebug>
#include <QMetaEnum>

void HubActivity::set(Activity activity)
{
    if (activity == now)
        return;
    const Activity before = now;
    now = activity;
    qDebug() << "[activity]" << name(before) << "->" << name(activity);
    emit changed(now, before);
}

const char *HubActivity::name(Activity activity)
{
    return QMetaEnum::fromType<Activity>().valueToKey(activity);
}

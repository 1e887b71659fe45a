/*
 * Resolves the current device index or a model name to a pointer into ModelList itself, so callers
 * can change the entry but must look it up again once the list may have changed.
 */
#include "IdentifiedModel.h"

#include "DeviceSysData.h"
#include "modellist.h"

namespace IdentifiedModel {

ModelEntry *entry()
{
    const int index = DeviceSysData::modelIndex();
    return index >= 0 && index < ModelList.size() ? &ModelList[index] : nullptr;
}

QString name()
{
    const ModelEntry *current = entry();
    return current ? current->macName : QString();
}

ModelEntry *named(const QString &macName)
{
    for (ModelEntry &model : ModelList) {
        if (model.macName == macName)
            return &model;
    }
    return nullptr;
}

} // namespace IdentifiedModel

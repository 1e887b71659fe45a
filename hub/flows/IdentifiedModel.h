#pragma once
// The model in focus: the one the device was identified as, or the one chosen on its tile.

#include <QString>

struct ModelEntry;

namespace IdentifiedModel {
// Its catalogue entry; null when the current index is outside the model list.
ModelEntry *entry();
// Its "macName"; empty when there is none.
QString name();
// The catalogue entry of a model by name; null when the list no longer holds it.
ModelEntry *named(const QString &macName);
} // namespace IdentifiedModel

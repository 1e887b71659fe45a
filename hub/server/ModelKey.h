#pragma once
// A model's settings key: its "macName" without the characters \ / : * ? " < > |.

#include <QString>

QString ModelKey(const QString &macName);

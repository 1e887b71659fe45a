#pragma once
// The question asked before the window closes in the middle of a firmware write.

#include <QString>

// In the given language (LanguageId: 1 English, 3 Japanese, otherwise Chinese): literal texts, so that
// the warning reads right whatever catalogue is loaded.
QString firmwareCloseQuestion(int languageId);

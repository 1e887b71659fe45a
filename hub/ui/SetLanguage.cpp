/*
 * Swaps the application's one translator when the language number changes, then signals the change
 * so that connected code can refresh its texts.
 */
#include "SetLanguage.h"

#include <QCoreApplication>

SetLanguage *SetLanguage::instance()
{
    // Created on first use and kept for the whole run.
    static SetLanguage *const theInstance = new SetLanguage;
    return theInstance;
}

void SetLanguage::setLanguage(int type)
{
    if (type == current)
        return;
    QCoreApplication::removeTranslator(&translator);
    const QString catalogue = catalogues.value(type);
    // A number without a catalogue is valid: with the translator removed, the source texts show.
    if (!catalogue.isEmpty()) {
        if (!translator.load(catalogue))
            return;
        QCoreApplication::installTranslator(&translator);
    }
    current = type;
    emit LanguageChaned();
}

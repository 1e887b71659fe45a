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
    if (type == 1 || type == 3) {
        const QString catalogue = type == 1 ? QStringLiteral(":/QT_English.qm") : QStringLiteral(":/QT_Japan.qm");
        if (!translator.load(catalogue))
            return;
        QCoreApplication::installTranslator(&translator);
    }
    current = type;
    emit LanguageChaned();
}

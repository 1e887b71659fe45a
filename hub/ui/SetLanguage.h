#pragma once
// The language switch: holds the one translator and installs the catalogue of the chosen language.

#include <QObject>
#include <QTranslator>

class SetLanguage : public QObject
{
    Q_OBJECT
public:
    static SetLanguage *instance();

    // 1 English, 3 Japanese; any other number removes the catalogue (Chinese source texts).
    void setLanguage(int type);
    int currentLanguage() const { return current; }

signals:
    void LanguageChaned();

private:
    SetLanguage() = default;

    QTranslator translator;
    int current = 0;
};

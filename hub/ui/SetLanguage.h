#pragma once
// The language switch: holds the one translator and installs the catalogue of the chosen language.

#include <QMap>
#include <QObject>
#include <QTranslator>

class SetLanguage : public QObject
{
    Q_OBJECT
public:
    static SetLanguage *instance();

    // 1 English, 3 Japanese; any other number removes the catalogue (Chinese source texts).
    void setLanguage(int type);
    // Replaces the table of language numbers and their catalogues (the updater has its own).
    void setCatalogues(const QMap<int, QString> &table) { catalogues = table; }
    int currentLanguage() const { return current; }

signals:
    void LanguageChaned();

private:
    SetLanguage() = default;

    QTranslator translator;
    int current = 0;
    QMap<int, QString> catalogues{{1, QStringLiteral(":/QT_English.qm")}, {3, QStringLiteral(":/QT_Japan.qm")}};
};

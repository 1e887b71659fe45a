#pragma once
// What a firmware file holds, told before it is written: its sections (as the loader finds them),
// size and SHA-256, and whether its sections are plausible at all.

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

class FirmwareFileSummary
{
public:
    struct Section
    {
        QByteArray tag;
        int offset = 0; // of the tag in the file
        int size = 0;   // of its content, up to the next tag or the end
    };
    enum class Plausibility {
        Plausible,
        DspShorterThanImage, // the DSP section ends before its fixed image does
        ShorterThanHeader,   // a section's content is shorter than its 4-byte header
    };

    static FirmwareFileSummary of(const QByteArray &bytes);

    qint64 size = 0;
    QString sha256; // lowercase hex
    QList<Section> sections; // in file order
    Plausibility plausibility = Plausibility::Plausible;
    QByteArray implausibleTag; // the section that makes the file implausible

    // "WDSP 262139, WMCU 104" for the technician.
    QString sectionText() const;
    // {"size", "sha256", "sections": [{"tag", "offset", "size"}]}
    QJsonObject toJson() const;
};

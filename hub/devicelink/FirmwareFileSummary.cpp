/*
 * Summarises a firmware file without touching the state of FirmwareJob. of() locates the tags,
 * measures each section up to the next tag, sorts the sections by offset and then judges them.
 * sectionText() and toJson() only format that result.
 */
#include "FirmwareFileSummary.h"

#include "FirmwareJob.h"

#include <QCryptographicHash>
#include <QJsonArray>

#include <algorithm>

namespace {

// Also serves as the length of a tag, since every section tag has four characters.
constexpr int SectionHeaderLength = 4;

bool isDspTag(const QByteArray &tag)
{
    return tag.endsWith("DSP");
}

} // namespace

FirmwareFileSummary FirmwareFileSummary::of(const QByteArray &bytes)
{
    FirmwareFileSummary summary;
    summary.size = bytes.size();
    summary.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const QList<QByteArray> &tags = FirmwareJob::sectionTags();
    // Where the loader takes each section from: a DSP tag only at the very start, the others where
    // they first occur.
    for (const QByteArray &tag : tags) {
        const int at = isDspTag(tag) ? (bytes.startsWith(tag) ? 0 : -1) : bytes.indexOf(tag);
        if (at >= 0)
            summary.sections.append(Section{tag, at, 0});
    }
    for (Section &section : summary.sections) {
        const int start = section.offset + SectionHeaderLength;
        int end = int(bytes.size());
        for (const QByteArray &tag : tags) {
            // Any tag ends a section here, even DSP tag bytes in mid-file, which are never listed
            // as a section themselves. With WDSP at 0 and WMCU at 262143, the DSP content runs
            // from 4 to 262143, giving 262139.
            const int next = bytes.indexOf(tag, start);
            if (next >= 0)
                end = std::min(end, next);
        }
        section.size = std::max(0, end - start);
    }
    // Sections were appended in the order of the tag list; sorting first makes the check below
    // name the earliest implausible one in the file.
    std::sort(summary.sections.begin(), summary.sections.end(),
              [](const Section &a, const Section &b) { return a.offset < b.offset; });
    for (const Section &section : qAsConst(summary.sections)) {
        if (isDspTag(section.tag)) {
            if (section.size < FirmwareJob::DspImageEnd - FirmwareJob::DspImageStart) {
                summary.plausibility = Plausibility::DspShorterThanImage;
                summary.implausibleTag = section.tag;
                break;
            }
        } else if (section.size < SectionHeaderLength) {
            summary.plausibility = Plausibility::ShorterThanHeader;
            summary.implausibleTag = section.tag;
            break;
        }
    }
    return summary;
}

QString FirmwareFileSummary::sectionText() const
{
    QStringList parts;
    for (const Section &section : sections)
        parts << QStringLiteral("%1 %2").arg(QString::fromLatin1(section.tag)).arg(section.size);
    return parts.join(QStringLiteral(", "));
}

QJsonObject FirmwareFileSummary::toJson() const
{
    QJsonArray list;
    for (const Section &section : sections)
        list.append(QJsonObject{{QStringLiteral("tag"), QString::fromLatin1(section.tag)},
                                {QStringLiteral("offset"), section.offset},
                                {QStringLiteral("size"), section.size}});
    return QJsonObject{{QStringLiteral("size"), size}, {QStringLiteral("sha256"), sha256}, {QStringLiteral("sections"), list}};
}

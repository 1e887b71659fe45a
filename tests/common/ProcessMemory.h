#pragma once
// Resident and peak memory of the test process, from /proc/self, to show that work stays bounded.

#include <QFile>
#include <QRegularExpression>

namespace ProcessMemory {

// Under AddressSanitizer freed memory is held in quarantine rather than reused, so resident memory
// grows with every allocation however bounded the code is: bounds are only checked without it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool Measurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool Measurable = false;
#else
constexpr bool Measurable = true;
#endif
#else
constexpr bool Measurable = true;
#endif

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QLatin1String(field)),
                                  QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

inline qint64 residentKb() { return statusKb("VmRSS"); }
inline qint64 peakKb() { return statusKb("VmHWM"); }

// Starts a new peak measurement: the peak becomes the current resident size.
inline bool resetPeak()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// True when the peak grew by less than limitKb since `before` (always true when not measurable).
inline bool grewLessThan(qint64 before, qint64 limitKb)
{
    return !Measurable || peakKb() - before < limitKb;
}

} // namespace ProcessMemory

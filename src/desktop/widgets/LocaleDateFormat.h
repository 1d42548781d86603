#pragma once

#include <QDateTime>
#include <QString>

#include <memory>

#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class SimpleDateFormat;
U_NAMESPACE_END

// Renders date-times the way the user's locale writes them, through ICU: from
// a skeleton ("jm" gives "3:45 PM" in U.S. English and "15:45" in German) or
// from a fixed pattern ("h:mm a"). The locale is Qt's default locale
// (QLocale()), the time zone the process's local zone at the formatted moment.
class LocaleDateFormat
{
public:
    static LocaleDateFormat fromSkeleton(const QString &skeleton);
    static LocaleDateFormat fromPattern(const QString &pattern);

    LocaleDateFormat(LocaleDateFormat &&) noexcept;
    LocaleDateFormat &operator=(LocaleDateFormat &&) noexcept;
    ~LocaleDateFormat();

    // The ICU pattern in use; empty when ICU could not make one.
    QString pattern() const { return m_pattern; }

    // The moment in local time; empty when ICU could not make a format.
    QString format(const QDateTime &moment) const;

private:
    explicit LocaleDateFormat(const QString &pattern);
    static LocaleDateFormat generated(const QString &skeleton);

    QString m_pattern;
    std::unique_ptr<icu::SimpleDateFormat> m_format;
};

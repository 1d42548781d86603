/*
 * Wraps ICU's SimpleDateFormat. A skeleton is turned by ICU's pattern generator into the best
 * pattern for the user's locale, and that pattern is cached per locale and skeleton. The pattern
 * is then compiled into a formatter that the object owns. A pattern ICU rejects leaves the object
 * empty, and format() then returns an empty string. Each format() call first sets the formatter's
 * zone to the local offset at that moment.
 */
#include "desktop/widgets/LocaleDateFormat.h"

#include <QHash>
#include <QLocale>

#include <mutex>

#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/simpletz.h>
#include <unicode/smpdtfmt.h>
#include <unicode/unistr.h>

namespace {

icu::UnicodeString toIcu(const QString &text)
{
    // Both sides are UTF-16, so the buffer is read as it is, and the length counts code units.
    return icu::UnicodeString(reinterpret_cast<const char16_t *>(text.utf16()), int32_t(text.size()));
}

QString fromIcu(const icu::UnicodeString &text)
{
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

icu::Locale userLocale()
{
    UErrorCode status = U_ZERO_ERROR;
    // A tag that ICU cannot parse falls back to the root locale.
    icu::Locale locale = icu::Locale::forLanguageTag(QLocale().bcp47Name().toStdString(), status);
    return U_SUCCESS(status) ? locale : icu::Locale::getRoot();
}

} // namespace

LocaleDateFormat LocaleDateFormat::fromSkeleton(const QString &skeleton)
{
    // Making a pattern generator costs about a millisecond; tiles and charts
    // ask for the same few skeletons at every redraw.
    static std::mutex mutex;
    static QHash<QString, QString> patterns; // "locale|skeleton" -> pattern
    // The locale is part of the key, so a change of Qt's default locale misses the cache instead
    // of reusing another locale's pattern.
    const QString key = QLocale().bcp47Name() + QLatin1Char('|') + skeleton;
    {
        std::lock_guard lock(mutex);
        const auto found = patterns.constFind(key);
        if (found != patterns.cend())
            return LocaleDateFormat(*found);
    }
    // The lock is released while ICU works, so two threads may both generate the same key; both
    // store the same pattern.
    const LocaleDateFormat made = generated(skeleton);
    // Failures are not cached, so a later call tries again.
    if (!made.pattern().isEmpty()) {
        std::lock_guard lock(mutex);
        patterns.insert(key, made.pattern());
    }
    return LocaleDateFormat(made.pattern());
}

LocaleDateFormat LocaleDateFormat::generated(const QString &skeleton)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(userLocale(), status));
    if (U_FAILURE(status) || !generator)
        return LocaleDateFormat(QString());
    const icu::UnicodeString pattern = generator->getBestPattern(toIcu(skeleton), status);
    if (U_FAILURE(status))
        return LocaleDateFormat(QString());
    return LocaleDateFormat(fromIcu(pattern));
}

LocaleDateFormat LocaleDateFormat::fromPattern(const QString &pattern)
{
    return LocaleDateFormat(pattern);
}

LocaleDateFormat::LocaleDateFormat(const QString &pattern)
    : m_pattern(pattern)
{
    if (pattern.isEmpty())
        return;
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(toIcu(pattern), userLocale(), status);
    // A rejected pattern clears m_pattern, so pattern() is empty exactly when there is no
    // formatter.
    if (U_SUCCESS(status))
        m_format = std::move(format);
    else
        m_pattern.clear();
}

// Defined here, where icu::SimpleDateFormat is a complete type, because destroying the unique_ptr
// needs it.
LocaleDateFormat::LocaleDateFormat(LocaleDateFormat &&) noexcept = default;
LocaleDateFormat &LocaleDateFormat::operator=(LocaleDateFormat &&) noexcept = default;
LocaleDateFormat::~LocaleDateFormat() = default;

QString LocaleDateFormat::format(const QDateTime &moment) const
{
    if (!m_format || !moment.isValid())
        return {};
    // The offset of the local zone at that moment, so the text follows the
    // process's zone (TZ) exactly, daylight saving included.
    const int offsetMs = moment.toLocalTime().offsetFromUtc() * 1000;
    // adoptTimeZone takes ownership of the new zone. An offset of UTC+2 gives 7,200,000 ms.
    m_format->adoptTimeZone(new icu::SimpleTimeZone(offsetMs, icu::UnicodeString(u"local")));
    icu::UnicodeString text;
    m_format->format(UDate(moment.toMSecsSinceEpoch()), text);
    return fromIcu(text);
}

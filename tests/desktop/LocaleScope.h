#pragma once

#include <QLocale>
#include <QString>

// Sets Qt's default locale (which the date formats follow) while it lives,
// then restores the one before.
class LocaleScope
{
public:
    explicit LocaleScope(const char *name)
        : m_old(QLocale())
    {
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
    }
    ~LocaleScope() { QLocale::setDefault(m_old); }
    LocaleScope(const LocaleScope &) = delete;
    LocaleScope &operator=(const LocaleScope &) = delete;

private:
    QLocale m_old;
};

/*
 * Checks the Uuids helpers. text gives upper-case hex without braces. parse accepts only the
 * 36-character hyphenated form, in either letter case, and returns an empty optional for anything
 * else. nameBased derives the same SHA-1 UUID from the same string and a different one from a
 * different string.
 */
#include "platform/Uuids.h"

#include <gtest/gtest.h>

TEST(Uuids, TextIsUpperCaseWithoutBraces)
{
    const QUuid id(QStringLiteral("{1b4e28ba-2fa1-11d2-883f-0016d3cca427}"));
    EXPECT_EQ(Uuids::text(id), QStringLiteral("1B4E28BA-2FA1-11D2-883F-0016D3CCA427"));
}

TEST(Uuids, ParseAcceptsOnlyTheCanonicalForm)
{
    struct Case
    {
        const char *text;
        bool ok;
    };
    // Each rejected case breaks one rule: surrounding braces, missing hyphens, a non-hex G, an
    // underscore where a hyphen belongs, or empty text.
    const Case cases[] = {
        {"1B4E28BA-2FA1-11D2-883F-0016D3CCA427", true},
        {"1b4e28ba-2fa1-11d2-883f-0016d3cca427", true},
        {"{1B4E28BA-2FA1-11D2-883F-0016D3CCA427}", false},
        {"1B4E28BA2FA111D2883F0016D3CCA427", false},
        {"1B4E28BA-2FA1-11D2-883F-0016D3CCA42G", false},
        {"1B4E28BA-2FA1-11D2-883F_0016D3CCA427", false},
        {"", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Uuids::parse(QString::fromLatin1(c.text)).has_value(), c.ok) << c.text;
}

TEST(Uuids, NameBasedIsStableVersion5AndDistinct)
{
    const QUuid a = Uuids::nameBased(QStringLiteral("GVH5075_1234"));
    EXPECT_EQ(a, Uuids::nameBased(QStringLiteral("GVH5075_1234")));
    EXPECT_NE(a, Uuids::nameBased(QStringLiteral("GVH5075_1235")));
    // QUuid::Sha1 is version 5 and DCE is the standard variant, so the result is a standard
    // name-based UUID.
    EXPECT_EQ(a.version(), QUuid::Sha1);
    EXPECT_EQ(a.variant(), QUuid::DCE);
}

/*
 * Turns a cloud-client error into user-facing text: auth failures show the bare message, other
 * kinds gain a prefix.
 */
#include "integrations/mysa/MysaError.h"

QString MysaError::description() const
{
    switch (m_kind) {
    case Kind::authFailed:
        return m_message;
    case Kind::apiFailed:
        return QStringLiteral("API error: ") + m_message;
    case Kind::parseFailed:
        return QStringLiteral("Parse error: ") + m_message;
    }
    return m_message;
}

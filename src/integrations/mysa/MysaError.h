#pragma once

#include <QString>

// The thermostat cloud client's own failures, each with a message.
class MysaError
{
public:
    enum class Kind {
        authFailed, // description: the message itself
        apiFailed, // description: "API error: " + message
        parseFailed, // description: "Parse error: " + message
    };

    static MysaError authFailed(QString message) { return {Kind::authFailed, std::move(message)}; }
    static MysaError apiFailed(QString message) { return {Kind::apiFailed, std::move(message)}; }
    static MysaError parseFailed(QString message) { return {Kind::parseFailed, std::move(message)}; }

    Kind kind() const { return m_kind; }
    const QString &message() const { return m_message; }
    // What the settings window and the hub's log show.
    QString description() const;

    bool operator==(const MysaError &) const = default;

private:
    MysaError(Kind kind, QString message)
        : m_kind(kind)
        , m_message(std::move(message))
    {
    }

    Kind m_kind;
    QString m_message;
};

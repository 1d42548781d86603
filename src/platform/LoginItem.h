#pragma once

#include <QString>

// Whether the program starts when the user logs in. Main thread only.
class LoginItem
{
public:
    enum class Status {
        enabled, // registered: the program starts at login
        notRegistered, // not registered
        requiresApproval, // registered but waiting for the user's approval
        notFound, // the program cannot be registered (its executable is unknown)
    };

    virtual ~LoginItem() = default;

    virtual Status status() const = 0;
    // False with `error` set (when given) to the reason when the change failed.
    [[nodiscard]] virtual bool registerItem(QString *error) = 0;
    [[nodiscard]] virtual bool unregisterItem(QString *error) = 0;

    // A word for the user about where the entry points, when it may not
    // last (a program run from its build tree); empty otherwise.
    virtual QString caveat() const { return {}; }
};

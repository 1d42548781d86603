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

    // While the item is registered but starts another copy of the program
    // (an older install, a build tree), a lasting install of this program
    // points it at itself; a copy that may not last never takes the item
    // over. `previous` (when given) is set to what the item started when it
    // was changed, and left empty when nothing changed.
    [[nodiscard]] virtual bool followProgram(QString *previous, QString *error)
    {
        (void)previous;
        (void)error;
        return true;
    }
};

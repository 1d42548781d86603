#pragma once

#include "platform/LoginItem.h"

#include <optional>

// A login item whose status the test sets and whose register/unregister
// calls are counted; a set failure makes the next changes fail.
class FakeLoginItem final : public LoginItem
{
public:
    Status status() const override { return m_status; }
    bool registerItem(QString *error) override
    {
        ++registerCalls;
        if (failure)
            return fail(error);
        m_status = Status::enabled;
        return true;
    }
    bool unregisterItem(QString *error) override
    {
        ++unregisterCalls;
        if (failure)
            return fail(error);
        m_status = Status::notRegistered;
        return true;
    }

    void setStatus(Status status) { m_status = status; }

    std::optional<QString> failure;
    int registerCalls = 0;
    int unregisterCalls = 0;

private:
    bool fail(QString *error) const
    {
        if (error)
            *error = *failure;
        return false;
    }

    Status m_status = Status::notRegistered;
};

#pragma once

#include "platform/LoginItem.h"

// A login item whose status the test sets and whose register/unregister
// calls are counted; a set failure makes the next changes fail.
class FakeLoginItem final : public LoginItem
{
public:
    Status status() const override { return m_status; }
    std::optional<QString> registerItem() override
    {
        ++registerCalls;
        if (failure)
            return failure;
        m_status = Status::enabled;
        return std::nullopt;
    }
    std::optional<QString> unregisterItem() override
    {
        ++unregisterCalls;
        if (failure)
            return failure;
        m_status = Status::notRegistered;
        return std::nullopt;
    }

    void setStatus(Status status) { m_status = status; }

    std::optional<QString> failure;
    int registerCalls = 0;
    int unregisterCalls = 0;

private:
    Status m_status = Status::notRegistered;
};

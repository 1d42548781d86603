#pragma once

#include "integrations/homedata/HomeData.h"

namespace HomeData {

// The home data where the platform has no home framework (Linux): there are
// no homes and they are never delivered.
class UnavailableManager final : public Manager
{
public:
    QList<std::shared_ptr<Home>> homes() const override { return {}; }
    void setHomesUpdated(std::function<void()>) override {}
    bool isAvailable() const override { return false; }
};

} // namespace HomeData

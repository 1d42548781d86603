#pragma once

#include "platform/Bonjour.h"

// Bonjour over the Avahi client library. Each publication runs its own Avahi
// poll thread; a missing daemon is waited for, and a name conflict makes the
// service take Avahi's alternative name.
class BonjourAvahi final : public Bonjour
{
public:
    std::unique_ptr<BonjourPublication> publish(const Service &service, RenameHandler onRenamed) override;
};

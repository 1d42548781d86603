/*
 * Supplies, as the platform's home data, a manager that never has homes.
 */
#include "integrations/homedata/HomeDataUnavailable.h"

std::unique_ptr<HomeData::Manager> HomeData::Manager::platform()
{
    return std::make_unique<UnavailableManager>();
}

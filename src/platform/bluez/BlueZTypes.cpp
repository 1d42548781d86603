#include "platform/bluez/BlueZTypes.h"

#include <QDBusMetaType>

#include <mutex>

void registerBlueZTypes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // Qt D-Bus matches a proxy's signal arguments to D-Bus types by the
        // names moc wrote, so the aliases need their names registered too.
        qRegisterMetaType<BlueZInterfaces>("BlueZInterfaces");
        qRegisterMetaType<BlueZManagedObjects>("BlueZManagedObjects");
        qRegisterMetaType<BlueZManufacturerData>("BlueZManufacturerData");
        qDBusRegisterMetaType<BlueZInterfaces>();
        qDBusRegisterMetaType<BlueZManagedObjects>();
        qDBusRegisterMetaType<BlueZManufacturerData>();
    });
}

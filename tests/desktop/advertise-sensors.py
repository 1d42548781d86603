# Stands in for COUNT thermo-hygrometers around python-dbusmock's BlueZ
# (adapter hci0 must exist): each advertises once a second, with a
# temperature that drifts so the panel's warmest-first order keeps changing.
#
#   /usr/bin/python3 advertise-sensors.py COUNT [NAME...]
#
# The sensors are named GVH5075_0001, GVH5075_0002, ... unless NAMEs are given.
import sys
import time

import dbus

count = int(sys.argv[1])
names = sys.argv[2:] + ['GVH5075_%04X' % (i + 1) for i in range(len(sys.argv[2:]), count)]
bus = dbus.SystemBus()
bluez = dbus.Interface(bus.get_object('org.bluez', '/'), 'org.bluez.Mock')
paths = []
for i in range(count):
    address = 'A4:C1:38:00:00:%02X' % (i + 1)
    bluez.AddDevice('hci0', address, names[i])
    paths.append('/org/bluez/hci0/dev_' + address.replace(':', '_'))
tick = 0
start = time.monotonic()
while True:
    for i, path in enumerate(paths):
        celsius = 20.0 + ((i * 7 + tick) % 10) * 0.4
        packed = int(round(celsius * 10)) * 1000 + 450
        data = bytes([0]) + packed.to_bytes(3, 'big') + bytes([90])
        props = dbus.Interface(bus.get_object('org.bluez', path), 'org.freedesktop.DBus.Properties')
        props.Set('org.bluez.Device1', 'ManufacturerData', dbus.Dictionary(
            {dbus.UInt16(0xEC88): dbus.Array([dbus.Byte(b) for b in data], signature='y', variant_level=1)},
            signature='qv'))
        # Paced against the clock, so slow D-Bus calls do not lower the rate.
        due = start + tick + (i + 1) / count
        time.sleep(max(0.0, due - time.monotonic()))
    tick += 1
    # Says when every sensor has been heard once more.
    print('round', tick, flush=True)

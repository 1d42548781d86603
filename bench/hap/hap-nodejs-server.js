'use strict';
// The same accessories as hap_bench_server served by npm hap-nodejs, with the
// same READY/set/SET protocol on standard input and output. It advertises
// over mDNS: run it only inside tests/sandbox/isolated.
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');

const peers = process.env.KESTRUNE_PEERS_DIR || path.join(__dirname, '..', '..', 'tests', 'peers');
const hap = require(path.join(peers, 'node_modules', 'hap-nodejs'));
const { Accessory, Bridge, Service, Characteristic, Categories, HAPStorage, uuid } = hap;

HAPStorage.setCustomStoragePath(fs.mkdtempSync(path.join(os.tmpdir(), 'hap-nodejs-')));

const bridge = new Bridge('Kestrune', uuid.generate('bench:bridge'));
const lamp = new Accessory('LED Strip', uuid.generate('bench:lamp'));
const bulb = lamp.addService(Service.Lightbulb, 'LED Strip');
bulb.getCharacteristic(Characteristic.Brightness);
bulb.getCharacteristic(Characteristic.Hue);
bulb.getCharacteristic(Characteristic.Saturation);
bridge.addBridgedAccessory(lamp);

const sensors = [];
for (let i = 0; i < 50; i++) {
  const a = new Accessory(`Sensor ${i}`, uuid.generate(`bench:sensor:${i}`));
  a.getService(Service.AccessoryInformation).setCharacteristic(Characteristic.SerialNumber, `T${i}`);
  a.addService(Service.TemperatureSensor, `Sensor ${i}`);
  a.addService(Service.HumiditySensor, `Sensor ${i}`);
  const battery = a.addService(Service.Battery, `Sensor ${i}`);
  battery.getCharacteristic(Characteristic.BatteryLevel);
  battery.getCharacteristic(Characteristic.StatusLowBattery);
  bridge.addBridgedAccessory(a);
  sensors.push(a);
}

const tv = new Accessory('TV', uuid.generate('bench:tv'));
const television = tv.addService(Service.Television, 'TV');
television.setCharacteristic(Characteristic.ConfiguredName, 'TV');
television.setCharacteristic(Characteristic.ActiveIdentifier, 0);
const speaker = tv.addService(Service.TelevisionSpeaker, 'TV Speaker');
speaker.getCharacteristic(Characteristic.VolumeSelector);
[['Home Screen', 1], ['HDMI 1', 3], ['HDMI 2', 3]].forEach(([name, type], i) => {
  const input = tv.addService(Service.InputSource, name, `input${i}`);
  input.setCharacteristic(Characteristic.ConfiguredName, name);
  input.setCharacteristic(Characteristic.InputSourceType, type);
  input.setCharacteristic(Characteristic.IsConfigured, 1);
  input.setCharacteristic(Characteristic.Identifier, i);
  television.addLinkedService(input);
});
bridge.addBridgedAccessory(tv);

const pincode = '031-45-154';
const username = 'AA:BB:CC:11:22:33';
const temperature = sensors[0].getService(Service.TemperatureSensor).getCharacteristic(Characteristic.CurrentTemperature);

bridge.on('listening', (port) => {
  process.stdout.write(`READY ${port} ${username} ${pincode} ${sensors[0].aid}.${temperature.iid}\n`);
});
bridge.publish({ username, pincode, port: 0, category: Categories.BRIDGE });

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (line === 'quit') process.exit(0);
  if (line.startsWith('set ')) {
    const now = process.hrtime.bigint();
    temperature.updateValue(Number(line.slice(4)));
    process.stdout.write(`SET ${now}\n`);
  }
});

// An independent SSDP server (npm node-ssdp) that answers searches for
// "roku:ecp" like a television would.
//
//   node roku-responder.js LOCATION [GROUP PORT]
//
// Prints "ready" once it listens. Meant to run inside the isolated network
// namespace, whose only interface is loopback.
'use strict';
const os = require('os');
const path = require('path');

const [location, group = '239.255.255.250', port = '1900'] = process.argv.slice(2);
if (!location) {
  console.error('usage: roku-responder.js LOCATION [GROUP PORT]');
  process.exit(2);
}

// node-ssdp only listens on external interfaces; the namespace has none, so
// it is shown loopback as one.
os.networkInterfaces = () => ({
  lo: [{ address: '127.0.0.1', netmask: '255.0.0.0', family: 'IPv4', mac: '00:00:00:00:00:00',
         internal: false, cidr: '127.0.0.1/8' }],
});

const { Server } = require(path.join(__dirname, '..', 'node_modules', 'node-ssdp'));

const server = new Server({
  location,
  ssdpIp: group,
  ssdpPort: Number(port),
  suppressRootDeviceAdvertisements: true,
  udn: 'uuid:roku:ecp:KESTRUNE-PEER',
});
server.addUSN('roku:ecp');
server.start().then(() => console.log('ready'), (err) => {
  console.error(err);
  process.exit(1);
});
process.on('SIGTERM', () => { server.stop(); process.exit(0); });

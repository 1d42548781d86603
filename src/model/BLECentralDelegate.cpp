/*
 * Drives one Bluetooth LE central through its event callbacks. It scans for peripherals, connects
 * LED strips and one history peripheral, discovers their services and characteristics, and passes
 * results to the hooks. Public calls that touch the history link are posted onto the central's
 * queue. The link's fields are therefore changed only there, in the order of the calls. A
 * generation counter, increased each time a link is opened or closed, lets a delayed handshake
 * tell whether its link is still the current one.
 */
#include "model/BLECentralDelegate.h"

BLECentralDelegate::BLECentralDelegate(std::unique_ptr<BluetoothCentral> central)
    : m_central(std::move(central))
{
}

BLECentralDelegate::~BLECentralDelegate()
{
    // Joins the queue before the fields its callbacks use go away.
    m_central.reset();
}

void BLECentralDelegate::startWithQueue()
{
    m_central->start(this);
}

QByteArray BLECentralDelegate::handshakeFrame()
{
    QByteArray frame(20, '\0');
    frame[0] = char(0xAA);
    frame[1] = char(0x01);
    char checksum = 0;
    // Only bytes 0 to 18 are XORed, so the checksum byte is left out of its own sum: 0xAA ^ 0x01
    // gives 0xAB, as the zero bytes change nothing.
    for (int i = 0; i < 19; ++i)
        checksum ^= frame[i];
    frame[19] = checksum;
    return frame;
}

void BLECentralDelegate::beginConnection(const Peripheral &peripheral)
{
    m_central->connect(peripheral);
}

void BLECentralDelegate::endConnection(const Peripheral &peripheral)
{
    m_central->cancelConnection(peripheral);
}

void BLECentralDelegate::beginGoveeHistory(const Peripheral &peripheral)
{
    m_central->post([this, peripheral] {
        m_goveePeripheral = peripheral;
        m_goveeSubscribedCount = 0;
        m_goveeHandshakeSent = false;
        m_goveeWriteSubscribed = false;
        m_goveeDataSubscribed = false;
        m_goveeWriteChar.reset();
        m_goveeDeviceChar.reset();
        m_goveeDataChar.reset();
        // Increasing the generation makes a handshake still pending from an earlier link return
        // without writing.
        ++m_goveeLinkGeneration;
        // A null peripheral only clears the link state and connects nothing.
        if (peripheral)
            m_central->connect(peripheral);
    });
}

void BLECentralDelegate::sendGoveeCommand(const QByteArray &bytes)
{
    m_central->post([this, bytes] {
        // A command sent before the write characteristic has been found, or after the link ended,
        // is dropped without notice.
        if (m_goveePeripheral && m_goveeWriteChar)
            writeToHistoryLink(bytes);
    });
}

void BLECentralDelegate::endGoveeHistory()
{
    m_central->post([this] {
        if (!m_goveePeripheral)
            return;
        m_central->cancelConnection(m_goveePeripheral);
        m_goveePeripheral.reset();
        m_goveeWriteChar.reset();
        m_goveeDeviceChar.reset();
        m_goveeDataChar.reset();
        m_goveeHandshakeSent = false;
        m_goveeWriteSubscribed = false;
        m_goveeDataSubscribed = false;
        ++m_goveeLinkGeneration;
    });
}

void BLECentralDelegate::writeToHistoryLink(const QByteArray &bytes)
{
    // Requires m_goveeWriteChar to be set; a characteristic that supports Write gets acknowledged
    // writes, and any other gets writes without response.
    const auto type = m_goveeWriteChar->has(BluetoothCharacteristic::Write)
        ? BluetoothCentral::WriteType::withResponse
        : BluetoothCentral::WriteType::withoutResponse;
    m_central->writeValue(m_goveePeripheral, m_goveeWriteChar, bytes, type);
}

void BLECentralDelegate::centralStateChanged(State state)
{
    // Every powered-on report starts the scan again, so switching the radio
    // off and on needs no call from outside.
    if (state == State::poweredOn)
        m_central->scanForPeripherals();
}

void BLECentralDelegate::discovered(const Peripheral &peripheral, const QList<QByteArray> &manufacturerData,
                                    std::optional<int> rssi, const std::optional<QString> &localName)
{
    onDiscover(peripheral, manufacturerData, rssi, localName);
}

void BLECentralDelegate::alreadyConnected(const Peripheral &peripheral)
{
    onAlreadyConnected(peripheral);
}

void BLECentralDelegate::connected(const Peripheral &peripheral)
{
    const bool history = peripheral && peripheral == m_goveePeripheral;
    // The history peripheral is asked only for the history service and any other peripheral only
    // for the LED service, so the two paths never mix.
    m_central->discoverServices(peripheral, {history ? kGoveeServiceUUID : kLEDServiceUUID});
}

void BLECentralDelegate::loseHistoryLink(const Error &error)
{
    // The device and data characteristics and the handshake flag stay until
    // the next beginGoveeHistory; without the write characteristic nothing is sent.
    m_goveePeripheral.reset();
    // Clearing the write characteristic is what stops both sendGoveeCommand and the pending
    // handshake from writing.
    m_goveeWriteChar.reset();
    onGoveeDisconnect(error);
}

void BLECentralDelegate::failedToConnect(const Peripheral &peripheral, const Error &error)
{
    if (peripheral && peripheral == m_goveePeripheral) {
        loseHistoryLink(error);
        return;
    }
    // Reported like a disconnection, so whoever asked for the connection can
    // forget it and try again.
    onDisconnect(peripheral);
}

void BLECentralDelegate::disconnected(const Peripheral &peripheral, const Error &error)
{
    if (peripheral && peripheral == m_goveePeripheral) {
        loseHistoryLink(error);
        return;
    }
    onDisconnect(peripheral);
}

void BLECentralDelegate::servicesDiscovered(const Peripheral &peripheral, const QList<Service> &services,
                                            const Error &)
{
    // Discovery errors are not checked; only services with a known UUID are asked for their
    // characteristics.
    for (const Service &service : services) {
        if (service->uuid == kGoveeServiceUUID)
            m_central->discoverCharacteristics(peripheral, service,
                                               {kGoveeChar2011, kGoveeChar2012, kGoveeChar2013});
        else if (service->uuid == kLEDServiceUUID)
            m_central->discoverCharacteristics(peripheral, service, {kLEDWriteCharUUID});
    }
}

void BLECentralDelegate::characteristicsDiscovered(const Peripheral &peripheral, const Service &service,
                                                   const Error &)
{
    if (service->uuid == kGoveeServiceUUID) {
        for (const Characteristic &characteristic : service->characteristics) {
            if (characteristic->uuid() == kGoveeChar2011)
                m_goveeDeviceChar = characteristic;
            else if (characteristic->uuid() == kGoveeChar2012)
                m_goveeWriteChar = characteristic;
            else if (characteristic->uuid() == kGoveeChar2013)
                m_goveeDataChar = characteristic;
            // Every characteristic of the history service that can notify is subscribed, including
            // the device one, not only 2012 and 2013.
            if (characteristic->has(BluetoothCharacteristic::Notify))
                m_central->setNotifyValue(peripheral, characteristic, true);
        }
    } else if (service->uuid == kLEDServiceUUID) {
        for (const Characteristic &characteristic : service->characteristics) {
            if (characteristic->uuid() == kLEDWriteCharUUID)
                onConnect(peripheral, characteristic);
        }
    }
}

void BLECentralDelegate::notificationStateChanged(const Peripheral &peripheral,
                                                  const Characteristic &characteristic, const Error &error)
{
    // Confirmations for another peripheral, failed ones, and ones that switched notifying off are
    // all ignored.
    if (error || !peripheral || peripheral != m_goveePeripheral || !characteristic->isNotifying())
        return;
    ++m_goveeSubscribedCount;
    if (characteristic == m_goveeWriteChar)
        m_goveeWriteSubscribed = true;
    else if (characteristic == m_goveeDataChar)
        m_goveeDataSubscribed = true;
    // The handshake waits for confirmed subscriptions on both 2012 and 2013, and the sent flag
    // limits it to one per link.
    if (m_goveeWriteChar && m_goveeWriteSubscribed && m_goveeDataChar && m_goveeDataSubscribed
        && !m_goveeHandshakeSent) {
        m_goveeHandshakeSent = true;
        const quint64 link = m_goveeLinkGeneration;
        // The generation captured here is compared when the delay ends, so a link closed or
        // reopened in the meantime gets no handshake.
        m_central->postAfter(kHandshakeDelay, [this, link] {
            if (link != m_goveeLinkGeneration || !m_goveePeripheral || !m_goveeWriteChar)
                return;
            writeToHistoryLink(handshakeFrame());
        });
    }
}

void BLECentralDelegate::valueUpdated(const Peripheral &peripheral, const Characteristic &characteristic,
                                      const std::optional<QByteArray> &value, const Error &error)
{
    if (error || !value || !peripheral || peripheral != m_goveePeripheral)
        return;
    if (characteristic->uuid() == kGoveeChar2013) {
        onGoveeData(*value);
        return;
    }
    // A reply starting AA 01, the handshake's own opening bytes, means the peripheral has answered
    // it; every other non-2013 notification goes to onGoveeControl.
    if (value->size() >= 2 && quint8(value->at(0)) == 0xAA && quint8(value->at(1)) == 0x01) {
        onGoveeReady();
        return;
    }
    onGoveeControl(*value);
}

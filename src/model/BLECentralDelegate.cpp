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
        _goveePeripheral = peripheral;
        _goveeSubscribedCount = 0;
        _goveeHandshakeSent = false;
        _goveeWriteSubscribed = false;
        _goveeDataSubscribed = false;
        _goveeWriteChar.reset();
        _goveeDeviceChar.reset();
        _goveeDataChar.reset();
        ++_goveeLinkGeneration;
        if (peripheral)
            m_central->connect(peripheral);
    });
}

void BLECentralDelegate::sendGoveeCommand(const QByteArray &bytes)
{
    m_central->post([this, bytes] {
        if (_goveePeripheral && _goveeWriteChar)
            writeToHistoryLink(bytes);
    });
}

void BLECentralDelegate::endGoveeHistory()
{
    m_central->post([this] {
        if (!_goveePeripheral)
            return;
        m_central->cancelConnection(_goveePeripheral);
        _goveePeripheral.reset();
        _goveeWriteChar.reset();
        _goveeDeviceChar.reset();
        _goveeDataChar.reset();
        _goveeHandshakeSent = false;
        _goveeWriteSubscribed = false;
        _goveeDataSubscribed = false;
        ++_goveeLinkGeneration;
    });
}

void BLECentralDelegate::writeToHistoryLink(const QByteArray &bytes)
{
    const auto type = _goveeWriteChar->has(BluetoothCharacteristic::Write)
        ? BluetoothCentral::WriteType::withResponse
        : BluetoothCentral::WriteType::withoutResponse;
    m_central->writeValue(_goveePeripheral, _goveeWriteChar, bytes, type);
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
    const bool history = peripheral && peripheral == _goveePeripheral;
    m_central->discoverServices(peripheral, {history ? kGoveeServiceUUID : kLEDServiceUUID});
}

void BLECentralDelegate::loseHistoryLink(const Error &error)
{
    // The device and data characteristics and the handshake flag stay until
    // the next beginGoveeHistory; without the write characteristic nothing is sent.
    _goveePeripheral.reset();
    _goveeWriteChar.reset();
    onGoveeDisconnect(error);
}

void BLECentralDelegate::failedToConnect(const Peripheral &peripheral, const Error &error)
{
    if (peripheral && peripheral == _goveePeripheral) {
        loseHistoryLink(error);
        return;
    }
    // Reported like a disconnection, so whoever asked for the connection can
    // forget it and try again.
    onDisconnect(peripheral);
}

void BLECentralDelegate::disconnected(const Peripheral &peripheral, const Error &error)
{
    if (peripheral && peripheral == _goveePeripheral) {
        loseHistoryLink(error);
        return;
    }
    onDisconnect(peripheral);
}

void BLECentralDelegate::servicesDiscovered(const Peripheral &peripheral, const QList<Service> &services,
                                            const Error &)
{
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
                _goveeDeviceChar = characteristic;
            else if (characteristic->uuid() == kGoveeChar2012)
                _goveeWriteChar = characteristic;
            else if (characteristic->uuid() == kGoveeChar2013)
                _goveeDataChar = characteristic;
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
    if (error || !peripheral || peripheral != _goveePeripheral || !characteristic->isNotifying())
        return;
    ++_goveeSubscribedCount;
    if (characteristic == _goveeWriteChar)
        _goveeWriteSubscribed = true;
    else if (characteristic == _goveeDataChar)
        _goveeDataSubscribed = true;
    if (_goveeWriteChar && _goveeWriteSubscribed && _goveeDataChar && _goveeDataSubscribed
        && !_goveeHandshakeSent) {
        _goveeHandshakeSent = true;
        const quint64 link = _goveeLinkGeneration;
        m_central->postAfter(kHandshakeDelay, [this, link] {
            if (link != _goveeLinkGeneration || !_goveePeripheral || !_goveeWriteChar)
                return;
            writeToHistoryLink(handshakeFrame());
        });
    }
}

void BLECentralDelegate::valueUpdated(const Peripheral &peripheral, const Characteristic &characteristic,
                                      const std::optional<QByteArray> &value, const Error &error)
{
    if (error || !value || !peripheral || peripheral != _goveePeripheral)
        return;
    if (characteristic->uuid() == kGoveeChar2013) {
        onGoveeData(*value);
        return;
    }
    if (value->size() >= 2 && quint8(value->at(0)) == 0xAA && quint8(value->at(1)) == 0x01) {
        onGoveeReady();
        return;
    }
    onGoveeControl(*value);
}

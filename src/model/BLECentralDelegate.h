#pragma once

#include "model/BLECentralDelegateHook.h"
#include "platform/BluetoothCentral.h"

#include <QByteArray>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

// The program's one Bluetooth LE central: it scans for every advertising
// peripheral, connects the LED strip and the thermo-hygrometer whose on-board
// history is being read, finds their services and characteristics, switches
// the history notifications on, sends the history link's opening handshake
// and hands everything else on through eight hooks.
//
// Every callback and every hook runs on the central's queue. The history
// link's state belongs to that queue; beginGoveeHistory, sendGoveeCommand and
// endGoveeHistory may be called from any thread and are carried out there in
// the order of the calls.
class BLECentralDelegate final : private BluetoothCentralEvents
{
public:
    using Peripheral = BluetoothCentral::Peripheral;
    using Characteristic = BluetoothCentral::Characteristic;

    static constexpr QUuid kLEDServiceUUID{0x0000fff0, 0x0000, 0x1000, 0x80, 0x00, 0x00,
                                           0x80,       0x5f,   0x9b,   0x34, 0xfb};
    static constexpr QUuid kLEDWriteCharUUID{0x0000fff3, 0x0000, 0x1000, 0x80, 0x00, 0x00,
                                             0x80,       0x5f,   0x9b,   0x34, 0xfb};
    static constexpr QUuid kGoveeServiceUUID{0x494e5445, 0x4c4c, 0x495f, 0x52, 0x4f, 0x43,
                                             0x4b,       0x53,   0x5f,   0x48, 0x57};
    static constexpr QUuid kGoveeChar2011{0x494e5445, 0x4c4c, 0x495f, 0x52, 0x4f, 0x43,
                                          0x4b,       0x53,   0x5f,   0x20, 0x11};
    static constexpr QUuid kGoveeChar2012{0x494e5445, 0x4c4c, 0x495f, 0x52, 0x4f, 0x43,
                                          0x4b,       0x53,   0x5f,   0x20, 0x12};
    static constexpr QUuid kGoveeChar2013{0x494e5445, 0x4c4c, 0x495f, 0x52, 0x4f, 0x43,
                                          0x4b,       0x53,   0x5f,   0x20, 0x13};

    // How long after both history subscriptions the handshake is sent.
    static constexpr std::chrono::milliseconds kHandshakeDelay{500};

    explicit BLECentralDelegate(std::unique_ptr<BluetoothCentral> central);
    // Stops the central's queue and waits for it: no hook runs afterwards.
    ~BLECentralDelegate() override;
    BLECentralDelegate(const BLECentralDelegate &) = delete;
    BLECentralDelegate &operator=(const BLECentralDelegate &) = delete;

    // Hooks, all invoked on the central's queue.
    BLECentralDelegateHook<Peripheral, QList<QByteArray>, std::optional<int>, std::optional<QString>>
        onDiscover; // every advertisement: manufacturer entries, signal strength, local name
    // A peripheral found linked that this program did not connect (a link
    // left from an earlier run): it does not advertise while linked.
    BLECentralDelegateHook<Peripheral> onAlreadyConnected;
    BLECentralDelegateHook<Peripheral, Characteristic> onConnect; // an LED strip's write characteristic
    BLECentralDelegateHook<Peripheral> onDisconnect; // a peripheral other than the history one
    BLECentralDelegateHook<> onGoveeReady; // the history peripheral answered the handshake
    BLECentralDelegateHook<QByteArray> onGoveeData; // a notification of characteristic 2013
    BLECentralDelegateHook<QByteArray> onGoveeControl; // any other history notification
    BLECentralDelegateHook<std::optional<QString>> onGoveeDisconnect; // link failed or lost

    // Starts the central; scanning begins once the radio reports powered on.
    void startWithQueue();

    // Connects a peripheral for its LED service (the scanner's strip).
    void beginConnection(const Peripheral &peripheral);
    void endConnection(const Peripheral &peripheral);

    void beginGoveeHistory(const Peripheral &peripheral);
    void sendGoveeCommand(const QByteArray &bytes);
    void endGoveeHistory();

    // The central, for writers that hold a characteristic of their own (the LED strip).
    BluetoothCentral &central() const { return *m_central; }

    // AA 01, seventeen 00, then the XOR of the first 19 bytes (AB).
    static QByteArray handshakeFrame();

private:
    void centralStateChanged(State state) override;
    void discovered(const Peripheral &peripheral, const QList<QByteArray> &manufacturerData,
                    std::optional<int> rssi, const std::optional<QString> &localName) override;
    void alreadyConnected(const Peripheral &peripheral) override;
    void connected(const Peripheral &peripheral) override;
    void failedToConnect(const Peripheral &peripheral, const Error &error) override;
    void disconnected(const Peripheral &peripheral, const Error &error) override;
    void servicesDiscovered(const Peripheral &peripheral, const QList<Service> &services,
                            const Error &error) override;
    void characteristicsDiscovered(const Peripheral &peripheral, const Service &service,
                                   const Error &error) override;
    void notificationStateChanged(const Peripheral &peripheral, const Characteristic &characteristic,
                                  const Error &error) override;
    void valueUpdated(const Peripheral &peripheral, const Characteristic &characteristic,
                      const std::optional<QByteArray> &value, const Error &error) override;

    void writeToHistoryLink(const QByteArray &bytes);
    void loseHistoryLink(const Error &error);

    std::unique_ptr<BluetoothCentral> m_central;

    // The history link; the central's queue only.
    Peripheral m_goveePeripheral;
    Characteristic m_goveeWriteChar;
    Characteristic m_goveeDeviceChar;
    Characteristic m_goveeDataChar;
    qint64 m_goveeSubscribedCount = 0;
    bool m_goveeHandshakeSent = false;
    // Subscriptions confirmed on this link for 2012 and 2013; a handle's own
    // notifying state may be left from an earlier link.
    bool m_goveeWriteSubscribed = false;
    bool m_goveeDataSubscribed = false;
    // Counts the links opened, so a handshake scheduled for one link never reaches a later one.
    quint64 m_goveeLinkGeneration = 0;
};

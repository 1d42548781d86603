#pragma once

#include "integrations/roku/RokuDeviceInfo.h"
#include "integrations/roku/RokuNetworkConfig.h"
#include "integrations/roku/RokuRemoteKey.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class QNetworkAccessManager;

// The command sender of one television over its External Control Protocol.
// Main thread only. Requests are asynchronous: the commands start a keypress
// and return; a controller destroyed while a request is under way drops it.
class RokuController : public QObject
{
    Q_OBJECT
public:
    // `network` is shared when given (it must outlive the controller);
    // otherwise the controller makes its own.
    RokuController(const QString &ip, const QString &serial, const QString &name,
                   RokuNetworkConfig config = {}, QNetworkAccessManager *network = nullptr,
                   QObject *parent = nullptr);
    ~RokuController() override;

    QString ip() const { return m_ip; }
    // The television answered from a new address: later commands go there.
    void setIp(const QString &ip) { m_ip = ip; }
    QString serial() const { return m_serial; }
    QString name() const { return m_name; }

    // Calls `done` with true when the television reports itself on; false when
    // it reports anything else or cannot be asked.
    void fetchPowerState(std::function<void(bool on)> done);

    void sendKey(const QString &key);
    void setPower(bool on);
    void volumeUp();
    void volumeDown();
    void mute();
    void sendRemoteKey(RokuRemoteKey key);

    // The text between the first "<tag>" and the next "</tag>" after it.
    static std::optional<QString> parseXMLField(const QString &xml, const QString &tag);
    // Whether a "power-mode" value (absent: none) means the set is on.
    static bool isPowerOn(const std::optional<QString> &powerMode);
    // The device information in a device-info answer reached at `address`.
    static RokuDeviceInfo parseDeviceInfo(const QString &xml, const QString &address);

    // Asks `address` for its device information. `done` gets the information,
    // or none and the failure's description; it is not called once `context`
    // is gone.
    using InfoCallback = std::function<void(const std::optional<RokuDeviceInfo> &info, const QString &error)>;
    static void fetchInfo(QNetworkAccessManager &network, const QString &address,
                          const RokuNetworkConfig &config, QObject *context, InfoCallback done);

private:
    QString m_ip;
    QString m_serial;
    QString m_name;
    RokuNetworkConfig m_config;
    QPointer<QNetworkAccessManager> m_network;
};

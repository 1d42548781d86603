/*
 * Talks to one television over HTTP: it reads the device information to learn identity and power
 * state, and posts keypresses for the remote-control commands. Every request goes through
 * RokuHttp::send with the configured timeout and a context object, so its callback is dropped once
 * that object is gone. The static parsers work on the raw XML text by substring search. All
 * commands funnel into sendKey, which only logs failures and reports nothing back.
 */
#include "integrations/roku/RokuController.h"

#include "integrations/roku/RokuHttp.h"
#include "platform/Diagnostics.h"

#include <QNetworkAccessManager>

namespace {

// Discovery and the power poll both read this one endpoint; the poll looks only at power-mode.
const QString deviceInfoPath = QStringLiteral("/query/device-info");

} // namespace

RokuController::RokuController(const QString &ip, const QString &serial, const QString &name,
                               RokuNetworkConfig config, QNetworkAccessManager *network, QObject *parent)
    : QObject(parent)
    , m_ip(ip)
    , m_serial(serial)
    , m_name(name)
    , m_config(std::move(config))
    , m_network(network ? network : RokuHttp::makeNetwork(this))
{
}

RokuController::~RokuController() = default;

// Plain text search, not XML parsing: attributes on the tag, nesting and entities are not handled,
// and the value comes back raw. Example: tag "name" in "<name>Den</name>" gives start 0,
// valueStart 6, end 9, so mid(6, 3) is "Den".
std::optional<QString> RokuController::parseXMLField(const QString &xml, const QString &tag)
{
    const QString open = QLatin1Char('<') + tag + QLatin1Char('>');
    const QString close = QLatin1String("</") + tag + QLatin1Char('>');
    const qsizetype start = xml.indexOf(open);
    if (start < 0)
        return std::nullopt;
    const qsizetype valueStart = start + open.size();
    // Searching for the close tag only from valueStart skips any close tag that comes before the
    // value; an empty element yields an empty string, not none.
    const qsizetype end = xml.indexOf(close, valueStart);
    if (end < 0)
        return std::nullopt;
    return xml.mid(valueStart, end - valueStart);
}

bool RokuController::isPowerOn(const std::optional<QString> &powerMode)
{
    // An empty optional never equals a string, so a missing power-mode means off, as does any mode
    // other than these two.
    return powerMode == QLatin1String("PowerOn") || powerMode == QLatin1String("DisplayOn");
}

RokuDeviceInfo RokuController::parseDeviceInfo(const QString &xml, const QString &address)
{
    RokuDeviceInfo info;
    // Missing fields fall back: the name to "Roku TV" and the serial to the address, so a set
    // without a serial is known by where it was reached.
    info.name =
        parseXMLField(xml, QStringLiteral("friendly-device-name")).value_or(QStringLiteral("Roku TV"));
    info.serial = parseXMLField(xml, QStringLiteral("serial-number")).value_or(address);
    info.ip = address;
    info.powerOn = isPowerOn(parseXMLField(xml, QStringLiteral("power-mode")));
    return info;
}

void RokuController::fetchInfo(QNetworkAccessManager &network, const QString &address,
                               const RokuNetworkConfig &config, QObject *context, InfoCallback done)
{
    const QUrl url = RokuHttp::ecpUrl(address, config.ecpPort, deviceInfoPath);
    // An address that gives no valid URL fails synchronously, inside this call.
    if (!url.isValid()) {
        done(std::nullopt, QStringLiteral("not a valid address"));
        return;
    }
    RokuHttp::send(network, "GET", url, config.requestTimeout, context,
                   [address, done = std::move(done)](const RokuHttp::Answer &answer) {
                       if (!answer.answered) {
                           done(std::nullopt, answer.error);
                           return;
                       }
                       // Only a successful answer describes a television.
                       if (answer.status < 200 || answer.status > 299) {
                           done(std::nullopt, QStringLiteral("HTTP status %1").arg(answer.status));
                           return;
                       }
                       // An empty error string marks success alongside the information.
                       done(parseDeviceInfo(RokuHttp::decodeUtf8(answer.body), address), {});
                   });
}

void RokuController::fetchPowerState(std::function<void(bool on)> done)
{
    const QUrl url = RokuHttp::ecpUrl(m_ip, m_config.ecpPort, deviceInfoPath);
    // An invalid URL or a vanished manager reports off synchronously, before this returns.
    if (!url.isValid() || !m_network) {
        done(false);
        return;
    }
    // Passing `this` as the context keeps the lambda, which captures this, from running after the
    // controller is destroyed.
    RokuHttp::send(*m_network, "GET", url, m_config.requestTimeout, this,
                   [this, done = std::move(done)](const RokuHttp::Answer &answer) {
                       if (!answer.answered) {
                           Diagnostics::log(LogArea::Roku,
                                            QStringLiteral("Poll failed for ") + m_name + QStringLiteral(": ")
                                                + answer.error);
                           done(false);
                           return;
                       }
                       // Unlike fetchInfo, the HTTP status is ignored here: any answered request
                       // is parsed, and a body without power-mode reads as off.
                       const QString xml = RokuHttp::decodeUtf8(answer.body);
                       done(isPowerOn(parseXMLField(xml, QStringLiteral("power-mode"))));
                   });
}

void RokuController::sendKey(const QString &key)
{
    // The key becomes the last path segment, e.g. "VolumeUp" gives /keypress/VolumeUp; an invalid
    // URL or a missing manager drops the key without a log entry.
    const QUrl url = RokuHttp::ecpUrl(m_ip, m_config.ecpPort, QStringLiteral("/keypress/") + key);
    if (!url.isValid() || !m_network)
        return;
    RokuHttp::send(*m_network, "POST", url, m_config.requestTimeout, this,
                   [this, key](const RokuHttp::Answer &answer) {
                       // Any answer, whatever its status, counts as delivered.
                       if (!answer.answered)
                           Diagnostics::log(LogArea::Roku,
                                            QStringLiteral("Keypress ") + key + QStringLiteral(" failed for ")
                                                + m_name + QStringLiteral(": ") + answer.error);
                   });
}

void RokuController::setPower(bool on)
{
    sendKey(on ? QStringLiteral("PowerOn") : QStringLiteral("PowerOff"));
}

void RokuController::volumeUp()
{
    sendKey(QStringLiteral("VolumeUp"));
}

void RokuController::volumeDown()
{
    sendKey(QStringLiteral("VolumeDown"));
}

void RokuController::mute()
{
    sendKey(QStringLiteral("VolumeMute"));
}

void RokuController::sendRemoteKey(RokuRemoteKey key)
{
    // Goes the same way as the named commands, taking the key's name from ecpName.
    sendKey(ecpName(key));
}

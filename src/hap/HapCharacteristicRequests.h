#pragma once

#include <QByteArray>
#include <QList>
#include <QVariant>

#include <functional>
#include <memory>

class HapAccessory;
class HapCharacteristic;
class HapDevice;
class HapService;

// GET and PUT /characteristics over a device, apart from the connection
// that carries them.
namespace HapCharacteristicRequests {

struct Response
{
    int status = 200; // 200, 204, 207 or 400
    QByteArray body; // application/hap+json; empty for 204
};

// `query` as in "id=1.10,2.11&meta=1&perms=1&type=1&ev=1".
Response read(const HapDevice &device, const QByteArray &query,
              const std::function<bool(int aid, int iid)> &isSubscribed);

struct Written
{
    std::shared_ptr<HapAccessory> accessory;
    std::shared_ptr<HapService> service;
    std::shared_ptr<HapCharacteristic> characteristic;
    QVariant value;
    bool changed = false;
};
struct Subscription
{
    int aid = 0;
    int iid = 0;
    bool on = false;
};
struct WriteOutcome
{
    Response response;
    QList<Written> written; // values already stored, in request order
    QList<Subscription> subscriptions; // for the connection to apply
};

// Converts, clips and stores every written value; calls no handler.
WriteOutcome write(const HapDevice &device, const QByteArray &body);

} // namespace HapCharacteristicRequests

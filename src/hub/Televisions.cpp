/*
 * Keeps the list of televisions the scanner finds and keeps each one's power and address current.
 * start() wires the scanner's three hooks to discovered(), powerPolled() and addressChanged().
 * discovered() lists a serial once and hands the same command sender to the list and, when it
 * exists, the bridge. togglePower() changes the list first and sends the key later through the
 * scheduler.
 */
#include "hub/Televisions.h"

#include "hub/SensorBridge.h"
#include "hub/SensorStore.h"
#include "integrations/roku/RokuController.h"
#include "integrations/roku/RokuDeviceInfo.h"
#include "integrations/roku/RokuScanner.h"
#include "platform/Scheduler.h"

#include <QPointer>

Televisions::Televisions(SensorStore &store, Scheduler &scheduler, RokuNetworkConfig config, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_scheduler(scheduler)
    , m_config(std::move(config))
{
}

Televisions::~Televisions()
{
    // The scanner is shared and can outlive this object, so its hooks are emptied here and the
    // lambdas they hold are dropped.
    if (m_scanner) {
        m_scanner->onDiscovered = nullptr;
        m_scanner->onStateChanged = nullptr;
        m_scanner->onAddressChanged = nullptr;
    }
}

void Televisions::setList(const QList<RokuTV> &tvs)
{
    m_list = tvs;
    emit changed();
}

void Televisions::start()
{
    if (m_scanner)
        return;
    auto scanner = std::make_shared<RokuScanner>(m_scheduler, m_config);
    // Each hook checks this weak pointer, so a call that arrives after destruction does nothing.
    QPointer<Televisions> self(this);
    scanner->onDiscovered = [self](const RokuDeviceInfo &info) {
        if (self)
            self->discovered(info);
    };
    scanner->onStateChanged = [self](const QString &serial, bool powerOn) {
        if (self)
            self->powerPolled(serial, powerOn);
    };
    scanner->onAddressChanged = [self](const QString &serial, const QString &ip) {
        if (self)
            self->addressChanged(serial, ip);
    };
    scanner->start();
    m_scanner = std::move(scanner);
}

void Televisions::togglePower(const QString &serial)
{
    for (RokuTV &tv : m_list) {
        if (tv.id != serial)
            continue;
        tv.powerOn = !tv.powerOn;
        emit changed();
        // The copied controller keeps the sender alive until the posted work runs; the state sent
        // is the one just shown. An unknown serial changes nothing.
        if (std::shared_ptr<RokuController> controller = tv.controller)
            m_scheduler.post([controller, on = tv.powerOn] { controller->setPower(on); });
        return;
    }
}

void Televisions::discovered(const RokuDeviceInfo &info)
{
    // A serial heard again is ignored, so the list keeps its first entry and its place.
    for (const RokuTV &tv : std::as_const(m_list)) {
        if (tv.id == info.serial)
            return;
    }
    auto controller = std::make_shared<RokuController>(info.ip, info.serial, info.name, m_config);
    m_list.append(RokuTV{info.serial, info.name, info.ip, info.powerOn, controller});
    emit changed();
    // With no bridge yet, this television is not published to HomeKit by this call.
    if (const auto &bridge = m_store.bridge())
        bridge->addTV(info, controller);
}

void Televisions::powerPolled(const QString &serial, bool powerOn)
{
    for (RokuTV &tv : m_list) {
        if (tv.id != serial)
            continue;
        tv.powerOn = powerOn;
        emit changed();
        if (const auto &bridge = m_store.bridge())
            bridge->updateTV(serial, powerOn);
        return;
    }
}

void Televisions::addressChanged(const QString &serial, const QString &ip)
{
    for (RokuTV &tv : m_list) {
        if (tv.id != serial)
            continue;
        tv.ip = ip;
        // The sender's address follows too, so later keys go to the new address.
        if (tv.controller)
            tv.controller->setIp(ip);
        emit changed();
        return;
    }
}

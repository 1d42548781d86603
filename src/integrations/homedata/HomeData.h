#pragma once

#include <QList>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>

// The home data of the platform's home framework: homes, their accessories,
// services and characteristics. The objects belong to the framework; readers
// hold them through shared pointers and keep only weak ones where an object
// may disappear while a read is under way.
namespace HomeData {

// Characteristic types, as the framework names them.
inline const QString currentTemperatureType = QStringLiteral("00000011-0000-1000-8000-0026BB765291");
inline const QString currentRelativeHumidityType = QStringLiteral("00000010-0000-1000-8000-0026BB765291");

class Characteristic
{
public:
    virtual ~Characteristic() = default;
    virtual QString characteristicType() const = 0;
    // The last value read (a number for temperature and humidity), or none.
    // May be called on any thread.
    virtual QVariant value() const = 0;
    // Asks the accessory for a fresh value. `completion` runs once, on a
    // thread of the framework's choice, with the error's description or none.
    virtual void readValue(std::function<void(const std::optional<QString> &error)> completion) = 0;
};

class Service
{
public:
    virtual ~Service() = default;
    virtual QList<std::shared_ptr<Characteristic>> characteristics() const = 0;
};

class Accessory
{
public:
    virtual ~Accessory() = default;
    virtual QUuid uniqueIdentifier() const = 0;
    virtual QString name() const = 0;
    // The name of the accessory's room, when it has one.
    virtual std::optional<QString> roomName() const = 0;
    virtual QList<std::shared_ptr<Service>> services() const = 0;
};

class Home
{
public:
    virtual ~Home() = default;
    virtual QString name() const = 0;
    virtual QList<std::shared_ptr<Accessory>> accessories() const = 0;
};

class Manager
{
public:
    virtual ~Manager() = default;
    virtual QList<std::shared_ptr<Home>> homes() const = 0;
    // Called on the main thread whenever the manager has loaded or changed
    // its homes; only after the user allowed the program to use them.
    virtual void setHomesUpdated(std::function<void()> homesUpdated) = 0;
    // False where the platform has no home framework: no homes ever arrive.
    virtual bool isAvailable() const { return true; }
};

} // namespace HomeData

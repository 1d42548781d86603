// Serves 50 thermometers with humidity and battery, a lamp and a television
// for driver.js. Prints "READY <port> <device id> <setup code> <aid.iid of a
// temperature>"; on each "set <value>" line from standard input sets that
// temperature from the main thread and prints "SET <monotonic ns>".
#include "hap/HapDevice.h"
#include "hap/HapServer.h"
#include "platform/Bonjour.h"
#include "platform/CredentialStore.h"

#include <QCoreApplication>
#include <QHash>
#include <QSocketNotifier>
#include <QTemporaryDir>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

// Keeps credentials in memory, keyed by service and account joined with a newline so that they
// cannot merge. write() replaces any earlier secret, remove() succeeds even for a missing key, and
// neither sets the error argument.
class MemoryStore final : public CredentialStore
{
public:
    ReadResult read(const QString &service, const QString &account) override
    {
        const auto it = m_entries.constFind(service + '\n' + account);
        if (it == m_entries.cend())
            return {Status::NotFound, {}, {}};
        return {Status::Ok, *it, {}};
    }
    Status write(const QString &service, const QString &account, const QString &secret, QString *) override
    {
        m_entries.insert(service + '\n' + account, secret);
        return Status::Ok;
    }
    Status remove(const QString &service, const QString &account, QString *) override
    {
        m_entries.remove(service + '\n' + account);
        return Status::Ok;
    }

private:
    QHash<QString, QString> m_entries;
};

// The benchmark runs on loopback and advertises nothing.
class NoBonjour final : public Bonjour
{
    // A publication whose TXT updates do nothing.
    class Nothing final : public BonjourPublication
    {
        void updateTxt(const TxtRecord &) override {}
    };

public:
    // The rename handler is never stored, so it is never called.
    std::unique_ptr<BonjourPublication> publish(const Service &, RenameHandler) override
    {
        return std::make_unique<Nothing>();
    }
};

// Only the name and serial vary; the remaining three fields are the same for every accessory.
HapInformation info(const QString &name, const QString &serial)
{
    return {name, serial, "unknown", "unknown", "1"};
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The device's hap.json lives in this directory, which is deleted with it when main returns,
    // so each run starts without stored pairing state.
    QTemporaryDir dir;
    MemoryStore credentials;
    NoBonjour bonjour;

    // The lightbulb comes first, so accessories[1] is the first thermometer, "Sensor 0", and the
    // television is last.
    QList<std::shared_ptr<HapAccessory>> accessories{
        HapAccessory::lightbulb(info("LED Strip", "LED-001"), {}, HapLightbulbColour::HueSaturation, true)};
    for (int i = 0; i < 50; ++i)
        accessories << HapAccessory::thermometer(
            info(QStringLiteral("Sensor %1").arg(i), QStringLiteral("T%1").arg(i, 7, 10, QChar(u'0'))),
            {HapService::humiditySensor(), HapService::battery()});
    accessories << HapAccessory::television(info("TV", "TV-001"),
                                            {{"Home Screen", 1}, {"HDMI 1", 3}, {"HDMI 2", 3}}, {});
    QString error;
    auto device =
        HapDevice::create(info("Kestrune", "BT-001"), HapSetupCode::generateCode(),
                          HapFileStorage(dir.filePath("hap.json")), accessories, &error, {&credentials, {}});
    if (!device) {
        std::cerr << error.toStdString() << std::endl;
        return 1;
    }
    auto server = HapServer::start(*device, bonjour, {}, &error);
    if (!server) {
        std::cerr << error.toStdString() << std::endl;
        return 1;
    }
    // The first thermometer's temperature is both the one announced in READY and the one each
    // "set" command changes.
    auto temperature = accessories[1]
                           ->service(HapServiceKind::TemperatureSensor)
                           ->characteristic(HapCharacteristicKind::CurrentTemperature);
    std::cout << "READY " << server->port() << ' ' << device->deviceId().toStdString() << ' '
              << device->setupCode().toStdString() << ' ' << accessories[1]->aid() << '.'
              << temperature->iid() << std::endl;

    // Watches descriptor 0 from the main event loop; each activation reads exactly one line.
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string line;
        // End of input or a "quit" line stops the event loop, so exec() returns and the server
        // shuts down.
        if (!std::getline(std::cin, line) || line == "quit") {
            app.quit();
            return;
        }
        if (line.rfind("set ", 0) == 0) {
            // The timestamp is taken before setValue, so SET reports when the change began rather
            // than when it finished.
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            temperature->setValue(std::stod(line.substr(4)));
            std::cout << "SET " << std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()
                      << std::endl;
        }
    });
    return app.exec();
}

// devices.json as a user may have edited it, read through the real loader.

#include "FuzzSupport.h"

#include "model/JsonSensorSettingsFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

KESTRUNE_FUZZ_QT_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("devices.json"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            || file.write(reinterpret_cast<const char *>(data), qint64(size)) != qint64(size))
            qFatal("cannot write %s", qPrintable(path));
    }
    const JsonSensorSettingsFile sensorSettingsFile(path, QString());
    const DeviceConfigMap map = sensorSettingsFile.load();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (it.value().uuid.isNull())
            __builtin_trap();
    }
    // An unreadable file is kept beside it under the next free number; left
    // to pile up, every later run would search a longer row of kept copies.
    for (const QString &name : QDir(dir.path()).entryList(QDir::Files))
        QFile::remove(dir.filePath(name));
    return 0;
}

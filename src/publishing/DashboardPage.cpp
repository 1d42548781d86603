/*
 * Serves the page and its vendor scripts from byte arrays built into the program; fromRawData
 * wraps them without copying.
 */
#include "publishing/DashboardPage.h"

#include "DashboardPageData.h"
#include "DashboardVendorData.h"

#include <QLatin1StringView>

QByteArray dashboardPage()
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(kDashboardPageBytes),
                                   sizeof kDashboardPageBytes);
}

std::optional<QByteArray> dashboardScript(QStringView path)
{
    for (const DashboardVendorFile &file : kDashboardVendorFiles) {
        if (path == QLatin1StringView(file.path))
            return QByteArray::fromRawData(reinterpret_cast<const char *>(file.bytes), qsizetype(file.size));
    }
    return std::nullopt;
}

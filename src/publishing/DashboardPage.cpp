#include "publishing/DashboardPage.h"

#include "DashboardPageData.h"

QByteArray dashboardPage()
{
    return QByteArray::fromRawData(reinterpret_cast<const char *>(kDashboardPageBytes),
                                   sizeof kDashboardPageBytes);
}

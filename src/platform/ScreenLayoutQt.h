#pragma once

#include "platform/ScreenLayout.h"

class QScreen;

// The displays as QGuiApplication reports them. A screen's display number is
// derived from its connector name, manufacturer, model and serial number, so
// the same display keeps its number across runs.
class ScreenLayoutQt final : public ScreenLayout
{
    Q_OBJECT
public:
    explicit ScreenLayoutQt(QObject *parent = nullptr);

    QList<ScreenInfo> screens() const override;

    static std::optional<quint32> displayNumber(const QScreen &screen);

private:
    void watch(QScreen *screen);
};

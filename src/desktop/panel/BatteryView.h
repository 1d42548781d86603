#pragma once

#include <QWidget>

// The four-segment battery gauge of a thermo-hygrometer's tile: white
// segments filled by the charge, an outlined body and a small tip.
class BatteryView : public QWidget
{
    Q_OBJECT
public:
    explicit BatteryView(qint64 pct, QWidget *parent = nullptr);

    qint64 pct() const { return m_pct; }
    void setPct(qint64 pct);
    // The nearest whole number to pct / 100 x 4 (halves away from zero):
    // 12 % fills none, 13 % one, 88 % four; above 100 % may exceed four.
    static qint64 filledSegments(qint64 pct);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    qint64 m_pct;
};

#pragma once

#include <QWidget>

class Preferences;
class QCheckBox;
class QLabel;
class QPushButton;
class SensorStore;

// The settings: switches for the two optional sensor sources and the
// thermostat cloud's sign-in. Built over the one hub; redraws whenever a hub
// property it shows changes. Main thread only.
class SettingsView : public QWidget
{
    Q_OBJECT
public:
    explicit SettingsView(SensorStore &store, Preferences &preferences, QWidget *parent = nullptr);

    QCheckBox *homepodToggle() const { return m_homepodToggle; }
    QCheckBox *mysaToggle() const { return m_mysaToggle; }
    QPushButton *doneButton() const { return m_doneButton; }

private:
    void refresh();

    SensorStore &m_store;
    Preferences &m_preferences;
    QCheckBox *m_homepodToggle;
    QCheckBox *m_mysaToggle;
    QPushButton *m_doneButton;
};

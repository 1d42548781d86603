#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class HomePodReader;
class MysaClient;
class Preferences;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SensorStore;
class Thermostats;

// The settings: switches for the two optional sensor sources and the
// thermostat cloud's sign-in. Built over the one hub, its cloud client and
// its home reader; redraws whenever one of their properties that it shows
// changes. Main thread only.
class SettingsView : public QWidget
{
    Q_OBJECT
public:
    // One immediate thermostat poll; `done` runs when it has ended either way.
    using PollNow = std::function<void(std::function<void()> done)>;

    SettingsView(SensorStore &store, Thermostats &thermostats, MysaClient &mysaClient,
                 HomePodReader &homepodReader, Preferences &preferences, PollNow pollNow,
                 QWidget *parent = nullptr);

    // The sign-in sequence: stores the e-mail and the password, signs in,
    // then polls the thermostats once. A failure ends in errorMessage().
    void signIn();
    // Signs out, removes the thermostat sensors and forgets the password.
    void signOut();

    bool isBusy() const { return m_isBusy; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    QCheckBox *homepodToggle() const { return m_homepodToggle; }
    QLabel *homepodStatus() const { return m_homepodStatus; }
    QCheckBox *mysaToggle() const { return m_mysaToggle; }
    QWidget *signedInBox() const { return m_signedInBox; }
    QLabel *mysaStatus() const { return m_mysaStatus; }
    QPushButton *signOutButton() const { return m_signOutButton; }
    QWidget *signInForm() const { return m_signInForm; }
    QLineEdit *emailField() const { return m_emailField; }
    QLineEdit *passwordField() const { return m_passwordField; }
    QPushButton *signInButton() const { return m_signInButton; }
    QLabel *errorLabel() const { return m_errorLabel; }
    QPushButton *doneButton() const { return m_doneButton; }
    // Shown while the last switch's choice could not be stored.
    QLabel *notSavedLabel() const { return m_notSavedLabel; }

private:
    void refresh();
    void showStored(QCheckBox *toggle, bool stored, bool value);
    void returnPressed();

    SensorStore &m_store;
    Thermostats &m_thermostats;
    QPointer<MysaClient> m_mysaClient;
    QPointer<HomePodReader> m_homepodReader;
    Preferences &m_preferences;
    PollNow m_pollNow;

    bool m_isBusy = false;
    std::optional<QString> m_errorMessage;

    QPushButton *m_doneButton;
    QCheckBox *m_homepodToggle;
    QWidget *m_homepodStatusRow;
    QLabel *m_homepodStatusIcon;
    QLabel *m_homepodStatus;
    QCheckBox *m_mysaToggle;
    QWidget *m_mysaBox;
    QWidget *m_signedInBox;
    QLabel *m_mysaStatus;
    QPushButton *m_signOutButton;
    QWidget *m_signInForm;
    QLineEdit *m_emailField;
    QLineEdit *m_passwordField;
    QPushButton *m_signInButton;
    QLabel *m_errorLabel;
    QLabel *m_notSavedLabel;
};

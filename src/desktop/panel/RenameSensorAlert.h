#pragma once

#include <QDialog>

#include <functional>

class QLineEdit;
class QPushButton;

// The alert that renames a sensor: title "Rename Sensor", the advertised name
// as its message, a "Name" field opened with the display name, "Save" and
// "Cancel". "Save" accepts, "Cancel" and Escape reject.
//
// The history is kept by display name, so a name another listed sensor
// already shows would merge the two histories for good: for such a name
// (also an empty field, which falls back to the advertised name) "Save" is
// disabled and the reason is shown.
class RenameSensorAlert : public QDialog
{
    Q_OBJECT
public:
    RenameSensorAlert(const QString &advertisedName, const QString &displayName, QWidget *parent = nullptr,
                      const QStringList &takenNames = {});

    // The field's text exactly as typed.
    QString text() const;
    QLineEdit *field() const { return m_field; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    QString message() const { return m_message; }
    // Why "Save" is disabled, or why the last save failed; empty otherwise.
    QString refusal() const;

    // Called by "Save" with the field's text before the alert accepts; a
    // non-empty answer (why the name could not be saved) is shown and the
    // alert stays open.
    std::function<QString(const QString &text)> onSave;

private:
    void check();
    void save();
    void showReason(const QString &reason);

    QString m_message;
    QStringList m_takenNames;
    class QLabel *m_refusal = nullptr;
    QLineEdit *m_field = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_cancel = nullptr;
};

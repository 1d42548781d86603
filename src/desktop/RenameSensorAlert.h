#pragma once

#include <QDialog>

class QLineEdit;
class QPushButton;

// The alert that renames a sensor: title "Rename Sensor", the advertised name
// as its message, a "Name" field opened with the display name, "Save" and
// "Cancel". "Save" accepts, "Cancel" and Escape reject.
class RenameSensorAlert : public QDialog
{
    Q_OBJECT
public:
    RenameSensorAlert(const QString &advertisedName, const QString &displayName, QWidget *parent = nullptr);

    // The field's text exactly as typed.
    QString text() const;
    QLineEdit *field() const { return m_field; }
    QPushButton *saveButton() const { return m_save; }
    QPushButton *cancelButton() const { return m_cancel; }
    QString message() const { return m_message; }

private:
    QString m_message;
    QLineEdit *m_field = nullptr;
    QPushButton *m_save = nullptr;
    QPushButton *m_cancel = nullptr;
};

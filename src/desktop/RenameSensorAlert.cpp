#include "desktop/RenameSensorAlert.h"

#include "desktop/TextStyle.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

// Dialog that shows the advertised name and a field prefilled with the current display name.
// text() returns the field's contents untrimmed, and message() returns the advertised name passed
// in.
RenameSensorAlert::RenameSensorAlert(const QString &advertisedName, const QString &displayName, QWidget *parent)
    : QDialog(parent), m_message(advertisedName)
{
    setWindowTitle(QStringLiteral("Rename Sensor"));
    auto *column = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Rename Sensor"), this);
    title->setFont(TextStyle::font(TextStyle::Style::headline));
    column->addWidget(title);
    auto *message = new QLabel(advertisedName, this);
    // Plain text, so an advertised name that contains markup shows literally.
    message->setTextFormat(Qt::PlainText);
    column->addWidget(message);
    m_field = new QLineEdit(displayName, this);
    m_field->setPlaceholderText(QStringLiteral("Name"));
    m_field->setAccessibleName(QStringLiteral("Name"));
    column->addWidget(m_field);

    auto *buttons = new QDialogButtonBox(this);
    m_save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    // As the default button, Save accepts when Return is pressed in the field.
    m_save->setDefault(true);
    // The button box's accept and reject roles map straight onto the dialog's accept and reject.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
}

QString RenameSensorAlert::text() const
{
    return m_field->text();
}

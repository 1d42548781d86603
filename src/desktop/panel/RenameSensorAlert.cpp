/*
 * Builds the rename dialog as a column: title, advertised name, name field, red reason line and
 * buttons. Every edit of the field runs check, which disables "Save" and shows the reason whenever
 * the name that would be saved is in the taken list. "Save" goes through save, which asks onSave
 * and accepts only on an empty answer; any other answer becomes the reason. showReason drives the
 * single reason label and resizes the open dialog whenever that label appears or disappears.
 */
#include "desktop/panel/RenameSensorAlert.h"

#include "desktop/widgets/DialogWidth.h"
#include "desktop/widgets/TextStyle.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

RenameSensorAlert::RenameSensorAlert(const QString &advertisedName, const QString &displayName,
                                     QWidget *parent, const QStringList &takenNames)
    : QDialog(parent)
    , m_message(advertisedName)
    , m_takenNames(takenNames)
{
    setWindowTitle(QStringLiteral("Rename Sensor"));
    auto *column = new QVBoxLayout(this);
    auto *title = new QLabel(QStringLiteral("Rename Sensor"), this);
    title->setFont(TextStyle::font(TextStyle::Style::headline));
    column->addWidget(title);
    auto *message = new QLabel(advertisedName, this);
    // Plain text format shows a name containing angle brackets literally instead of interpreting
    // it as rich text.
    message->setTextFormat(Qt::PlainText);
    column->addWidget(message);
    m_field = new QLineEdit(displayName, this);
    m_field->setPlaceholderText(QStringLiteral("Name"));
    m_field->setAccessibleName(QStringLiteral("Name"));
    column->addWidget(m_field);
    m_refusal = new QLabel(this);
    m_refusal->setTextFormat(Qt::PlainText);
    m_refusal->setWordWrap(true);
    m_refusal->setFont(TextStyle::font(TextStyle::Style::caption));
    QPalette refusalPalette = m_refusal->palette();
    refusalPalette.setColor(QPalette::WindowText, QColor(0xc0, 0x1c, 0x28));
    m_refusal->setPalette(refusalPalette);
    column->addWidget(m_refusal);

    auto *buttons = new QDialogButtonBox(this);
    m_save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    m_cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    m_save->setDefault(true);
    // accepted goes to save rather than straight to accept, so that onSave can keep the dialog
    // open.
    connect(buttons, &QDialogButtonBox::accepted, this, &RenameSensorAlert::save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(buttons);
    connect(m_field, &QLineEdit::textChanged, this, &RenameSensorAlert::check);
    // Wide enough for its title in the window frame, and for most names.
    setMinimumWidth(std::max(320, DialogWidth::forTitle(*this)));
    // Running check once here disables "Save" at once when the opening name is already taken,
    // before any typing happens.
    check();
}

void RenameSensorAlert::check()
{
    // An empty field means the advertised name. For example, an empty field with advertised name
    // "GVH5075_0001", when that name is taken, disables "Save".
    const QString name = m_field->text().isEmpty() ? m_message : m_field->text();
    const bool taken = m_takenNames.contains(name);
    m_save->setEnabled(!taken);
    showReason(taken ? QStringLiteral("Another sensor is already named \u201c%1\u201d. Saving would merge "
                                      "their histories.")
                           .arg(name)
                     : QString());
}

void RenameSensorAlert::showReason(const QString &reason)
{
    m_refusal->setText(reason);
    // isVisibleTo(this) works before the dialog is first shown. Visibility changes, and the dialog
    // resizes, only when a reason appears or disappears, not when one reason replaces another.
    if (m_refusal->isVisibleTo(this) != !reason.isEmpty()) {
        m_refusal->setVisible(!reason.isEmpty());
        // The open alert grows (and shrinks) with the reason's lines.
        if (isVisible())
            resize(width(), sizeHint().height());
    }
}

void RenameSensorAlert::save()
{
    // Without an onSave handler the failure is empty, so "Save" simply accepts.
    const QString failure = onSave ? onSave(text()) : QString();
    if (failure.isEmpty())
        accept();
    else
        showReason(failure);
}

QString RenameSensorAlert::refusal() const
{
    return m_refusal->text();
}

QString RenameSensorAlert::text() const
{
    return m_field->text();
}

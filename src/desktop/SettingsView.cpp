/*
 * Builds the settings panel: a header with the title and a Done button, then one checkbox for each
 * of the two optional sensor sources, separated by sunken rules. A user's click on a checkbox goes
 * straight to the store, and the store's change signals bring refresh(), which sets both boxes
 * from the store again, so the store's state, not the click, is what the boxes end up showing.
 */
#include "desktop/SettingsView.h"

#include "core/SensorStore.h"
#include "platform/Preferences.h"

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Takes the font by value and returns a changed copy; a factor of 1.0 only sets the weight.
QFont scaled(QFont font, double factor, bool bold)
{
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setBold(bold);
    return font;
}

} // namespace

SettingsView::SettingsView(SensorStore &store, Preferences &preferences, QWidget *parent)
    : QWidget(parent), m_store(store), m_preferences(preferences)
{
    setObjectName(QStringLiteral("settingsView"));
    setFixedWidth(380);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(20);

    // Header.
    auto *header = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Settings"), this);
    title->setFont(scaled(title->font(), 1.55, true));
    header->addWidget(title);
    header->addStretch(1);
    m_doneButton = new QPushButton(QStringLiteral("Done"), this);
    m_doneButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    // Closes the whole top-level window this view sits in, not only the view; Ctrl+Return does the
    // same through the shortcut.
    connect(m_doneButton, &QPushButton::clicked, this, [this] { window()->close(); });
    header->addWidget(m_doneButton);
    root->addLayout(header);
    root->addWidget(divider(this));

    // HomePod sensors.
    auto *homepod = new QVBoxLayout;
    homepod->setSpacing(8);
    m_homepodToggle = new QCheckBox(QStringLiteral("Enable HomePod Sensors"), this);
    m_homepodToggle->setFont(scaled(m_homepodToggle->font(), 1.0, true));
    // Connected to clicked rather than toggled: setChecked() in refresh() does not emit clicked,
    // so the store's change signal cannot loop back into the store.
    connect(m_homepodToggle, &QCheckBox::clicked, this, [this](bool on) { m_store.setHomepodEnabled(on); });
    homepod->addWidget(m_homepodToggle);
    root->addLayout(homepod);
    root->addWidget(divider(this));

    // Thermostats.
    auto *mysa = new QVBoxLayout;
    mysa->setSpacing(12);
    m_mysaToggle = new QCheckBox(QStringLiteral("Enable Mysa Thermostats"), this);
    m_mysaToggle->setFont(scaled(m_mysaToggle->font(), 1.0, true));
    connect(m_mysaToggle, &QCheckBox::clicked, this, [this](bool on) { m_store.setMysaEnabled(on); });
    mysa->addWidget(m_mysaToggle);
    root->addLayout(mysa);

    connect(&m_store, &SensorStore::homepodEnabledChanged, this, &SettingsView::refresh);
    connect(&m_store, &SensorStore::mysaEnabledChanged, this, &SettingsView::refresh);
    // Called after the connections so both boxes start from the store's current values.
    refresh();
}

void SettingsView::refresh()
{
    m_homepodToggle->setChecked(m_store.homepodEnabled());
    m_mysaToggle->setChecked(m_store.mysaEnabled());
}

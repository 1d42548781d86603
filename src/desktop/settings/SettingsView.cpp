/*
 * Builds the fixed-width settings view: a header with "Done" and a not-saved notice, a HomePod
 * toggle with a connection status row, and a Mysa toggle. Under the Mysa toggle sits either a
 * signed-in status with "Sign Out" or an e-mail and password form. refresh recomputes every
 * visible state from the store, the thermostats, the HomePod reader, the Mysa client and the
 * view's own m_isBusy and m_errorMessage. It runs on each of their change signals and on every
 * field edit, so handlers only change that state and then call or trigger it. Toggle clicks report
 * through showStored. signIn and signOut drive the client, the stored password and the store's
 * Mysa sensors.
 */
#include "desktop/settings/SettingsView.h"

#include "desktop/widgets/TextStyle.h"
#include "hub/SensorStore.h"
#include "hub/Thermostats.h"
#include "integrations/homedata/HomePodReader.h"
#include "integrations/mysa/MysaClient.h"
#include "platform/Preferences.h"
#include "platform/SettingsKeys.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

// Only the e-mail goes into the preferences; the password goes through the Mysa client's
// stored-password calls.
const QString &emailKey = SettingsKeys::mysaEmail;

QFrame *divider(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A transparent square icon of `size` points, drawn at twice the resolution.
QPixmap blankIcon(int size)
{
    QPixmap pixmap(size * 2, size * 2);
    // A ratio of 2 makes a 14-point icon 28×28 pixels, while the painter still works in points, so
    // the drawing code uses point coordinates.
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

// The filled check-mark circle of a good state.
QPixmap checkmarkCircle(int size, const QColor &color)
{
    QPixmap pixmap = blankIcon(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    // The circle is inset by half a point so its antialiased edge is not clipped at the pixmap
    // border: at 14 points it spans 0.5 to 13.5.
    p.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
    // The stroke scales with the icon: 14 points gives a 1.75-point line.
    QPen pen(Qt::white, size / 8.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    // The tick's points are fractions of the size. At 14 points they are (3.92, 7.28), (6.16,
    // 9.52) and (10.08, 4.76).
    p.drawPolyline(QPolygonF({QPointF(size * 0.28, size * 0.52), QPointF(size * 0.44, size * 0.68),
                              QPointF(size * 0.72, size * 0.34)}));
    return pixmap;
}

// A clock face: waiting.
QPixmap clockFace(int size, const QColor &color)
{
    QPixmap pixmap = blankIcon(size);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(color, size / 10.0, Qt::SolidLine, Qt::RoundCap));
    // At 12 points the pen is 1.2 points wide and half of it falls outside the path, so a 1-point
    // inset keeps the ring inside the pixmap.
    p.drawEllipse(QRectF(1, 1, size - 2, size - 2));
    const QPointF centre(size / 2.0, size / 2.0);
    // One hand runs from the centre straight up, the other toward the lower right.
    p.drawLine(centre, QPointF(size / 2.0, size * 0.24));
    p.drawLine(centre, QPointF(size * 0.7, size * 0.6));
    return pixmap;
}

QLabel *styledLabel(const QString &text, TextStyle::Style style, const QColor &color, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setFont(TextStyle::font(style));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    return label;
}

// Green marks the good-state ticks; red is used for the not-saved notice, the sign-in error and
// the "Sign Out" text.
const QColor green(52, 199, 89);
const QColor red(255, 59, 48);

} // namespace

SettingsView::SettingsView(SensorStore &store, Thermostats &thermostats, MysaClient &mysaClient,
                           HomePodReader &homepodReader, Preferences &preferences, PollNow pollNow,
                           QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_thermostats(thermostats)
    , m_mysaClient(&mysaClient)
    , m_homepodReader(&homepodReader)
    , m_preferences(preferences)
    , m_pollNow(std::move(pollNow))
{
    setObjectName(QStringLiteral("settingsView"));
    // A fixed width makes the notice, the status and the error labels wrap instead of widening the
    // view.
    setFixedWidth(380);
    const QColor secondary = TextStyle::secondary(palette());

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(20);
    root->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    // Header.
    auto *header = new QHBoxLayout;
    auto *title = new QLabel(QStringLiteral("Settings"), this);
    title->setFont(TextStyle::font(TextStyle::Style::title2, QFont::Bold));
    header->addWidget(title);
    header->addStretch(1);
    m_doneButton = new QPushButton(QStringLiteral("Done"), this);
    // The tooltip shows the shortcut in the platform's own notation.
    m_doneButton->setToolTip(QKeySequence(Qt::CTRL | Qt::Key_Return).toString(QKeySequence::NativeText));
    // This closes the enclosing window, whether the view is a window of its own or is embedded in
    // one.
    connect(m_doneButton, &QPushButton::clicked, this, [this] { window()->close(); });
    // Control-Return closes the settings from anywhere in the view.
    for (QKeySequence key :
         {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
        auto *done = new QShortcut(key, this);
        // This context makes the shortcut fire only while focus is inside this view.
        done->setContext(Qt::WidgetWithChildrenShortcut);
        connect(done, &QShortcut::activated, m_doneButton, &QPushButton::click);
    }
    header->addWidget(m_doneButton);
    root->addLayout(header);
    m_notSavedLabel = styledLabel(QStringLiteral("The setting could not be saved, so it stays as it was."),
                                  TextStyle::Style::caption, red, this);
    m_notSavedLabel->setWordWrap(true);
    m_notSavedLabel->setVisible(false);
    root->addWidget(m_notSavedLabel);
    root->addWidget(divider(this));

    // HomePod sensors.
    auto *homepod = new QVBoxLayout;
    homepod->setSpacing(8);
    m_homepodToggle = new QCheckBox(QStringLiteral("Enable HomePod Sensors"), this);
    m_homepodToggle->setFont(TextStyle::font(TextStyle::Style::headline));
    // clicked, unlike toggled, is not emitted by refresh's setChecked, so refreshing the checkbox
    // never writes back to the store.
    connect(m_homepodToggle, &QCheckBox::clicked, this, [this](bool on) {
        showStored(m_homepodToggle, m_store.setHomepodEnabled(on), m_store.homepodEnabled());
    });
    homepod->addWidget(m_homepodToggle);
    // The status row is its own widget so that refresh can hide it as a whole while HomePod
    // sensors are off.
    m_homepodStatusRow = new QWidget(this);
    auto *statusRow = new QHBoxLayout(m_homepodStatusRow);
    statusRow->setContentsMargins(4, 0, 0, 0);
    statusRow->setSpacing(6);
    m_homepodStatusIcon = new QLabel(m_homepodStatusRow);
    m_homepodStatus = styledLabel(QString(), TextStyle::Style::caption, secondary, m_homepodStatusRow);
    // The longest status wraps inside the window's fixed width.
    m_homepodStatus->setWordWrap(true);
    statusRow->addWidget(m_homepodStatusIcon, 0, Qt::AlignVCenter);
    statusRow->addWidget(m_homepodStatus, 1, Qt::AlignVCenter);
    homepod->addWidget(m_homepodStatusRow);
    root->addLayout(homepod);
    root->addWidget(divider(this));

    // Thermostats.
    auto *mysa = new QVBoxLayout;
    mysa->setSpacing(12);
    m_mysaToggle = new QCheckBox(QStringLiteral("Enable Mysa Thermostats"), this);
    m_mysaToggle->setFont(TextStyle::font(TextStyle::Style::headline));
    connect(m_mysaToggle, &QCheckBox::clicked, this, [this](bool on) {
        showStored(m_mysaToggle, m_thermostats.setEnabled(on), m_thermostats.enabled());
    });
    mysa->addWidget(m_mysaToggle);

    // One container holds both the signed-in part and the form, so turning thermostats off hides
    // them together.
    m_mysaBox = new QWidget(this);
    auto *box = new QVBoxLayout(m_mysaBox);
    box->setContentsMargins(4, 0, 0, 0);
    box->setSpacing(10);

    // Signed in: the status and "Sign Out".
    m_signedInBox = new QWidget(m_mysaBox);
    auto *signedIn = new QVBoxLayout(m_signedInBox);
    signedIn->setContentsMargins(0, 0, 0, 0);
    signedIn->setSpacing(10);
    auto *statusLine = new QHBoxLayout;
    statusLine->setSpacing(8);
    auto *check = new QLabel(m_signedInBox);
    check->setPixmap(checkmarkCircle(14, green));
    m_mysaStatus = styledLabel(QString(), TextStyle::Style::caption, secondary, m_signedInBox);
    // This puts the status back in the view's default font while keeping the secondary colour
    // styledLabel set.
    m_mysaStatus->setFont(font());
    statusLine->addWidget(check, 0, Qt::AlignVCenter);
    statusLine->addWidget(m_mysaStatus, 0, Qt::AlignVCenter);
    statusLine->addStretch(1);
    signedIn->addLayout(statusLine);
    m_signOutButton = new QPushButton(QStringLiteral("Sign Out"), m_signedInBox);
    QPalette destructive = m_signOutButton->palette();
    // Red button text marks "Sign Out" as destructive.
    destructive.setColor(QPalette::ButtonText, red);
    m_signOutButton->setPalette(destructive);
    connect(m_signOutButton, &QPushButton::clicked, this, &SettingsView::signOut);
    signedIn->addWidget(m_signOutButton, 0, Qt::AlignLeft);
    box->addWidget(m_signedInBox);

    // Signed out: the form.
    m_signInForm = new QWidget(m_mysaBox);
    auto *form = new QVBoxLayout(m_signInForm);
    form->setContentsMargins(0, 0, 0, 0);
    form->setSpacing(10);
    auto *fields = new QFormLayout;
    fields->setContentsMargins(0, 0, 0, 0);
    // The fields stay at their fixed 220-point width instead of stretching across the form.
    fields->setFieldGrowthPolicy(QFormLayout::FieldsStayAtSizeHint);
    m_emailField = new QLineEdit(m_signInForm);
    m_emailField->setPlaceholderText(QStringLiteral("name@example.com"));
    m_emailField->setMaximumWidth(220);
    m_emailField->setMinimumWidth(220);
    m_passwordField = new QLineEdit(m_signInForm);
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_passwordField->setPlaceholderText(QStringLiteral("Password"));
    m_passwordField->setMaximumWidth(220);
    m_passwordField->setMinimumWidth(220);
    fields->addRow(QStringLiteral("Email"), m_emailField);
    fields->addRow(QStringLiteral("Password"), m_passwordField);
    form->addLayout(fields);
    auto *buttonRow = new QHBoxLayout;
    buttonRow->setSpacing(8);
    m_signInButton = new QPushButton(QStringLiteral("Sign In"), m_signInForm);
    // A fixed policy keeps the button at its own size, leaving the spare width to the error label.
    m_signInButton->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(m_signInButton, &QPushButton::clicked, this, &SettingsView::signIn);
    m_errorLabel = styledLabel(QString(), TextStyle::Style::caption, red, m_signInForm);
    m_errorLabel->setWordWrap(true);
    buttonRow->addWidget(m_signInButton, 0, Qt::AlignVCenter);
    buttonRow->addWidget(m_errorLabel, 1, Qt::AlignVCenter);
    buttonRow->addStretch(0);
    form->addLayout(buttonRow);
    box->addWidget(m_signInForm);
    mysa->addWidget(m_mysaBox);
    root->addLayout(mysa);

    // Plain Return signs in, only while that button is shown and enabled.
    for (QKeySequence key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
        auto *shortcut = new QShortcut(key, this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // Return is routed through returnPressed, which signs in only when the form's button is
        // actually usable.
        connect(shortcut, &QShortcut::activated, this, &SettingsView::returnPressed);
    }

    // Initial state: the stored e-mail and password (moving a password an
    // earlier installation left in the preferences into the credential store).
    m_emailField->setText(m_preferences.stringValue(emailKey));
    m_passwordField->setText(m_mysaClient->storedPassword());
    // These connections are made after the fields are filled, so the two setText calls above do
    // not trigger refresh; the one call at the end covers them.
    connect(m_emailField, &QLineEdit::textChanged, this, &SettingsView::refresh);
    connect(m_passwordField, &QLineEdit::textChanged, this, &SettingsView::refresh);

    connect(&m_store, &SensorStore::homepodEnabledChanged, this, &SettingsView::refresh);
    connect(&m_thermostats, &Thermostats::enabledChanged, this, &SettingsView::refresh);
    connect(m_homepodReader, &HomePodReader::isAuthorizedChanged, this, &SettingsView::refresh);
    connect(m_mysaClient, &MysaClient::isAuthenticatedChanged, this, &SettingsView::refresh);
    connect(m_mysaClient, &MysaClient::statusMessageChanged, this, &SettingsView::refresh);
    // This first refresh sets every toggle, status and button from the current state before the
    // view is shown.
    refresh();
}

void SettingsView::showStored(QCheckBox *toggle, bool stored, bool value)
{
    // The checkbox is set to the value actually in effect, so a click whose storing failed flips
    // the box back to where it was.
    toggle->setChecked(value);
    // The notice stays until the next toggle click that stores successfully.
    m_notSavedLabel->setVisible(!stored);
}

void SettingsView::refresh()
{
    const QColor secondary = TextStyle::secondary(palette());
    m_homepodToggle->setChecked(m_store.homepodEnabled());
    m_homepodStatusRow->setVisible(m_store.homepodEnabled());
    // Each pointer is checked before use, and a missing reader counts as neither authorized nor
    // available.
    const bool authorized = m_homepodReader && m_homepodReader->isAuthorized();
    // Where no home data can ever arrive, waiting for it would say
    // "Connecting…" forever.
    const bool available = m_homepodReader && m_homepodReader->isAvailable();
    // The states are chosen in order. Authorized shows the tick and "connected". Available but not
    // yet authorized shows the clock and "Connecting…". Otherwise no icon is shown, with the
    // platform message.
    if (authorized) {
        m_homepodStatusIcon->setPixmap(checkmarkCircle(12, green));
        m_homepodStatus->setText(QStringLiteral("HomeKit connected"));
    } else if (available) {
        m_homepodStatusIcon->setPixmap(clockFace(12, secondary));
        m_homepodStatus->setText(QStringLiteral("Connecting to HomeKit…"));
    } else {
        m_homepodStatusIcon->setPixmap(QPixmap());
        m_homepodStatus->setText(QStringLiteral("HomeKit home data is not available on this platform."));
    }
    // In the unavailable case the empty icon is hidden, so the message starts at the row's left
    // edge.
    m_homepodStatusIcon->setVisible(authorized || available);

    m_mysaToggle->setChecked(m_thermostats.enabled());
    m_mysaBox->setVisible(m_thermostats.enabled());
    const bool signedIn = m_mysaClient && m_mysaClient->isAuthenticated();
    // Exactly one of the signed-in box and the form is visible at a time.
    m_signedInBox->setVisible(signedIn);
    m_signInForm->setVisible(!signedIn);
    if (m_mysaClient)
        m_mysaStatus->setText(m_mysaClient->statusMessage());

    m_signInButton->setText(m_isBusy ? QStringLiteral("Signing In…") : QStringLiteral("Sign In"));
    // For example, with an e-mail but no password the button is disabled. With both filled during
    // a sign-in it is disabled too and reads "Signing In…".
    m_signInButton->setEnabled(!m_emailField->text().isEmpty() && !m_passwordField->text().isEmpty()
                               && !m_isBusy);
    m_errorLabel->setVisible(m_errorMessage.has_value());
    m_errorLabel->setText(m_errorMessage.value_or(QString()));
    // The size is adjusted only when the view is its own top-level window, so the window follows
    // rows that appear or disappear; when embedded, the parent's layout sizes it.
    if (isWindow())
        adjustSize();
}

void SettingsView::returnPressed()
{
    // isVisibleTo(this) is false while signed in or while thermostats are off, so Return does
    // nothing then.
    if (m_signInButton->isVisibleTo(this) && m_signInButton->isEnabled())
        signIn();
}

void SettingsView::signIn()
{
    // While a sign-in is in flight, further clicks or Return presses are ignored.
    if (!m_mysaClient || m_isBusy)
        return;
    const QString email = m_emailField->text();
    const QString password = m_passwordField->text();
    m_isBusy = true;
    m_errorMessage.reset();
    // Refreshing before the request disables the button and shows "Signing In…" straight away.
    refresh();
    // Only a convenience for the next sign-in; a failed write says so in its own line.
    (void)m_preferences.setValue(emailKey, email);
    // The password is stored before the result is known, so it is kept even if this sign-in fails.
    m_mysaClient->storePassword(password);
    m_mysaClient->signIn(email, password,
                         [self = QPointer<SettingsView>(this)](const std::optional<MysaFailure> &failure) {
                             if (!self)
                                 return;
                             if (failure) {
                                 // On failure the busy state is cleared, so the user can correct
                                 // the fields and try again.
                                 self->m_errorMessage = describe(*failure);
                                 self->m_isBusy = false;
                                 self->refresh();
                                 return;
                             }
                             // On success the view stays busy until the immediate poll finishes,
                             // and finished checks the pointer again because the poll answers
                             // later.
                             auto finished = [self] {
                                 if (!self)
                                     return;
                                 self->m_isBusy = false;
                                 self->refresh();
                             };
                             // Without a poll callback the sign-in finishes at once.
                             if (self->m_pollNow)
                                 self->m_pollNow(finished);
                             else
                                 finished();
                         });
}

void SettingsView::signOut()
{
    if (!m_mysaClient)
        return;
    m_mysaClient->signOut();
    // The Mysa sensors are removed from the store as soon as the client is signed out.
    m_store.removeMysaSensors();
    // The password field is cleared, but the e-mail stays for the next sign-in.
    m_passwordField->clear();
    m_mysaClient->deleteStoredPassword();
    // The final refresh shows the form with an empty password, so "Sign In" stays disabled until
    // one is typed.
    refresh();
}

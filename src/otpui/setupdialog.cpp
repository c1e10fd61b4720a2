// SPDX-License-Identifier: GPL-3.0-or-later
#include "setupdialog.h"

#include "core/error.h"
#include "core/secure.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSpinBox>

namespace otpui {

namespace {

// Lets the user enter, read or change the two-factor setting of a record. Typed text, a picture
// file, the clipboard and the screen all lead to a list of parsed settings: a single one fills the
// fields at once, several go into a list to choose from. The chosen setting is held beside the
// fields, and on OK it is the base over which the fields are written; without one, the typed
// secret or the current setting is the base. Handlers rely on setText not counting as an edit,
// since an edit discards the choice. The values below are also the row numbers of the kind box, so
// both must keep the same order.
enum Kind { KindTotp, KindHotp, KindSteam };

// Sets the object name and the name read out by assistive tools, then hands the widget back with
// its own type, so creation, naming and assignment fit in one statement.
template <typename W>
W* named(W* widget, const char* objectName, const QString& accessibleName)
{
    widget->setObjectName(QLatin1String(objectName));
    widget->setAccessibleName(accessibleName);
    return widget;
}

// An address has a scheme and its colon; a Base32 secret never has a colon.
bool looksLikeAddress(const QString& text)
{
    return text.contains(QLatin1Char(':'));
}

} // namespace

// Builds the form first, then connects the signals, and fills in values last, so the handlers
// already react to the initial values.
SetupDialog::SetupDialog(const std::optional<otp::OtpSetting>& current, const QString& defaultIssuer,
                         const QString& defaultAccount, QWidget* parent)
    : QDialog(parent), m_current(current)
{
    setObjectName(QStringLiteral("frmOtpSetup"));
    setWindowTitle(QStringLiteral("Set Up Two-Factor Code"));
    setAccessibleName(QStringLiteral("Set Up Two-Factor Code"));

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    layout->addLayout(form);

    m_secretEdit = named(new QLineEdit(this), "secretEdit", QStringLiteral("Address or secret"));
    m_secretEdit->setEchoMode(QLineEdit::Password);
    // The box stays empty for an existing setting; build takes an empty box to mean that the
    // current secret is kept.
    m_secretEdit->setPlaceholderText(current ? QStringLiteral("Leave empty to keep the current secret")
                                             : QStringLiteral("otpauth://… or a secret such as JBSW Y3DP EHPK 3PXP"));
    m_showSecret = named(new QCheckBox(QStringLiteral("S&how"), this), "showSecretCheck",
                         QStringLiteral("Show the secret"));
    auto* secretRow = new QHBoxLayout;
    secretRow->addWidget(m_secretEdit, 1);
    secretRow->addWidget(m_showSecret);
    auto* secretLabel = new QLabel(QStringLiteral("&Address or secret:"), this);
    secretLabel->setBuddy(m_secretEdit);
    form->addRow(secretLabel, secretRow);
    m_secretPreview = new QLabel(this);
    m_secretPreview->setObjectName(QStringLiteral("secretPreview"));
    m_secretPreview->setAccessibleName(QStringLiteral("The secret's first and last characters"));
    m_secretPreview->setTextFormat(Qt::PlainText);
    m_secretPreview->setVisible(false);
    form->addRow(QString(), m_secretPreview);

    auto* fileButton = named(new QPushButton(QStringLiteral("Read QR code from &file…"), this), "fileButton",
                             QStringLiteral("Read QR code from file"));
    auto* clipboardButton = named(new QPushButton(QStringLiteral("Read QR code from clip&board"), this),
                                  "clipboardButton", QStringLiteral("Read QR code from clipboard"));
    auto* screenButton = named(new QPushButton(QStringLiteral("Scan QR code from &screen"), this), "screenButton",
                               QStringLiteral("Scan QR code from screen"));
    // Push buttons in a dialog are auto-default, so Enter could open a file or scan the screen;
    // turning that off leaves Enter to OK.
    for (QPushButton* b : {fileButton, clipboardButton, screenButton})
        b->setAutoDefault(false);
    auto* qrRow = new QHBoxLayout;
    qrRow->addWidget(fileButton);
    qrRow->addWidget(clipboardButton);
    qrRow->addWidget(screenButton);
    form->addRow(qrRow);

    m_choiceLabel = named(new QLabel(QStringLiteral("Several two-factor settings were found; &choose one:"), this),
                          "choiceLabel", QStringLiteral("Several two-factor settings were found"));
    m_choiceList = named(new QListWidget(this), "choiceList", QStringLiteral("Two-factor settings found"));
    m_choiceLabel->setBuddy(m_choiceList);
    m_choiceLabel->setVisible(false);
    m_choiceList->setVisible(false);
    form->addRow(m_choiceLabel);
    form->addRow(m_choiceList);

    m_issuerEdit = named(new QLineEdit(this), "issuerEdit", QStringLiteral("Issuer"));
    m_accountEdit = named(new QLineEdit(this), "accountEdit", QStringLiteral("Account"));
    m_kindCombo = named(new QComboBox(this), "kindCombo", QStringLiteral("Kind"));
    m_kindCombo->addItems(
        {QStringLiteral("Time-based (TOTP)"), QStringLiteral("Counter-based (HOTP)"), QStringLiteral("Steam")});
    m_algorithmCombo = named(new QComboBox(this), "algorithmCombo", QStringLiteral("Algorithm"));
    // Same order as otp::Algorithm, because fill and build convert between row number and enum
    // value with a plain cast.
    m_algorithmCombo->addItems({QStringLiteral("SHA-1"), QStringLiteral("SHA-256"), QStringLiteral("SHA-512")});
    m_digitsSpin = named(new QSpinBox(this), "digitsSpin", QStringLiteral("Digits"));
    m_digitsSpin->setRange(6, 10);
    m_periodSpin = named(new QSpinBox(this), "periodSpin", QStringLiteral("Period in seconds"));
    m_periodSpin->setRange(1, 86400);
    m_periodSpin->setSuffix(QStringLiteral(" s"));
    m_counterEdit = named(new QLineEdit(QStringLiteral("0"), this), "counterEdit", QStringLiteral("Counter"));
    // Limits the characters and the length, not the value: twenty nines pass here but do not fit
    // in 64 bits, so build checks the conversion as well.
    m_counterEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{1,20}")), m_counterEdit));
    const auto row = [&](const QString& text, QWidget* field) {
        auto* label = new QLabel(text, this);
        label->setBuddy(field);
        form->addRow(label, field);
    };
    row(QStringLiteral("&Issuer:"), m_issuerEdit);
    row(QStringLiteral("A&ccount:"), m_accountEdit);
    row(QStringLiteral("&Kind:"), m_kindCombo);
    row(QStringLiteral("A&lgorithm:"), m_algorithmCombo);
    row(QStringLiteral("&Digits:"), m_digitsSpin);
    row(QStringLiteral("&Period:"), m_periodSpin);
    row(QStringLiteral("Coun&ter:"), m_counterEdit);

    m_messageLabel = named(new QLabel(this), "messageLabel", QStringLiteral("Message"));
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setVisible(false);
    layout->addWidget(m_messageLabel);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    named(buttons->button(QDialogButtonBox::Ok), "okButton", QStringLiteral("OK"));
    named(buttons->button(QDialogButtonBox::Cancel), "cancelButton", QStringLiteral("Cancel"));
    m_removeButton = named(buttons->addButton(QStringLiteral("&Remove"), QDialogButtonBox::DestructiveRole),
                           "removeButton", QStringLiteral("Remove the two-factor code"));
    m_removeButton->setAutoDefault(false);
    m_removeButton->setEnabled(current.has_value());
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::accepted, this, &SetupDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    // Goes straight to QDialog::accept and past build, so a half-typed secret or a bad counter
    // cannot block the removal.
    connect(m_removeButton, &QPushButton::clicked, this, [this] {
        m_outcome = Outcome::Removed;
        QDialog::accept();
    });
    // The box stays masked (a masked box copies nothing, so no copy of the secret reaches the
    // clipboard unmarked); "Show" shows its ends below it, enough to check it, never the whole.
    connect(m_showSecret, &QCheckBox::toggled, this, &SetupDialog::showPreview);
    connect(m_secretEdit, &QLineEdit::textChanged, this, &SetupDialog::showPreview);
    // textEdited fires for the user's own edits only. The setText calls in this class therefore do
    // not reach secretEdited, which would throw away the setting just chosen.
    connect(m_secretEdit, &QLineEdit::textEdited, this, &SetupDialog::secretEdited);
    connect(fileButton, &QPushButton::clicked, this, &SetupDialog::readFromFile);
    connect(clipboardButton, &QPushButton::clicked, this, &SetupDialog::readFromClipboard);
    connect(screenButton, &QPushButton::clicked, this, &SetupDialog::readFromScreen);
    connect(m_kindCombo, &QComboBox::currentIndexChanged, this, &SetupDialog::kindChanged);
    connect(m_choiceList, &QListWidget::currentRowChanged, this, &SetupDialog::choiceMade);

    if (current) {
        fill(*current);
    } else {
        m_issuerEdit->setText(defaultIssuer);
        m_accountEdit->setText(defaultAccount);
        // The box would otherwise start at the lowest value of its range, 1 second.
        m_periodSpin->setValue(30);
    }
    // Covers a current setting that has no issuer or no account of its own: the defaults stand in
    // for the missing one.
    if (m_issuerEdit->text().isEmpty())
        m_issuerEdit->setText(defaultIssuer);
    if (m_accountEdit->text().isEmpty())
        m_accountEdit->setText(defaultAccount);
    // A row that does not change sends no signal, so a time-based setting, row 0, would leave the
    // fields' enabled state unset without this call.
    kindChanged();
    m_secretEdit->setFocus();
}

QString SetupDialog::message() const
{
    return m_messageLabel->text();
}

// Shows a message below the fields; an empty text hides the label, which is how the handlers clear
// an earlier message.
void SetupDialog::say(const QString& text)
{
    m_messageLabel->setText(text);
    m_messageLabel->setVisible(!text.isEmpty());
}

// Copies a setting into the fields, except for its secret. An empty issuer or account leaves the
// box as it is, so a code that names neither keeps what the record supplied.
void SetupDialog::fill(const otp::OtpSetting& s)
{
    if (!s.issuer().isEmpty())
        m_issuerEdit->setText(s.issuer());
    if (!s.account().isEmpty())
        m_accountEdit->setText(s.account());
    m_kindCombo->setCurrentIndex(s.encoding() == otp::Encoding::Steam ? KindSteam
                                 : s.type() == otp::Type::Hotp        ? KindHotp
                                                                      : KindTotp);
    m_algorithmCombo->setCurrentIndex(int(s.algorithm()));
    // For Steam digits() returns 5, which the box would raise to its minimum of 6, so the number
    // shown for decimal codes is left alone.
    if (s.encoding() == otp::Encoding::Decimal)
        m_digitsSpin->setValue(s.digits());
    // The limit is applied before narrowing to int, so a huge period cannot wrap around. A period
    // of 100000 shows as 86400.
    m_periodSpin->setValue(int(qMin<quint64>(s.period(), quint64(m_periodSpin->maximum()))));
    m_counterEdit->setText(QString::number(s.counter()));
}

// Enables the fields that count for the kind: digits, algorithm and period for TOTP, digits,
// algorithm and counter for HOTP, the period alone for Steam. build skips the same disabled
// fields, so the two must change together.
void SetupDialog::kindChanged()
{
    const int kind = m_kindCombo->currentIndex();
    m_digitsSpin->setEnabled(kind != KindSteam);
    m_algorithmCombo->setEnabled(kind != KindSteam);
    m_periodSpin->setEnabled(kind != KindHotp);
    m_counterEdit->setEnabled(kind == KindHotp);
}

void SetupDialog::showPreview()
{
    QString text = m_secretEdit->text().trimmed();
    const bool shown = m_showSecret->isChecked() && !text.isEmpty();
    m_secretPreview->setVisible(shown);
    const QString dots(8, QChar(0x2022));
    // The ends appear from 16 characters on, which keeps at least eight hidden: JBSWY3DPEHPK3PXP
    // shows JBSW, the dots and 3PXP. Shorter text shows dots alone, and their fixed number does
    // not tell the length.
    const qsizetype ends = text.size() >= 16 ? 4 : 0;
    m_secretPreview->setText(shown ? text.left(ends) + dots + text.right(ends) : QString());
    core::wipe(text);
}

// Whatever was chosen or found earlier belongs to the old text, so all of it goes before the new
// text is looked at. A plain Base32 secret is not parsed here but in build, when OK is pressed.
void SetupDialog::secretEdited(const QString& text)
{
    m_chosen.reset();
    // Emptied before the list widget, so a row change sent while the widget clears finds nothing
    // to choose in choiceMade.
    m_choices.clear();
    m_choiceList->clear();
    m_choiceLabel->setVisible(false);
    m_choiceList->setVisible(false);
    say({});
    if (looksLikeAddress(text))
        offerText(text);
}

// Parses an address and leaves the secret box untouched, so the user can go on typing in it. While
// an address is still incomplete, the parser's refusal appears as the message and is renewed with
// each edit.
void SetupDialog::offerText(const QString& text)
{
    try {
        const QList<otp::OtpSetting> found = otp::OtpSetting::fromText(text);
        if (found.size() == 1) {
            m_chosen = found.first();
            fill(found.first());
            return;
        }
        m_choices = found;
    } catch (const core::Error& e) {
        say(e.text());
        return;
    }
    for (const otp::OtpSetting& s : m_choices)
        m_choiceList->addItem(s.displayName());
    m_choiceLabel->setVisible(true);
    m_choiceList->setVisible(true);
    say(QStringLiteral("%1 two-factor settings were found: choose the one for this record.").arg(m_choices.size()));
    m_choiceList->setFocus();
}

// Takes the codes from a picture or the screen. When they hold no setting, it reports that and
// returns before anything is changed, so an earlier choice and the typed text survive a failed
// scan.
void SetupDialog::offer(const QList<otp::QrCode>& codes, const QString& nothingFound)
{
    QList<otp::OtpSetting> found;
    try {
        found = otp::settingsFromQrCodes(codes, nothingFound);
    } catch (const core::Error& e) {
        say(e.text());
        return;
    }
    // What was read is in the fields now; the address is not kept in the clear beside them.
    m_chosen.reset();
    m_choiceList->clear();
    say({});
    if (found.size() == 1) {
        m_choiceLabel->setVisible(false);
        m_choiceList->setVisible(false);
        m_chosen = found.first();
        // Puts the whole address into the masked box, so the box is not empty and the preview has
        // something to show. m_chosen, not this text, is what build uses.
        m_secretEdit->setText(found.first().toUri());
        fill(found.first());
        return;
    }
    m_choices = found;
    // With no choice made and the box empty, build refuses OK until a row is picked.
    m_secretEdit->clear();
    for (const otp::OtpSetting& s : m_choices)
        m_choiceList->addItem(s.displayName());
    m_choiceLabel->setVisible(true);
    m_choiceList->setVisible(true);
    say(QStringLiteral("%1 two-factor settings were found: choose the one for this record.").arg(m_choices.size()));
    m_choiceList->setFocus();
}

// Runs on each change of row, including the change to -1 when the list is cleared, which the range
// check ignores. Picking another row replaces the earlier choice and refills the fields.
void SetupDialog::choiceMade()
{
    const int row = m_choiceList->currentRow();
    if (row < 0 || row >= m_choices.size())
        return;
    // The list keeps saying why it is there; the fields show the one chosen.
    m_chosen = m_choices.at(row);
    m_secretEdit->setText(m_chosen->toUri());
    fill(*m_chosen);
}

void SetupDialog::readFromFile()
{
    // chooseFile, when set, replaces the file dialog. An empty path means that nothing was picked,
    // and the dialog stays as it was.
    const QString path = chooseFile ? chooseFile()
                                    : QFileDialog::getOpenFileName(
                                        this, QStringLiteral("Read QR Code"), QString(),
                                        QStringLiteral("Pictures (*.png *.jpg *.jpeg *.bmp *.gif);;All files (*)"));
    if (path.isEmpty())
        return;
    try {
        // The try block is for a picture that cannot be read; offer reports its own errors about
        // the codes.
        offer(otp::readQrCodesFromFile(path),
              QStringLiteral("No QR code was found in “%1”.").arg(QFileInfo(path).fileName()));
    } catch (const core::Error& e) {
        say(e.text());
    }
}

void SetupDialog::readFromClipboard()
{
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    // A picture takes precedence: when the clipboard holds both picture and text, the text is not
    // looked at, even if no code is found.
    if (mime && mime->hasImage()) {
        offer(otp::readQrCodes(qvariant_cast<QImage>(mime->imageData())),
              QStringLiteral("No QR code was found in the picture on the clipboard."));
        return;
    }
    QString text = mime ? mime->text().trimmed() : QString();
    if (text.isEmpty()) {
        say(QStringLiteral("The clipboard holds neither a picture nor text."));
        return;
    }
    // Text is taken as if pasted into the field.
    m_secretEdit->setText(text);
    // Called by hand because setText does not send textEdited; without it an address would not be
    // parsed and an older choice would remain in force.
    secretEdited(text);
    core::wipe(text);
}

void SetupDialog::readFromScreen()
{
    try {
        // readScreen, when set, supplies the codes in place of a real screen grab.
        offer(readScreen ? readScreen() : otp::readQrCodesFromScreen(),
              QStringLiteral("No QR code is visible on the screen. Show it where no other window covers it, "
                             "then try again."));
    } catch (const core::Error& e) {
        say(e.text());
    }
}

// Works out the setting from the dialog's state without changing it, and throws core::Error when
// something is missing or invalid. First it finds the base that carries the secret, then it writes
// the fields over that base.
otp::OtpSetting SetupDialog::build() const
{
    const QString text = m_secretEdit->text().trimmed();
    otp::OtpSetting s;
    // The order of these cases matters. A chosen setting wins over the text in the box; an
    // unanswered list is refused before the empty box could be taken to mean that the current
    // secret is kept.
    if (m_chosen) {
        s = *m_chosen;
    } else if (!m_choices.isEmpty()) {
        throw core::Error(QStringLiteral("Choose one of the two-factor settings found."), core::Error::Kind::BadInput);
    } else if (text.isEmpty()) {
        if (!m_current)
            throw core::Error(QStringLiteral("Paste an otpauth:// address or a Base32 secret, or read a QR code."),
                              core::Error::Kind::BadInput);
        s = *m_current;
    } else if (looksLikeAddress(text)) {
        s = otp::OtpSetting::fromUri(text);
    } else {
        s = otp::OtpSetting::fromSecret(text);
    }

    // Written even when empty, so clearing a box removes the issuer or account that came with the
    // base.
    s.setIssuer(m_issuerEdit->text().trimmed());
    s.setAccount(m_accountEdit->text().trimmed());
    const int kind = m_kindCombo->currentIndex();
    s.setType(kind == KindHotp ? otp::Type::Hotp : otp::Type::Totp);
    s.setEncoding(kind == KindSteam ? otp::Encoding::Steam : otp::Encoding::Decimal);
    // Steam codes are set to SHA-1 whatever the disabled box shows. Digits need no value here,
    // because digits() returns SteamDigits for this encoding.
    if (kind == KindSteam) {
        s.setAlgorithm(otp::Algorithm::Sha1);
    } else {
        s.setAlgorithm(otp::Algorithm(m_algorithmCombo->currentIndex()));
        s.setDigits(m_digitsSpin->value());
    }
    // For a counter-based code the period of the base stays as it was, and for the other kinds the
    // counter does.
    if (kind != KindHotp)
        s.setPeriod(quint64(m_periodSpin->value()));
    if (kind == KindHotp) {
        bool ok = false;
        const quint64 counter = m_counterEdit->text().toULongLong(&ok);
        // Reached for an empty box and for numbers above 18446744073709551615, the largest 64-bit
        // value.
        if (!ok)
            throw core::Error(QStringLiteral("The counter “%1” is not a whole number.").arg(m_counterEdit->text()),
                              core::Error::Kind::BadInput);
        s.setCounter(counter);
    }
    return s;
}

// Closes the dialog only if build succeeds. On an error the message is shown, the focus returns to
// the secret, and neither the result nor the outcome has changed.
void SetupDialog::accept()
{
    try {
        m_result = build();
    } catch (const core::Error& e) {
        say(e.text());
        m_secretEdit->setFocus();
        return;
    }
    m_outcome = Outcome::Set;
    QDialog::accept();
}

} // namespace otpui

/*
 * Asks for a wallet passphrase in one of four modes and either hands it to the caller's string or
 * runs the matching wallet call with it. The Ui class builds the widgets, the constructor fits
 * them to the mode, and textChanged keeps OK in step with the fields. On OK, accept copies the
 * fields into shared secure strings, empties the fields and branches on the mode. A wallet call
 * goes through runWalletCall, which locks the dialog with setWorking, runs the call off the GUI
 * thread and brings its outcome back to a report lambda. That lambda shows the messages and
 * decides whether the dialog closes.
 */
#include <qt/askpassphrasedialog.h>

#include <interfaces/wallet.h>
#include <qt/guiutil.h>
#include <qt/scrollroom.h>
#include <qt/walletmodel.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>

namespace {
//! Longest passphrase a field takes, in characters.
constexpr int MAX_PASSPHRASE_SIZE{1024};

/** The UTF-8 bytes of a field's text, encoded straight into secure memory: the field's text
 *  is read in place, and no other buffer ever holds the passphrase. A lone surrogate becomes
 *  '?', as QString::toUtf8 writes it, so that passphrases set before read the same. */
SecureString SecureUtf8(const QLineEdit& edit)
{
    const QString text = edit.text(); // shares the field's buffer
    const char16_t* const begin = reinterpret_cast<const char16_t*>(text.constData());
    const char16_t* const end = begin + text.size();
    // Needs p before end. The bounds test stands before the read of p[1], so a high surrogate at
    // the very end counts as a lone one.
    const auto pair_at = [&](const char16_t* p) {
        return QChar::isHighSurrogate(p[0]) && p + 1 < end && QChar::isLowSurrogate(p[1]);
    };
    // Counts first, so that one reservation covers every byte. The branches must match the writing
    // loop below: 1 for "a", 2 for U+00E9, 3 for U+20AC, 4 for a surrogate pair, 1 for a lone
    // surrogate. A full field of 1024 times U+20AC needs 3072 bytes, three times the length limit.
    size_t bytes{0};
    for (const char16_t* p = begin; p < end; ++p) {
        if (pair_at(p)) {
            bytes += 4;
            // The pair's second half is already counted; without this step it would be met again
            // as a lone surrogate.
            ++p;
        } else {
            bytes += *p < 0x80 ? 1 : *p < 0x800 ? 2 : QChar::isSurrogate(*p) ? 1 : 3;
        }
    }
    SecureString out;
    // Reserved beyond the inline storage of a short string, which is no secure memory.
    out.reserve(std::max<size_t>(MAX_PASSPHRASE_SIZE, bytes));
    // Writes each code point with the lead byte for its length, then six bits per following byte.
    // U+20AC gives e2 82 ac; the pair d83d de00 joins to U+1F600 and gives f0 9f 98 80.
    for (const char16_t* p = begin; p < end; ++p) {
        char32_t c = *p;
        if (pair_at(p)) {
            c = QChar::surrogateToUcs4(p[0], p[1]);
            ++p;
        } else if (QChar::isSurrogate(c)) {
            // One byte, as counted above. It must be caught before the three-byte branch, which
            // would otherwise encode the surrogate itself.
            out += '?';
            continue;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | (c >> 6));
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    }
    return out;
}

//! The three passphrases of one OK: the old one, the new one and its repetition.
struct Passphrases {
    // Reads all three fields whatever the mode. A field the mode hides is empty, so its string is
    // empty too.
    Passphrases(const QLineEdit& old_edit, const QLineEdit& new_edit, const QLineEdit& repeat_edit)
        : old_pass{SecureUtf8(old_edit)}, new_pass{SecureUtf8(new_edit)}, repeat{SecureUtf8(repeat_edit)} {}
    // Const because one object is shared by the wallet call off the GUI thread and the report on
    // it; nobody writes after construction, so reading needs no lock. The strings are released
    // with the last lambda that holds them.
    const SecureString old_pass;
    const SecureString new_pass;
    const SecureString repeat;
};

//! Hands a passphrase to the caller's string, in secure memory however short it is.
void HandOn(SecureString& out, const SecureString& passphrase)
{
    // Reserve first, copy second: assign then writes into the reserved buffer, and a short
    // passphrase does not land in the string's inline storage.
    out.reserve(std::max<size_t>(MAX_PASSPHRASE_SIZE, passphrase.size()));
    out.assign(passphrase);
}
} // namespace

namespace Ui {
// Holds bare pointers to the widgets, which belong to the dialog through Qt's parent chain.
// Deleting this object frees the pointers, not the widgets.
class AskPassphraseDialog
{
public:
    QVBoxLayout* verticalLayout;
    QLabel* warningLabel;
    QFormLayout* formLayout;
    QLabel* passLabel1;
    QLineEdit* passEdit1;
    QLabel* passLabel2;
    QLineEdit* passEdit2;
    QLabel* passLabel3;
    QLineEdit* passEdit3;
    QCheckBox* toggleShowPasswordButton;
    QLabel* capsLabel;
    QLabel* workLabel;
    QProgressBar* workBar;
    QDialogButtonBox* buttonBox;

    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("AskPassphraseDialog");
        dialog->resize(598, 222);
        dialog->setMinimumSize(550, 0);
        dialog->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        verticalLayout->setSizeConstraint(QLayout::SetMinimumSize);
        // Whole at the window's least size too: its lines ask for their height at each width.
        warningLabel = new GUIUtil::WrappingLabel(dialog);
        warningLabel->setObjectName("warningLabel");
        warningLabel->setTextFormat(Qt::RichText);
        verticalLayout->addWidget(warningLabel);
        formLayout = new QFormLayout();
        formLayout->setObjectName("formLayout");
        formLayout->setSizeConstraint(QLayout::SetMinimumSize);
        formLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
        // Takes the two members by reference to pointer, so that it can fill them. n goes into the
        // object names, counted from 1; row is the form row, counted from 0.
        auto make_edit = [&](QLabel*& label, QLineEdit*& edit, int n, int row) {
            label = new QLabel(dialog);
            label->setObjectName(QString("passLabel%1").arg(n));
            edit = new QLineEdit(dialog);
            edit->setObjectName(QString("passEdit%1").arg(n));
            edit->setEchoMode(QLineEdit::Password);
            formLayout->setWidget(row, QFormLayout::LabelRole, label);
            formLayout->setWidget(row, QFormLayout::FieldRole, edit);
        };
        make_edit(passLabel1, passEdit1, 1, 0);
        make_edit(passLabel2, passEdit2, 2, 1);
        make_edit(passLabel3, passEdit3, 3, 2);
        toggleShowPasswordButton = new QCheckBox(dialog);
        toggleShowPasswordButton->setObjectName("toggleShowPasswordButton");
        formLayout->setWidget(3, QFormLayout::FieldRole, toggleShowPasswordButton);
        // Shares the form with the fields but starts without text; the key handlers of the dialog
        // fill and clear it.
        capsLabel = new QLabel(dialog);
        capsLabel->setObjectName("capsLabel");
        QFont bold = capsLabel->font();
        bold.setBold(true);
        capsLabel->setFont(bold);
        capsLabel->setAlignment(Qt::AlignCenter);
        formLayout->setWidget(4, QFormLayout::FieldRole, capsLabel);
        // The busy row, shown only while the wallet works.
        workLabel = new QLabel(dialog);
        workLabel->setObjectName("workLabel");
        workLabel->hide();
        formLayout->setWidget(5, QFormLayout::LabelRole, workLabel);
        workBar = new QProgressBar(dialog);
        workBar->setObjectName("workBar");
        // An equal minimum and maximum of 0 makes Qt draw a moving busy bar, as the wallet call
        // reports no progress.
        workBar->setRange(0, 0);
        workBar->setTextVisible(false);
        workBar->hide();
        formLayout->setWidget(5, QFormLayout::FieldRole, workBar);
        verticalLayout->addLayout(formLayout);
        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName("buttonBox");
        buttonBox->setOrientation(Qt::Horizontal);
        buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
        verticalLayout->addWidget(buttonBox);
        // On a screen too low for the fields they scroll; OK and Cancel stay in sight.
        GUIUtil::ScrollAllBut(*verticalLayout, 1, "contentArea");
        // Must follow the creation of the widgets, since it writes through their pointers.
        retranslateUi(dialog);
        // accept and reject are virtual, so these connections reach the overrides in
        // AskPassphraseDialog although they name the base class.
        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    }

    void retranslateUi(QDialog* dialog)
    {
        dialog->setWindowTitle(QCoreApplication::translate("AskPassphraseDialog", "Passphrase Dialog"));
        // Stands in until the constructor's mode switch sets the real text.
        warningLabel->setText(QCoreApplication::translate("AskPassphraseDialog", "Placeholder text"));
        passLabel1->setText(QCoreApplication::translate("AskPassphraseDialog", "Enter passphrase"));
        passLabel2->setText(QCoreApplication::translate("AskPassphraseDialog", "New passphrase"));
        passLabel3->setText(QCoreApplication::translate("AskPassphraseDialog", "Repeat new passphrase"));
        toggleShowPasswordButton->setText(QCoreApplication::translate("AskPassphraseDialog", "Show passphrase"));
    }
};
} // namespace Ui

// passphrase_out is borrowed and is written when OK goes through, so it must live as long as the
// dialog. In Encrypt mode its presence also picks the path: with it the passphrase is handed over,
// without it the wallet is encrypted from here and a model is needed.
AskPassphraseDialog::AskPassphraseDialog(Mode _mode, QWidget* parent, SecureString* passphrase_out)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::AskPassphraseDialog),
      mode(_mode),
      m_passphrase_out(passphrase_out)
{
    ui->setupUi(this);

    for (QLineEdit* edit : {ui->passEdit1, ui->passEdit2, ui->passEdit3}) {
        edit->setMinimumSize(edit->sizeHint());
        edit->setMaxLength(MAX_PASSPHRASE_SIZE);
        // Key presses go to the focused field, not to the dialog; the filter lets the dialog see
        // them first for its Caps Lock check.
        edit->installEventFilter(this);
    }

    switch (mode) {
    case Encrypt:
        ui->warningLabel->setText(tr("Enter the new passphrase for the wallet.<br/>Please use a passphrase of <b>ten or more random characters</b>, or <b>eight or more words</b>."));
        // Hidden rather than removed: the code that reads, clears and disables the fields can go
        // on treating all three alike.
        ui->passLabel1->hide();
        ui->passEdit1->hide();
        setWindowTitle(tr("Encrypt wallet"));
        break;
    case UnlockForMigration:
    case Unlock:
        ui->warningLabel->setText(tr("This operation needs your wallet passphrase to unlock the wallet."));
        ui->passLabel2->hide();
        ui->passEdit2->hide();
        ui->passLabel3->hide();
        ui->passEdit3->hide();
        setWindowTitle(tr("Unlock wallet"));
        break;
    case ChangePassphrase:
        setWindowTitle(tr("Change passphrase"));
        ui->warningLabel->setText(tr("Enter the old passphrase and new passphrase for the wallet."));
        break;
    }
    // Sets OK for the empty fields by hand, as no change signal has come yet. It runs after the
    // mode switch and before the connections.
    textChanged();
    connect(ui->toggleShowPasswordButton, &QCheckBox::toggled, this, &AskPassphraseDialog::toggleShowPassword);
    connect(ui->passEdit1, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);
    connect(ui->passEdit2, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);
    connect(ui->passEdit3, &QLineEdit::textChanged, this, &AskPassphraseDialog::textChanged);

    GUIUtil::handleCloseWindowShortcut(this);
}

// The fields are cleared while ui still exists, because clearing them fires textChanged, which
// reads ui. The widgets themselves go later, with the dialog as their parent.
AskPassphraseDialog::~AskPassphraseDialog()
{
    secureClearPassFields();
    delete ui;
}

// Borrowed, not owned. Set it before OK can be pressed for Unlock, for ChangePassphrase and for
// Encrypt without an output string; those run on the model's wallet.
void AskPassphraseDialog::setModel(WalletModel* _model)
{
    model = _model;
}

// Ends in one of three ways: the dialog closes, a wallet call starts and its report decides later,
// or a break leaves the dialog open with empty fields for another try.
void AskPassphraseDialog::accept()
{
    // A second OK while the wallet works (Enter in a field, say) reads nothing, starts nothing.
    if (m_working) return;
    // Migration and encryption with an output string make no wallet call, so they work without a
    // model. Encrypt without either is stopped by the assert further down.
    if (!model && mode != Encrypt && mode != UnlockForMigration) return;
    // Shared with the wallet call and its report, which outlast this function.
    const auto pass{std::make_shared<const Passphrases>(*ui->passEdit1, *ui->passEdit2, *ui->passEdit3)};
    // References into the shared object, not into the fields, so they stay valid when the fields
    // are emptied below. The lambdas capture pass itself, since these names end with the function.
    const SecureString& oldpass{pass->old_pass};
    const SecureString& newpass1{pass->new_pass};
    const SecureString& newpass2{pass->repeat};

    // Comes after the copy and before any message box, so the passphrases do not sit in the fields
    // while a question is open. It also turns OK off through textChanged.
    secureClearPassFields();

    switch (mode) {
    case Encrypt: {
        if (newpass1.empty() || newpass2.empty()) break;
        QMessageBox::StandardButton retval;
        {
            QMessageBox box(QMessageBox::Question, tr("Confirm wallet encryption"),
                            tr("Warning: If you encrypt your wallet and lose your passphrase, you will <b>LOSE ALL OF YOUR VORLENTS</b>!") +
                                "<br><br>" + tr("Are you sure you wish to encrypt your wallet?"),
                            QMessageBox::Yes | QMessageBox::Cancel, this);
            box.button(QMessageBox::Yes)->setText(tr("Continue"));
            box.button(QMessageBox::Cancel)->setText(tr("Back"));
            // Cancel is the default, so a stray Enter does not start the encryption.
            box.setDefaultButton(QMessageBox::Cancel);
            retval = static_cast<QMessageBox::StandardButton>(box.exec());
        }
        if (retval != QMessageBox::Yes) break;
        // Compared after the confirmation. A mismatch leaves the dialog open, and both entries
        // must be typed again.
        if (newpass1 != newpass2) {
            QMessageBox::critical(this, tr("Wallet encryption failed"), tr("The supplied passphrases do not match."));
            break;
        }
        const QString encryption_reminder = tr("Remember that encrypting your wallet cannot fully protect your vorlents from being stolen by malware infecting your computer.");
        // The caller wants the passphrase itself: no wallet call is made here, and the dialog's
        // result tells which answer the user gave.
        if (m_passphrase_out) {
            HandOn(*m_passphrase_out, newpass1);
            const auto answer = QMessageBox::warning(this, tr("Wallet to be encrypted"),
                                                     "<qt>" + tr("Your wallet is about to be encrypted. ") + encryption_reminder + " " +
                                                         tr("Are you sure you wish to encrypt your wallet?") + "</b></qt>",
                                                     QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
            if (answer == QMessageBox::Cancel) {
                QDialog::reject();
            } else {
                // The base class's accept, named in full: a plain accept() would enter this
                // function again and read the emptied fields instead of closing.
                QDialog::accept();
            }
        } else {
            assert(model != nullptr);
            // Filled by the call off the GUI thread; its report reads it once the call is done.
            const auto encrypted{std::make_shared<std::optional<util::Result<std::optional<bilingual_str>>>>()};
            // Both lambdas hold pass and encrypted by shared pointer, so neither depends on the
            // locals of this function, which returns while the wallet still works.
            runWalletCall(
                tr("Encrypting wallet…"),
                [pass, encrypted](interfaces::Wallet& wallet) {
                    *encrypted = wallet.encryptWallet(pass->new_pass);
                    // The report takes its answer from the shared result; the returned bool is
                    // there because runWalletCall expects one.
                    return encrypted->value().has_value();
                },
                [this, encryption_reminder, encrypted](const WalletCallOutcome& outcome) {
                    try {
                        // Called for its exception, not its value. If the call threw, the shared
                        // result was not filled, so the report must leave before it reads it.
                        outcome.value();
                    } catch (const std::exception& e) {
                        GUIUtil::ShowPlainMessage(QMessageBox::Critical, this, tr("Wallet encryption failed"), QString::fromStdString(e.what()));
                        return;
                    }
                    // Three layers: the outer optional is filled once the call has returned, the
                    // Result tells stored from refused, and the inner optional carries the
                    // wallet's note on what was left undone, if there is one.
                    const util::Result<std::optional<bilingual_str>>& result{encrypted->value()};
                    if (result) {
                        // Stored, and locked: a wallet on its earlier keys says so after the reminder.
                        const QString left_undone{result.value() ? "<br><br>" + QString::fromStdString(result.value()->translated).toHtmlEscaped() : QString{}};
                        // This text is rich text, which is why the wallet's own note was
                        // HTML-escaped before being joined to it.
                        QMessageBox::warning(this, tr("Wallet encrypted"),
                                             "<qt>" + tr("Your wallet is now encrypted. ") + encryption_reminder + "<br><br><b>" +
                                                 tr("IMPORTANT: Any previous backups you have made of your wallet file should be replaced with the newly generated, encrypted wallet file. For security reasons, previous backups of the unencrypted wallet file will become useless as soon as you start using the new, encrypted wallet.") +
                                                 "</b>" + left_undone + "</qt>");
                    } else {
                        GUIUtil::ShowPlainMessage(QMessageBox::Critical, this, tr("Wallet encryption failed"), QString::fromStdString(util::ResultErrorString(result).translated));
                    }
                    QDialog::accept();
                });
        }
        break;
    }
    case UnlockForMigration:
        assert(m_passphrase_out);
        // The passphrase is passed on unchecked; whether it opens the wallet shows when the caller
        // uses it.
        HandOn(*m_passphrase_out, oldpass);
        QDialog::accept();
        break;
    case Unlock:
        // A false result means a wrong passphrase, an exception another failure. Either way the
        // dialog stays open for a new try; just a successful unlock closes it.
        runWalletCall(tr("Unlocking wallet…"), [pass](interfaces::Wallet& wallet) { return wallet.unlock(pass->old_pass); },
                      [this, pass](const WalletCallOutcome& outcome) {
                          const SecureString& oldpass{pass->old_pass};
                          try {
                              if (!outcome.value()) {
                                  // A passphrase set by an older version may have been cut at its first zero byte.
                                  if (oldpass.find('\0') != SecureString::npos) {
                                      // Reached for a passphrase such as "abc", zero byte, "def":
                                      // an older version may have kept "abc" alone, so the message
                                      // suggests trying that part.
                                      QMessageBox::critical(this, tr("Wallet unlock failed"),
                                                            tr("The passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with an earlier version of this software, please try again with only the characters up to — but not including — the first null character. If this is successful, please set a new passphrase to avoid this issue in the future."));
                                  } else {
                                      QMessageBox::critical(this, tr("Wallet unlock failed"), tr("The passphrase entered for the wallet decryption was incorrect."));
                                  }
                              } else {
                                  // Handed over after the wallet has taken it, so on this path the
                                  // caller's string does not receive a passphrase that failed.
                                  if (m_passphrase_out) HandOn(*m_passphrase_out, oldpass);
                                  QDialog::accept();
                              }
                          } catch (const std::runtime_error& e) {
                              GUIUtil::ShowPlainMessage(QMessageBox::Critical, this, tr("Wallet unlock failed"), QString::fromStdString(e.what()));
                          }
                      });
        break;
    case ChangePassphrase:
        // Checked before the wallet is asked, so a typing slip costs no key derivation. Empty
        // entries do not get this far by way of the OK button, which needs all three fields
        // filled.
        if (newpass1 != newpass2) {
            QMessageBox::critical(this, tr("Wallet encryption failed"), tr("The supplied passphrases do not match."));
            break;
        }
        {
        // Filled by the call off the GUI thread: a change the wallet could not store has its own text.
        const auto refusal{std::make_shared<std::optional<bilingual_str>>()};
        runWalletCall(
            tr("Changing passphrase…"),
            [pass, refusal](interfaces::Wallet& wallet) {
                // Three answers: an error when the change could not be stored, false for a wrong
                // old passphrase, true when changed.
                util::Result<bool> changed{WalletModel::ChangePassphrase(wallet, pass->old_pass, pass->new_pass)};
                if (!changed) *refusal = util::ResultErrorString(changed);
                // Folds the error and the wrong passphrase into one false; the text saved in
                // refusal keeps them apart for the report.
                return changed && *changed;
            },
            [this, pass, refusal](const WalletCallOutcome& outcome) {
                bool changed;
                try {
                    changed = outcome.value();
                } catch (const std::exception& e) {
                    GUIUtil::ShowPlainMessage(QMessageBox::Critical, this, tr("Passphrase change failed"), QString::fromStdString(e.what()));
                    return;
                }
                // Must be tested before the bool. A refusal also arrives as false and would
                // otherwise be reported as a wrong passphrase.
                if (*refusal) {
                    // The right passphrase, not stored: the old one still holds.
                    GUIUtil::ShowPlainMessage(QMessageBox::Critical, this, tr("Passphrase change failed"), QString::fromStdString((*refusal)->translated));
                } else if (changed) {
                    QMessageBox::information(this, tr("Wallet encrypted"), tr("Wallet passphrase was successfully changed."));
                    QDialog::accept();
                } else if (pass->old_pass.find('\0') != SecureString::npos) {
                    QMessageBox::critical(this, tr("Passphrase change failed"),
                                          tr("The old passphrase entered for the wallet decryption is incorrect. It contains a null character (ie - a zero byte). If the passphrase was set with an earlier version of this software, please try again with only the characters up to — but not including — the first null character."));
                } else {
                    QMessageBox::critical(this, tr("Passphrase change failed"), tr("The passphrase entered for the wallet decryption was incorrect."));
                }
            });
        }
        break;
    }
}

void AskPassphraseDialog::reject()
{
    // Cancel, Esc, the close button and the close shortcut all end here. The caller waits for
    // the outcome: an unlock must not succeed after the one who asked for it went on.
    if (m_working) return;
    QDialog::reject();
}

// Needs a model; accept makes sure of it on each path that leads here. call runs off the GUI
// thread and must not touch widgets. What it learns beyond its bool travels to report through
// shared objects that both capture.
void AskPassphraseDialog::runWalletCall(const QString& busy_text, std::function<bool(interfaces::Wallet&)> call,
                                        std::function<void(const WalletCallOutcome&)> report)
{
    setWorking(busy_text);
    model->runOffGuiThread(std::move(call), this, [this, report = std::move(report)](const WalletCallOutcome& outcome) {
        // The dialog is released before the report, which may open message boxes or close it.
        // After a failure the user thus returns to working fields.
        setWorking({});
        report(outcome);
    });
}

// A non-empty text starts the busy state and an empty one ends it, so the text doubles as the
// flag. m_working is what makes accept and reject return early.
void AskPassphraseDialog::setWorking(const QString& busy_text)
{
    m_working = !busy_text.isEmpty();
    // Taken before the controls are disabled, because disabling the focused widget moves the focus
    // away.
    if (m_working) m_focus_before = focusWidget();
    ui->workLabel->setText(busy_text);
    ui->workLabel->setVisible(m_working);
    ui->workBar->setVisible(m_working);
    // The whole button box goes off, Cancel included, to match reject, which ignores closing while
    // the wallet works.
    for (QWidget* control : std::initializer_list<QWidget*>{ui->passEdit1, ui->passEdit2, ui->passEdit3, ui->toggleShowPasswordButton, ui->buttonBox}) {
        control->setEnabled(!m_working);
    }
    // OK stays off: the fields are empty.
    if (!m_working && m_focus_before) m_focus_before->setFocus();
}

// OK needs text in each field the mode shows. In Encrypt mode "abc" beside an empty repetition
// keeps it off, while "abc" beside "abd" turns it on: equality is left to accept, which can
// explain the mismatch.
void AskPassphraseDialog::textChanged()
{
    bool acceptable = false;
    switch (mode) {
    case Encrypt:
        acceptable = !ui->passEdit2->text().isEmpty() && !ui->passEdit3->text().isEmpty();
        break;
    case UnlockForMigration:
    case Unlock:
        acceptable = !ui->passEdit1->text().isEmpty();
        break;
    case ChangePassphrase:
        acceptable = !ui->passEdit1->text().isEmpty() && !ui->passEdit2->text().isEmpty() && !ui->passEdit3->text().isEmpty();
        break;
    }
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(acceptable);
}

// Sees the key presses that the focused child leaves unhandled, the Caps Lock key among them.
bool AskPassphraseDialog::event(QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        // A flip of the last known state, not a reading of the key. If it starts out wrong, the
        // next letter typed in a field corrects it through eventFilter.
        if (ke->key() == Qt::Key_CapsLock) fCapsLock = !fCapsLock;
        if (fCapsLock) {
            ui->capsLabel->setText(tr("Warning: The Caps Lock key is on!"));
        } else {
            ui->capsLabel->clear();
        }
    }
    return QWidget::event(event);
}

// Changes how all three fields are drawn, hidden ones included; their text stays as it is.
void AskPassphraseDialog::toggleShowPassword(bool show)
{
    ui->toggleShowPasswordButton->setDown(show);
    // This local echo mode hides the dialog's member of the same name within the function.
    const auto mode = show ? QLineEdit::Normal : QLineEdit::Password;
    ui->passEdit1->setEchoMode(mode);
    ui->passEdit2->setEchoMode(mode);
    ui->passEdit3->setEchoMode(mode);
}

// Watches the three fields and leaves the key press to them; it just updates the warning on the
// way.
bool AskPassphraseDialog::eventFilter(QObject* object, QEvent* event)
{
    // Caps Lock cannot be read directly: a letter whose case disagrees with Shift shows it.
    if (event->type() == QEvent::KeyPress) {
        auto* ke = static_cast<QKeyEvent*>(event);
        const QString str = ke->text();
        // Keys such as Shift or the arrows carry no text and say nothing about Caps Lock.
        if (str.length() != 0) {
            const QChar* psz = str.unicode();
            const bool fShift = (ke->modifiers() & Qt::ShiftModifier) != 0;
            // "a" with Shift held or "A" without it means Caps Lock is on. "A" with Shift means it
            // is off. A digit matches neither branch and leaves the last state standing.
            if ((fShift && *psz >= 'a' && *psz <= 'z') || (!fShift && *psz >= 'A' && *psz <= 'Z')) {
                fCapsLock = true;
                ui->capsLabel->setText(tr("Warning: The Caps Lock key is on!"));
            } else if (psz->isLetter()) {
                fCapsLock = false;
                ui->capsLabel->clear();
            }
        }
    }
    return QDialog::eventFilter(object, event);
}

static void SecureClearQLineEdit(QLineEdit* edit)
{
    // The field's buffers are Qt's: setting the text releases the old one without overwriting
    // it, and nothing here can reach it. What the dialog itself copies is in secure strings.
    edit->setText(QString(" ").repeated(edit->text().size()));
    edit->clear();
}

// Each field that held text sends textChanged as it empties, so OK turns off as a side effect.
// Copy what is needed before calling this.
void AskPassphraseDialog::secureClearPassFields()
{
    SecureClearQLineEdit(ui->passEdit1);
    SecureClearQLineEdit(ui->passEdit2);
    SecureClearQLineEdit(ui->passEdit3);
}

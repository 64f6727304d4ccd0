/*
 * Asks at start-up for the data directory and an optional prune limit, and shows whether the disk
 * has room. showIfNeeded decides from the options and saved settings whether to open the dialog,
 * and hands the choices back through its reference parameters. A change of the path text turns OK
 * off and queues a check, which FreespaceChecker runs on a second thread so that a slow disk does
 * not freeze the window. Its reply reaches setStatus on the GUI thread. UpdatePruneLabels must
 * work out the needed size before UpdateFreeSpaceLabel compares it with the free bytes.
 */
#include <qt/intro.h>

#include <chainparams.h>
#include <clientversion.h>
#include <common/args.h>
#include <qt/guiutil.h>
#include <util/fs.h>
#include <util/fs_helpers.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSettings>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>

namespace {
// Decimal gigabytes are what the dialog shows; prune targets outside it are in MiB, hence the two
// conversions. Unsigned, to compare directly with the free byte count.
constexpr uint64_t INTRO_GB_BYTES{1'000'000'000};
constexpr int64_t INTRO_MIB_BYTES{1'048'576};
//! Headroom above the need below which the prune box ticks itself, and below which the
//! free-space text turns yellow.
constexpr int64_t INTRO_HEADROOM_GB{10};
//! Bytes of blocks a day, for the backup age that a prune target still covers.
constexpr double INTRO_BLOCK_BYTES_PER_DAY{324'000'000};

} // namespace

// Rounds up, so the shown limit is never below the one asked for: 2000 MiB is 2,097,152,000 bytes
// and gives 3, while 550 MiB gives 1.
int64_t PruneMiBToGB(int64_t mib)
{
    return (mib * INTRO_MIB_BYTES + int64_t(INTRO_GB_BYTES) - 1) / int64_t(INTRO_GB_BYTES);
}

namespace Ui {
/** The chooser's widgets. */
class Intro
{
public:
    // The dialog owns these widgets through Qt's parent links. Deleting this object frees only the
    // pointers.
    QVBoxLayout* verticalLayout;
    QLabel* welcomeLabel;
    QLabel* storageLabel;
    QLabel* sizeWarningLabel;
    QRadioButton* dataDirDefault;
    QRadioButton* dataDirCustom;
    QLineEdit* dataDirectory;
    QPushButton* ellipsisButton;
    QLabel* freeSpace;
    // Carries the checker's ordinary messages as well as its errors; setStatus picks the colour.
    QLabel* errorMessage;
    QLabel* lblExplanation1;
    QLabel* lblExplanation2;
    QLabel* lblExplanation3;
    QCheckBox* prune;
    QSpinBox* pruneGB;
    QLabel* lblPruneSuffix;
    QDialogButtonBox* buttonBox;

    // Builds the widgets from top to bottom, in the order they are added to the layout. The object
    // names matter: connectSlotsByName matches them with slots named on_<object>_<signal>, so
    // renaming a widget silently cuts off its slot.
    void setupUi(QDialog* dialog)
    {
        dialog->setObjectName("Intro");
        dialog->resize(674, 447);
        verticalLayout = new QVBoxLayout(dialog);
        verticalLayout->setObjectName("verticalLayout");
        auto label = [&](const char* name) {
            auto* l = new QLabel(dialog);
            l->setObjectName(name);
            l->setWordWrap(true);
            return l;
        };
        welcomeLabel = label("welcomeLabel");
        welcomeLabel->setStyleSheet("QLabel { font-style:italic; }");
        verticalLayout->addWidget(welcomeLabel);
        storageLabel = label("storageLabel");
        verticalLayout->addWidget(storageLabel);
        sizeWarningLabel = label("sizeWarningLabel");
        verticalLayout->addWidget(sizeWarningLabel);
        dataDirDefault = new QRadioButton(dialog);
        dataDirDefault->setObjectName("dataDirDefault");
        verticalLayout->addWidget(dataDirDefault);
        dataDirCustom = new QRadioButton(dialog);
        dataDirCustom->setObjectName("dataDirCustom");
        verticalLayout->addWidget(dataDirCustom);
        auto* indented = new QHBoxLayout();
        indented->setObjectName("indentedLayout");
        indented->addSpacing(60);
        auto* pathColumn = new QVBoxLayout();
        pathColumn->setObjectName("pathColumn");
        auto* pathRow = new QHBoxLayout();
        pathRow->setObjectName("pathRow");
        dataDirectory = new QLineEdit(dialog);
        dataDirectory->setObjectName("dataDirectory");
        pathRow->addWidget(dataDirectory);
        ellipsisButton = new QPushButton(dialog);
        ellipsisButton->setObjectName("ellipsisButton");
        ellipsisButton->setMaximumWidth(30);
        // Push buttons in a QDialog are auto-default, so without this Enter could open the
        // directory picker instead of accepting the dialog.
        ellipsisButton->setAutoDefault(false);
        pathRow->addWidget(ellipsisButton);
        pathColumn->addLayout(pathRow);
        freeSpace = label("freeSpace");
        pathColumn->addWidget(freeSpace);
        errorMessage = label("errorMessage");
        // The checker's message for an existing directory contains a <code> element.
        errorMessage->setTextFormat(Qt::RichText);
        pathColumn->addWidget(errorMessage);
        indented->addLayout(pathColumn);
        verticalLayout->addLayout(indented);
        lblExplanation1 = label("lblExplanation1");
        verticalLayout->addWidget(lblExplanation1);
        lblExplanation2 = label("lblExplanation2");
        verticalLayout->addWidget(lblExplanation2);
        auto* pruneRow = new QHBoxLayout();
        pruneRow->setObjectName("pruneRow");
        prune = new QCheckBox(dialog);
        prune->setObjectName("prune");
        pruneRow->addWidget(prune);
        pruneGB = new QSpinBox(dialog);
        pruneGB->setObjectName("pruneGB");
        pruneGB->setSuffix(" GB");
        pruneRow->addWidget(pruneGB);
        lblPruneSuffix = label("lblPruneSuffix");
        lblPruneSuffix->setBuddy(pruneGB);
        pruneRow->addWidget(lblPruneSuffix);
        pruneRow->addStretch(1);
        verticalLayout->addLayout(pruneRow);
        lblExplanation3 = label("lblExplanation3");
        verticalLayout->addWidget(lblExplanation3);
        verticalLayout->addStretch(1);
        buttonBox = new QDialogButtonBox(dialog);
        buttonBox->setObjectName("buttonBox");
        buttonBox->setStandardButtons(QDialogButtonBox::Cancel | QDialogButtonBox::Ok);
        verticalLayout->addWidget(buttonBox);
        retranslateUi(dialog);
        QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
        QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
        // Has to come after the widgets are created and named, since it searches the dialog's
        // existing children.
        QMetaObject::connectSlotsByName(dialog);
    }

    // Puts in the raw texts, whose %1 to %4 the Intro constructor then fills; another call would
    // bring the bare placeholders back. The size warning and the prune suffix are missing here
    // because UpdatePruneLabels composes them.
    void retranslateUi(QDialog* dialog)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("Intro", text); };
        dialog->setWindowTitle(tr("Welcome"));
        welcomeLabel->setText(tr("(Vorlent-KIV) Welcome to %1."));
        storageLabel->setText(tr("As this is the first time the program is launched, you can choose where %1 will store its data."));
        dataDirDefault->setText(tr("Use the default data directory"));
        dataDirCustom->setText(tr("Use a custom data directory:"));
        ellipsisButton->setText(QString::fromUtf8("\xe2\x80\xa6"));
        lblExplanation1->setText(tr("When you click OK, %1 will begin to download and process the full %4 block chain (%2 GB) starting with the earliest transactions in %3 when %4 initially launched."));
        lblExplanation2->setText(tr("This initial synchronisation is very demanding, and may expose hardware problems with your computer that had previously gone unnoticed. Each time you run %1, it will continue downloading where it left off."));
        lblExplanation3->setText(tr("If you have chosen to limit block chain storage (pruning), the historical data must still be downloaded and processed, but will be deleted afterward to keep your disk usage low."));
        prune->setText(tr("Limit block chain storage to"));
        prune->setToolTip(tr("Reverting this setting requires re-downloading the entire blockchain. It is faster to download the full chain first and prune it later. Disables some advanced features."));
    }
};
} // namespace Ui

// Runs on the checker's thread, so it touches no widgets and answers only by signal. A path that
// does not exist yet is fine: the reply then keeps the initial status and message.
void FreespaceChecker::check()
{
    const fs::path path = GUIUtil::QStringToPath(m_intro->takePathToCheck());
    int status{StatusOk};
    QString message = tr("A new data directory will be created.");
    uint64_t free_bytes{0};
    try {
        fs::path candidate = path;
        fs::path previous;
        // Free space can only be asked of something that exists, so this climbs to the nearest
        // existing ancestor. For /data/new/node with only /data present, it tries /data/new and
        // then stops at /data.
        while (candidate.has_parent_path() && !fs::exists(candidate)) {
            candidate = candidate.parent_path();
            // A root is its own parent. If the root itself is missing, such as an absent drive,
            // the climb would otherwise never end.
            if (candidate == previous) break;
            previous = candidate;
        }
        free_bytes = fs::space(candidate).available;
        if (fs::exists(path)) {
            if (fs::is_directory(path)) {
                const QString separator = "<code>" + QDir::toNativeSeparators("/") + tr("name") + "</code>";
                message = tr("Directory already exists. Add %1 if you intend to create a new directory here.").arg(separator);
            } else {
                status = StatusError;
                message = tr("Path already exists, and is not a directory.");
            }
        }
    } catch (const fs::filesystem_error&) {
        // The filesystem calls above throw when a path cannot be examined, and also when the climb
        // finds nothing that exists. Either way the directory is reported as unusable, with no
        // free space.
        status = StatusError;
        message = tr("Cannot create data directory here.");
        free_bytes = 0;
    }
    Q_EMIT reply(status, message, free_bytes);
}

// Gathers the arguments the chooser depends on, so that showIfNeeded and the dialog work from one
// plain structure.
IntroOptions IntroOptionsFromArgs(const ArgsManager& args)
{
    IntroOptions options;
    // An empty value counts as not given, so the chooser may still appear.
    options.datadir_given = !args.GetArg("-datadir", "").empty();
    options.choose_datadir = args.GetBoolArg("-choosedatadir", false);
    options.reset_gui_settings = args.GetBoolArg("-resetguisettings", false);
    options.prune_mib = args.GetIntArg("-prune", 0);
    // Kept apart from the amount, because -prune=0 is also an explicit choice and must lock the
    // box unticked.
    options.prune_given = args.IsArgSet("-prune");
    try {
        // If this throws, chain stays unset, and showIfNeeded returns false when it would have to
        // open the dialog.
        options.chain = args.GetChainType();
    } catch (const std::exception&) {
        // Start-up refuses these options once the configuration is read.
    }
    return options;
}

// Fills the texts, takes over a prune setting from the options, and only then connects the
// handlers, so that the initial values do not count as the user's changes.
Intro::Intro(QWidget* parent, int64_t blockchain_size_gb, int64_t chain_state_size_gb, const IntroOptions& options)
    : QDialog(parent, Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui(new Ui::Intro),
      m_chain_size_gb(blockchain_size_gb),
      m_state_size_gb(chain_state_size_gb)
{
    ui->setupUi(this);
    ui->welcomeLabel->setText(ui->welcomeLabel->text().arg(PACKAGE_NAME));
    ui->storageLabel->setText(ui->storageLabel->text().arg(PACKAGE_NAME));
    // Each arg() replaces the lowest-numbered placeholder left, so the order of the calls must
    // follow %1 to %4 and not the order in the sentence.
    ui->lblExplanation1->setText(ui->lblExplanation1->text()
                                     .arg(PACKAGE_NAME)
                                     .arg(m_chain_size_gb)
                                     .arg(COPYRIGHT_YEAR_FIRST)
                                     .arg(tr("Vorlent")));
    ui->lblExplanation2->setText(ui->lblExplanation2->text().arg(PACKAGE_NAME));

    const int64_t prune_mib = options.prune_mib;
    // The chooser's target is at least 2 GB (-prune=1 asks for manual pruning only).
    m_prune_gb = prune_mib < 2 ? 2 : PruneMiBToGB(prune_mib);
    // Must precede setValue: a spin box starts with a range of 0 to 99 and would cut a larger
    // target down to 99.
    ui->pruneGB->setRange(1, std::numeric_limits<int>::max());
    if (options.prune_given) {
        // With the box disabled and this flag cleared, setStatus leaves the given choice alone
        // however little space is free.
        m_prune_box_untouched = false;
        ui->prune->setChecked(prune_mib > 0);
        ui->prune->setEnabled(false);
    }
    ui->pruneGB->setValue(static_cast<int>(m_prune_gb));
    ui->pruneGB->setToolTip(ui->prune->toolTip());
    ui->lblPruneSuffix->setToolTip(ui->prune->toolTip());
    // Called directly because no handler is connected yet. It also sets m_needed_gb, which the
    // first reply from the checker relies on.
    UpdatePruneLabels(ui->prune->isChecked());

    // Fires for the user's clicks and also when setStatus ticks the box.
    connect(ui->prune, &QCheckBox::toggled, [this](bool prune_checked) {
        m_prune_box_untouched = false;
        UpdatePruneLabels(prune_checked);
        UpdateFreeSpaceLabel();
    });
    connect(ui->pruneGB, qOverload<int>(&QSpinBox::valueChanged), [this](int prune_GB) {
        m_prune_gb = prune_GB;
        UpdatePruneLabels(ui->prune->isChecked());
        UpdateFreeSpaceLabel();
    });

    // The connections made here must exist before the path is first set. A request emitted with no
    // receiver would leave m_check_pending set, and no later check would be requested.
    startThread();
}

Intro::~Intro()
{
    // The widgets themselves stay alive until the QDialog base is destroyed.
    delete ui;
    m_checker_thread->quit();
    // A check in progress still calls takePathToCheck through its pointer to this dialog, and a
    // QThread must not be destroyed while running, so the destructor waits for it to end.
    m_checker_thread->wait();
}

QString Intro::chosenDirectory() const
{
    return ui->dataDirectory->text();
}

// Shows a directory and sets the radio buttons to match. The path can be edited only when it
// differs from the default one.
void Intro::setDataDirectory(const QString& dataDir)
{
    // textChanged is emitted for changes made by code too, so this also queues a check if the text
    // differs from the present one.
    ui->dataDirectory->setText(dataDir);
    if (dataDir == GUIUtil::getDefaultDataDirectory()) {
        ui->dataDirDefault->setChecked(true);
        ui->dataDirectory->setEnabled(false);
        ui->ellipsisButton->setEnabled(false);
    } else {
        ui->dataDirCustom->setChecked(true);
        ui->dataDirectory->setEnabled(true);
        ui->ellipsisButton->setEnabled(true);
    }
}

// Zero means no pruning.
int64_t Intro::pruneChoiceMiB() const
{
    if (!ui->prune->isChecked()) return 0;
    // Rounds down, so the limit in MiB never exceeds the chosen one: 2 GB becomes 1907 MiB.
    // PruneMiBToGB rounds up and turns 1907 back into 2, so the value survives the round trip.
    return int64_t(static_cast<int>(m_prune_gb)) * int64_t(INTRO_GB_BYTES) / INTRO_MIB_BYTES;
}

// Returns false if the user cancels or the chain cannot be selected, and true if start-up can go
// on. prune_MiB is written only after an accepted dialog, so the caller's value otherwise stands;
// did_show_intro is set even if the user then cancels.
bool Intro::showIfNeeded(const IntroOptions& options, bool& did_show_intro, int64_t& prune_MiB, fs::path& data_dir)
{
    did_show_intro = false;
    data_dir.clear();
    QSettings settings;
    // An explicit directory wins over the saved one, and data_dir stays empty.
    if (options.datadir_given) return true;

    QString dataDir = GUIUtil::getDefaultDataDirectory();
    dataDir = settings.value("strDataDir", dataDir).toString();

    // A remembered directory whose state cannot be read (say, a parent without search
    // permission) is treated as missing: the user is asked rather than start-up failing.
    std::error_code ec;
    const bool exists = fs::exists(GUIUtil::QStringToPath(dataDir), ec) && !ec;
    if (!exists || options.choose_datadir || settings.value("fReset", false).toBool() || options.reset_gui_settings) {
        if (!options.chain) return false;
        try {
            // Params() is read for the size estimates just below, so the chain has to be selected
            // first.
            SelectParams(*options.chain);
        } catch (const std::exception&) {
            return false;
        }
        Intro intro(nullptr, Params().AssumedBlockchainSize(), Params().AssumedChainStateSize(), options);
        intro.setDataDirectory(dataDir);
        intro.setWindowIcon(QIcon(":icons/vorlent"));
        did_show_intro = true;
        // The same dialog is reused after a failed creation, which keeps the user's path and prune
        // choice for another try.
        while (true) {
            if (!intro.exec()) return false;
            dataDir = intro.chosenDirectory();
            try {
                // An error in creating either directory lands in the handler below and brings the
                // dialog back.
                if (TryCreateDirectories(GUIUtil::QStringToPath(dataDir))) {
                    TryCreateDirectories(GUIUtil::QStringToPath(dataDir) / "wallets");
                }
                break;
            } catch (const fs::filesystem_error&) {
                GUIUtil::ShowPlainMessage(QMessageBox::Critical, nullptr, PACKAGE_NAME, tr("Error: Specified data directory \"%1\" cannot be created.").arg(dataDir));
            }
        }
        prune_MiB = intro.pruneChoiceMiB();
        // Saved only once the directory is usable. Clearing fReset keeps a requested reset from
        // opening the dialog at every launch.
        settings.setValue("strDataDir", dataDir);
        settings.setValue("fReset", false);
    }
    // An empty data_dir tells the caller that the default directory is in use.
    if (dataDir != GUIUtil::getDefaultDataDirectory()) data_dir = GUIUtil::QStringToPath(dataDir);
    return true;
}

// Receives the checker's reply on the GUI thread, where the widgets may be changed.
void Intro::setStatus(int status, const QString& message, quint64 bytesAvailable)
{
    switch (status) {
    case FreespaceChecker::StatusOk:
        ui->errorMessage->setText(message);
        ui->errorMessage->setStyleSheet("");
        break;
    case FreespaceChecker::StatusError:
        ui->errorMessage->setText(tr("Error") + ": " + message);
        ui->errorMessage->setStyleSheet("QLabel { color: #800000 }");
        break;
    }
    if (status == FreespaceChecker::StatusError) {
        ui->freeSpace->setText("");
    } else {
        // Stored because later prune changes redraw the free-space text without a new check. An
        // error reply leaves the last good number in place.
        m_free_bytes = bytesAvailable;
        if (ui->prune->isEnabled() && m_prune_box_untouched) {
            // With a chain of 600 GB and a state of 10 GB, the box is ticked below 620 GB free.
            // Ticking it emits toggled, which clears m_prune_box_untouched, so this automatic
            // choice is made at most once and later replies do not override the user.
            ui->prune->setChecked(m_free_bytes < uint64_t(m_chain_size_gb + m_state_size_gb + INTRO_HEADROOM_GB) * INTRO_GB_BYTES);
        }
        UpdateFreeSpaceLabel();
    }
    // Turns OK back on after on_dataDirectory_textChanged turned it off, unless the check failed.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(status != FreespaceChecker::StatusError);
    // The status lines were empty when the dialog took its size.
    if (heightForWidth(width()) > height()) FitToTexts();
}

void Intro::UpdateFreeSpaceLabel()
{
    const int64_t free_gb = static_cast<int64_t>(m_free_bytes / INTRO_GB_BYTES);
    QString text = tr("%n GB of space available", "", static_cast<int>(free_gb));
    if (m_free_bytes < uint64_t(m_needed_gb) * INTRO_GB_BYTES) {
        text += " " + tr("(of %n GB needed)", "", static_cast<int>(m_needed_gb));
        ui->freeSpace->setStyleSheet("QLabel { color: #800000 }");
    } else if (free_gb - m_needed_gb < INTRO_HEADROOM_GB) {
        text += " " + tr("(%n GB needed for full chain)", "", static_cast<int>(m_needed_gb));
        ui->freeSpace->setStyleSheet("QLabel { color: #999900 }");
    } else {
        ui->freeSpace->setStyleSheet("");
    }
    ui->freeSpace->setText(text + ".");
}

void Intro::on_dataDirectory_textChanged(const QString& dataDirStr)
{
    // The new path has not been checked yet, so it cannot be accepted until a reply arrives.
    ui->buttonBox->button(QDialogButtonBox::Ok)->setEnabled(false);
    queuePathCheck(dataDirStr);
}

void Intro::on_ellipsisButton_clicked()
{
    const QString dir = QDir::toNativeSeparators(QFileDialog::getExistingDirectory(nullptr, tr("Choose data directory"), ui->dataDirectory->text()));
    // A cancelled picker returns an empty string, and the old path is then kept.
    if (!dir.isEmpty()) ui->dataDirectory->setText(dir);
}

void Intro::on_dataDirDefault_clicked()
{
    // clicked is emitted for user actions but not for setChecked, so setDataDirectory ticking this
    // button does not lead back here.
    setDataDirectory(GUIUtil::getDefaultDataDirectory());
}

// Only unlocks the controls. The path stays as it was, so no new check is queued.
void Intro::on_dataDirCustom_clicked()
{
    ui->dataDirectory->setEnabled(true);
    ui->ellipsisButton->setEnabled(true);
}

// Sets up the checker on its own thread. Sender and receiver live in different threads, so both
// signals are delivered through event queues: check runs on the worker and setStatus on the GUI
// thread.
void Intro::startThread()
{
    m_checker_thread = new QThread(this);
    auto* checker = new FreespaceChecker(this);
    checker->moveToThread(m_checker_thread);
    connect(checker, &FreespaceChecker::reply, this, &Intro::setStatus);
    connect(this, &Intro::requestCheck, checker, &FreespaceChecker::check);
    // The checker belongs to the worker thread, and Qt carries out its deferred deletion as that
    // thread finishes.
    connect(m_checker_thread, &QThread::finished, checker, &QObject::deleteLater);
    m_checker_thread->start();
}

// Keeps only the newest path and at most one outstanding request. If three edits arrive while the
// worker is busy, one signal is emitted and the worker later picks up the third path.
void Intro::queuePathCheck(const QString& dir)
{
    std::lock_guard lock{m_check_mutex};
    m_check_path = dir;
    if (!m_check_pending) {
        m_check_pending = true;
        // Emitting under the lock works because the queued connection merely posts an event. A
        // direct call would reach takePathToCheck and try to take the same mutex again.
        Q_EMIT requestCheck();
    }
}

// Called from the checker's thread. Reading the path and clearing the flag under one lock ensures
// that a later edit requests a new check, and that an earlier one is already in the path returned.
QString Intro::takePathToCheck()
{
    std::lock_guard lock{m_check_mutex};
    const QString path = m_check_path;
    m_check_pending = false;
    return path;
}

// Recomputes the needed size and every text that depends on the prune choice.
void Intro::UpdatePruneLabels(bool prune_checked)
{
    m_needed_gb = m_chain_size_gb + m_state_size_gb;
    QString storage = tr("At least %1 GB of data will be stored in this directory, and it will grow over time.");
    // A target above the chain size saves nothing, so the full size still applies. With a chain of
    // 600 GB and a state of 10 GB, a target of 2 needs 12 GB, while a target of 700 needs 610 GB.
    if (prune_checked && m_prune_gb <= m_chain_size_gb) {
        m_needed_gb = m_prune_gb + m_state_size_gb;
        storage = tr("Approximately %1 GB of data will be stored in this directory.");
    }
    ui->lblExplanation3->setVisible(prune_checked);
    ui->pruneGB->setEnabled(prune_checked);
    // Only whole days count: 2 GB at 324 MB a day is 6.17 days and shows as 6.
    const int days = static_cast<int>(std::trunc(double(m_prune_gb) * double(INTRO_GB_BYTES) / INTRO_BLOCK_BYTES_PER_DAY));
    ui->lblPruneSuffix->setText(tr("(sufficient to restore backups %n day(s) old)", "", days));
    ui->sizeWarningLabel->setText(tr("%1 will download and store a copy of the Vorlent block chain.").arg(PACKAGE_NAME) + " " +
                                  storage.arg(m_needed_gb) + " " + tr("The wallet will also be stored in this directory."));
    // New texts and the shown or hidden explanation change the height needed, so this comes last.
    FitToTexts();
}

void Intro::FitToTexts()
{
    // Not adjustSize(): it caps a window at two thirds of the screen, which cut the wrapped
    // explanations off at their first lines. Wider means fewer lines: the dialog widens
    // while the screen is too low for them.
    const QScreen* shown_on = screen();
    // With no screen known, the dialog is treated as having unlimited room.
    const QRect room = shown_on ? shown_on->availableGeometry() : QRect(0, 0, QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
    const auto needed_height = [this](int w) {
        // A negative result means the layout has no height that depends on width, so the plain
        // size hint is used.
        const int lines{heightForWidth(w)};
        return lines < 0 ? sizeHint().height() : std::max(lines, minimumSizeHint().height());
    };
    // Starts at the preferred width and grows in steps of 50 pixels, with the last step cut to the
    // screen: from 600 on a screen 620 wide it goes straight to 620.
    int w = std::min(sizeHint().width(), room.width());
    while (needed_height(w) > room.height() && w < room.width()) w = std::min(w + 50, room.width());
    // If even the full width is not enough, the height is held to the screen so that the window
    // does not run past its edge.
    resize(w, std::min(needed_height(w), room.height()));
}

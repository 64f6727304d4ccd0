#ifndef VORLENT_QT_INTRO_H
#define VORLENT_QT_INTRO_H

#include <sync.h>
#include <threadsafety.h>
#include <util/chaintype.h>
#include <util/fs.h>

#include <QDialog>
#include <QString>
#include <QThread>

#include <cstdint>
#include <optional>

class ArgsManager;

namespace Ui {
class Intro;
} // namespace Ui

/** The first-run chooser of the data directory, with the prune choice and the disk space it
 *  needs. A worker on a thread of its own examines the typed path. */
//! A size in MiB of 1,048,576 bytes (the node's prune option) as whole GB of 1,000,000,000
//! bytes, rounded up.
int64_t PruneMiBToGB(int64_t mib);

/** What the chooser takes from the arguments. It runs before the data directory, and with it
 *  the configuration file, is known: these are the command line's alone. */
struct IntroOptions {
    //! -datadir names a directory: nothing is asked.
    bool datadir_given{false};
    //! -choosedatadir.
    bool choose_datadir{false};
    //! -resetguisettings.
    bool reset_gui_settings{false};
    //! -prune in MiB (0 when not given), and whether it is given at all (-noprune too).
    int64_t prune_mib{0};
    bool prune_given{false};
    //! The chain the options select; none when they select more than one.
    std::optional<ChainType> chain;
};

IntroOptions IntroOptionsFromArgs(const ArgsManager& args);

class Intro : public QDialog
{
    Q_OBJECT

public:
    //! A given -prune fixes the prune box: ticked for a target, off for none.
    Intro(QWidget* parent, int64_t blockchain_size_gb, int64_t chain_state_size_gb, const IntroOptions& options);
    ~Intro() override;

    QString chosenDirectory() const;
    void setDataDirectory(const QString& dataDir);
    //! The prune target in MiB when pruning is ticked, else 0.
    int64_t pruneChoiceMiB() const;

    /** Shows the dialog when the data directory is not known yet or a choice is asked for,
     *  and creates the chosen directory. data_dir gets the directory start-up is to use as
     *  -datadir, or stays empty for the default one. False: start-up stops. */
    static bool showIfNeeded(const IntroOptions& options, bool& did_show_intro, int64_t& prune_MiB, fs::path& data_dir);

Q_SIGNALS:
    void requestCheck();

public Q_SLOTS:
    void setStatus(int status, const QString& message, quint64 bytesAvailable);

private Q_SLOTS:
    void on_dataDirectory_textChanged(const QString& arg1);
    void on_ellipsisButton_clicked();
    void on_dataDirDefault_clicked();
    void on_dataDirCustom_clicked();

private:
    friend class FreespaceChecker;

    Ui::Intro* ui;
    bool m_prune_box_untouched{true};
    QThread* m_checker_thread{nullptr};
    Mutex m_check_mutex;
    bool m_check_pending GUARDED_BY(m_check_mutex){false};
    QString m_check_path GUARDED_BY(m_check_mutex);
    const int64_t m_chain_size_gb;
    const int64_t m_state_size_gb;
    int64_t m_needed_gb{0};
    uint64_t m_free_bytes{0};
    int64_t m_prune_gb{0};

    void startThread();
    // Called from a slot, which moc calls: a negative requirement would reach moc's code.
    void queuePathCheck(const QString& path) LOCKS_EXCLUDED(m_check_mutex);
    QString takePathToCheck() LOCKS_EXCLUDED(m_check_mutex);
    void UpdatePruneLabels(bool prune_checked);
    //! The size the texts need, their wrapped lines whole where the screen has room.
    void FitToTexts();
    void UpdateFreeSpaceLabel();
};

/** Examines the newest queued path of its chooser: whether a data directory can be made
 *  there, and the free space of the volume it would be on. */
class FreespaceChecker : public QObject
{
    Q_OBJECT

public:
    explicit FreespaceChecker(Intro* intro) : m_intro(intro) {}

    enum Status {
        StatusOk,
        StatusError
    };

public Q_SLOTS:
    void check();

Q_SIGNALS:
    void reply(int status, const QString& message, quint64 available);

private:
    Intro* m_intro;
};

#endif // VORLENT_QT_INTRO_H

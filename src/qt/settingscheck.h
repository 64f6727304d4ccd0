#ifndef VORLENT_QT_SETTINGSCHECK_H
#define VORLENT_QT_SETTINGSCHECK_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class QMessageBox;
class QWidget;

/** Qt's reader of its INI-syntax settings files decodes every "@Variant(...)" and
 *  "@DateTime(...)" value of a section through its data stream as soon as any key of that
 *  section is read, and a damaged value can make that stream ask for an impossible size and
 *  end the process. These functions find those values without handing any of them to Qt:
 *  they split the file into lines and values as Qt's reader does and read the streamed bytes
 *  themselves, keeping only a value the GUI writes (a display unit), byte for byte. Every
 *  other setting is left as it stands.
 *
 *  Qt's writer never puts a raw line end into a value, but its reader lets a quote run on
 *  over line ends: one stray '"' (a garbage window geometry) swallows every line after it.
 *  Such a line is dropped up to its line end, so that the lines after it read as settings. */

/** A value the check drops, named as the file names its key ("section/key" outside the
 *  general section; a line without a key by its first bytes). */
struct DroppedSetting {
    QString key;
    //! Its line opens a quote that the line does not close (else: a streamed value).
    bool open_quote{false};
    bool operator==(const DroppedSetting&) const = default;
};

//! The file's bytes without the values named above; each is appended to dropped.
QByteArray DropDamagedValues(const QByteArray& data, std::vector<DroppedSetting>& dropped);

/** What the check of one settings file found and did. */
struct SettingsFileCheck {
    //! The values dropped (or that would have been, if error is set).
    std::vector<DroppedSetting> dropped;
    //! The file as Qt is to read it: without those values.
    QByteArray mended;
    //! The file as it was, kept beside it once anything is dropped.
    QString backup;
    //! Why the file is left as it was, when it could not be mended.
    QString error;
};

/** Fails the check's writes on purpose, for tests of a store that cannot be written (a test
 *  may run as root, whom a read-only folder does not stop). Asked before each write (the lock
 *  file, the backup, the file) with the path about to be written: a non-empty answer fails it
 *  with that cause. An empty function ends it. */
void SetSettingsWriteFault(std::function<QString(const QString& path)> fault);

/** Drops those values from the file at path, after keeping the file as it was in a backup
 *  beside it (path + ".bak", or ".bak.2" and on when taken). A file that does not exist or
 *  holds no such value is not touched. */
SettingsFileCheck CheckSettingsFile(const QString& path);

/** Sets the application name, which names the Qt settings store, and checks the store's file
 *  and the organisation's (Qt's fallback for every key) before anything reads them. Each
 *  dropped value is logged as a warning naming the file, the key and the backup.
 *
 *  A file that could not be mended is never read by Qt: from then on the process's stores are
 *  read from a private folder that holds the mended copy of such a file (changes to it last
 *  until the process ends) and links to every other store file. */
void SelectSettingsStore(const QString& application_name);

//! Each store file of this process that could not be mended, as "file: cause".
QStringList UnsavedSettingsFiles();

/** Shows, without waiting for an answer, a box over parent that tells the person the settings
 *  could not be saved, when a store file could not be mended; else nullptr. */
QMessageBox* ShowUnsavedSettingsBox(QWidget* parent);

//! Drops the private folder and what was recorded, for tests that select stores again.
void ResetSettingsStores();

#endif // VORLENT_QT_SETTINGSCHECK_H

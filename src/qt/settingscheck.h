#ifndef VORLENT_QT_SETTINGSCHECK_H
#define VORLENT_QT_SETTINGSCHECK_H

#include <QByteArray>
#include <QString>
#include <QStringList>

/** Qt's reader of its INI-syntax settings files decodes every "@Variant(...)" and
 *  "@DateTime(...)" value of a section through its data stream as soon as any key of that
 *  section is read, and a damaged value can make that stream ask for an impossible size and
 *  end the process. These functions find those values without handing any of them to Qt:
 *  they split the file into lines and values as Qt's reader does and read the streamed bytes
 *  themselves, keeping only a value the GUI writes (a display unit), byte for byte. Every
 *  other setting is left as it stands. */

//! The file's bytes without the streamed values the GUI does not write; each dropped key, as
//! the file names it ("section/key" outside the general section), is appended to dropped.
QByteArray DropForeignStreamedValues(const QByteArray& data, QStringList& dropped);

/** What the check of one settings file found and did. */
struct SettingsFileCheck {
    //! The keys whose values were dropped (or would have been, if error is set).
    QStringList dropped;
    //! The file as it was, kept beside it once anything is dropped.
    QString backup;
    //! Why the file is left as it was, when it could not be mended.
    QString error;
};

/** Drops those values from the file at path, after keeping the file as it was in a backup
 *  beside it (path + ".bak", or ".bak.2" and on when taken). A file that does not exist or
 *  holds no such value is not touched. */
SettingsFileCheck CheckSettingsFile(const QString& path);

/** Sets the application name, which names the Qt settings store, and checks the store's file
 *  and the organisation's (Qt's fallback for every key) before anything reads them. Each
 *  dropped value is logged as a warning naming the file, the key and the backup. */
void SelectSettingsStore(const QString& application_name);

#endif // VORLENT_QT_SETTINGSCHECK_H

/*
 * Writes a byte span to a file and reports success only if no step failed, the close included.
 */
#include <qt/psvtfile.h>

#include <qt/guiutil.h>

#include <QFile>

bool WritePSVTFile(const QString& filename, Span<const std::byte> bytes)
{
    QFile file(GUIUtil::PathToQString(GUIUtil::QStringToPath(filename)));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const bool written = file.write(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == static_cast<qint64>(bytes.size());
    const bool flushed = file.flush();
    file.close();
    // The error is read after the close, so a failure while closing counts too.
    return written && flushed && file.error() == QFileDevice::NoError;
}

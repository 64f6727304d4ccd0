#ifndef VORLENT_QT_PSVTFILE_H
#define VORLENT_QT_PSVTFILE_H

#include <span.h>

#include <QString>

#include <cstddef>

/** Writes the serialised PSVT bytes to the file, created or truncated; false unless the open,
 *  the whole write and the flush succeeded. The name goes through the GUI's path conversion,
 *  so it keeps letters of any script under any locale. */
bool WritePSVTFile(const QString& filename, Span<const std::byte> bytes);

#endif // VORLENT_QT_PSVTFILE_H

/*
 * Writes a header line and then one line per model row to the file, taking the columns in the
 * order addColumn was called; the model is only borrowed and must live until write returns.
 */
#include <qt/csvmodelwriter.h>

#include <QAbstractItemModel>
#include <QFile>
#include <QTextStream>

CSVModelWriter::CSVModelWriter(const QString& _filename, QObject* parent) : QObject(parent), filename(_filename)
{
}

void CSVModelWriter::setModel(const QAbstractItemModel* _model)
{
    model = _model;
}

void CSVModelWriter::addColumn(const QString& title, int column, int role)
{
    columns.append({title, column, role});
}

// Each value is quoted, so commas and line breaks inside it are harmless; a"b becomes "a""b".
static void writeValue(QTextStream& f, const QString& value)
{
    QString escaped = value;
    escaped.replace('"', "\"\"");
    f << "\"" << escaped << "\"";
}

static void writeSep(QTextStream& f)
{
    f << ",";
}

static void writeNewline(QTextStream& f)
{
    f << "\n";
}

bool CSVModelWriter::write()
{
    QFile file(filename);
    // Opening for writing empties an existing file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text)) return false;
    QTextStream out(&file);
    // The locale's encoding would turn every label outside it into "?" (a C locale keeps
    // only ASCII): the file is always UTF-8, and without a byte-order mark.
    out.setCodec("UTF-8");
    out.setGenerateByteOrderMark(false);

    // Without a model only the header line is written.
    const int numRows = model ? model->rowCount() : 0;

    for (int i = 0; i < columns.size(); ++i) {
        if (i != 0) writeSep(out);
        writeValue(out, columns[i].title);
    }
    writeNewline(out);

    for (int j = 0; j < numRows; ++j) {
        for (int i = 0; i < columns.size(); ++i) {
            if (i != 0) writeSep(out);
            const QVariant data = model->index(j, columns[i].column).data(columns[i].role);
            writeValue(out, data.toString());
        }
        writeNewline(out);
    }

    // Pushes the stream's buffered text into the file before it is closed and its error is read.
    out.flush();
    file.close();
    return file.error() == QFile::NoError;
}

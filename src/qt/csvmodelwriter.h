#ifndef VORLENT_QT_CSVMODELWRITER_H
#define VORLENT_QT_CSVMODELWRITER_H

#include <QList>
#include <QObject>

class QAbstractItemModel;

/** Writes chosen columns of a table model as comma-separated text (RFC 4180 quoting), in
 *  UTF-8 without a byte-order mark whatever the locale. Labels are written as they are: the
 *  file is data, and its readers rely on the exact texts. */
class CSVModelWriter : public QObject
{
    Q_OBJECT

public:
    explicit CSVModelWriter(const QString& filename, QObject* parent = nullptr);

    void setModel(const QAbstractItemModel* model);
    void addColumn(const QString& title, int column, int role = Qt::EditRole);

    //! False when the file could not be opened or reported an error on closing.
    bool write();

private:
    QString filename;
    const QAbstractItemModel* model{nullptr};

    struct Column {
        QString title;
        int column;
        int role;
    };
    QList<Column> columns;
};

#endif // VORLENT_QT_CSVMODELWRITER_H

#ifndef VORLENT_QT_VORLENTUNITS_H
#define VORLENT_QT_VORLENTUNITS_H

#include <consensus/amount.h>

#include <QAbstractListModel>
#include <QDataStream>
#include <QList>
#include <QString>
#include <QVariant>

/** The display units of amounts: their names, and amounts as fixed-point text and back.
 *  As a list model it serves the units to combo boxes. */
class VorlentUnits : public QAbstractListModel
{
    Q_OBJECT

public:
    explicit VorlentUnits(QObject* parent);

    enum class Unit { VNT, mVNT, uVNT, KEL };
    Q_ENUM(Unit)

    //! Digit grouping of format: Standard groups an integer part of 5 or more characters,
    //! Always one of 4 or more.
    enum class SeparatorStyle { Never, Standard, Always };

    static QList<Unit> availableUnits();
    static QString longName(Unit unit);
    static QString shortName(Unit unit);
    static QString description(Unit unit);
    static qint64 factor(Unit unit);
    static int decimals(Unit unit);

    static QString format(Unit unit, const CAmount& amount, bool plus_sign = false,
                          SeparatorStyle separators = SeparatorStyle::Standard, bool justify = false);
    static QString formatWithUnit(Unit unit, const CAmount& amount, bool plus_sign = false,
                                  SeparatorStyle separators = SeparatorStyle::Standard);
    static QString formatHtmlWithUnit(Unit unit, const CAmount& amount, bool plus_sign = false,
                                      SeparatorStyle separators = SeparatorStyle::Standard);
    //! The amount must not be negative; with privacy every digit shows as "#" at the width of 0.
    static QString formatWithPrivacy(Unit unit, const CAmount& amount, SeparatorStyle separators, bool privacy);
    static bool parse(Unit unit, const QString& value, CAmount* val_out);
    static QString getAmountColumnTitle(Unit unit);
    static CAmount maxMoney();

    enum RoleIndex { UnitIdRole = Qt::UserRole };
    int rowCount(const QModelIndex& parent) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<Unit> unitlist;
};
typedef VorlentUnits::Unit VorlentUnit;

QDataStream& operator<<(QDataStream& out, const VorlentUnit& unit);
//! A byte outside the four units marks the stream as corrupt and leaves the unit as it was.
QDataStream& operator>>(QDataStream& in, VorlentUnit& unit);

#endif // VORLENT_QT_VORLENTUNITS_H

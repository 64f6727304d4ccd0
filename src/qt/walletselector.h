#ifndef VORLENT_QT_WALLETSELECTOR_H
#define VORLENT_QT_WALLETSELECTOR_H

#include <QComboBox>

/** The tool bar's wallet selector: as wide as the widest name it lists now, up to a bound that
 *  keeps it beside the page buttons at the window's default size, and narrower, down to a few
 *  characters, where the tool bar has less room. A longer name shows elided in the middle,
 *  whole in the tooltip; the list shows each name whole as far as the screen
 *  allows, elided in the middle beyond, with the whole name in the item's tooltip. */
class WalletSelector : public QComboBox
{
public:
    //! The widest name shown in full, in average characters of the selector's font.
    static constexpr int MAX_NAME_CHARS{24};
    //! As few as the selector keeps where the tool bar has less room, before it goes to the overflow.
    static constexpr int MIN_NAME_CHARS{5};

    explicit WalletSelector(QWidget* parent = nullptr);

    //! Adds an item for the name with its whole text as the item's tooltip.
    void addWallet(const QString& name, const QVariant& data);
    //! Whether the current name is shown elided.
    bool isElided() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    //! The list as wide as its widest name, within the screen.
    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    //! The selector's size for a name of that many pixels.
    QSize sizeForTextWidth(int width) const;
    //! The width of the widest name listed, in pixels.
    int widestName() const;
    //! The width the edit field leaves the current name.
    int textWidth() const;
    //! The tooltip holds the whole name exactly while it is shown elided.
    void updateToolTip();
    //! A change of names changes the width: a tool bar that hid the selector lays itself out again.
    void namesChanged();
};

#endif // VORLENT_QT_WALLETSELECTOR_H

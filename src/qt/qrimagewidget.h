#ifndef VORLENT_QT_QRIMAGEWIDGET_H
#define VORLENT_QT_QRIMAGEWIDGET_H

#include <QImage>
#include <QLabel>

class QMenu;

//! Longest data a code is made for, in UTF-16 code units.
static constexpr int MAX_URI_LENGTH = 255;
//! The code's side on the canvas, in pixels.
static constexpr int QR_IMAGE_SIZE = 300;
static constexpr int QR_IMAGE_TEXT_MARGIN = 10;
static constexpr int QR_IMAGE_MARGIN = 2 * QR_IMAGE_TEXT_MARGIN;

/** A label showing data (a payment URI) as a QR code with a line of text under it; the
 *  picture can be saved as PNG, copied or dragged. The picture is only the label's pixmap. */
class QRImageWidget : public QLabel
{
    Q_OBJECT

public:
    explicit QRImageWidget(QWidget* parent = nullptr);
    //! True when a code is shown; otherwise the label holds the reason, or nothing for empty data.
    bool setQR(const QString& data, const QString& text = "");
    //! The code alone: one white or black pixel a module, with a quiet zone of four modules;
    //! a null image when the data cannot be encoded.
    static QImage EncodeModules(const QString& data);

public Q_SLOTS:
    void saveImage();
    void copyImage();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QMenu* contextMenu;
};

#endif // VORLENT_QT_QRIMAGEWIDGET_H

#pragma once

#include <QColor>
#include <QWidget>

class ElidedLabel;
class QHBoxLayout;
class QLabel;
class QVBoxLayout;

// The frame every tile of the panel shares: rows stacked at the top-leading
// corner, 4 points apart, 10 points inset, at least 76 points tall, on a
// rounded plate of white at 7 %; the first row is the header: the name
// (caption, semibold, white at 75 %, one line, cut in the middle when too
// long, and whole in the tile's tooltip), a flexible space and the tile's
// icon at the trailing edge.
class PanelTile : public QWidget
{
    Q_OBJECT
public:
    QString nameText() const;
    void setNameText(const QString &name);
    // The left button went down on the tile and has not come up yet.
    bool isPressed() const { return m_pressed; }

    // White at `percent` % opacity.
    static QColor white(int percent);
    // The dimmest text on a tile: still 4.5:1 against the plate over the
    // panel's backing over a white window.
    static QColor secondaryText() { return white(60); }

    // At least the tile's own height, and whatever its lines need (a name on
    // two lines): in a scrolled panel the tiles get their minimum height.
    QSize minimumSizeHint() const override;

signals:
    // A single click anywhere on the tile.
    void tapped();
    // The press that may become a tap has ended, tapped or not.
    void released();

protected:
    explicit PanelTile(const QString &name, QWidget *parent = nullptr);

    QVBoxLayout *rows() const { return m_rows; }
    QHBoxLayout *header() const { return m_header; }
    // A label in the given font and colour; one line, cut with "…" when
    // the tile is too narrow for it.
    ElidedLabel *makeLabel(const QString &text, const QFont &font, const QColor &color);
    static void setLabelColor(QLabel *label, const QColor &color);

    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    QVBoxLayout *m_rows = nullptr;
    QHBoxLayout *m_header = nullptr;
    ElidedLabel *m_nameLabel = nullptr;
    bool m_pressed = false;
};

#pragma once

#include <QColor>
#include <QWidget>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;

// The frame every tile of the panel shares: rows stacked at the top-leading
// corner, 4 points apart, 10 points inset, at least 76 points tall, on a
// rounded plate of white at 7 %; the first row is the header: the name
// (caption, semibold, white at 75 %, one line, cut when too long), a flexible
// space and the tile's icon at the trailing edge.
class PanelTile : public QWidget
{
    Q_OBJECT
public:
    QString nameText() const;

    // White at `percent` % opacity.
    static QColor white(int percent);

signals:
    // A single click anywhere on the tile.
    void tapped();

protected:
    explicit PanelTile(const QString &name, QWidget *parent = nullptr);

    QVBoxLayout *rows() const { return m_rows; }
    QHBoxLayout *header() const { return m_header; }
    // A label in the given font and colour.
    QLabel *makeLabel(const QString &text, const QFont &font, const QColor &color);

    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void elideName();

    QString m_name;
    QVBoxLayout *m_rows = nullptr;
    QHBoxLayout *m_header = nullptr;
    QLabel *m_nameLabel = nullptr;
    bool m_pressed = false;
};

#pragma once

#include <QWidget>

class QLabel;

// The placeholder shown where content is missing: a large symbol, a bold
// title and a description, centred.
class ContentUnavailableView : public QWidget
{
    Q_OBJECT
public:
    ContentUnavailableView(const QString &title, const QString &symbol, const QString &description,
                           QWidget *parent = nullptr);

    QString title() const;
    QString symbol() const { return m_symbol; }
    QString description() const;
    void setDescription(const QString &description);
    // Colours the title, symbol and description (the description a little dimmer).
    void setForeground(const QColor &color);

private:
    QString m_symbol;
    QLabel *m_image = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_description = nullptr;
};

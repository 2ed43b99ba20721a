// A CEFR level as a small badge: the level's name (10.5 px bold) in its level colour on a
// rounded rectangle of that colour at 16 %. It keeps its size in tight rows.
#pragma once

#include "Models.h"

#include <QWidget>

class LevelTag : public QWidget {
    Q_OBJECT
public:
    explicit LevelTag(CefrLevel level = CefrLevel::a1, QWidget *parent = nullptr);

    void setLevel(CefrLevel level);
    CefrLevel level() const { return m_level; }
    QColor color() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    CefrLevel m_level;
};

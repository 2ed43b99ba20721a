// The glass behind floating surfaces (notification cards, the translation panel): a fixed dark
// tint in place of a live blur, always drawn in its active look. It fills whatever frame its
// container gives it; callers stack their content, clipping and borders on top.
#pragma once

#include <QWidget>

class TranslucentBackground : public QWidget {
    Q_OBJECT
public:
    enum class Material { hudWindow };
    enum class BlendingMode { withinWindow, behindWindow };

    explicit TranslucentBackground(Material material = Material::hudWindow,
                                   BlendingMode blendingMode = BlendingMode::withinWindow, QWidget *parent = nullptr);

    // New inputs repaint this widget in place.
    void setMaterial(Material material);
    void setBlendingMode(BlendingMode blendingMode);
    Material material() const { return m_material; }
    BlendingMode blendingMode() const { return m_blendingMode; }

    static QColor tint(Material material);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Material m_material;
    BlendingMode m_blendingMode;
};

#include "TranslucentBackground.h"

#include <QPainter>

TranslucentBackground::TranslucentBackground(Material material, BlendingMode blendingMode, QWidget *parent)
    : QWidget(parent), m_material(material), m_blendingMode(blendingMode)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void TranslucentBackground::setMaterial(Material material)
{
    m_material = material;
    update();
}

void TranslucentBackground::setBlendingMode(BlendingMode blendingMode)
{
    m_blendingMode = blendingMode;
    update();
}

QColor TranslucentBackground::tint(Material material)
{
    switch (material) {
    case Material::hudWindow: return QColor(28, 28, 30, 222);
    }
    return QColor(28, 28, 30, 222);
}

void TranslucentBackground::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // Within the window the tint lies over the window's own content; behind it, it replaces
    // what the window would show (its translucent pixels let the desktop through).
    if (m_blendingMode == BlendingMode::behindWindow)
        p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect(), tint(m_material));
}

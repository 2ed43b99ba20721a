// The small pop-up in which the user tunes the conversation's text: size, line spacing and,
// for languages with readings, the readings' size and gap. It edits a working copy: every move
// reports the new value at once; saving is its owner's business.
#pragma once

#include "Models.h"

#include <QFrame>
#include <functional>

class PlainButton;
class QLabel;
class QSlider;
class QVBoxLayout;

class TextSettingsPanel : public QFrame {
    Q_OBJECT
public:
    TextSettingsPanel(const TextSettings &settings, bool showsPronunciation, QWidget *parent = nullptr);

    // The values shown; set from outside without writing anything.
    void setSettings(const TextSettings &settings);
    [[nodiscard]] const TextSettings &settings() const { return m_settings; }
    [[nodiscard]] bool showsPronunciation() const { return m_showsPronunciation; }

    // A slider's value written as a whole number of steps: round(v / step) × step, halves away
    // from zero.
    static double snapped(double value, double step);
    // The value texts, independent of the locale.
    static QString wholeText(double value);
    static QString spacingText(double value);
    static QString readingSizeText(double value);

    enum class Field { textSize, lineSpacing, readingSize, readingGap };
    [[nodiscard]] QSlider *slider(Field field) const;
    [[nodiscard]] QLabel *valueLabel(Field field) const;
    [[nodiscard]] PlainButton *resetButton() const { return m_reset; }

    // Opens under the anchor's bottom edge, centred on it, over the anchor's window and inside
    // its screen's available area (see placeBelow()).
    void popUpBelow(QWidget *anchor);
    // Where a panel of size goes for an anchor, its window and the screen's available area
    // (global coordinates): centred 6 px below the anchor, or 6 px above it when the area ends
    // below; moved sideways to lie over the window when the window is wide enough, and always
    // into the area (4 px from its sides).
    static QPoint placeBelow(const QRect &anchor, const QSize &size, const QRect &window, const QRect &area);

signals:
    // The user changed a value (a slider or "Reset").
    void settingsEdited(const TextSettings &settings);
    // The panel went away (a click outside, Escape, or its owner closed it).
    void closed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct Block {
        Field field;
        double low;
        double high;
        double step;
        QSlider *slider = nullptr;
        QLabel *value = nullptr;
    };
    [[nodiscard]] static double &fieldOf(TextSettings &settings, Field field);
    [[nodiscard]] static QString textFor(Field field, double value);
    void addBlock(QVBoxLayout *column, const QString &title, Field field, double low, double high, double step);
    void refresh();
    void write(const TextSettings &settings);

    TextSettings m_settings;
    bool m_showsPronunciation;
    QList<Block> m_blocks;
    PlainButton *m_reset;
    QList<QLabel *> m_titles;
    QLabel *m_heading;
};

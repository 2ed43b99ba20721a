// The contact is writing: three dots rising and brightening in a wave inside a bubble of the
// contact's side. The wave is a function of the clock alone; its size never changes.
#pragma once

#include <QTimer>
#include <QWidget>

class TypingBubble : public QWidget {
    Q_OBJECT
public:
    explicit TypingBubble(QWidget *parent = nullptr);

    struct Dot {
        qreal opacity;
        qreal lift;
    };
    // The wave's phase (0 up to 1) at a time in seconds since 1 January 2001 (UTC).
    static qreal phaseAt(double seconds);
    // Dot i (0 to 2) at a phase: opacity 0.3 to 1, lift 0 to 3 px upwards.
    static Dot dot(qreal phase, int index);

    static constexpr qreal dotSize = 7;
    static constexpr qreal dotSpacing = 5;
    static constexpr qreal paddingX = 16;
    static constexpr qreal paddingY = 15;

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] bool isAnimating() const { return m_timer.isActive(); }
    // Rings the bubble: the row the keyboard is on in the list that has the focus.
    void setFocusRing(bool shown);
    [[nodiscard]] bool hasFocusRing() const { return m_focusRing; }
    // Paints the frame of this phase instead of the clock's (tests); a negative phase clears it.
    void setFixedPhase(qreal phase);

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    QTimer m_timer;
    qreal m_fixedPhase = -1;
    bool m_focusRing = false;
};

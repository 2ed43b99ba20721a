// The word tooltip: a small dark window above a word with the word, its reading and its meaning.
// It never takes the focus and lets every click through to the window beneath.
#pragma once

#include "Models.h"

#include <QWidget>

#include <optional>

class QLabel;

struct HoverTooltipContent {
    enum class State { loading, ready, failed };

    QString word;
    std::optional<QString> pronunciation;
    State state = State::loading;
    Meaning meaning;  // when ready
    QString failure;  // when failed

    bool operator==(const HoverTooltipContent &) const = default;

    // What a screen reader says for it: the word, its reading in brackets, then the meaning
    // and its alternatives (or why there is none).
    [[nodiscard]] QString spokenText() const;
};

class HoverTooltipWindow : public QWidget {
    Q_OBJECT
public:
    HoverTooltipWindow();

    // Shows the content near the word's rectangle (global coordinates) without taking focus.
    void show(const HoverTooltipContent &content, const QRectF &wordRect);
    [[nodiscard]] const HoverTooltipContent &content() const { return m_content; }

    // The texts now shown (for tests): word, pronunciation, main line, second line.
    [[nodiscard]] QStringList shownTexts() const;

    static constexpr int wrapWidth = 260;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void setContent(const HoverTooltipContent &content);
    [[nodiscard]] QPainterPath shape() const;

    HoverTooltipContent m_content;
    QLabel *m_word;
    QLabel *m_pronunciation;
    QLabel *m_main;
    QLabel *m_second;
};

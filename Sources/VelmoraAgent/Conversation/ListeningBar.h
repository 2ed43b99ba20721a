// The composer's face while the user dictates: the languages to speak in, what was heard so
// far, the live microphone level as a row of bars, and buttons to discard or send.
#pragma once

#include "Timings.h"

#include <QList>
#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>

class Chip;
class Dictation;
class IconButton;
class QHBoxLayout;
class QMenu;
class QToolButton;
class QVariantAnimation;

// The level bars: one capsule per level, each as high as 12 % of the height plus the rest
// scaled by its level; every change eases in.
class VoiceBars : public QWidget {
    Q_OBJECT
public:
    explicit VoiceBars(Timings timings = {}, QWidget *parent = nullptr);

    void setLevels(const QList<float> &levels);
    [[nodiscard]] const QList<float> &levels() const { return m_target; }
    // The levels as drawn at this moment of the easing.
    [[nodiscard]] QList<float> shownLevels() const;

    // The width of one of n bars in W: never narrower than 1.
    static qreal barWidth(qreal width, int count);
    static constexpr qreal spacing = 3;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The bars' heights as drawn at the current size, in sixteenths of a device pixel.
    [[nodiscard]] QList<int> drawnHeights() const;
    // Repaints when the bars would look different from the last painting.
    void updateIfChanged();

    Timings m_timings;
    QList<int> m_painted; // drawnHeights() of the last painting
    QList<float> m_from;
    QList<float> m_target;
    qreal m_progress = 1;
    QVariantAnimation *m_animation;
};

// The transcript: plain text, wrapped, never more than three lines (the last one elided).
class TranscriptView : public QWidget {
    Q_OBJECT
public:
    explicit TranscriptView(QWidget *parent = nullptr);
    void setText(const QString &text);
    [[nodiscard]] QString text() const { return m_text; }
    // The lines drawn at the current width.
    [[nodiscard]] QStringList shownLines() const;

    [[nodiscard]] bool hasHeightForWidth() const override { return true; }
    [[nodiscard]] int heightForWidth(int width) const override;
    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    [[nodiscard]] QStringList linesFor(qreal width) const;
    QString m_text;
};

class ListeningBar : public QWidget {
    Q_OBJECT
public:
    using LanguageAction = std::function<void(const QString &language)>;
    using Action = std::function<void()>;

    // menuLanguages: the languages of the "Another language" menu (those with a recognizer).
    ListeningBar(Dictation *dictation, const QStringList &languages, const QStringList &menuLanguages,
                 LanguageAction onLanguage, Action onCancel, Action onSend, Timings timings = {},
                 QWidget *parent = nullptr);

    // The chips' languages follow the composer's options.
    void setLanguages(const QStringList &languages);

    [[nodiscard]] QList<Chip *> chips() const { return m_chips; }
    [[nodiscard]] QToolButton *anotherLanguageButton() const { return m_another; }
    [[nodiscard]] QMenu *anotherLanguageMenu() const { return m_menu; }
    [[nodiscard]] TranscriptView *transcript() const { return m_transcript; }
    [[nodiscard]] VoiceBars *bars() const { return m_bars; }
    [[nodiscard]] IconButton *discardButton() const { return m_discard; }
    [[nodiscard]] IconButton *sendButton() const { return m_send; }

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    void refreshChips();
    void refreshTranscript();

    QPointer<Dictation> m_dictation;
    QStringList m_languages;
    LanguageAction m_onLanguage;
    Action m_onCancel;
    Action m_onSend;
    QHBoxLayout *m_languageRow;
    QList<Chip *> m_chips;
    QToolButton *m_another;
    QMenu *m_menu;
    TranscriptView *m_transcript;
    VoiceBars *m_bars;
    IconButton *m_discard;
    IconButton *m_send;
};

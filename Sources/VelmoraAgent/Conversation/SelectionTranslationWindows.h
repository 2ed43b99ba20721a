// The floating windows of the selection translation: the round globe button beside a selection
// and the dark translation panel. Both never take the focus and stay up while another program
// is active; their colours are fixed.
#pragma once

#include "Models.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class Announcer;
class QLabel;
class QScrollArea;
class QTimer;

// Flags shared by the globe and the panel: a frameless tool window above the others that the
// window manager never focuses.
void prepareOverlayWindow(QWidget *window);

class SelectionGlobeButton : public QWidget {
    Q_OBJECT
public:
    SelectionGlobeButton();

signals:
    void clicked();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;
};

// What the translation panel shows.
struct SelectionTranslationPanelModel {
    QString selectedText;
    QString translatedText;
    QStringList alternatives;
    std::optional<QString> errorMessage;
    bool isLoading = false;

    void startLoading(const QString &text);
    void finish(const Meaning &meaning);
    void finishWithError(const QString &message);
};

class SelectionTranslationPanel : public QWidget {
    Q_OBJECT
public:
    SelectionTranslationPanel();

    [[nodiscard]] const SelectionTranslationPanelModel &model() const { return m_model; }
    // Each start supersedes the requests before it: an answer carries the generation it was
    // started for and is dropped when that is no longer the panel's.
    quint64 startLoading(const QString &selectedText);
    void finish(quint64 generation, const Meaning &meaning);
    void finishWithError(quint64 generation, const QString &message);
    [[nodiscard]] quint64 generation() const { return m_generation; }

    // What a screen reader was last told of the panel: the translation or the failure, said
    // when it arrives, as the panel never takes the focus.
    [[nodiscard]] QString spokenText() const;

    // The texts of the labels on show (for tests), top to bottom.
    [[nodiscard]] QStringList shownTexts() const;
    [[nodiscard]] QScrollArea *scrollArea() const { return m_scroll; }
    // The height the panel wants for its content: 180 to 320 px.
    [[nodiscard]] int wantedHeight() const;

    // Called when the content's height changed, so the owner can place the panel again.
    std::function<void()> onResized;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void refresh();
    [[nodiscard]] QPainterPath shape() const;

    SelectionTranslationPanelModel m_model;
    quint64 m_generation = 0;
    QWidget *m_loadingRow;
    QWidget *m_spinner;
    QTimer *m_spinTimer;
    QLabel *m_error;
    QWidget *m_result;
    QLabel *m_selected;
    QLabel *m_translated;
    QLabel *m_alternatives;
    QScrollArea *m_scroll;
    QWidget *m_body;
    Announcer *m_announcer;
};

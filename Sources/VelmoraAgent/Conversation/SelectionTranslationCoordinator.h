// The translation of selected message text: the globe button beside a selection and the
// floating panel with the translation. The shell installs the translation.
#pragma once

#include "Models.h"

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QCoroTask>

#include <functional>
#include <optional>

#include "SelectionTranslationWindows.h"

class SelectionTranslationCoordinator : public QObject {
    Q_OBJECT
public:
    using TranslateHandler = std::function<QCoro::Task<Meaning>(QString text, QString language)>;

    // The one instance, created on first use and owned by the application object.
    static SelectionTranslationCoordinator *instance();
    // The instance when it has been created, else null (never creates it).
    static SelectionTranslationCoordinator *existingInstance();

    void setTranslateHandler(TranslateHandler handler);
    const TranslateHandler &translateHandler() const { return m_translateHandler; }

    // A settled selection of a message view (no text or no rectangle when it is empty): shows
    // the globe beside it and drops the panel of an earlier selection.
    void updateSelection(const std::optional<QString> &text, const QString &language,
                         const std::optional<QRectF> &selectionRect);
    // "Translate Message": the panel for the whole text beside the rectangle, without the globe.
    void translateNow(const QString &text, const QString &language, const QRectF &near);
    // The globe's click: opens (or reuses) the panel and translates the stored selection.
    void openTranslationPanel();

    // Forgets the selection and hides the globe and the panel (the language is kept).
    void clear();

    const std::optional<QString> &selectedText() const { return m_selectedText; }
    const QString &language() const { return m_language; }
    const std::optional<QRectF> &selectionRect() const { return m_selectionRect; }
    SelectionGlobeButton *globe() const { return m_globe.data(); }
    SelectionTranslationPanel *panel() const { return m_panel.data(); }

    // Deletes both windows (at quit).
    void releaseWindows();

private:
    explicit SelectionTranslationCoordinator(QObject *parent);
    ~SelectionTranslationCoordinator() override;

    void showGlobe(const QRectF &near);
    void placePanel();
    void dropGlobe();
    void dropPanel();
    static QCoro::Task<> translate(QPointer<SelectionTranslationPanel> panel, quint64 generation,
                                   TranslateHandler handler, QString text, QString language);

    TranslateHandler m_translateHandler;
    std::optional<QString> m_selectedText;
    QString m_language;
    std::optional<QRectF> m_selectionRect;
    std::optional<QRectF> m_panelNear;
    QPointer<SelectionGlobeButton> m_globe;
    QPointer<SelectionTranslationPanel> m_panel;
};

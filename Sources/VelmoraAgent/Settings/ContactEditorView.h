// The sheet in which the user creates a contact, edits every field of one, sees and forgets what
// it remembers, and deletes it. It works on private copies of the contact and of its language's
// settings; only Save writes them. Forgetting a remembered fact acts on the repository at once.
//
// The dialog is window-modal over the main window and closes itself by setting the model's sheet
// to none (Cancel, Escape and the window's close button do the same without writing); the host
// that shows it destroys it then and picks the chat to show.
#pragma once

#include "Models.h"
#include "Theme/AccessibleWidget.h"
#include "Theme/CoalescedRefresh.h"

#include <QAbstractButton>
#include <QDialog>
#include <QHash>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>

class AppModel;
class Avatar;
class ChatRepository;
class ChipChoices;
class ChoiceGroup;
class ConfirmationDialog;
class IconButton;
class LabeledField;
class LevelChoices;
class PrimaryButton;
class QLabel;
class QScrollArea;
class QVBoxLayout;
class SecondaryButton;
class SwitchRow;
class ToggleTags;
class ColorSwatch;

class ContactEditorView : public QDialog {
    Q_OBJECT
public:
    // Neither the repository nor the model is owned; both must outlive the dialog.
    ContactEditorView(ChatRepository *repository, AppModel *model, std::optional<QString> botId,
                      QWidget *parent = nullptr);
    ~ContactEditorView() override;

    static constexpr int sheetWidth = 560;
    static constexpr int sheetHeight = 640;

    [[nodiscard]] const std::optional<QString> &botId() const { return m_botId; }
    // The working copies (tests).
    [[nodiscard]] const BotProfile &bot() const { return m_bot; }
    [[nodiscard]] const LanguageSettings &language() const { return m_language; }
    // The name and the language are both there once trimmed.
    [[nodiscard]] bool canSave() const;
    // Why Save cannot store the contact now (what is missing); empty when it can.
    [[nodiscard]] QString saveBlocker() const;
    // The stored contact being edited, when it (still) exists.
    [[nodiscard]] std::optional<BotProfile> storedBot() const;

    // The parts of the sheet, for tests and the keyboard walk.
    [[nodiscard]] QLabel *titleLabel() const { return m_title; }
    [[nodiscard]] SecondaryButton *cancelButton() const { return m_cancel; }
    [[nodiscard]] PrimaryButton *saveButton() const { return m_save; }
    // The line under the header that says why a Save was refused; hidden until one is.
    [[nodiscard]] QLabel *saveBlockerLabel() const { return m_saveBlocker; }
    [[nodiscard]] QScrollArea *scrollArea() const { return m_scroll; }
    [[nodiscard]] Avatar *avatar() const { return m_avatar; }
    [[nodiscard]] LabeledField *nameField() const { return m_name; }
    [[nodiscard]] LabeledField *languageField() const { return m_languageField; }
    [[nodiscard]] ChipChoices *languageChips() const { return m_languageChips; }
    [[nodiscard]] QLabel *anyLanguageNote() const { return m_anyLanguageNote; }
    [[nodiscard]] QWidget *languageSettingsGroup() const { return m_languageGroup; }
    [[nodiscard]] LevelChoices *levelChoices() const { return m_levels; }
    [[nodiscard]] ChipChoices *replyLengthChips() const { return m_replyLengths; }
    [[nodiscard]] SwitchRow *romanizationRow() const { return m_romanization; }
    [[nodiscard]] QLabel *sharedSettingsNote() const { return m_sharedNote; }
    [[nodiscard]] LabeledField *topicField() const { return m_topic; }
    [[nodiscard]] ToggleTags *topicTags() const { return m_topicTags; }
    [[nodiscard]] LabeledField *personalityField() const { return m_personality; }
    [[nodiscard]] ToggleTags *personalityTags() const { return m_personalityTags; }
    [[nodiscard]] LabeledField *styleField() const { return m_style; }
    [[nodiscard]] LabeledField *notesField() const { return m_notes; }
    [[nodiscard]] ChipChoices *styleChips() const { return m_styles; }
    [[nodiscard]] ChipChoices *genderChips() const { return m_genders; }
    [[nodiscard]] ChipChoices *ageChips() const { return m_ages; }
    [[nodiscard]] QList<ColorSwatch *> swatches() const { return m_swatches; }
    [[nodiscard]] QWidget *memoryGroup() const { return m_memoryGroup; }
    [[nodiscard]] QLabel *memoryHeading() const { return m_memoryHeading; }
    [[nodiscard]] QLabel *memoryNote() const { return m_memoryNote; }
    // The rows of the remembered facts in their order on screen, and the button of one fact.
    [[nodiscard]] QStringList factRows() const;
    [[nodiscard]] IconButton *forgetButton(const QString &fact) const;
    [[nodiscard]] SecondaryButton *forgetEverythingButton() const { return m_forgetAll; }
    [[nodiscard]] SwitchRow *activeRow() const { return m_active; }
    [[nodiscard]] SecondaryButton *deleteButton() const { return m_delete; }
    // The delete question while it is open.
    [[nodiscard]] ConfirmationDialog *deleteConfirmation() const;

    // Every control that Tab visits, in the order it visits them (hidden ones included).
    [[nodiscard]] QList<QWidget *> tabChain() const;

    void done(int result) override;
    void reject() override;

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void buildHeader(QVBoxLayout *outer);
    void buildForm(QWidget *form);
    QLabel *caption(const QString &text, QWidget *parent);
    QLabel *note(const QString &text, QWidget *parent);

    void load();
    void save();
    // Save and Ctrl+S: stores the contact, or shows and announces what is missing.
    void trySave();
    void cancel();
    void askToDelete();
    void deleteContact();
    // Ends the sheet: the model's sheet goes to none and the dialog hides.
    void finish(int result);

    // The user's edits: change the working copy, then refresh on the next turn.
    void editBot(const std::function<void(BotProfile &)> &change);
    void setTargetLanguage(const QString &language);

    void scheduleRefresh();
    void refresh();
    void refreshMemories(const std::optional<BotProfile> &stored);
    // Every control in the order Tab visits them, each choice of a set included.
    [[nodiscard]] QList<QWidget *> focusOrder() const;
    void updateTabOrder();
    void applyPalette();
    void keepFocusInView(QWidget *now);

    ChatRepository *m_repository;
    AppModel *m_model;
    std::optional<QString> m_botId;
    BotProfile m_bot;
    LanguageSettings m_language;
    // The key of the language that m_language was read for.
    QString m_languageKey;
    bool m_loaded = false;
    CoalescedRefresh m_refresher{this, [this] { refresh(); }};
    bool m_closing = false;
    // Chips or fact rows came or went since the keyboard order was last set.
    bool m_tabOrderDirty = true;
    QPointer<ConfirmationDialog> m_confirmation;

    QLabel *m_title = nullptr;
    SecondaryButton *m_cancel = nullptr;
    PrimaryButton *m_save = nullptr;
    QLabel *m_saveBlocker = nullptr;
    QScrollArea *m_scroll = nullptr;
    Avatar *m_avatar = nullptr;
    LabeledField *m_name = nullptr;
    LabeledField *m_languageField = nullptr;
    ChipChoices *m_languageChips = nullptr;
    QLabel *m_anyLanguageNote = nullptr;
    QWidget *m_languageGroup = nullptr;
    LevelChoices *m_levels = nullptr;
    ChipChoices *m_replyLengths = nullptr;
    SwitchRow *m_romanization = nullptr;
    QLabel *m_sharedNote = nullptr;
    LabeledField *m_topic = nullptr;
    ToggleTags *m_topicTags = nullptr;
    LabeledField *m_personality = nullptr;
    ToggleTags *m_personalityTags = nullptr;
    LabeledField *m_style = nullptr;
    LabeledField *m_notes = nullptr;
    ChipChoices *m_styles = nullptr;
    ChipChoices *m_genders = nullptr;
    ChipChoices *m_ages = nullptr;
    QList<ColorSwatch *> m_swatches;
    ChoiceGroup *m_swatchGroup = nullptr;
    QWidget *m_memoryGroup = nullptr;
    QLabel *m_memoryHeading = nullptr;
    QLabel *m_memoryNote = nullptr;
    QVBoxLayout *m_factLayout = nullptr;
    // The row of each remembered fact, by its text, and the texts in their order on screen.
    QHash<QString, QWidget *> m_factRows;
    QStringList m_factOrder;
    SecondaryButton *m_forgetAll = nullptr;
    SwitchRow *m_active = nullptr;
    SecondaryButton *m_delete = nullptr;
};

// One colour of the contact's palette: a 32 px circle, ringed in the text colour when chosen;
// a radio button named after its colour to a screen reader.
class ColorSwatch : public QAbstractButton, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit ColorSwatch(const QString &accent, QWidget *parent = nullptr);

    // What a person calls a colour of the contacts' palette ("Sky blue"); any other colour is
    // told as written.
    [[nodiscard]] static QString colorName(const QString &accent);

    [[nodiscard]] QString accent() const { return m_accent; }
    [[nodiscard]] QColor color() const { return m_color; }
    void setSelected(bool selected);
    [[nodiscard]] bool isSelected() const { return m_selected; }
    // 3 when selected, else 0.
    [[nodiscard]] qreal borderWidth() const { return m_selected ? 3 : 0; }

    QSize sizeHint() const override { return {32, 32}; }

    QAccessible::Role accessibleRole() const override { return QAccessible::RadioButton; }
    std::optional<bool> accessibleChecked() const override { return m_selected; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool hitButton(const QPoint &pos) const override;

private:
    QString m_accent;
    QColor m_color;
    bool m_selected = false;
};

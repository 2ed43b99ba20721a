// The labelled on/off row of the settings sheet and the contact editor: a caption, an optional
// explanatory line that wraps under it, and a switch at the trailing edge.
//
// The row keeps no state of its own: the caller sets it from its state with setOn(), which
// emits nothing, and writes back only from toggledByUser().
#pragma once

#include "Theme/AccessibleWidget.h"

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <optional>

class SwitchTextBlock;

// The painted on/off switch: a checkable button in the palette's colours, taken by Tab (a
// mouse click does not move the focus), flipped by a click or Space, with a focus ring in the
// accent colour. A screen reader sees a check box named by the row's title.
class SwitchButton : public QAbstractButton, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit SwitchButton(QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    QAccessible::Role accessibleRole() const override { return QAccessible::CheckBox; }
    std::optional<bool> accessibleChecked() const override { return isChecked(); }

protected:
    void paintEvent(QPaintEvent *event) override;
};

class SwitchRow : public QWidget {
    Q_OBJECT
public:
    explicit SwitchRow(const QString &title, const std::optional<QString> &subtitle = std::nullopt,
                       QWidget *parent = nullptr);

    [[nodiscard]] QString title() const { return m_title; }
    [[nodiscard]] std::optional<QString> subtitle() const { return m_subtitle; }
    // An empty text counts as no subtitle: no second line, no gap.
    void setSubtitle(const std::optional<QString> &subtitle);

    [[nodiscard]] bool isOn() const;
    // Shows the caller's value; emits nothing.
    void setOn(bool on);

    [[nodiscard]] SwitchButton *switchButton() const { return m_switch; }

signals:
    // The user flipped the switch (click, Space or a screen reader's action); on is the new
    // position.
    void toggledByUser(bool on);

private:
    void applyPalette();

    QString m_title;
    std::optional<QString> m_subtitle;
    SwitchTextBlock *m_titleText = nullptr;
    SwitchTextBlock *m_subtitleText = nullptr;
    SwitchButton *m_switch = nullptr;
};

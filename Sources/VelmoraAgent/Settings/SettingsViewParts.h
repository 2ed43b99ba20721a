// The building blocks the settings sheet lays its sections out with: the captioned card, the
// labelled control row, the segmented picker and the thin divider.
#pragma once

#include "Theme/AccessibleWidget.h"
#include "Theme/ChoiceGroup.h"
#include "Theme/Icons.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QHash>
#include <QSet>
#include <QList>
#include <QMargins>
#include <QString>
#include <QWidget>

class QHBoxLayout;
class QVBoxLayout;
class QPainter;
class SectionLabel;
class ThemedLabel;

// The rounded card of a section: the card colour inside a 1 px border, 16 px padding, its
// children in a column 10 px apart.
class SettingsCard : public QWidget {
    Q_OBJECT
public:
    explicit SettingsCard(QWidget *parent = nullptr);
    QVBoxLayout *column() const { return m_column; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QVBoxLayout *m_column;
};

// A section of the sheet: the upper-case caption 14 px below what comes before it, and under
// it, 10 px apart, the card holding the content.
class SettingsSection : public QWidget {
    Q_OBJECT
public:
    SettingsSection(const QString &caption, QWidget *content, QWidget *parent = nullptr);
    SectionLabel *caption() const { return m_caption; }
    SettingsCard *card() const { return m_card; }

private:
    SectionLabel *m_caption;
    SettingsCard *m_card;
};

// The 1 px hairline under the header, in the stroke colour.
class SettingsDivider : public QWidget {
    Q_OBJECT
public:
    explicit SettingsDivider(QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;
};

// A title (14 px) at the leading edge and a control at the trailing edge.
QWidget *settingsRow(const QString &title, QWidget *control, QWidget *parent = nullptr);

// One segment of a segmented picker; a screen reader sees a radio button.
class SegmentButton : public QAbstractButton, public AccessiblePresentation {
    Q_OBJECT
public:
    explicit SegmentButton(const QString &title, QWidget *parent = nullptr);
    QString title() const { return m_title; }
    QSize sizeHint() const override;

    QAccessible::Role accessibleRole() const override { return QAccessible::RadioButton; }
    QString accessibleText() const override { return m_title; }
    std::optional<bool> accessibleChecked() const override { return isChecked(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    // A click checks a segment; it never unchecks the checked one.
    void nextCheckState() override;

private:
    QString m_title;
};

// Side-by-side checkable segments of a fixed total width, one of them checked; the ids are the
// positions of the segments. The segments are one choice to the keyboard: the checked one is the
// stop of Tab and the arrows choose (see ChoiceGroup); the owner names the question with
// setAccessibleName(). setCurrent() emits nothing; chosen() is the user's choice, however it
// was made (a click, the keyboard, a screen reader's action).
class SegmentedPicker : public GroupingWidget {
    Q_OBJECT
public:
    SegmentedPicker(const QStringList &titles, int width, QWidget *parent = nullptr);
    SegmentButton *segment(int index) const { return m_segments.value(index); }
    int current() const;
    void setCurrent(int index);

signals:
    void chosen(int index);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QList<SegmentButton *> m_segments;
    ChoiceGroup *m_group;
};

// A row that leads somewhere: a leading widget, a title over a secondary line, and room at the
// trailing edge for the chevron the row paints. The children leave every click to the row;
// Return and Enter press it, as Space does.
class DisclosureRow : public QAbstractButton {
    Q_OBJECT
public:
    DisclosureRow(QWidget *leading, int spacing, QMargins margins, QWidget *parent = nullptr);

    QWidget *leadingWidget() const { return m_leading; }
    ThemedLabel *titleLabel() const { return m_title; }
    ThemedLabel *detailLabel() const { return m_detail; }

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
    bool event(QEvent *event) override;
    // The chevron at the trailing edge, centred vertically.
    void paintChevron(QPainter &painter, Symbol symbol) const;

private:
    QWidget *m_leading;
    ThemedLabel *m_title;
    ThemedLabel *m_detail;
};

// The keyed rows a section keeps in its column, updated in place.
namespace SettingsRows {

// Puts a row at `position` in the column, moving it only when it stands elsewhere.
inline void place(QBoxLayout *column, QWidget *row, int position)
{
    if (column->indexOf(row) == position)
        return;
    column->removeWidget(row);
    column->insertWidget(position, row);
}

// Removes the rows whose keys are no longer present.
template <typename Row>
void dropAbsent(QHash<QString, Row *> &rows, const QSet<QString> &present, QBoxLayout *column)
{
    for (auto it = rows.begin(); it != rows.end();) {
        if (present.contains(it.key())) {
            ++it;
            continue;
        }
        column->removeWidget(it.value());
        it.value()->hide();
        it.value()->deleteLater();
        it = rows.erase(it);
    }
}

// The rows of the column, in the order they show.
template <typename Row> QList<Row *> inOrder(const QBoxLayout *column)
{
    QList<Row *> ordered;
    for (int i = 0; i < column->count(); ++i) {
        if (auto *row = qobject_cast<Row *>(column->itemAt(i)->widget()))
            ordered.append(row);
    }
    return ordered;
}

} // namespace SettingsRows

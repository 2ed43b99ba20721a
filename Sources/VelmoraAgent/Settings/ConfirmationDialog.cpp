/*
 * A window-modal dialog with a title, an optional message and a row of buttons, each with a role
 * and an action. A click, Escape, Return or the window's close button all go through a choice
 * guarded by m_chosen, so at most one action runs. That action runs on a later event-loop turn.
 * ask() builds a dialog that deletes itself on close and opens it without blocking.
 */
#include "ConfirmationDialog.h"

#include "Theme/Fonts.h"
#include "Theme/PrimaryButton.h"
#include "Theme/SecondaryButton.h"
#include "Theme/Theme.h"
#include "Theme/ThemedLabel.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

namespace {

constexpr int dialogMinimumWidth = 360;
constexpr int dialogMaximumWidth = 440;
constexpr int sideMargin = 24;

QFont messageFont()
{
    return uiFont(13);
}

} // namespace

// Makes a message unable to wrap. It first elides the middle to fit the narrowest text width: 360
// − 2×24 − 4 = 308 pixels in the message font. It then swaps each space for a no-break space and
// puts a word joiner after each other character that is not a letter, digit or surrogate half. For
// example, "a-b c" becomes a, -, joiner, b, no-break space, c.
QString ConfirmationDialog::unbroken(const QString &text)
{
    // The narrowest the message gets.
    const QString fitting =
        QFontMetrics(messageFont()).elidedText(text, Qt::ElideMiddle, dialogMinimumWidth - 2 * sideMargin - 4);
    // A word joiner after every mark that would let a line end there (the slash, hyphens, dots),
    // and spaces that do not break.
    QString whole;
    whole.reserve(fitting.size() * 2);
    for (const QChar c : fitting) {
        if (c == u' ') {
            whole.append(QChar(0x00A0));
            continue;
        }
        whole.append(c);
        // Surrogate halves are skipped, so no joiner splits a character outside the basic plane.
        if (!c.isLetterOrNumber() && !c.isLowSurrogate() && !c.isHighSurrogate())
            whole.append(QChar(0x2060));
    }
    return whole;
}

ConfirmationDialog::ConfirmationDialog(QWidget *parent, const QString &title, const QString &message,
                                       QList<Button> buttons)
    : QDialog(parent), m_buttons(std::move(buttons))
{
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    setAutoFillBackground(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(sideMargin, 22, sideMargin, 20);
    layout->setSpacing(8);

    auto *titleLabel = new ThemedLabel(title, uiFont(15, FontWeight::bold),
                                       [](const AppColors &p) { return p.text; }, this);
    titleLabel->setWordWrap(true);
    layout->addWidget(titleLabel);
    if (!message.isEmpty()) {
        auto *messageLabel = new ThemedLabel(message, messageFont(),
                                             [](const AppColors &p) { return p.secondary; }, this);
        messageLabel->setWordWrap(true);
        layout->addWidget(messageLabel);
    }
    layout->addSpacing(12);

    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch();
    // The captured index ties each widget back to its Button; m_widgets is filled in the same
    // order, so both lists share indexes.
    for (int i = 0; i < m_buttons.size(); ++i) {
        const Button &b = m_buttons.at(i);
        QAbstractButton *widget = nullptr;
        if (b.role == Role::normal) {
            widget = new PrimaryButton(b.title, this);
        } else {
            auto *secondary = new SecondaryButton(b.title, this);
            secondary->setDestructive(b.role == Role::destructive);
            widget = secondary;
        }
        widget->setFocusPolicy(Qt::StrongFocus);
        connect(widget, &QAbstractButton::clicked, this, [this, i] { choose(i); });
        row->addWidget(widget);
        m_widgets.append(widget);
    }
    layout->addLayout(row);

    // Start with the focus on the safe choice: the default button, else the cancel button.
    for (int i = 0; i < m_buttons.size(); ++i) {
        if (m_buttons.at(i).role == Role::normal) {
            m_widgets.at(i)->setFocus();
            break;
        }
        if (m_buttons.at(i).role == Role::cancel)
            m_widgets.at(i)->setFocus();
    }

    auto applyPalette = [this] {
        QPalette pal = palette();
        pal.setColor(QPalette::Window, Theme::instance()->palette().canvas);
        setPalette(pal);
    };
    applyPalette();
    connect(Theme::instance(), &Theme::paletteChanged, this, applyPalette);
    setMinimumWidth(dialogMinimumWidth);
    setMaximumWidth(dialogMaximumWidth);
}

ConfirmationDialog *ConfirmationDialog::ask(QWidget *parent, const QString &title, const QString &message,
                                            QList<Button> buttons)
{
    auto *dialog = new ConfirmationDialog(parent, title, message, std::move(buttons));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    return dialog;
}

void ConfirmationDialog::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    if (key == Qt::Key_Escape) {
        for (int i = 0; i < m_buttons.size(); ++i) {
            if (m_buttons.at(i).role == Role::cancel) {
                choose(i);
                return;
            }
        }
        // With no cancel button, Escape still closes the dialog, as a rejection with no action.
        choose(-1);
        return;
    }
    if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        // A focused non-destructive button takes Return; otherwise the default (normal) button.
        for (int i = 0; i < m_widgets.size(); ++i) {
            // A focused destructive button never takes Return; it needs a deliberate click.
            if (m_widgets.at(i)->hasFocus() && m_buttons.at(i).role != Role::destructive) {
                choose(i);
                return;
            }
        }
        for (int i = 0; i < m_buttons.size(); ++i) {
            if (m_buttons.at(i).role == Role::normal) {
                choose(i);
                return;
            }
        }
        // Without a default button Return means the cancel button, as Escape does, even while
        // a destructive button has the focus.
        for (int i = 0; i < m_buttons.size(); ++i) {
            if (m_buttons.at(i).role == Role::cancel) {
                choose(i);
                return;
            }
        }
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void ConfirmationDialog::closeEvent(QCloseEvent *event)
{
    if (!m_chosen) {
        // The window's close button counts as Cancel.
        for (int i = 0; i < m_buttons.size(); ++i) {
            if (m_buttons.at(i).role == Role::cancel) {
                m_chosen = true;
                if (m_buttons.at(i).action)
                    QTimer::singleShot(0, parent(), m_buttons.at(i).action);
                break;
            }
        }
        // Set even without a cancel button, so a click or key arriving during the close does
        // nothing.
        m_chosen = true;
    }
    QDialog::closeEvent(event);
}

void ConfirmationDialog::choose(int index)
{
    if (m_chosen)
        return;
    m_chosen = true;
    std::function<void()> action;
    if (index >= 0 && index < m_buttons.size())
        action = m_buttons.at(index).action;
    // Index -1 and a cancel button reject; any other chosen button accepts.
    done(index >= 0 && m_buttons.value(index).role != Role::cancel ? QDialog::Accepted : QDialog::Rejected);
    // The action runs after the dialog has gone, on the next turn, so it may close or delete the
    // window that asked.
    if (action) {
        // Without a parent, the application object is the context, so the action still runs.
        QObject *context = parent() ? parent() : static_cast<QObject *>(QCoreApplication::instance());
        QTimer::singleShot(0, context, std::move(action));
    }
}

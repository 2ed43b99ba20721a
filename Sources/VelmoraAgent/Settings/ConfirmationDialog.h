// A small window-modal question before something that can't be undone: the title in bold, the
// message under it, and the buttons in the order given. Escape cancels; Return presses the
// default button if there is one, else the cancel button, and never a destructive button.
#pragma once

#include <QDialog>
#include <QList>
#include <QString>

#include <functional>

class QAbstractButton;

class ConfirmationDialog : public QDialog {
    Q_OBJECT
public:
    enum class Role { normal, destructive, cancel };
    struct Button {
        QString title;
        Role role = Role::normal;
        std::function<void()> action;
    };

    // The title and message are shown as plain text. A button's action runs after the dialog
    // has closed; a cancel button (and Escape, and the window's close button) runs its action
    // if it has one and nothing else.
    ConfirmationDialog(QWidget *parent, const QString &title, const QString &message,
                       QList<Button> buttons);

    // Shows the dialog window-modal without a nested event loop; it deletes itself when closed.
    static ConfirmationDialog *ask(QWidget *parent, const QString &title, const QString &message,
                                   QList<Button> buttons);

    QList<QAbstractButton *> buttonWidgets() const { return m_widgets; }

    // A piece of a message (a folder's path) that is never broken across lines: kept on one line
    // and shortened in the middle when it is wider than a line of the message.
    static QString unbroken(const QString &text);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void choose(int index);

    QList<Button> m_buttons;
    QList<QAbstractButton *> m_widgets;
    bool m_chosen = false;
};

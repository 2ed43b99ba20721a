// The small window-modal question before something that can't be undone: what it shows, in
// which order, and which keys choose what.
#include "Settings/ConfirmationDialog.h"
#include "Theme/SecondaryButton.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include "AppTestMain.h"

using namespace Qt::StringLiterals;

namespace {

// Checks ConfirmationDialog::ask: the window-modal dialog it opens over a shown window, its
// labels, the order and focus of its buttons, and which button's action each key or the close
// button runs. Asked builds the window and the dialog and gives every button an action that
// appends its name to ran, so a test compares the list of names that ran. settle runs deferred
// deletions and other posted events three times, so a dialog that closes has gone, or is hidden,
// by the time its QPointer is checked. The rows of the key test give the roles, the focused
// button, the key and the expected names.
void settle()
{
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

} // namespace

class ConfirmationDialogTest : public QObject {
    Q_OBJECT

    struct Asked {
        // The parent of the dialog; it is declared first, so it is built before the dialog is
        // asked for.
        QWidget window;
        QPointer<ConfirmationDialog> dialog;
        QStringList ran;
        explicit Asked(const QList<ConfirmationDialog::Role> &roles)
        {
            window.resize(500, 400);
            window.show();
            QList<ConfirmationDialog::Button> buttons;
            // Names follow position, so the first role gets "First"; there are names for at most
            // three buttons.
            const QStringList names{u"First"_s, u"Second"_s, u"Third"_s};
            for (int i = 0; i < roles.size(); ++i) {
                const QString name = names.at(i);
                // Each action captures this, so an Asked object must stay where it was built for
                // as long as its dialog can run actions.
                buttons.append({name, roles.at(i), [this, name] { ran.append(name); }});
            }
            // The QPointer becomes null once the dialog is deleted, which the key test relies on.
            dialog = ConfirmationDialog::ask(&window, u"Sign out?"_s, u"Your conversations stay on the service."_s,
                                             buttons);
            window.activateWindow();
            dialog->activateWindow();
            (void)QTest::qWaitForWindowActive(dialog);
        }
    };

private slots:
    void showsTitleMessageAndButtonsInOrder()
    {
        using R = ConfirmationDialog::Role;
        // The destructive button comes first and the cancel button second.
        Asked a({R::destructive, R::cancel});
        QCOMPARE(a.dialog->windowModality(), Qt::WindowModal);
        const QList<QLabel *> labels = a.dialog->findChildren<QLabel *>();
        // Exactly two labels, the title and then the message, in the order findChildren returns
        // them.
        QCOMPARE(labels.size(), 2);
        QCOMPARE(labels.at(0)->text(), u"Sign out?"_s);
        QCOMPARE(labels.at(0)->textFormat(), Qt::PlainText);
        QVERIFY(labels.at(0)->font().weight() >= QFont::Bold);
        QCOMPARE(labels.at(1)->text(), u"Your conversations stay on the service."_s);
        QVERIFY(labels.at(1)->font().weight() < QFont::DemiBold);
        const QList<QAbstractButton *> buttons = a.dialog->buttonWidgets();
        QCOMPARE(buttons.size(), 2);
        QCOMPARE(static_cast<SecondaryButton *>(buttons.at(0))->title(), u"First"_s);
        QVERIFY(static_cast<SecondaryButton *>(buttons.at(0))->isDestructive());
        QCOMPARE(static_cast<SecondaryButton *>(buttons.at(1))->title(), u"Second"_s);
        // The first button must end to the left of where the second begins.
        QVERIFY(buttons.at(0)->geometry().right() < buttons.at(1)->geometry().left());
        // No stock push button that Return could press on its own.
        QVERIFY(a.dialog->findChildren<QPushButton *>().isEmpty());
        // The safe choice holds the focus.
        QVERIFY(buttons.at(1)->hasFocus());
    }

    void keysAndTheCloseButton_data()
    {
        using R = ConfirmationDialog::Role;
        QTest::addColumn<QList<ConfirmationDialog::Role>>("roles");
        QTest::addColumn<int>("focused"); // -1: as opened
        QTest::addColumn<int>("key");     // 0: the window's close button
        QTest::addColumn<QStringList>("ran");
        QTest::addColumn<bool>("open");
        const QList<R> destroy{R::destructive, R::cancel};
        // Escape, Return and Enter all run the cancel action, whichever button has the focus, and
        // so does the window's close button.
        QTest::newRow("Escape cancels") << destroy << -1 << int(Qt::Key_Escape) << QStringList{u"Second"_s} << false;
        QTest::newRow("Escape on the destructive button")
            << destroy << 0 << int(Qt::Key_Escape) << QStringList{u"Second"_s} << false;
        QTest::newRow("Return on the focused cancel")
            << destroy << -1 << int(Qt::Key_Return) << QStringList{u"Second"_s} << false;
        // Without a default button Return means Cancel, also on the focused destructive button.
        QTest::newRow("Return on the destructive button cancels")
            << destroy << 0 << int(Qt::Key_Return) << QStringList{u"Second"_s} << false;
        QTest::newRow("Enter on the destructive button cancels")
            << destroy << 0 << int(Qt::Key_Enter) << QStringList{u"Second"_s} << false;
        QTest::newRow("Space presses the focused destructive button")
            << destroy << 0 << int(Qt::Key_Space) << QStringList{u"First"_s} << false;
        QTest::newRow("the close button cancels") << destroy << 0 << 0 << QStringList{u"Second"_s} << false;
        // With a normal-role button present, Return runs that button even while the destructive
        // one has the focus.
        QTest::newRow("Return presses the default button")
            << QList<R>{R::destructive, R::cancel, R::normal} << 0 << int(Qt::Key_Return)
            << QStringList{u"Third"_s} << false;
        // Without a cancel button, Escape closes the dialog and runs no action.
        QTest::newRow("Escape without a cancel button only closes")
            << QList<R>{R::destructive, R::normal} << -1 << int(Qt::Key_Escape) << QStringList() << false;
    }
    void keysAndTheCloseButton()
    {
        QFETCH(QList<ConfirmationDialog::Role>, roles);
        QFETCH(int, focused);
        QFETCH(int, key);
        QFETCH(QStringList, ran);
        QFETCH(bool, open);
        Asked a(roles);
        // Keys go to the dialog unless a row names a button to focus first; then they go to that
        // button.
        QWidget *target = a.dialog;
        if (focused >= 0) {
            a.dialog->buttonWidgets().at(focused)->setFocus(Qt::TabFocusReason);
            target = a.dialog->buttonWidgets().at(focused);
        }
        // A key value of 0 stands for closing the window, as its close button does.
        if (key == 0)
            a.dialog->close();
        else
            QTest::keyClick(target, Qt::Key(key));
        settle();
        QCOMPARE(a.ran, ran);
        // A closed dialog may be hidden or already deleted; either one counts as not open.
        QCOMPARE(bool(a.dialog) && a.dialog->isVisible(), open);
        // One choice only: nothing runs twice.
        if (a.dialog)
            QTest::keyClick(a.dialog, Qt::Key_Escape);
        settle();
        // Every row expects the dialog closed, so the extra Escape must not add to ran.
        QVERIFY(a.ran.size() <= ran.size() + (open ? 1 : 0));
    }
};

VERBLY_TEST_MAIN(ConfirmationDialogTest)
#include "tst_confirmationdialog.moc"

// Accessibility::quietUntilShown, the quiet of a sheet being built, as the handler of Qt's
// accessibility events sees it: nothing of the window (nor of the parts it builds on their own
// before it puts them in) until the window shows, the window's show and everything after it,
// every other window's events all along; the handler that was in place gets every event not held
// back and is put back when the last quiet window shows or goes unshown, with two windows built
// at once too, and a handler put in over ours meanwhile stays.
#include "Theme/AccessibleWidget.h"

#include <QAccessible>
#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>
#include <QVBoxLayout>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <memory>

#include "AppTestMain.h"

namespace {

struct Seen {
    QAccessible::Event type;
    const QObject *object;
};

// What reaches the handler that was in place before the sheets (a screen reader's bridge).
QList<Seen> seen;
void record(QAccessibleEvent *event)
{
    seen.append({event->type(), event->object()});
}

int heard(const QObject *object, QAccessible::Event type)
{
    return int(std::count_if(seen.cbegin(), seen.cend(),
                             [&](const Seen &s) { return s.object == object && s.type == type; }));
}

bool heardAnything(const QObject *object)
{
    return std::any_of(seen.cbegin(), seen.cend(), [&](const Seen &s) { return s.object == object; });
}

// Whether anything of `object` was heard before `window` showed.
bool heardBeforeShown(const QObject *object, const QObject *window)
{
    for (const Seen &s : std::as_const(seen)) {
        if (s.object == window && s.type == QAccessible::ObjectShow)
            return false;
        if (s.object == object)
            return true;
    }
    return false;
}

// Another handler that goes in over ours and passes everything on to the one beneath it.
QAccessible::UpdateHandler beneath = nullptr;
int overSeen = 0;
void recordOver(QAccessibleEvent *event)
{
    ++overSeen;
    if (beneath)
        beneath(event);
}

// The handler in place now.
QAccessible::UpdateHandler currentHandler()
{
    const QAccessible::UpdateHandler handler = QAccessible::installUpdateHandler(nullptr);
    QAccessible::installUpdateHandler(handler);
    return handler;
}

// A window built as the sheets are: quiet first, then named parts, one of them made on its own and
// put in afterwards; its values are loaded when it shows, as the contact editor's are.
class Sheet : public QDialog {
public:
    Sheet()
    {
        Accessibility::quietUntilShown(this);
        auto *layout = new QVBoxLayout(this);
        label = new QLabel(QStringLiteral("Name"), this);
        field = new QLineEdit(this);
        field->setAccessibleName(QStringLiteral("Name"));
        part = new QWidget;
        partField = new QLineEdit(part);
        partField->setAccessibleName(QStringLiteral("Topic"));
        layout->addWidget(label);
        layout->addWidget(field);
        layout->addWidget(part);
    }
    QLabel *label;
    QLineEdit *field;
    QWidget *part;
    QLineEdit *partField;

protected:
    void showEvent(QShowEvent *event) override
    {
        field->setText(QStringLiteral("Lucía"));
        partField->setAccessibleName(QStringLiteral("Topic of talk"));
        QDialog::showEvent(event);
    }
};

bool heardAnythingOf(const Sheet &sheet)
{
    return heardAnything(&sheet) || heardAnything(sheet.label) || heardAnything(sheet.field) ||
           heardAnything(sheet.part) || heardAnything(sheet.partField);
}

} // namespace

class QuietUntilShownTest : public QObject {
    Q_OBJECT
private:
    QWidget m_main;
    QLineEdit *m_mainField = nullptr;

    // Renames the main window's field: heard whatever is quiet.
    bool mainWindowHeard()
    {
        const int before = heard(m_mainField, QAccessible::NameChanged);
        m_mainField->setAccessibleName(m_mainField->accessibleName() + QLatin1Char('!'));
        return heard(m_mainField, QAccessible::NameChanged) == before + 1;
    }

private slots:
    void initTestCase()
    {
        QAccessible::installUpdateHandler(&record);
        // As a screen reader does when it starts: events reach the handler from now on.
        QPlatformAccessibility *platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
        QVERIFY(platform);
        platform->setActive(true);
        QVERIFY(QAccessible::isActive());
        m_mainField = new QLineEdit(&m_main);
        m_mainField->setAccessibleName(QStringLiteral("Message"));
        m_main.show();
        QVERIFY(QTest::qWaitForWindowExposed(&m_main));
    }
    void cleanupTestCase() { QAccessible::installUpdateHandler(nullptr); }
    void init() { seen.clear(); }
    void cleanup() { QVERIFY(currentHandler() == &record); }

    void nothingOfTheWindowIsHeardBeforeItShows()
    {
        Sheet sheet;
        QVERIFY(currentHandler() != &record);
        QVERIFY(mainWindowHeard());
        sheet.field->setAccessibleName(QStringLiteral("Full name"));
        QVERIFY(!heardAnythingOf(sheet));

        sheet.show();
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        // Its own show is told; its parts' shows and the values loaded when it showed are not.
        QCOMPARE(heard(&sheet, QAccessible::ObjectShow), 1);
        QVERIFY(!heardAnything(sheet.label));
        QVERIFY(!heardBeforeShown(sheet.field, &sheet));
        QVERIFY(!heardBeforeShown(sheet.partField, &sheet));
        QVERIFY(!heardBeforeShown(sheet.part, &sheet));
        QVERIFY(currentHandler() == &record);

        // From the show on, everything is told.
        sheet.field->setAccessibleName(QStringLiteral("Name"));
        sheet.partField->setAccessibleName(QStringLiteral("Topic"));
        QCOMPARE(heard(sheet.field, QAccessible::NameChanged), 1);
        QCOMPARE(heard(sheet.partField, QAccessible::NameChanged), 1);
        QVERIFY(mainWindowHeard());
    }

    void aWindowThatGoesUnshownEndsItsQuiet()
    {
        auto sheet = std::make_unique<Sheet>();
        QVERIFY(currentHandler() != &record);
        sheet.reset();
        QVERIFY(currentHandler() == &record);
        // A widget in no window is heard again once nothing is quiet.
        QWidget loose;
        auto *field = new QLineEdit(&loose);
        field->setAccessibleName(QStringLiteral("Loose"));
        QCOMPARE(heard(field, QAccessible::NameChanged), 1);
    }

    void twoWindowsBuiltAtOnceAreQuietEachUntilItShows()
    {
        Sheet first;
        Sheet second;
        first.show();
        QVERIFY(QTest::qWaitForWindowExposed(&first));
        QCOMPARE(heard(&first, QAccessible::ObjectShow), 1);
        first.field->setAccessibleName(QStringLiteral("First"));
        second.field->setAccessibleName(QStringLiteral("Second"));
        QCOMPARE(heard(first.field, QAccessible::NameChanged), 1);
        QVERIFY(!heardAnythingOf(second));
        QVERIFY(currentHandler() != &record);

        second.show();
        QVERIFY(QTest::qWaitForWindowExposed(&second));
        QCOMPARE(heard(&second, QAccessible::ObjectShow), 1);
        second.field->setAccessibleName(QStringLiteral("Second again"));
        QCOMPARE(heard(second.field, QAccessible::NameChanged), 1);
        QVERIFY(currentHandler() == &record);

        // The first gone unshown while the second is quiet: the second stays quiet.
        auto third = std::make_unique<Sheet>();
        Sheet fourth;
        third.reset();
        fourth.field->setAccessibleName(QStringLiteral("Fourth"));
        QVERIFY(!heardAnythingOf(fourth));
        QVERIFY(mainWindowHeard());
        fourth.show();
        QVERIFY(QTest::qWaitForWindowExposed(&fourth));
        QCOMPARE(heard(&fourth, QAccessible::ObjectShow), 1);
    }

    void aHandlerPutInOverOursStays()
    {
        auto sheet = std::make_unique<Sheet>();
        beneath = QAccessible::installUpdateHandler(&recordOver);
        overSeen = 0;
        sheet->show();
        QVERIFY(QTest::qWaitForWindowExposed(sheet.get()));
        // Ours, beneath the other, passes everything on once the sheet has shown.
        QVERIFY(currentHandler() == &recordOver);
        QVERIFY(overSeen > 0);
        QCOMPARE(heard(sheet.get(), QAccessible::ObjectShow), 1);
        sheet->field->setAccessibleName(QStringLiteral("Over"));
        QCOMPARE(heard(sheet->field, QAccessible::NameChanged), 1);

        // The other goes (putting back the one it found, ours); a sheet built then is quiet, and
        // its show puts back the one that was there before both.
        QAccessible::installUpdateHandler(beneath);
        beneath = nullptr;
        Sheet next;
        next.field->setAccessibleName(QStringLiteral("Next"));
        QVERIFY(!heardAnythingOf(next));
        next.show();
        QVERIFY(QTest::qWaitForWindowExposed(&next));
        QCOMPARE(heard(&next, QAccessible::ObjectShow), 1);
    }
};

VERBLY_TEST_MAIN(QuietUntilShownTest)
#include "tst_quietuntilshown.moc"

// The settings sheet under a real X server, used from the keyboard as a new user would: Return
// in the add field adds the language and keeps the sheet, Return in Name saves and closes, and a
// reply that lands while the user types and the language list is open changes nothing under
// their hands.
#include "Fixtures.h"
#include "RepositoryHarness.h"
#include "Settings/SettingsConversationsSection.h"
#include "Settings/SettingsLanguagesSection.h"
#include "Settings/SettingsView.h"
#include "Settings/SettingsYouSection.h"
#include "UiState/AppModel.h"
#include "Theme/LabeledField.h"
#include "XTools.h"

#include <QAbstractItemView>
#include <algorithm>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include "AppTestMain.h"

using namespace Fixtures;
using namespace xtools;

namespace {

StoredState practising()
{
    StoredState state = onboarded({contact(QStringLiteral("a"))});
    state.profile.displayName = QStringLiteral("Ana");
    state.profile.languages = {LanguageSettings(QStringLiteral("Spanish"), CefrLevel::a2, ReplyLength::short_, false)};
    return state;
}

// The main window with the settings sheet over it, as the main view hosts it.
struct Sheet {
    Sheet() : h(practising()), model(*h.repository)
    {
        window.setWindowTitle(QStringLiteral("Verbly settings test"));
        window.resize(900, 760);
        window.show();
        model.setSheet(AppModel::Sheet::settings());
        view = new SettingsView(h.repository.get(), &model, &window);
        QObject::connect(view, &QDialog::finished, &model, [this] { model.setSheet(std::nullopt); });
        view->open();
    }

    // The sheet is the active X window and `field` has the keyboard.
    bool focus(QWidget *field)
    {
        if (!QTest::qWaitForWindowExposed(view))
            return false;
        view->activateWindow();
        const QString id = QString::number(view->winId());
        if (!QTest::qWaitFor([&] { return xdotool({QStringLiteral("getactivewindow")}) == id; }, 5000))
            return false;
        field->setFocus(Qt::TabFocusReason);
        return QTest::qWaitFor([&] { return field->hasFocus(); }, 2000);
    }

    // The account work a change started (after the upload's short debounce) reaches its end
    // before the repository goes.
    ~Sheet()
    {
        QTest::qWait(300);
        if (!QTest::qWaitFor([this] { return !h.repository->isAccountBusy(); }, 10000))
            qWarning("the account work did not end");
        QTest::qWait(50);
    }

    RepositoryHarness h;
    AppModel model;
    QWidget window;
    QPointer<SettingsView> view;
};

} // namespace

class SettingsKeysTest : public QObject {
    Q_OBJECT
private slots:
    void returnInTheAddFieldAddsTheLanguageAndKeepsTheSheet()
    {
        Sheet s;
        QVERIFY(s.focus(s.view->languages()->addField()));
        type(QStringLiteral("Korean"));
        QTRY_COMPARE(s.view->languages()->addField()->text(), QStringLiteral("Korean"));
        key(QStringLiteral("Return"));
        QTRY_VERIFY(std::any_of(s.h.repository->state().profile.languages.cbegin(),
                                s.h.repository->state().profile.languages.cend(),
                                [](const LanguageSettings &l) { return l.language == QStringLiteral("Korean"); }));
        QVERIFY(s.view->languages()->addField()->text().isEmpty());
        QTest::qWait(200);
        QVERIFY(s.view->isVisible());
        QVERIFY(s.model.sheet());
    }

    void returnInNameSavesAndCloses()
    {
        Sheet s;
        QLineEdit *name = s.view->you()->nameField()->lineEdit();
        QVERIFY(s.focus(name));
        key(QStringLiteral("End"));
        type(QStringLiteral(" Bea"));
        QTRY_COMPARE(name->text(), QStringLiteral("Ana Bea"));
        key(QStringLiteral("Return"));
        QTRY_VERIFY(s.view.isNull() || !s.view->isVisible());
        QVERIFY(!s.model.sheet());
        QCOMPARE(s.h.repository->state().profile.displayName, QStringLiteral("Ana Bea"));
    }

    void aReplyLandingWhileTheUserTypesChangesNothingUnderTheirHands()
    {
        Sheet s;
        SettingsLanguagesSection *languages = s.view->languages();
        QVERIFY(!s.h.repository->state().profile.languages.isEmpty());
        const QString spanish = s.h.repository->state().profile.languages.first().language;
        QTRY_VERIFY(languages->row(languageKey(spanish)) && languages->row(languageKey(spanish))->isVisible());
        QTest::mouseClick(languages->row(languageKey(spanish))->header(), Qt::LeftButton);
        QTRY_VERIFY(languages->openLanguage().has_value());

        QLineEdit *name = s.view->you()->nameField()->lineEdit();
        QVERIFY(s.focus(name));
        key(QStringLiteral("End"));
        type(QStringLiteral(" Mar"));
        QTRY_COMPARE(name->text(), QStringLiteral("Ana Mar"));
        key(QStringLiteral("Left"));
        QTRY_COMPARE(name->cursorPosition(), 6);

        LanguagePicker *picker = s.view->conversations()->languagePicker();
        picker->showPopup();
        QTRY_VERIFY(picker->view()->isVisible());
        QVERIFY(picker->isPopupOpen());

        const int before = s.view->refreshCount();
        s.h.repository->send(QStringLiteral("a"), QStringLiteral("hola"));
        QTRY_VERIFY_WITH_TIMEOUT(s.h.repository->state().unreadCount(QStringLiteral("a")) == 1, 10000);
        QTRY_VERIFY(s.view->refreshCount() > before);
        screenshot(QStringLiteral("settingskeys-reply.png"));

        QCOMPARE(name->text(), QStringLiteral("Ana Mar"));
        QCOMPARE(name->cursorPosition(), 6);
        QVERIFY(picker->view()->isVisible());
        QCOMPARE(languages->openLanguage(), std::optional<QString>(languageKey(spanish)));
        picker->hidePopup();
        QTRY_VERIFY(!picker->view()->isVisible());
        QTRY_VERIFY(name->hasFocus());
        QCOMPARE(name->text(), QStringLiteral("Ana Mar"));
    }
};

VERBLY_TEST_MAIN(SettingsKeysTest)
#include "tst_settingskeys.moc"

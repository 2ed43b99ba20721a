// The word tooltip and the selection translation with fake operations: contents, supersede
// rules, placement, lifetimes and outside text shown literally.
#include "Conversation/MessageTextView.h"
#include "Conversation/OverlayPlacement.h"
#include "Conversation/SelectionTranslationCoordinator.h"
#include "Conversation/WordHoverCoordinator.h"
#include "Theme/AppColors.h"

#include "Fixtures.h"
#include "RepositoryHarness.h"

#include <QAccessible>
#include <QApplication>
#include <QJsonObject>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScopeGuard>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QTimer>
#include <QCoroTimer>

#include <memory>
#include <stdexcept>
#include "AppTestMain.h"

namespace {

struct Script {
    int calls = 0;
    QStringList asked;
    Meaning answer;
    bool fail = false;
    int delayMs = 5;
    QHash<QString, int> delayFor; // per asked text
    // While set, an answer waits until the test lets it go by the number of its call (from 1).
    bool hold = false;
    QHash<int, QPointer<QTimer>> held;
    QSet<int> answered; // the numbers of the calls answered so far

    void release(int call)
    {
        if (const QPointer<QTimer> timer = held.take(call))
            timer->start(0);
    }
};

QCoro::Task<Meaning> answerLater(std::shared_ptr<Script> script, QString text)
{
    const int call = ++script->calls;
    script->asked.append(text);
    const int delay = script->delayFor.value(text, script->delayMs);
    QTimer timer;
    timer.setSingleShot(true);
    if (script->hold) {
        script->held.insert(call, &timer);
        timer.start(std::chrono::hours(1));
    } else {
        timer.start(delay);
    }
    co_await timer;
    script->answered.insert(call);
    if (script->fail)
        throw std::runtime_error("lookup failed");
    Meaning meaning = script->answer;
    if (meaning.text.isEmpty())
        meaning.text = u"translated "_qs + text;
    co_return meaning;
}

WordHoverCoordinator::LookupHandler lookupFrom(const std::shared_ptr<Script> &script)
{
    return [script](QString, QString word, QString) { return answerLater(script, word); };
}

SelectionTranslationCoordinator::TranslateHandler translateFrom(const std::shared_ptr<Script> &script)
{
    return [script](QString text, QString) { return answerLater(script, text); };
}

// The lookup the shell installs: through the repository (the translation cache, then the web
// translator), failing as an unavailable service once the repository is gone.
QCoro::Task<Meaning> lookUpThroughRepository(QPointer<ChatRepository> repository, QString messageId,
                                             QString word, QString language)
{
    if (!repository)
        throw FreeTranslatorException(FreeTranslatorError::unavailable);
    repository->prefetchWords(messageId);
    Meaning meaning = co_await repository->translate(language, word);
    co_return meaning;
}

TestHttpServer::Answer lookupAnswer(const QString &translation, const QStringList &alternatives)
{
    QJsonArray terms;
    for (const QString &alternative : alternatives)
        terms.append(alternative);
    const QJsonObject body{{u"sentences"_qs, QJsonArray{QJsonObject{{u"trans"_qs, translation}}}},
                           {u"dict"_qs, QJsonArray{QJsonObject{{u"terms"_qs, terms}}}}};
    return TestHttpServer::Answer::json(200, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

const QRectF wordRect(400, 400, 60, 20);

QStringList tooltipTexts()
{
    auto *hover = WordHoverCoordinator::instance();
    return hover->tooltip() ? hover->tooltip()->shownTexts() : QStringList();
}

} // namespace

class OverlaysTest : public QObject {
    Q_OBJECT
private:
    std::unique_ptr<QObject> owner = std::make_unique<QObject>();

private slots:
    void init()
    {
        auto *hover = WordHoverCoordinator::instance();
        hover->setTimings(Timings{}.scaled(0.1));
        hover->setEnabled(true);
        hover->hide();
        SelectionTranslationCoordinator::instance()->clear();
    }

    // Lets every lookup and translation still in flight finish.
    void cleanup()
    {
        WordHoverCoordinator::instance()->hide();
        SelectionTranslationCoordinator::instance()->clear();
        QTest::qWait(250);
    }

    void glossThenAlternatives_data()
    {
        QTest::addColumn<Meaning>("answer");
        QTest::addColumn<QString>("second");
        QTest::newRow("other meaning and alternatives")
            << Meaning{u"T"_qs, {u"A1"_qs, u"A2"_qs, u"A3"_qs}} << u"T · A1 · A2"_qs;
        QTest::newRow("case-only copies of the gloss dropped")
            << Meaning{u"g"_qs, {u"A1"_qs, u"G"_qs}} << u"A1"_qs;
    }
    void glossThenAlternatives()
    {
        QFETCH(Meaning, answer);
        QFETCH(QString, second);
        auto script = std::make_shared<Script>();
        script->answer = answer;
        auto *hover = WordHoverCoordinator::instance();
        hover->setLookupHandler(lookupFrom(script));
        hover->show(owner.get(), u"0"_qs, u"m1"_qs, u"word"_qs, u"G"_qs, u"French"_qs, wordRect);
        QCOMPARE(tooltipTexts(), (QStringList{u"word"_qs, QString(), u"G"_qs, QString()}));
        QTRY_COMPARE(tooltipTexts(), (QStringList{u"word"_qs, QString(), u"G"_qs, second}));
        QCOMPARE(script->calls, 1);
    }

    void loadingThenMeaningAndFailures()
    {
        auto script = std::make_shared<Script>();
        script->answer = Meaning{u"T"_qs, {}};
        auto *hover = WordHoverCoordinator::instance();
        hover->setLookupHandler(lookupFrom(script));
        hover->show(owner.get(), u"0"_qs, u"m1"_qs, u"привет"_qs, std::nullopt, u"Russian"_qs, wordRect);
        const QStringList first = tooltipTexts();
        QCOMPARE(first.at(2), u"…"_qs);
        QVERIFY(!first.at(1).isEmpty()); // the reading
        QTRY_COMPARE(tooltipTexts().at(2), u"T"_qs);
        QCOMPARE(tooltipTexts().at(3), QString());

        script->fail = true;
        hover->show(owner.get(), u"7"_qs, u"m1"_qs, u"mot"_qs, std::nullopt, u"French"_qs, wordRect);
        QTRY_COMPARE(tooltipTexts().at(2), u"No translation right now."_qs);
        hover->show(owner.get(), u"9"_qs, u"m1"_qs, u"ami"_qs, u"friend"_qs, u"French"_qs, wordRect);
        const int calls = script->calls;
        QTRY_COMPARE(script->calls, calls + 1);
        QTest::qWait(30);
        QCOMPARE(tooltipTexts().at(2), u"friend"_qs);
    }


    // A screen reader is told a word once what the tooltip shows for it stands: the answer, the
    // failure, the gloss a failed lookup leaves, or the first content when there is no lookup;
    // a word passed over is never told.
    void settledOnceTheWordStands_data()
    {
        QTest::addColumn<QString>("glossText"); // none when empty
        QTest::addColumn<int>("outcome"); // 0 answer, 1 failure, 2 no lookup
        QTest::addColumn<QString>("spoken");
        QTest::newRow("answer") << QString() << 0 << u"mot: T, A1"_qs;
        QTest::newRow("answer under a gloss") << u"G"_qs << 0 << u"mot: G, T, A1"_qs;
        QTest::newRow("failure") << QString() << 1 << u"mot: No translation right now."_qs;
        QTest::newRow("failure keeps the gloss") << u"G"_qs << 1 << u"mot: G"_qs;
        QTest::newRow("no lookup, gloss") << u"G"_qs << 2 << u"mot: G"_qs;
        QTest::newRow("no lookup, no gloss") << QString() << 2 << u"mot"_qs;
    }
    void settledOnceTheWordStands()
    {
        QFETCH(QString, glossText);
        QFETCH(int, outcome);
        QFETCH(QString, spoken);
        const std::optional<QString> gloss = glossText.isEmpty() ? std::nullopt : std::optional(glossText);
        auto script = std::make_shared<Script>();
        script->answer = Meaning{u"T"_qs, {u"A1"_qs}};
        script->fail = outcome == 1;
        auto *hover = WordHoverCoordinator::instance();
        hover->setLookupHandler(outcome == 2 ? WordHoverCoordinator::LookupHandler() : lookupFrom(script));
        QList<std::pair<QObject *, QString>> settled;
        const QMetaObject::Connection connection = connect(
            hover, &WordHoverCoordinator::settled, this,
            [&settled](QObject *by, const HoverTooltipContent &content) { settled.append({by, content.spokenText()}); });
        const auto disconnect = qScopeGuard([connection] { QObject::disconnect(connection); });
        QObject other;
        hover->show(&other, u"0"_qs, u"m1"_qs, u"passed"_qs, gloss, u"French"_qs, wordRect);
        hover->show(owner.get(), u"4"_qs, u"m1"_qs, u"mot"_qs, gloss, u"French"_qs, wordRect);
        QTRY_COMPARE(settled.size(), 1);
        QTest::qWait(60);
        QCOMPARE(settled.size(), 1);
        QCOMPARE(settled.first().first, owner.get());
        QCOMPARE(settled.first().second, spoken);
    }

    // The translation panel tells its answer or failure when it comes, and never a superseded one.
    void panelTellsWhatArrives()
    {
        auto script = std::make_shared<Script>();
        auto *selection = SelectionTranslationCoordinator::instance();
        selection->setTranslateHandler(translateFrom(script));
        const auto restore = qScopeGuard([selection] { selection->setTranslateHandler({}); });
        const QRectF r(300, 300, 80, 20);
        script->answer = Meaning{u"I love novels"_qs, {u"novels I love"_qs, u"I like novels"_qs}};
        selection->translateNow(u"Me encantan las novelas"_qs, u"Spanish"_qs, r);
        QPointer<SelectionTranslationPanel> panel = selection->panel();
        QVERIFY(panel);
        QCOMPARE(panel->spokenText(), QString()); // nothing while it loads
        QTRY_COMPARE(panel->spokenText(), u"I love novels\nnovels I love, I like novels"_qs);

        script->answer = Meaning{};
        script->delayFor.insert(u"A"_qs, 120);
        selection->translateNow(u"A"_qs, u"Spanish"_qs, r);
        selection->translateNow(u"B"_qs, u"Spanish"_qs, r);
        QTRY_COMPARE(panel->spokenText(), u"translated B"_qs);
        QTest::qWait(200);
        QCOMPARE(panel->spokenText(), u"translated B"_qs);

        script->fail = true;
        selection->translateNow(u"C"_qs, u"Spanish"_qs, r);
        QTRY_COMPARE(panel->spokenText(), u"No translation right now. Try again in a moment."_qs);
        // Told as a notification: a reader speaks it when it shows, without a focus change.
        QAccessible::setActive(true);
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(panel.data());
        bool told = false;
        for (int i = 0; i < face->childCount(); ++i) {
            QAccessibleInterface *child = face->child(i);
            told = told || (child->role() == QAccessible::Notification &&
                            child->text(QAccessible::Name) == panel->spokenText() && !child->state().invisible);
        }
        QVERIFY(told);
    }

    void crossingWordsMakesOneLookup()
    {
        auto script = std::make_shared<Script>();
        auto *hover = WordHoverCoordinator::instance();
        hover->setTimings(Timings{}); // the real 120 ms
        hover->setLookupHandler(lookupFrom(script));
        for (int i = 0; i < 6; ++i) {
            hover->show(owner.get(), QString::number(i * 5), u"m1"_qs, u"w"_qs + QString::number(i),
                        std::nullopt, u"French"_qs, wordRect);
            QCOMPARE(tooltipTexts().at(0), u"w"_qs + QString::number(i));
        }
        QTRY_COMPARE(script->calls, 1);
        QCOMPARE(script->asked, QStringList{u"w5"_qs});
        // The same word again does nothing; the same word elsewhere is a new request.
        hover->show(owner.get(), u"25"_qs, u"m1"_qs, u"w5"_qs, std::nullopt, u"French"_qs, wordRect);
        QTest::qWait(200);
        QCOMPARE(script->calls, 1);
        hover->show(owner.get(), u"40"_qs, u"m1"_qs, u"w5"_qs, std::nullopt, u"French"_qs, wordRect);
        QTRY_COMPARE(script->calls, 2);
    }

    void lateAnswersAndTheSwitch()
    {
        auto script = std::make_shared<Script>();
        script->delayMs = 80;
        auto *hover = WordHoverCoordinator::instance();
        hover->setLookupHandler(lookupFrom(script));
        hover->show(owner.get(), u"0"_qs, u"m1"_qs, u"slow"_qs, std::nullopt, u"French"_qs, wordRect);
        QTRY_COMPARE(script->calls, 1);
        hover->hide();
        QVERIFY(!hover->isTooltipVisible());
        QTest::qWait(150);
        QVERIFY(!hover->isTooltipVisible()); // the late answer is dropped

        // Turning the flag off hides; while off nothing shows; on again (a new sign-in) works.
        hover->show(owner.get(), u"0"_qs, u"m1"_qs, u"slow"_qs, std::nullopt, u"French"_qs, wordRect);
        QVERIFY(hover->isTooltipVisible());
        hover->setEnabled(false);
        QVERIFY(!hover->isTooltipVisible());
        hover->show(owner.get(), u"3"_qs, u"m1"_qs, u"other"_qs, std::nullopt, u"French"_qs, wordRect);
        QVERIFY(!hover->isTooltipVisible());
        hover->setEnabled(true);
        hover->show(owner.get(), u"3"_qs, u"m1"_qs, u"other"_qs, std::nullopt, u"French"_qs, wordRect);
        QVERIFY(hover->isTooltipVisible());
        // No handler: the first content stays.
        hover->setLookupHandler({});
        hover->show(owner.get(), u"8"_qs, u"m1"_qs, u"none"_qs, std::nullopt, u"French"_qs, wordRect);
        QTest::qWait(60);
        QCOMPARE(tooltipTexts().at(2), u"…"_qs);
    }

    void theViewDrivesTheTooltip()
    {
        auto script = std::make_shared<Script>();
        auto *hover = WordHoverCoordinator::instance();
        hover->setLookupHandler(lookupFrom(script));
        QWidget window;
        auto *view = new MessageTextView(&window);
        auto content = MessageTextContent::build(ChatMessage{.text = u"hello world"_qs}, u"French"_qs,
                                                 TextSettings{}, true, true, false, AppColors::light());
        view->apply(content);
        view->setGeometry(0, 0, 300, 24);
        window.resize(300, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int y = int(view->lineHeight()) - 6;
        QTest::mouseMove(view, QPoint(3, y));
        QVERIFY(hover->isTooltipVisible());
        QCOMPARE(hover->owner(), view);
        QCOMPARE(hover->current()->word, u"hello"_qs);
        // Another view's leave does not hide it; this view's does.
        MessageTextView other;
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&other, &leave);
        QVERIFY(hover->isTooltipVisible());
        QApplication::sendEvent(view, &leave);
        QVERIFY(!hover->isTooltipVisible());

        // With a selection, or lookups off: nothing.
        QTest::mouseMove(view, QPoint(5, y));
        QVERIFY(hover->isTooltipVisible());
        view->select(WordRange{0, 5});
        QTest::mouseMove(view, QPoint(6, y));
        QVERIFY(!hover->isTooltipVisible());
        view->select(WordRange{0, 0});
        content.lookups = false;
        view->apply(content);
        QTest::mouseMove(view, QPoint(7, y));
        QVERIFY(!hover->isTooltipVisible());

        // Destroyed during the wait: the tooltip goes, and the late lookup writes nothing.
        content.lookups = true;
        view->apply(content);
        QTest::mouseMove(view, QPoint(8, y));
        QVERIFY(hover->isTooltipVisible());
        const int calls = script->calls;
        delete view;
        QVERIFY(!hover->isTooltipVisible());
        QVERIFY(!hover->owner());
        QTest::qWait(60);
        QVERIFY(!hover->isTooltipVisible());
        QCOMPARE(script->calls, calls);
        SelectionTranslationCoordinator::instance()->releaseWindows();
    }

    void aReopenedViewOwnsTheTooltip()
    {
        // A conversation closed and opened again: a new window with a new view of the same
        // message, in the same place or elsewhere.
        auto script = std::make_shared<Script>();
        auto *hover = WordHoverCoordinator::instance();
        hover->setLookupHandler(lookupFrom(script));
        const auto content = MessageTextContent::build(ChatMessage{.id = u"m1"_qs, .text = u"hello world"_qs},
                                                       u"French"_qs, TextSettings{}, true, true, false,
                                                       AppColors::light());
        const auto openAt = [&content](QPoint place) {
            auto window = std::make_unique<QWidget>();
            auto *view = new MessageTextView(window.get());
            view->apply(content);
            view->setGeometry(0, 0, 300, 24);
            window->setGeometry(QRect(place, QSize(300, 60)));
            window->show();
            return std::pair{std::move(window), view};
        };
        // Straight to the view: the offscreen platform gives a point where two windows overlap to
        // the one created first.
        const auto moveOver = [](MessageTextView *view, QPoint at) {
            QMouseEvent move(QEvent::MouseMove, QPointF(at), QPointF(view->mapToGlobal(at)), Qt::NoButton,
                             Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(view, &move);
        };
        auto [firstWindow, first] = openAt(QPoint(100, 100));
        QVERIFY(QTest::qWaitForWindowExposed(firstWindow.get()));
        const int y = int(first->lineHeight()) - 6;
        moveOver(first, QPoint(3, y));
        QCOMPARE(hover->owner(), first);

        // Same place: the new view takes the tooltip over; the old one's leave, hiding and
        // destruction leave it alone; the new one's leave hides it.
        auto [secondWindow, second] = openAt(QPoint(100, 100));
        QVERIFY(QTest::qWaitForWindowExposed(secondWindow.get()));
        moveOver(second, QPoint(4, y));
        QCOMPARE(hover->owner(), second);
        QVERIFY(hover->isTooltipVisible());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(first, &leave);
        firstWindow->hide();
        firstWindow.reset();
        QVERIFY(hover->isTooltipVisible());
        QCOMPARE(hover->owner(), second);
        QApplication::sendEvent(second, &leave);
        QVERIFY(!hover->isTooltipVisible());
        QVERIFY(!hover->owner());
        QTest::qWait(100); // the lookups started so far have ended
        const int calls = script->calls;

        // The old view's lookup is still running when it closes and the message opens elsewhere:
        // its answer must not pull the tooltip back to where the old view was. Both answers are
        // held until the test lets them go, the old one first.
        script->hold = true;
        moveOver(second, QPoint(5, y));
        QTRY_COMPARE(script->calls, calls + 1);
        secondWindow->hide();
        QVERIFY(!hover->isTooltipVisible());
        auto [thirdWindow, third] = openAt(QPoint(100, 400));
        QVERIFY(QTest::qWaitForWindowExposed(thirdWindow.get()));
        moveOver(third, QPoint(5, y));
        QCOMPARE(hover->owner(), third);
        const QRect placed = hover->tooltip()->geometry();
        QTRY_COMPARE(script->calls, calls + 2);
        script->release(calls + 1);
        QTRY_VERIFY(script->answered.contains(calls + 1));
        QTest::qWait(50); // the old view's answer is taken in
        QCOMPARE(hover->tooltip()->geometry(), placed);
        QCOMPARE(tooltipTexts().at(2), u"…"_qs);
        // The new view's own answer shows where it is.
        script->release(calls + 2);
        QTRY_COMPARE_WITH_TIMEOUT(tooltipTexts().at(2), u"translated hello"_qs, 5000);
        const QRect answered = hover->tooltip()->geometry();
        QCOMPARE(answered.bottom(), placed.bottom());
        QVERIFY(qAbs(answered.center().x() - placed.center().x()) <= 1);
        thirdWindow.reset();
        QVERIFY(!hover->isTooltipVisible());
        secondWindow.reset();
    }

    void lookupThroughTheCore()
    {
        const ChatMessage hola =
            Fixtures::message(u"m1"_qs, u"b1"_qs, u"Hola mundo"_qs, 1000, MessageRole::assistant);
        RepositoryHarness h(Fixtures::onboarded({Fixtures::contact(u"b1"_qs)}, {hola}));
        h.translator.setRoute("POST", RepositoryHarness::batchPath,
                              RepositoryHarness::batchAnswer({u"Hello"_qs, u"world"_qs}));
        h.translator.script("GET", RepositoryHarness::lookupPath,
                            {lookupAnswer(u"Hello"_qs, {u"Hi"_qs, u"Hey"_qs}), TestHttpServer::Answer(500)});
        const auto lookups = [&h] { return h.translator.requests("GET", RepositoryHarness::lookupPath).size(); };

        auto *hover = WordHoverCoordinator::instance();
        QPointer<ChatRepository> repository = h.repository.get();
        hover->setLookupHandler([repository](QString messageId, QString word, QString language) {
            return lookUpThroughRepository(repository, messageId, word, language);
        });
        QWidget window;
        auto *view = new MessageTextView(&window);
        view->apply(MessageTextContent::build(hola, u"Spanish"_qs, TextSettings{}, true, true, false,
                                              AppColors::light()));
        view->setGeometry(0, 0, 300, 24);
        window.resize(300, 100);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const int y = int(view->lineHeight()) - 6;

        // The meaning comes from the web translator, and the message's words are fetched too.
        QTest::mouseMove(view, QPoint(3, y));
        QCOMPARE(hover->current()->word, u"Hola"_qs);
        QCOMPARE(tooltipTexts().at(2), u"…"_qs);
        QTRY_COMPARE(tooltipTexts(), (QStringList{u"Hola"_qs, QString(), u"Hello"_qs, u"Hi · Hey"_qs}));
        QCOMPARE(lookups(), 1);
        QTRY_VERIFY(!h.repository->state().messages.constFirst().words.isEmpty());
        const qsizetype requests = h.translator.requests().size();

        // Resting on it again: the cached meaning, without a request.
        QTest::mouseMove(view, QPoint(250, y));
        QVERIFY(!hover->isTooltipVisible());
        QTest::mouseMove(view, QPoint(4, y));
        QVERIFY(hover->isTooltipVisible());
        QTest::qWait(100);
        QCOMPARE(tooltipTexts().at(2), u"Hello"_qs);
        QCOMPARE(h.translator.requests().size(), requests);

        // The translator fails for the next word: the failure sentence in place of the meaning.
        const std::optional<QRectF> mundo = view->rangeRect(WordRange{5, 5});
        QVERIFY(mundo);
        QTest::mouseMove(view, QPoint(int(mundo->center().x()), y));
        QCOMPARE(hover->current()->word, u"mundo"_qs);
        QTRY_COMPARE(tooltipTexts().at(2), u"No translation right now."_qs);
        QCOMPARE(lookups(), 2);
        hover->hide();
        hover->setLookupHandler({});
    }

    void selectionWindows()
    {
        auto script = std::make_shared<Script>();
        auto *selection = SelectionTranslationCoordinator::instance();
        selection->setTranslateHandler(translateFrom(script));
        const QRectF r(300, 300, 80, 20);

        // Blank text or no rectangle drops both.
        selection->updateSelection(u"  hola \n"_qs, u"Spanish"_qs, r);
        QCOMPARE(selection->selectedText(), std::optional<QString>(u"hola"_qs));
        QVERIFY(selection->globe() && selection->globe()->isVisible());
        selection->updateSelection(u" \n "_qs, u"Spanish"_qs, r);
        QVERIFY(!selection->globe() && !selection->selectedText());
        selection->updateSelection(u"hola"_qs, u"Spanish"_qs, std::nullopt);
        QVERIFY(!selection->globe());

        // The globe opens the panel; a new selection drops it.
        selection->updateSelection(u"hola"_qs, u"Spanish"_qs, r);
        emit selection->globe()->clicked();
        QPointer<SelectionTranslationPanel> panel = selection->panel();
        QVERIFY(panel && panel->isVisible());
        QCOMPARE(panel->shownTexts(), QStringList{u"Translating…"_qs});
        QTRY_COMPARE(panel->shownTexts(), (QStringList{u"hola"_qs, u"translated hola"_qs}));
        QVERIFY(selection->globe()); // the globe stays while the panel is open
        selection->updateSelection(u"adios"_qs, u"Spanish"_qs, r);
        QVERIFY(!selection->panel());

        // "Translate Message" removes the globe, keeps the text untrimmed and reuses the panel.
        emit selection->globe()->clicked();
        panel = selection->panel();
        selection->translateNow(u" B "_qs, u"Spanish"_qs, r);
        QVERIFY(!selection->globe());
        QCOMPARE(selection->panel(), panel.data());
        QCOMPARE(selection->selectedText(), std::optional<QString>(u" B "_qs));

        // Answers B then A: B stays.
        script->delayFor.insert(u"A"_qs, 120);
        script->delayFor.insert(u"B"_qs, 10);
        selection->translateNow(u"A"_qs, u"Spanish"_qs, r);
        selection->translateNow(u"B"_qs, u"Spanish"_qs, r);
        QTRY_COMPARE(panel->shownTexts(), (QStringList{u"B"_qs, u"translated B"_qs}));
        QTest::qWait(200);
        QCOMPARE(panel->shownTexts(), (QStringList{u"B"_qs, u"translated B"_qs}));

        // Failure and no handler.
        script->fail = true;
        selection->translateNow(u"C"_qs, u"Spanish"_qs, r);
        QTRY_COMPARE(panel->shownTexts(), QStringList{u"No translation right now. Try again in a moment."_qs});
        const int calls = script->calls;
        selection->setTranslateHandler({});
        selection->translateNow(u"D"_qs, u"Spanish"_qs, r);
        QCOMPARE(panel->shownTexts(), QStringList{u"Meaning is not available right now."_qs});
        QCOMPARE(script->calls, calls);

        // Cleared mid-translation: the late answer has no panel to write to.
        script->fail = false;
        selection->setTranslateHandler(translateFrom(script));
        selection->translateNow(u"A"_qs, u"Spanish"_qs, r);
        selection->clear();
        QVERIFY(!selection->panel());
        QTest::qWait(200);
        QVERIFY(!panel); // deleted
    }

    void longTranslationScrollsOnScreen()
    {
        auto script = std::make_shared<Script>();
        script->answer = Meaning{QString(u"a long sentence "_qs).repeated(60), {}};
        auto *selection = SelectionTranslationCoordinator::instance();
        selection->setTranslateHandler(translateFrom(script));
        const QRectF area = screenAreaFor(QRectF(10, 10, 1, 1), currentScreens(), primaryScreen(), false);
        const QRectF r(area.left() + 100, area.top() + 400, 80, 20);
        selection->translateNow(u"text"_qs, u"Spanish"_qs, r);
        auto *panel = selection->panel();
        QCOMPARE(panel->height(), 180);
        QTRY_COMPARE(panel->height(), 320);
        QTRY_VERIFY(panel->scrollArea()->verticalScrollBar()->maximum() > 0);
        QVERIFY(area.contains(QRectF(panel->geometry())));
        QCOMPARE(panel->y(), int(std::max(r.top() - 20 - 320, area.top() + 10)));
        selection->clear();
    }

    void outsideTextIsShownLiterally()
    {
        const QString hostile = u"<b>x</b> & y"_qs;
        auto script = std::make_shared<Script>();
        const QString other = u"<i>y</i> &amp; z"_qs;
        script->answer = Meaning{other, {}};
        auto *hover = WordHoverCoordinator::instance();
        hover->setLookupHandler(lookupFrom(script));
        hover->show(owner.get(), u"0"_qs, u"m"_qs, hostile, hostile, u"French"_qs, wordRect);
        QTRY_VERIFY(!tooltipTexts().at(3).isEmpty());
        for (QLabel *label : hover->tooltip()->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(tooltipTexts().at(0), hostile);
        QCOMPARE(tooltipTexts().at(2), hostile);
        QCOMPARE(tooltipTexts().at(3), other);

        auto *selection = SelectionTranslationCoordinator::instance();
        selection->setTranslateHandler(translateFrom(script));
        selection->translateNow(hostile, u"French"_qs, wordRect);
        QTRY_COMPARE(selection->panel()->shownTexts(), (QStringList{hostile, other}));
        for (QLabel *label : selection->panel()->findChildren<QLabel *>())
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }

    void placement()
    {
        const QRectF area(0, 30, 1920, 1050);
        // Tooltip: centred 6 above; below at the top edge; 8 inside the left edge.
        QCOMPARE(OverlayPlacement::tooltip(QSizeF(100, 40), QRectF(500, 500, 60, 20), area),
                 QRectF(480, 454, 100, 40));
        QCOMPARE(OverlayPlacement::tooltip(QSizeF(100, 40), QRectF(500, 40, 60, 20), area).top(), 66.0);
        QCOMPARE(OverlayPlacement::tooltip(QSizeF(100, 40), QRectF(2, 500, 20, 20), area).left(), 8.0);
        QCOMPARE(OverlayPlacement::tooltip(QSizeF(100, 40), QRectF(1900, 500, 20, 20), area).right(), 1912.0);
        // Globe: beside the top-right corner, kept inside the right and top edges.
        QCOMPARE(OverlayPlacement::globe(QRectF(500, 500, 100, 20), area), QPointF(610, 454));
        QCOMPARE(OverlayPlacement::globe(QRectF(1800, 500, 100, 20), area).x(), 1920.0 - 46);
        QCOMPARE(OverlayPlacement::globe(QRectF(500, 40, 100, 20), area).y(), 40.0);
        // Panel: right of the selection, or on its left, never past the left edge.
        QCOMPARE(OverlayPlacement::panel(QRectF(500, 600, 100, 20), 200, area), QPointF(612, 380));
        QCOMPARE(OverlayPlacement::panel(QRectF(1600, 600, 100, 20), 200, area).x(), 1600.0 - 352);
        QCOMPARE(OverlayPlacement::panel(QRectF(100, 600, 1700, 20), 200, area).x(), 10.0);
        QCOMPARE(OverlayPlacement::panel(QRectF(500, 100, 100, 20), 200, area).y(), 40.0);
        // Screens: the first one met, else the primary, else 1440 x 900.
        const QList<ScreenArea> screens{{QRectF(0, 0, 1000, 800), QRectF(0, 20, 1000, 780)},
                                        {QRectF(1000, 0, 1000, 800), QRectF(1000, 0, 1000, 760)}};
        QCOMPARE(screenAreaFor(QRectF(1500, 10, 5, 5), screens, screens.at(0), true), screens.at(1).available);
        QCOMPARE(screenAreaFor(QRectF(5000, 10, 5, 5), screens, screens.at(0), true), screens.at(0).available);
        QCOMPARE(screenAreaFor(QRectF(5000, 10, 5, 5), {}, std::nullopt, true), QRectF(0, 0, 1440, 900));
    }

    void quittingWithBothWindowsUp()
    {
        auto *hover = WordHoverCoordinator::instance();
        hover->show(owner.get(), u"0"_qs, u"m"_qs, u"x"_qs, std::nullopt, u"French"_qs, wordRect);
        auto *selection = SelectionTranslationCoordinator::instance();
        selection->setTranslateHandler({});
        selection->updateSelection(u"x"_qs, u"French"_qs, wordRect);
        emit selection->globe()->clicked();
        QPointer<QWidget> tooltip = hover->tooltip();
        QPointer<QWidget> globe = selection->globe();
        QPointer<QWidget> panel = selection->panel();
        QVERIFY(tooltip && globe && panel);
        QTimer::singleShot(0, qApp, &QCoreApplication::quit);
        qApp->exec();
        QVERIFY(!tooltip && !globe && !panel);
    }
};

VERBLY_TEST_MAIN(OverlaysTest)
#include "tst_overlays.moc"

// The chain that runs operations on the synchronised state one after another, and the tasks
// that outlive their caller.
#include "AccountChain.h"

#include <QTest>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <memory>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// This suspends on a single-shot QTimer and resumes only when the event loop delivers its timeout.
// It therefore needs a running event loop, such as the one QTest::qWaitFor spins.
QCoro::Task<> sleepFor(std::chrono::milliseconds wait) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(wait);
    co_await timer;
}

// An operation that records its start and end in a shared log and sleeps in between.
struct Recorder {
    // Each operation appends "<name> start" and "<name> end" here. The tests read the order of
    // these lines to tell sequential from interleaved runs.
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>();

    QCoro::Task<int> step(QString name, std::chrono::milliseconds wait, int value) {
        log->append(name + QStringLiteral(" start"));
        co_await sleepFor(wait);
        log->append(name + QStringLiteral(" end"));
        co_return value;
    }
    QCoro::Task<> quiet(QString name, std::chrono::milliseconds wait) {
        log->append(name + QStringLiteral(" start"));
        co_await sleepFor(wait);
        log->append(name + QStringLiteral(" end"));
    }
    // The end line is logged before the throw, so a log holding both lines shows the operation ran
    // to its end. The exception then travels in the task, not out of this call.
    QCoro::Task<> failing(QString name) {
        log->append(name + QStringLiteral(" start"));
        co_await sleepFor(5ms);
        log->append(name + QStringLiteral(" end"));
        throw std::runtime_error("broken link");
    }
};

// On success `value` is set, and on a throw `error` is set. `finished` is set afterwards in both
// cases.
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
};

// The task this returns is thrown away by watch. The result reaches the test through the shared
// Outcome, which is held both by this coroutine's frame and by the caller.
template <typename T> QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<Outcome<T>> out) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            out->value = co_await std::move(task);
        }
    } catch (...) {
        out->error = std::current_exception();
    }
    // `finished` is set last, so a poll that sees it can read `value` or `error` safely.
    out->finished = true;
}

template <typename T> std::shared_ptr<Outcome<T>> watch(QCoro::Task<T> task) {
    auto out = std::make_shared<Outcome<T>>();
    capture<T>(std::move(task), out);
    return out;
}

// A stand-in for void in Outcome.
struct Done {};
// std::optional<void> is ill-formed, so void tasks use this variant: a Done value marks success
// the same way `value` does in capture.
std::shared_ptr<Outcome<Done>> watchVoid(QCoro::Task<> task) {
    auto out = std::make_shared<Outcome<Done>>();
    // This is an immediately invoked coroutine lambda that captures nothing. Its parameters are
    // moved into the coroutine frame, so the task and the Outcome outlive the temporary lambda
    // object that dies at the end of the statement.
    [](QCoro::Task<> t, std::shared_ptr<Outcome<Done>> o) -> QCoro::Task<> {
        try {
            co_await std::move(t);
            o->value = Done{};
        } catch (...) {
            o->error = std::current_exception();
        }
        o->finished = true;
    }(std::move(task), out);
    return out;
}

} // namespace

class TestAccountChain : public QObject {
    Q_OBJECT

private slots:
    void operationsRunOneAfterAnotherInCallOrder() {
        AccountChain chain;
        Recorder r;
        // The first is the slowest: a chain that only started them in order would interleave.
        auto a = watch(chain.run([&r] { return r.step(QStringLiteral("a"), 60ms, 1); }));
        auto b = watch(chain.run([&r] { return r.step(QStringLiteral("b"), 5ms, 2); }));
        // c returns a plain int rather than a task, so run also accepts callables that finish at
        // once.
        auto c = watch(chain.run([&r] {
            r.log->append(QStringLiteral("c"));
            return 3;
        }));
        QVERIFY(chain.isBusy());
        // Waiting only for c is enough, because strict ordering means a and b have finished before
        // it.
        QVERIFY(QTest::qWaitFor([&] { return c->finished; }, 5000));
        QCOMPARE(*r.log,
                 (QStringList{QStringLiteral("a start"), QStringLiteral("a end"), QStringLiteral("b start"),
                              QStringLiteral("b end"), QStringLiteral("c")}));
        QCOMPARE(a->value, 1);
        QCOMPARE(b->value, 2);
        QCOMPARE(c->value, 3);
        QVERIFY(!chain.isBusy());
    }

    void aFailingOperationStillLetsTheNextOneRun() {
        AccountChain chain;
        Recorder r;
        auto a = watchVoid(chain.run([&r] { return r.failing(QStringLiteral("a")); }));
        auto b = watch(chain.run([&r] { return r.step(QStringLiteral("b"), 1ms, 7); }));
        // A plain callable that throws fails only its own link as well.
        auto c = watchVoid(chain.run([] { throw std::logic_error("plain"); }));
        auto d = watch(chain.run([] { return 4; }));
        QVERIFY(QTest::qWaitFor([&] { return d->finished; }, 5000));
        QVERIFY(a->error);
        QCOMPARE(b->value, 7);
        QVERIFY(c->error);
        QCOMPARE(d->value, 4);
        // The first two log lines show that a ran to its end before b started.
        QCOMPARE(r.log->first(), QStringLiteral("a start"));
        QCOMPARE(r.log->at(1), QStringLiteral("a end"));
    }

    void anIdleChainStartsAnOperationAtOnce() {
        AccountChain chain;
        bool ran = false;
        auto a = watchVoid(chain.run([&ran] { ran = true; }));
        // Both checks come straight after run, with no event loop turn, so an idle chain runs the
        // callable before run returns.
        QVERIFY(ran);
        QVERIFY(a->finished);
        // Many quick links in a row finish without growing the stack.
        std::shared_ptr<Outcome<Done>> last;
        int count = 0;
        // There are 2000 links and nothing suspends; run must not nest each link's completion
        // inside the previous one's.
        for (int i = 0; i < 2000; ++i)
            last = watchVoid(chain.run([&count] { ++count; }));
        QVERIFY(QTest::qWaitFor([&] { return last->finished; }, 10000));
        QCOMPARE(count, 2000);
    }

    void aTaskThatOutlivesItsCallerRunsToItsEnd() {
        Recorder r;
        {
            // The caller's task is dropped at once; the operation goes on.
            QCoro::Task<> dropped = outlivingCaller([&r] { return r.quiet(QStringLiteral("x"), 10ms); });
        }
        QVERIFY(QTest::qWaitFor([&] { return r.log->size() == 2; }, 5000));

        auto failed = watchVoid(outlivingCaller([&r] { return r.failing(QStringLiteral("y")); }));
        QVERIFY(QTest::qWaitFor([&] { return failed->finished; }, 5000));
        QVERIFY(failed->error);
        try {
            // Rethrowing checks that the original runtime_error, with its message, comes through
            // outlivingCaller unchanged. An exception of another type would escape the test slot.
            std::rethrow_exception(failed->error);
        } catch (const std::runtime_error &e) {
            QCOMPARE(QByteArray(e.what()), QByteArray("broken link"));
        }
    }
};

QTEST_GUILESS_MAIN(TestAccountChain)
#include "tst_accountchain.moc"

// Ends the waits of work in flight when their owner stops, as the program quits.
//
// Once the event loop has ended, a timer never fires and a worker thread's result is never
// delivered: a coroutine suspended on one of them would stay suspended for good, its frame never
// freed. Waits made through a Stopper end at once when it stops instead, so that the work runs
// to its end on the way down (it finds the stop and ends without doing anything more).
//
//   Stopper stopper;
//   const bool slept = co_await sleepUnlessStopped(8s, &stopper);   // false once stopped
//   ...
//   stopper.stop();   // every such wait has ended when this returns
#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <coroutine>
#include <exception>
#include <utility>

class Stopper final : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // A stopper that goes away stops first, so that nothing stays waiting for it.
    ~Stopper() override;

    [[nodiscard]] bool isStopped() const { return m_stopped; }
    // Once; later calls do nothing. The waits made through it have resumed when this returns.
    void stop();

signals:
    void stopped();

private:
    bool m_stopped = false;
};

// Work that was ended by a stop before it could finish.
class WorkStopped : public std::exception {
public:
    [[nodiscard]] const char *what() const noexcept override { return "The work was stopped."; }
};

namespace StopperDetail {

// SignalOrStop wait(sender, &Sender::signal, stopper); co_await wait.next();
// resumes at the first emission of the signal or at the stop, whichever comes first; does not
// suspend at all once stopped. The object stays where it is (in the coroutine's frame) while
// the coroutine waits; what co_await takes is a small handle to it.
template <typename Sender, typename Signal> class SignalOrStop {
public:
    SignalOrStop(Sender *sender, Signal signal, QPointer<Stopper> stopper)
        : m_sender(sender), m_signal(signal), m_stopper(std::move(stopper)) {}
    SignalOrStop(const SignalOrStop &) = delete;
    SignalOrStop &operator=(const SignalOrStop &) = delete;
    ~SignalOrStop() { disconnect(); }

    struct Awaiter {
        SignalOrStop *wait;
        [[nodiscard]] bool await_ready() const { return wait->m_stopper && wait->m_stopper->isStopped(); }
        void await_suspend(std::coroutine_handle<> handle) const { wait->suspend(handle); }
        void await_resume() const noexcept {}
    };
    [[nodiscard]] Awaiter next() { return Awaiter{this}; }

private:
    void suspend(std::coroutine_handle<> handle) {
        m_handle = handle;
        m_fired = QObject::connect(m_sender, m_signal, m_sender, [this] { wake(); });
        if (m_stopper)
            m_stop = QObject::connect(m_stopper.data(), &Stopper::stopped, m_stopper.data(), [this] { wake(); });
    }
    void disconnect() {
        QObject::disconnect(m_fired);
        QObject::disconnect(m_stop);
    }
    void wake() {
        disconnect();
        if (std::coroutine_handle<> handle = std::exchange(m_handle, nullptr))
            handle.resume();
    }

    Sender *m_sender;
    Signal m_signal;
    QPointer<Stopper> m_stopper;
    std::coroutine_handle<> m_handle;
    QMetaObject::Connection m_fired;
    QMetaObject::Connection m_stop;
};

} // namespace StopperDetail

// Sleeps for at least `duration` on this thread's event loop (a precise timer never fires early),
// or until the stopper stops. True when the time has passed, false when the stop ended the wait.
// Without a stopper it only sleeps.
QCoro::Task<bool> sleepUnlessStopped(std::chrono::milliseconds duration, QPointer<Stopper> stopper);

// The result of the future, or WorkStopped thrown when the stopper stops first (the work goes on
// by itself and its result is dropped).
template <typename T> QCoro::Task<T> resultUnlessStopped(QFuture<T> future, QPointer<Stopper> stopper) {
    if (!future.isFinished()) {
        if (stopper && stopper->isStopped())
            throw WorkStopped();
        QFutureWatcher<T> watcher;
        StopperDetail::SignalOrStop wait(&watcher, &QFutureWatcherBase::finished, stopper);
        watcher.setFuture(future);
        co_await wait.next();
        if (!future.isFinished())
            throw WorkStopped();
    }
    T value = future.result();
    co_return value;
}

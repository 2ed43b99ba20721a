// Runs operations strictly one after another, in the order in which they were handed in, and
// runs operations in tasks of their own that finish even when their caller is gone.
//
// Both are for the GUI thread: the chain has no lock, its order comes from the single thread.
// A waiting operation normally goes on in a later turn of the event loop; once the chain is
// stopped (the program quits and its event loop has ended) it goes on at once instead, so that
// every operation still runs to its end.
//
//   AccountChain chain;
//   QCoro::Task<int> a = chain.run([this] { return upload(); });   // starts at once
//   QCoro::Task<> b = chain.run([this] { forget(); });             // starts after a has ended
//
// An operation is a callable without arguments that returns either a QCoro::Task (awaited to
// its end) or a plain value (called when its turn comes). Its value, or its exception, goes to
// whoever awaits the task that run() returned; the next link starts in every case, so one
// failing operation never blocks those behind it.
#pragma once

#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace AccountChainDetail {

// What the links of one chain share: the waiters whose turn has been scheduled but has not
// come yet, and whether the chain has stopped.
struct Control {
    bool stopped = false;
    std::vector<std::coroutine_handle<>> scheduled;

    // Lets every scheduled waiter go on now; from here on finished links resume their waiters
    // at once.
    void stop() {
        stopped = true;
        while (!scheduled.empty()) {
            const std::coroutine_handle<> next = scheduled.front();
            scheduled.erase(scheduled.begin());
            next.resume();
        }
    }
    // True when the waiter was still scheduled (and is now taken off).
    bool take(std::coroutine_handle<> waiter) {
        const auto it = std::find(scheduled.begin(), scheduled.end(), waiter);
        if (it == scheduled.end())
            return false;
        scheduled.erase(it);
        return true;
    }
};

// One link: done once its operation has ended; resumes the one coroutine waiting for it.
struct Link {
    explicit Link(std::shared_ptr<Control> control = nullptr) : control(std::move(control)) {}

    bool done = false;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;
    std::shared_ptr<Control> control;

    // Marks the link done and lets its waiter go on in a later turn of the event loop, so
    // that a long queue of quick operations does not grow the stack; at once when stopped.
    void finish() {
        done = true;
        const std::coroutine_handle<> next = std::exchange(waiter, nullptr);
        if (!next)
            return;
        if (!control) {
            QTimer::singleShot(0, [next] { next.resume(); });
            return;
        }
        if (control->stopped) {
            next.resume();
            return;
        }
        control->scheduled.push_back(next);
        QTimer::singleShot(0, [control = control, next] {
            if (control->take(next))
                next.resume();
        });
    }
};

// co_await Wait{link}: returns at once when there is no link or it is done.
struct Wait {
    std::shared_ptr<Link> link;
    [[nodiscard]] bool await_ready() const noexcept { return !link || link->done; }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { link->waiter = handle; }
    void await_resume() const noexcept {}
};

// Finishes a link when it goes out of scope: at the end of the operation, also by exception.
struct Finisher {
    explicit Finisher(std::shared_ptr<Link> link) : link(std::move(link)) {}
    std::shared_ptr<Link> link;
    Finisher(const Finisher &) = delete;
    Finisher &operator=(const Finisher &) = delete;
    ~Finisher() { link->finish(); }
};

// The value of an operation's result: T for a QCoro::Task<T>, the result itself otherwise.
template <typename R> struct TaskValue { using type = R; };
template <typename T> struct TaskValue<QCoro::Task<T>> { using type = T; };
template <typename T> struct IsTask : std::false_type {};
template <typename T> struct IsTask<QCoro::Task<T>> : std::true_type {};

template <typename Op> using Result = std::invoke_result_t<Op &>;
template <typename Op> using Value = typename TaskValue<Result<Op>>::type;

// Calls op and awaits it when it returns a task; yields the operation's value.
template <typename Op> QCoro::Task<Value<Op>> invoke(Op op) {
    if constexpr (IsTask<Result<Op>>::value) {
        if constexpr (std::is_void_v<Value<Op>>) {
            co_await op();
        } else {
            Value<Op> value = co_await op();
            co_return value;
        }
    } else if constexpr (std::is_void_v<Value<Op>>) {
        op();
    } else {
        Value<Op> value = op();
        co_return value;
    }
}

template <typename Op>
QCoro::Task<Value<Op>> runAfter(std::shared_ptr<Link> previous, std::shared_ptr<Link> own, Op op) {
    Wait wait{std::move(previous)};
    co_await wait;
    Finisher finisher(std::move(own));
    if constexpr (std::is_void_v<Value<Op>>) {
        co_await invoke(std::move(op));
    } else {
        Value<Op> value = co_await invoke(std::move(op));
        co_return value;
    }
}

// Runs op to its end and records its end (and its exception) in the link.
template <typename Op> QCoro::Task<> runDetached(std::shared_ptr<Link> link, Op op) {
    try {
        co_await invoke(std::move(op));
    } catch (...) {
        link->error = std::current_exception();
    }
    link->finish();
}

template <typename Op> QCoro::Task<> outliving(std::shared_ptr<Control> control, Op op) {
    static_assert(std::is_void_v<Value<Op>>, "the operation yields nothing");
    auto link = std::make_shared<Link>(std::move(control));
    runDetached(link, std::move(op));
    Wait wait{link};
    co_await wait;
    if (link->error)
        std::rethrow_exception(link->error);
}

} // namespace AccountChainDetail

class AccountChain {
public:
    // Starts op after every operation handed in before it has ended, all its awaits included.
    // The order is fixed when run() is called, before anything is awaited.
    template <typename Op> QCoro::Task<AccountChainDetail::Value<Op>> run(Op op) {
        auto own = std::make_shared<AccountChainDetail::Link>(m_control);
        std::shared_ptr<AccountChainDetail::Link> previous = std::exchange(m_tail, own);
        return AccountChainDetail::runAfter(std::move(previous), std::move(own), std::move(op));
    }

    // outlivingCaller() (below) whose caller goes on at once too once the chain has stopped.
    template <typename Op> QCoro::Task<> outlivingCaller(Op op) {
        return AccountChainDetail::outliving(m_control, std::move(op));
    }

    // True while an operation is running or waiting.
    [[nodiscard]] bool isBusy() const { return m_tail && !m_tail->done; }

    // For the way out, when the event loop will not turn again: every waiter whose turn has come
    // goes on now, and from here on each goes on as soon as the operation before it has ended.
    // The operations themselves are not touched; their owner ends them.
    void stop() { m_control->stop(); }

private:
    std::shared_ptr<AccountChainDetail::Control> m_control = std::make_shared<AccountChainDetail::Control>();
    std::shared_ptr<AccountChainDetail::Link> m_tail;
};

// Set once, awaited by any number of coroutines: those waiting go on when it is set (at once, one
// after another), those that come later do not wait at all.
class Completion {
public:
    void finish() {
        m_done = true;
        const std::vector<std::coroutine_handle<>> waiters = std::exchange(m_waiters, {});
        for (const std::coroutine_handle<> waiter : waiters)
            waiter.resume();
    }
    [[nodiscard]] bool isDone() const { return m_done; }

    struct Awaiter {
        Completion &completion;
        [[nodiscard]] bool await_ready() const noexcept { return completion.m_done; }
        void await_suspend(std::coroutine_handle<> handle) const { completion.m_waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{*this}; }

private:
    bool m_done = false;
    std::vector<std::coroutine_handle<>> m_waiters;
};

// Runs op in a task of its own and awaits it: the caller may go away (its screen closed), the
// operation still runs to its end. The operation's exception is rethrown to a caller that is
// still waiting.
template <typename Op> QCoro::Task<> outlivingCaller(Op op) {
    return AccountChainDetail::outliving(nullptr, std::move(op));
}

// Runs operations strictly one after another, in the order in which they were handed in, and
// runs operations in tasks of their own that finish even when their caller is gone.
//
// Both are for the GUI thread: the chain has no lock, its order comes from the single thread.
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

#include <coroutine>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

namespace AccountChainDetail {

// One link: done once its operation has ended; resumes the one coroutine waiting for it.
struct Link {
    bool done = false;
    std::exception_ptr error;
    std::coroutine_handle<> waiter;

    // Marks the link done and lets its waiter go on in a later turn of the event loop, so
    // that a long queue of quick operations does not grow the stack.
    void finish() {
        done = true;
        if (std::coroutine_handle<> next = std::exchange(waiter, nullptr))
            QTimer::singleShot(0, [next] { next.resume(); });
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

} // namespace AccountChainDetail

class AccountChain {
public:
    // Starts op after every operation handed in before it has ended, all its awaits included.
    // The order is fixed when run() is called, before anything is awaited.
    template <typename Op> QCoro::Task<AccountChainDetail::Value<Op>> run(Op op) {
        auto own = std::make_shared<AccountChainDetail::Link>();
        std::shared_ptr<AccountChainDetail::Link> previous = std::exchange(m_tail, own);
        return AccountChainDetail::runAfter(std::move(previous), std::move(own), std::move(op));
    }

    // True while an operation is running or waiting.
    [[nodiscard]] bool isBusy() const { return m_tail && !m_tail->done; }

private:
    std::shared_ptr<AccountChainDetail::Link> m_tail;
};

// Runs op in a task of its own and awaits it: the caller may go away (its screen closed), the
// operation still runs to its end. The operation's exception is rethrown to a caller that is
// still waiting.
template <typename Op> QCoro::Task<> outlivingCaller(Op op) {
    static_assert(std::is_void_v<AccountChainDetail::Value<Op>>, "the operation yields nothing");
    auto link = std::make_shared<AccountChainDetail::Link>();
    AccountChainDetail::runDetached(link, std::move(op));
    AccountChainDetail::Wait wait{link};
    co_await wait;
    if (link->error)
        std::rethrow_exception(link->error);
}

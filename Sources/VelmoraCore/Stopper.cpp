/*
 * Implements the one-shot stop and a sleep that ends early on a stop. The sleep waits on a
 * single-shot precise timer or the stopped signal, whichever comes first.
 */
#include "Stopper.h"

Stopper::~Stopper() {
    stop();
}

void Stopper::stop() {
    if (m_stopped)
        return;
    // Set before emitting, so a wait resumed by the signal sees the stop, and a stop() called
    // again from a slot returns at once.
    m_stopped = true;
    emit stopped();
}

QCoro::Task<bool> sleepUnlessStopped(std::chrono::milliseconds duration, QPointer<Stopper> stopper) {
    if (stopper && stopper->isStopped())
        co_return false;
    if (duration.count() > 0) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.setTimerType(Qt::PreciseTimer);
        StopperDetail::SignalOrStop wait(&timer, &QTimer::timeout, stopper);
        timer.start(duration);
        co_await wait.next();
    }
    // False whenever the stopper is stopped by now, even if the timer fired first.
    co_return !(stopper && stopper->isStopped());
}

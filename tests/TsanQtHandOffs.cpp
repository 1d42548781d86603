// Built into the test programs of a ThreadSanitizer build only.
//
// Debian's Qt is not built with ThreadSanitizer, and its locks are futexes it
// cannot see, so work handed to a QThreadPool looks unordered with the thread
// that handed it over and with the one that waited for it. These two entry
// points are wrapped to tell it about the hand-offs Qt really makes: the
// task's start after start(), and the end of every task before waitForDone()
// returns. Calls from our code reach Qt through the dynamic linker, so these
// definitions take their place and forward to Qt's own.

#include <QThreadPool>

#include <sanitizer/tsan_interface.h>

#include <dlfcn.h>

#include <cstdlib>

namespace {

// Every start and every task's end pass through the pool's one lock, so one
// token each models them.
char poolWorkStarted;
char poolWorkDone;

template <typename Function>
Function qtOwn(const char *symbol)
{
    void *found = dlsym(RTLD_NEXT, symbol);
    if (!found)
        std::abort();
    return reinterpret_cast<Function>(found);
}

} // namespace

void QThreadPool::start(std::function<void()> functionToRun, int priority)
{
    using Start = void (*)(QThreadPool *, std::function<void()>, int);
    static const Start start = qtOwn<Start>("_ZN11QThreadPool5startESt8functionIFvvEEi");
    std::function<void()> wrapped = [task = std::move(functionToRun)] {
        // Before anything of the task is read: the task itself was handed over.
        __tsan_acquire(&poolWorkStarted);
        task();
        __tsan_release(&poolWorkDone);
    };
    // After the task is built, so building it is part of what is handed over.
    __tsan_release(&poolWorkStarted);
    start(this, std::move(wrapped), priority);
}

bool QThreadPool::waitForDone(int msecs)
{
    using Wait = bool (*)(QThreadPool *, int);
    static const Wait wait = qtOwn<Wait>("_ZN11QThreadPool11waitForDoneEi");
    const bool done = wait(this, msecs);
    __tsan_acquire(&poolWorkDone);
    return done;
}

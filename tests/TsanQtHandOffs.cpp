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
#include <memory>

namespace {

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
    auto handOver = std::make_shared<char>();
    __tsan_release(handOver.get());
    start(this,
          [handOver, task = std::move(functionToRun)] {
              __tsan_acquire(handOver.get());
              task();
              __tsan_release(&poolWorkDone);
          },
          priority);
}

bool QThreadPool::waitForDone(int msecs)
{
    using Wait = bool (*)(QThreadPool *, int);
    static const Wait wait = qtOwn<Wait>("_ZN11QThreadPool11waitForDoneEi");
    const bool done = wait(this, msecs);
    __tsan_acquire(&poolWorkDone);
    return done;
}

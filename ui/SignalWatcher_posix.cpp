// The self-pipe: the handler writes one byte, the signal's number, with
// write(2), which a signal handler may call; the event loop reads it.
#include "SignalWatcher.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>

#include "OS_Log.h"

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
static_assert(sizeof kSignals / sizeof kSignals[0] <= 3, "SignalWatcher::m_caught holds them");

// The pipe's writing end while a watcher listens, -1 otherwise.
std::atomic<int> g_writeEnd{-1};

static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the pipe's end without a lock");

void OnSignal(int number)
{
    const int saved = errno;
    const int fd = g_writeEnd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(number);
        // A full pipe drops the byte: enough requests are waiting already.
        ssize_t written = write(fd, &byte, 1);
        (void)written;
    }
    errno = saved;
}

const char* NameOf(int number)
{
    switch (number) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
    }
}

} // namespace

SignalWatcher::SignalWatcher(QObject* parent) : QObject(parent) {}

SignalWatcher::~SignalWatcher()
{
    if (!m_started)
        return;
    // The program is on its way out: a signal that comes while it finishes
    // its exit is ignored instead of ending it with another exit code.
    struct sigaction ignore;
    std::memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (int number : m_caught)
        if (number != 0)
            sigaction(number, &ignore, nullptr);
    g_writeEnd.store(-1);
    m_notifier.reset();
    close(m_pipe[0]);
    close(m_pipe[1]);
}

int SignalWatcher::Start()
{
    if (m_started)
        return 0;
    if (g_writeEnd.load() >= 0) {
        LogError(&g_log, "signal watcher: another watcher catches the signals already\n");
        return -1;
    }
    if (pipe2(m_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        LogError(&g_log, "signal watcher: cannot make a pipe: %s\n", strerror(errno));
        return -1;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_pipe[0], QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, &SignalWatcher::OnReadable);
    g_writeEnd.store(m_pipe[1]);
    m_started = true;

    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    size_t caught = 0;
    for (int number : kSignals) {
        // A signal the program was started to ignore ("nohup Quorvix" for
        // SIGHUP, a shell's background job for SIGINT) stays ignored.
        struct sigaction before;
        if (sigaction(number, nullptr, &before) == 0 && before.sa_handler == SIG_IGN)
            continue;
        if (sigaction(number, &action, nullptr) != 0) {
            LogError(&g_log, "signal watcher: cannot catch %s: %s\n", NameOf(number), strerror(errno));
            return -1;
        }
        m_caught[caught++] = number;
    }
    return 0;
}

void SignalWatcher::OnReadable()
{
    unsigned char numbers[64];
    for (;;) {
        const ssize_t n = read(m_pipe[0], numbers, sizeof numbers);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN)
                LogError(&g_log, "signal watcher: cannot read its pipe: %s\n", strerror(errno));
            return;
        }
        for (ssize_t i = 0; i < n; ++i)
            emit endRequested(QString::fromLatin1(NameOf(numbers[i])));
    }
}
